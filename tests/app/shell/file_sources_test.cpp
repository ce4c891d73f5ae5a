/*
 * Exercises the routes by which media files reach the program: arguments filtered by extension and
 * existence, request files read from a queue directory, and requests that a second start leaves
 * for a running instance. The queue tests share a fixture whose loaded event holds back the
 * background threads, while scan_once() is called directly where one scan must be checked without
 * a thread. Dispatch callbacks record what they get and some throw, which shows that a refused
 * file does not hold up the ones after it. The hand-over test closes the circle by reading the
 * written requests back through a watcher.
 */
#include "app/file_sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

TEST(FileArguments, OnlyExistingMediaFilesAreTaken) {
  test::TempDir dir;
  test::write_text(dir / "talk.WAV", "x");
  test::write_text(dir / "clip.Mp4", "x");
  test::write_text(dir / "notes.txt", "x");
  test::write_text(dir / "-dash.mp3", "x");
  test::write_text(dir / "noext", "x");
  // Two of these eight arguments survive. Extensions match in either case (.WAV, .Mp4), and the
  // last argument puts a dash in front of the whole path, so it looks like an option although
  // -dash.mp3 itself exists.
  const std::vector<std::string> args = {
      (dir / "talk.WAV").string(), "--verbose", (dir / "notes.txt").string(), (dir / "missing.mp3").string(),
      "-", (dir / "clip.Mp4").string(), (dir / "noext").string(), "-" + (dir / "-dash.mp3").string()};
  EXPECT_EQ(collect_file_arguments(args), (std::vector<fs::path>{dir / "talk.WAV", dir / "clip.Mp4"}));
}

TEST(FileArguments, RelativePathsBecomeAbsolute) {
  test::TempDir dir;
  test::write_text(dir / "a.opus", "x");
  // The working directory belongs to the whole process, so it is put back before the first ASSERT,
  // which could leave the test early.
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  const auto files = collect_file_arguments({"a.opus", "./a.opus"});
  fs::current_path(old);
  // Both spellings name one file and both are kept: duplicates are not merged.
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    EXPECT_TRUE(file.is_absolute());
    EXPECT_EQ(file.filename(), "a.opus");
    EXPECT_EQ(fs::canonical(file), fs::canonical(dir / "a.opus"));
  }
}

TEST(FileArguments, ThirtyFiveExtensions) {
  EXPECT_EQ(MEDIA_EXTENSIONS.size(), 35u);
  for (const char* name : {"a.3gp", "a.EAC3", "a.m2ts", "a.webm", "a.wmv", "a.Opus"}) EXPECT_TRUE(has_media_extension(name)) << name;
  // Only the last suffix counts (a.wav.bak), a bare name is no extension (wav), and a prefix of
  // one does not match (a.mp).
  for (const char* name : {"a.txt", "a.wav.bak", "wav", "a.mp"}) EXPECT_FALSE(has_media_extension(name)) << name;
}

class FileQueueTest : public testing::Test {
 protected:
  FileQueueTest()
      : sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_stream)),
        log(std::make_shared<spdlog::logger>("app", sink)) {
    log->set_level(spdlog::level::debug);
    sink->set_pattern("%l - %v");
    fs::create_directories(queue);
  }

  // Declaration order matters here: the sink keeps a reference to log_stream, log is built from
  // sink, and the initialiser of queue reads dir.
  std::ostringstream log_stream;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
  std::shared_ptr<spdlog::logger> log;
  test::TempDir dir;
  fs::path queue = dir / "file_queue";
  Event loaded;
};

TEST_F(FileQueueTest, RequestsAreDispatchedInNameOrderAndConsumedOnceStartedOrRefused) {
  test::write_text(dir / "b.wav", "x");
  test::write_text(dir / "a.wav", "x");
  // The request names run against the file names: 1.req holds b.wav and 2.req holds a.wav, so the
  // order b, a can only come from the request names. The blanks and newline around this path must
  // be trimmed.
  test::write_text(queue / "2.req", "  " + (dir / "a.wav").string() + "\n");
  test::write_text(queue / "1.req", (dir / "b.wav").string());
  test::write_text(queue / "3.req", "   \n");
  test::write_text(queue / "4.req", (dir / "gone.wav").string());
  test::write_text(queue / "5.txt", (dir / "a.wav").string());
  std::vector<fs::path> dispatched;
  std::vector<bool> request_present;
  FileQueueWatcher watcher(
      queue,
      [&](const fs::path& path) {
        dispatched.push_back(path);
        // The request of this file is still there while its dispatch runs.
        request_present.push_back(fs::exists(queue / (path.filename() == "b.wav" ? "1.req" : "2.req")));
        if (path.filename() == "b.wav") throw std::runtime_error("worker refused");
      },
      loaded, log);
  // The result counts successful dispatches only: b.wav throws, 3.req is blank, gone.wav is
  // missing and 5.txt is no request, which leaves a.wav.
  EXPECT_EQ(watcher.scan_once(), 1);
  EXPECT_EQ(dispatched, (std::vector<fs::path>{dir / "b.wav", dir / "a.wav"}));
  EXPECT_EQ(request_present, (std::vector<bool>{true, true}));
  for (const char* name : {"1.req", "2.req", "3.req", "4.req"}) EXPECT_FALSE(fs::exists(queue / name)) << name;
  EXPECT_TRUE(fs::exists(queue / "5.txt"));
  const std::string text = log_stream.str();
  EXPECT_THAT(text, testing::HasSubstr("warning - queue: " + (dir / "gone.wav").string() + " does not exist"));
  EXPECT_THAT(text, testing::HasSubstr("queue: dispatching a.wav"));
  EXPECT_THAT(text, testing::HasSubstr("queue: dispatch failed for " + (dir / "b.wav").string()));
  EXPECT_THAT(text, testing::HasSubstr("warning - queue: 3.req names no file"));
  // Nothing is dispatched twice.
  EXPECT_EQ(watcher.scan_once(), 0);
  EXPECT_EQ(dispatched.size(), 2u);
}

TEST_F(FileQueueTest, TheThreadWaitsForTheModelAndStopsPromptly) {
  test::write_text(dir / "a.wav", "x");
  test::write_text(queue / "1.req", (dir / "a.wav").string());
  Event dispatched;
  FileQueueWatcher watcher(queue, [&](const fs::path&) { dispatched.set(); }, loaded, log);
  watcher.start();
  // A full 0.3 seconds without a dispatch, and the request still on disk, show that nothing is
  // consumed before the model is loaded.
  EXPECT_FALSE(dispatched.wait(0.3));
  EXPECT_TRUE(fs::exists(queue / "1.req"));
  loaded.set();
  EXPECT_TRUE(dispatched.wait(10.0));
  watcher.stop();
  EXPECT_FALSE(watcher.is_running());
  // The stream is read after stop(), because str() does not take the sink's lock against a thread
  // that is still logging.
  EXPECT_THAT(log_stream.str(), testing::HasSubstr("file_queue watcher: polling " + queue.string()));
}

TEST_F(FileQueueTest, OpenWithFilesDispatchesEveryFileInOrder) {
  std::vector<fs::path> got;
  loaded.set();
  OpenWithFiles open({"/x/1.wav", "/x/2.wav", "/x/3.wav"},
                     [&](const fs::path& p) {
                       got.push_back(p);
                       // The middle file fails, so the third entry in got proves that the loop
                       // goes on.
                       if (p == "/x/2.wav") throw std::runtime_error("busy");
                     },
                     loaded, log, 60.0, 0.01);
  open.start();
  // join() lets the thread finish its list, where stop() could cut it short; got has no lock and
  // is read only afterwards.
  open.join();
  EXPECT_EQ(got, (std::vector<fs::path>{"/x/1.wav", "/x/2.wav", "/x/3.wav"}));
  EXPECT_THAT(log_stream.str(), testing::HasSubstr("Open With: failed to start /x/2.wav"));
}

TEST_F(FileQueueTest, OpenWithFilesCanBeStoppedWhileWaitingForTheModel) {
  bool called = false;
  OpenWithFiles open({"/x/1.wav"}, [&](const fs::path&) { called = true; }, loaded, log);
  open.start();
  open.stop();
  EXPECT_FALSE(called);
}

// A second start with files hands them to the running instance's queue, and only to a live
// process of this same program.
TEST_F(FileQueueTest, FilesGoToTheQueueOfARunningInstance) {
  test::write_text(dir / "a.wav", "x");
  const fs::path pid_file = dir / "app.pid";
  const std::vector<fs::path> files = {dir / "a.wav", dir / "b c.wav"};
  EXPECT_FALSE(hand_over_to_running_instance(pid_file, queue, files));  // no pid file
  // Contents that must be refused: nothing, no number, this very process, and pid 1, a live
  // process that normally runs another program.
  for (const std::string& stale : std::vector<std::string>{"", "abc", std::to_string(::getpid()), "1"}) {
    test::write_text(pid_file, stale);
    EXPECT_FALSE(hand_over_to_running_instance(pid_file, queue, files)) << stale;
  }
  EXPECT_TRUE(fs::is_empty(queue));
  const pid_t other = ::fork();
  // The forked child runs the same executable, so it passes for a second instance. It leaves only
  // by signal or _exit, so it never runs the parent's test teardown.
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(other, 0);
  test::write_text(pid_file, std::to_string(other));
  // The result is kept and checked only after the child is killed and reaped, so a failure leaves
  // no process behind.
  const bool handed = hand_over_to_running_instance(pid_file, queue, files);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ASSERT_TRUE(handed);
  std::vector<std::string> requests;
  for (const auto& entry : fs::directory_iterator(queue)) requests.push_back(entry.path().filename().string());
  std::sort(requests.begin(), requests.end());
  // Both files get a request, even the missing one; existence is checked later, by the watcher's
  // scan.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& name : requests) EXPECT_EQ(fs::path(name).extension(), ".req") << name;
  std::vector<fs::path> dispatched;
  FileQueueWatcher watcher(queue, [&](const fs::path& path) { dispatched.push_back(path); }, loaded, log);
  EXPECT_EQ(watcher.scan_once(), 1);  // "b c.wav" does not exist
  EXPECT_EQ(dispatched, (std::vector<fs::path>{dir / "a.wav"}));
}

}  // namespace
}  // namespace delvanook

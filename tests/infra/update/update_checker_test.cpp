/*
 * Exercises the update checker from its pure decision functions up to whole runs against a local
 * HTTP server. The first tests feed plain values to checker_step() and channel_switch_update().
 * The later ones build a Release, which can publish a signed manifest, and drive an UpdateChecker
 * whose workers report through on_event into an EventLog. Tests wait on that log for an event, and
 * shutdown() joins the workers so that no late event can slip into a comparison. The release and
 * the log are declared before the checker because its callback refers to them until it is
 * destroyed.
 */
#include "infra/update/update_checker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "infra/update/launcher_contract.h"
#include "infra/update/side_by_side.h"
#include "release_fixtures.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using A = CheckerAction;
using E = UpdateEventType;

// checker_step() maps a status and an input to the next status, the actions to perform and a
// refusal text, so the rules for overlapping tasks can be tested without threads or a server.
TEST(UpdateCheckerSteps, TableOfStatesAndInputs) {
  const CheckerStatus idle{CheckerActivity::IDLE, false};
  const CheckerStatus checking{CheckerActivity::CHECKING, false};
  const CheckerStatus downloading{CheckerActivity::DOWNLOADING, false};
  const CheckerStatus stopped{CheckerActivity::IDLE, true};
  // Activity and the stopped flag are independent: a shutdown during a download sets the flag at
  // once, but the activity stays DOWNLOADING until DOWNLOAD_FINISHED arrives.
  const CheckerStatus stopped_downloading{CheckerActivity::DOWNLOADING, true};
  struct Case {
    CheckerStatus from;
    CheckerInput input;
    CheckerStep expected;
  };
  const Case cases[] = {
      {idle, CheckerInput::CHECK_REQUESTED, {checking, {A::START_CHECK_WORKER}, ""}},
      {idle, CheckerInput::DOWNLOAD_REQUESTED, {downloading, {A::START_DOWNLOAD_WORKER}, ""}},
      {checking, CheckerInput::CHECK_REQUESTED, {checking, {A::EMIT_REFUSAL}, "check already in progress"}},
      {checking, CheckerInput::DOWNLOAD_REQUESTED, {checking, {A::EMIT_REFUSAL}, "another update task is in progress"}},
      // A check while a download runs is refused with the same words as a second check.
      {downloading, CheckerInput::CHECK_REQUESTED, {downloading, {A::EMIT_REFUSAL}, "check already in progress"}},
      {downloading, CheckerInput::DOWNLOAD_REQUESTED,
       {downloading, {A::EMIT_REFUSAL}, "another update task is in progress"}},
      {checking, CheckerInput::CHECK_FINISHED, {idle, {}, ""}},
      {downloading, CheckerInput::DOWNLOAD_FINISHED, {idle, {}, ""}},
      // A worker's end never releases the other kind of task.
      {downloading, CheckerInput::CHECK_FINISHED, {downloading, {}, ""}},
      {checking, CheckerInput::DOWNLOAD_FINISHED, {checking, {}, ""}},
      {idle, CheckerInput::SHUTDOWN, {stopped, {A::SET_STOP, A::CANCEL_HEARTBEAT}, ""}},
      {downloading, CheckerInput::SHUTDOWN, {stopped_downloading, {A::SET_STOP, A::CANCEL_HEARTBEAT}, ""}},
      {stopped_downloading, CheckerInput::DOWNLOAD_FINISHED, {stopped, {}, ""}},
      {stopped, CheckerInput::CHECK_REQUESTED, {stopped, {A::EMIT_REFUSAL}, "updater is shut down"}},
      {stopped, CheckerInput::DOWNLOAD_REQUESTED, {stopped, {A::EMIT_REFUSAL}, "download cancelled"}},
      {stopped, CheckerInput::SHUTDOWN, {stopped, {A::SET_STOP, A::CANCEL_HEARTBEAT}, ""}},
  };
  for (const Case& c : cases) {
    // The streamed numbers identify a failing row by its starting activity, stopped flag and
    // input.
    EXPECT_EQ(checker_step(c.from, c.input), c.expected)
        << static_cast<int>(c.from.activity) << "/" << c.from.stopped << " + " << static_cast<int>(c.input);
  }
  EXPECT_STREQ(update_event_type_name(E::DOWNLOAD_PROGRESS), "download_progress");
  EXPECT_STREQ(update_event_type_name(E::UPDATE_AVAILABLE), "update_available");
}

Manifest manifest(const std::string& version, const std::string& channel, const std::string& variant = "cpu") {
  Manifest m;
  m.version = version;
  m.channel = channel;
  m.variant = variant;
  m.min_from_version = "9.0.0";
  m.rollout_percent = 0;
  m.delta_from["2.2.0-beta1"] = DeltaInfo{"https://example/fm.json", std::string(64, 'a'), 10, "https://example/pool/", 5};
  return m;
}

TEST(UpdateCheckerSteps, ChannelSwitchOffersTheChannelsReleaseEvenWhenOlder) {
  // From beta 2.2.0-beta1 to the stable channel, whose release is 2.1.0.
  auto info = channel_switch_update(manifest("2.1.0", "stable"), "2.2.0-beta1", "cpu", "stable");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->manifest.version, "2.1.0");
  EXPECT_EQ(info->current_version, "2.2.0-beta1");
  ASSERT_TRUE(info->delta);
  EXPECT_EQ(info->delta->filemap_url, "https://example/fm.json");
  // The normal policy offers nothing for the same manifest.
  Manifest normal = manifest("2.1.0", "stable");
  // Both limits are lifted here, so the refusal below comes from the version order alone: 2.1.0 is
  // older than 2.2.0-beta1.
  normal.min_from_version = "0.0.0";
  normal.rollout_percent = 100;
  EXPECT_FALSE(pick_update(normal, "2.2.0-beta1", "cpu", "stable", "0123456789abcdef"));

  // A switch still has conditions. These three manifests fail on the wrong channel, the wrong
  // variant and a version equal to the installed one.
  EXPECT_FALSE(channel_switch_update(manifest("2.1.0", "beta"), "2.2.0-beta1", "cpu", "stable"));
  EXPECT_FALSE(channel_switch_update(manifest("2.1.0", "stable", "cuda"), "2.2.0-beta1", "cpu", "stable"));
  EXPECT_FALSE(channel_switch_update(manifest("2.2.0-beta1", "stable"), "2.2.0-beta1", "cpu", "stable"));
  // The manifest has no delta keyed by 2.1.0, so the offer stands but carries none, which leaves
  // the full package as the way to update.
  auto no_delta = channel_switch_update(manifest("2.3.0", "stable"), "2.1.0", "cpu", "stable");
  ASSERT_TRUE(no_delta);
  EXPECT_FALSE(no_delta->delta);
}

// Collects events from any thread; a test waits for the one it expects.
class EventLog {
 public:
  // Called on whichever thread raises the event. The lock is released on return, before any extra
  // handler runs, so a handler can cause further events without deadlocking on this mutex.
  void add(const UpdateEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  // Waits (up to 30 s, a guard against hangs only) until `count` events of `type` arrived.
  bool wait_for(E type, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_locked(type) >= count; });
  }
  std::vector<E> types() const {
    std::lock_guard lock(mutex_);
    std::vector<E> result;
    // Progress events are left out because their number depends on how the transfer is split up,
    // which would make exact sequence comparisons unstable.
    for (const UpdateEvent& e : events_)
      if (e.type != E::DOWNLOAD_PROGRESS) result.push_back(e.type);
    return result;
  }
  std::vector<UpdateEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Searches from the newest event backwards and returns a default event when there is none. Wait
  // for the type first if the result's info or path is going to be dereferenced.
  UpdateEvent last(E type) const {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->type == type) return *it;
    return {};
  }

 private:
  // The caller must already hold mutex_. The wait predicate does, and locking again here would
  // deadlock, since std::mutex is not recursive.
  std::size_t count_locked(E type) const {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const UpdateEvent& e) { return e.type == type; }));
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<UpdateEvent> events_;
};

// The release 2.2.0 published on a local server, with a delta from 2.1.0 and the full package,
// and an installed 2.1.0.
struct Release {
  // Prepares the files but publishes no manifest. That is left to publish(), so a test can first
  // choose the digest or channel, or replace the package.
  Release() {
    seed.fill(7);
    install = test::make_install(dir / "install", "2.1.0", test::release_files("2.1.0"));
    files = test::release_files("2.2.0");
    // Every file of 2.2.0 goes into the pool, even one that 2.1.0 already has, so the pool request
    // count reflects what the checker asked for, not what was available.
    for (const auto& [rel, content] : files) server.publish_pool_file(content);
    const Filemap map = test::filemap_of(dir / "scratch", "2.2.0", files);
    map_body = map.to_json().dump();
    test::write_zip(dir / "release/pkg.zip", test::full_package("2.2.0", files));
    package = test::read_text(dir / "release/pkg.zip");
  }

  // Publishes the signed manifest; `map_digest` may be wrong on purpose.
  void publish(const std::string& map_digest, const std::string& channel = "stable") {
    // The package's size and digest are computed from its contents at this moment, so a test that
    // replaces the package must do so before calling publish().
    const nlohmann::json document = {
        {"version", "2.2.0"},
        {"channel", channel},
        {"variant", "cpu"},
        {"released_at", "2026-05-07T12:00:00Z"},
        {"full",
         {{"url", server.publish_package("DelvaNook-2.2.0-cpu.zip", package)},
          {"size", package.size()},
          {"sha256", sha256_hex(package)}}},
        {"delta_from",
         {{"2.1.0",
           {{"filemap_url", server.publish_filemap("2.2.0.json", map_body)},
            {"filemap_sha256", map_digest},
            {"filemap_size", map_body.size()},
            {"files_pool_url", server.pool_url()},
            {"total_bytes", 100}}}}},
    };
    // Signed with the same seed from which options() derives the trusted public key. If the two
    // differed, the checker could not verify the manifest.
    server.publish_manifest(channel, "cpu", sign_manifest(document, seed).dump());
  }

  // The callback keeps a reference to the log but its own copy of the extra handler. Recording
  // comes first, so a waiting test may wake up while the handler is still running.
  UpdateCheckerOptions options(EventLog& log, std::function<void(const UpdateEvent&)> also = {}) {
    UpdateCheckerOptions o;
    o.manifest_url_template = server.base_url() + "/manifest-{channel}-{variant}.json";
    o.current_version = "2.1.0";
    o.current_variant = "cpu";
    o.current_channel = "stable";
    o.install_id = "0123456789abcdef";
    o.appdata_dir = dir / "appdata";
    o.on_event = [&log, also](const UpdateEvent& e) {
      log.add(e);
      if (also) also(e);
    };
    o.install_root = install.root;
    o.trusted_keys = {ed25519_public_key(seed)};
    // One attempt and no backoff let a failed fetch surface immediately instead of slowing the
    // test with retries.
    o.download.backoff_first_sec = 0;
    o.download.attempts_per_url = 1;
    o.blob.backoff_first_sec = 0;
    o.blob.max_attempts = 1;
    // Passed on to the restart helper, where it reappears as the value after --pid in the recorded
    // arguments.
    o.helper_wait_pid = 999'999'999;
    return o;
  }

  // Declared first so that it is destroyed last: the directory outlives the server and everything
  // else built on it.
  test::TempDir dir;
  test::UpdateServer server;
  Ed25519Seed seed{};
  SideBySideLayout install;
  std::map<std::string, std::string> files;
  std::string map_body;
  std::string package;
};

// A restart helper that only records that it was started.
void install_recording_helper(const SideBySideLayout& install) {
  // Arguments are written to a temporary name and then renamed, so once helper-args exists it is
  // complete and a polling test can read it straight away.
  test::write_text(install.restart_helper(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/helper-args.tmp\"\n"
                                             "mv \"$(dirname \"$0\")/helper-args.tmp\" \"$(dirname \"$0\")/helper-args\"\n");
  fs::permissions(install.restart_helper(), fs::perms::owner_all);
}

// Replaces the process operations of apply_restart(). It claims that the old process has gone,
// terminates nothing and only remembers which executable would have been started.
class RecordingOps final : public HelperProcessOps {
 public:
  bool wait_for_exit(std::int64_t, double) override { return true; }
  void terminate(std::int64_t) override {}
  Status start(const fs::path& exe, const fs::path&) override {
    started = exe;
    return Status::success();
  }
  fs::path started;
};

TEST(UpdateChecker, ChecksDownloadsTheDeltaHandsOverAndTheNewVersionConfirms) {
  Release release;
  release.publish(sha256_hex(release.map_body));
  install_recording_helper(release.install);
  EventLog log;
  // Declared empty so the handler can capture it by reference. It is assigned before check_now(),
  // so it is set by the time an offer arrives.
  std::unique_ptr<UpdateChecker> checker;
  // As the application does with automatic download: start it from the offer's handler.
  checker = std::make_unique<UpdateChecker>(release.options(log, [&](const UpdateEvent& e) {
    // This works only because the check has already given up its task when the offer is emitted.
    // Otherwise the download would be refused as a second task.
    if (e.type == E::UPDATE_AVAILABLE) checker->download_async(*e.info);
  }));
  EXPECT_TRUE(fs::is_directory(release.dir / "appdata/update-cache"));
  // With no recorded state yet, the start-up check has nothing to judge and reports a first run.
  EXPECT_EQ(perform_startup_rollback_check(release.dir / "appdata", "2.1.0").reason, "first run");
  checker->check_now();
  ASSERT_TRUE(log.wait_for(E::DOWNLOAD_READY) || log.wait_for(E::ERROR)) << log.last(E::ERROR).message;
  checker->shutdown();  // joins the workers
  EXPECT_EQ(log.types(), (std::vector<E>{E::CHECKING, E::UPDATE_AVAILABLE, E::DOWNLOADING, E::DOWNLOAD_READY}));
  const UpdateEvent ready = log.last(E::DOWNLOAD_READY);
  EXPECT_FALSE(ready.downloaded_path) << "delta-staged";
  // No package request together with two pool requests shows that the update came through the
  // delta route.
  EXPECT_EQ(release.server.requests("/packages/DelvaNook-2.2.0-cpu.zip"), 0u);
  EXPECT_EQ(release.server.pool_requests(), 2u);
  const UpdateEvent progress = log.last(E::DOWNLOAD_PROGRESS);
  EXPECT_EQ(progress.bytes_done, progress.bytes_total);
  EXPECT_TRUE(test::tree_matches(release.install.version_dir("2.2.0"), release.files));

  // Apply: the hand-over is recorded and the helper started with this contract.
  ASSERT_TRUE(checker->apply_downloaded(*ready.info));
  const UpdateState handed = checker->get_state();
  EXPECT_EQ(handed.current_version, "2.2.0");
  EXPECT_EQ(handed.previous_version, "2.1.0");
  // The hand-over makes 2.2.0 current but leaves 2.1.0 as the last good version. Only the new
  // version's own heartbeat moves that forward, which keeps a rollback target until then.
  EXPECT_EQ(handed.last_good_version, "2.1.0");
  // The helper is a separate process, so its output is polled for, at most 2000 times 5 ms, or
  // about 10 seconds.
  for (int i = 0; i < 2000 && !fs::exists(release.install.root / "helper-args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(test::read_text(release.install.root / "helper-args"),
            "--apply\n--install-root\n" + release.install.root.string() + "\n--new-version\n2.2.0\n--pid\n999999999\n");

  // The helper's steps (it starts the launcher), then the launcher starts B, and B's heartbeat
  // confirms it.
  RecordingOps ops;
  // The recording helper switched nothing, so its work is done here in-process, with the same
  // root, version and process id that it was given.
  ASSERT_TRUE(apply_restart(RestartRequest{release.install.root, "2.2.0", 999'999'999}, ops).ok());
  EXPECT_EQ(ops.started, release.install.stub_launcher());
  auto exe = prepare_launch(release.install.root, state_path(release.dir / "appdata"));
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(*exe, release.install.real_executable("2.2.0"));
  // A default decision means that no rollback is called for on the new version's first start.
  EXPECT_EQ(perform_startup_rollback_check(release.dir / "appdata", "2.2.0"), RollbackDecision{});
  mark_healthy(release.dir / "appdata", "2.2.0", release.install.root);
  EXPECT_EQ(checker->get_state().last_good_version, "2.2.0");
  // The old version is kept beside the new one.
  EXPECT_TRUE(release.install.is_staged("2.1.0"));
  EXPECT_TRUE(test::tree_matches(release.install.version_dir("2.1.0"), test::release_files("2.1.0")));
}

TEST(UpdateChecker, ABadFileMapFallsBackToTheFullPackageInTheSameDownload) {
  Release release;
  // A digest that does not match the file map makes the delta fail before any blob is requested,
  // hence the zero pool requests checked below.
  release.publish(std::string(64, '0'));
  install_recording_helper(release.install);
  EventLog log;
  UpdateChecker* self = nullptr;
  std::vector<std::string> refusals;
  UpdateChecker checker(release.options(log, [&](const UpdateEvent& e) {
    // A handler cannot start another task from inside DOWNLOAD_READY.
    if (e.type == E::DOWNLOAD_READY) self->download_async(*e.info);
  }));
  self = &checker;
  checker.check_now();
  ASSERT_TRUE(log.wait_for(E::UPDATE_AVAILABLE));
  checker.download_async(*log.last(E::UPDATE_AVAILABLE).info);
  // The refusal is raised from inside the DOWNLOAD_READY handler, so waiting for ERROR also
  // guarantees that DOWNLOAD_READY has been logged.
  ASSERT_TRUE(log.wait_for(E::ERROR));
  checker.shutdown();
  EXPECT_EQ(log.types(),
            (std::vector<E>{E::CHECKING, E::UPDATE_AVAILABLE, E::DOWNLOADING, E::DOWNLOAD_READY, E::ERROR}));
  EXPECT_EQ(log.last(E::ERROR).message, "another update task is in progress");
  const UpdateEvent ready = log.last(E::DOWNLOAD_READY);
  ASSERT_TRUE(ready.downloaded_path);
  EXPECT_EQ(*ready.downloaded_path, release.dir / "appdata/update-cache/DelvaNook-2.2.0-cpu.zip");
  EXPECT_EQ(test::read_text(*ready.downloaded_path), release.package);
  // Falling back only downloads the package. Nothing is unpacked until apply_downloaded() receives
  // its path.
  EXPECT_FALSE(release.install.is_staged("2.2.0"));
  EXPECT_EQ(release.server.pool_requests(), 0u);

  // Applying stages the package first.
  ASSERT_TRUE(checker.apply_downloaded(*ready.info, *ready.downloaded_path));
  EXPECT_TRUE(test::tree_matches(release.install.version_dir("2.2.0"), release.files));
  EXPECT_EQ(checker.get_state().current_version, "2.2.0");
}

TEST(UpdateChecker, RefusesASecondCheckAndChecksWithoutKeysNever) {
  Release release;
  release.publish(sha256_hex(release.map_body));
  EventLog log;
  Event release_check;
  UpdateChecker* self = nullptr;
  UpdateChecker checker(release.options(log, [&](const UpdateEvent& e) {
    if (e.type == E::CHECKING) {
      self->check_now();  // while the first one runs
      // Holds the first check inside its own CHECKING event until the test has seen the refusal,
      // which fixes the order CHECKING, ERROR, UPDATE_AVAILABLE.
      release_check.wait(30.0);
    }
  }));
  self = &checker;
  checker.check_now();
  ASSERT_TRUE(log.wait_for(E::ERROR));
  EXPECT_EQ(log.last(E::ERROR).message, "check already in progress");
  release_check.set();
  ASSERT_TRUE(log.wait_for(E::UPDATE_AVAILABLE));
  checker.shutdown();
  EXPECT_EQ(log.types(), (std::vector<E>{E::CHECKING, E::ERROR, E::UPDATE_AVAILABLE}));

  // The build's own keys are all zeros in tests: nothing is fetched.
  EventLog unsigned_log;
  UpdateCheckerOptions options = release.options(unsigned_log);
  options.trusted_keys.clear();
  // The server is shared with the first half of the test, so its request count is compared with
  // this snapshot and not with zero.
  const std::size_t before = release.server.request_log().size();
  UpdateChecker unconfigured(options);
  unconfigured.check_now();
  ASSERT_TRUE(unsigned_log.wait_for(E::ERROR));
  unconfigured.shutdown();
  EXPECT_EQ(unsigned_log.types(), (std::vector<E>{E::CHECKING, E::ERROR}));
  EXPECT_EQ(unsigned_log.last(E::ERROR).message, "signing key not configured; updates disabled in this build");
  EXPECT_EQ(release.server.request_log().size(), before);
}

TEST(UpdateChecker, ChannelChangeAndManifestErrors) {
  Release release;
  release.publish(sha256_hex(release.map_body), "beta");
  EventLog log;
  UpdateCheckerOptions options = release.options(log);
  options.current_version = "2.3.0";  // newer than the beta channel's release
  UpdateChecker checker(options);

  checker.check_now();  // stable: nothing published
  ASSERT_TRUE(log.wait_for(E::ERROR));
  EXPECT_TRUE(log.last(E::ERROR).message.starts_with("manifest fetch failed: fetch failed: HTTP 404")) << log.last(E::ERROR).message;

  checker.set_channel("beta");
  checker.check_now();
  ASSERT_TRUE(log.wait_for(E::NO_UPDATE));
  // Passing true asks for a channel switch, so the beta release 2.2.0 is offered although the
  // installed 2.3.0 is newer. The plain check just before found no update.
  checker.check_now(true);
  ASSERT_TRUE(log.wait_for(E::UPDATE_AVAILABLE));
  EXPECT_EQ(log.last(E::UPDATE_AVAILABLE).info->manifest.version, "2.2.0");
  EXPECT_EQ(log.types(), (std::vector<E>{E::CHECKING, E::ERROR, E::CHECKING, E::NO_UPDATE, E::CHECKING, E::UPDATE_AVAILABLE}));

  // A version this installation rolled back from is not offered again, not even by a switch.
  UpdateState state = checker.get_state();
  state.bad_versions = {"2.2.0"};
  // The change goes to the state file, not to the running checker, so the next check has to read
  // the file again to see it.
  ASSERT_TRUE(state.save(state_path(release.dir / "appdata")));
  checker.check_now(true);
  // One NO_UPDATE is already in the log from the earlier check, so the second has to be awaited.
  ASSERT_TRUE(log.wait_for(E::NO_UPDATE, 2));
  checker.shutdown();

  // After shutdown nothing starts.
  checker.check_now();
  checker.download_async(*log.last(E::UPDATE_AVAILABLE).info);
  EXPECT_EQ(log.last(E::ERROR).message, "download cancelled");
  // Six events up to the switch offer, two from the check that skipped the bad version and two
  // refusals after shutdown make ten. Reading them without waiting relies on refusals being
  // reported before the calls return.
  EXPECT_EQ(log.types().size(), 10u);
}

TEST(UpdateChecker, ShutdownDuringADownloadCancelsItAndKeepsThePartialFile) {
  Release release;
  // Large enough for progress to be reported part-way. The handler needs a count above zero and
  // below the total, so that the shutdown lands in mid-transfer.
  release.package = std::string(3'000'000, 'p');
  release.publish(std::string(64, '0'));  // the delta fails, so the full package is fetched
  EventLog log;
  UpdateChecker* self = nullptr;
  UpdateChecker checker(release.options(log, [&](const UpdateEvent& e) {
    if (e.type == E::DOWNLOAD_PROGRESS && e.bytes_done > 0 && e.bytes_done < e.bytes_total) self->shutdown();
  }));
  self = &checker;
  checker.check_now();
  ASSERT_TRUE(log.wait_for(E::UPDATE_AVAILABLE));
  checker.download_async(*log.last(E::UPDATE_AVAILABLE).info);
  ASSERT_TRUE(log.wait_for(E::ERROR));
  checker.shutdown();
  EXPECT_EQ(log.last(E::ERROR).message, "download cancelled");
  const fs::path dest = release.dir / "appdata/update-cache/DelvaNook-2.2.0-cpu.zip";
  EXPECT_FALSE(fs::exists(dest));
  // The unfinished data stays under its partial name, and the final name does not exist, so a
  // cut-off download cannot be taken for a whole package.
  EXPECT_GT(fs::file_size(partial_path_for(dest)), 0u);
}

TEST(UpdateChecker, ApplyOnALegacyInstallationStartsNothing) {
  Release release;
  EventLog log;
  UpdateCheckerOptions options = release.options(log);
  // The legacy layout has the program and _internal directly in the root, with no version folders
  // beside each other.
  test::write_text(release.dir / "legacy/DelvaNook.exe", "program");
  fs::create_directories(release.dir / "legacy/_internal");
  options.install_root = release.dir / "legacy";
  UpdateChecker checker(options);
  UpdateInfo info;
  info.manifest.version = "2.2.0";
  // The package passed here exists, so the refusal is due to the layout. No state file may appear
  // either, as it would record a hand-over that never took place.
  EXPECT_FALSE(checker.apply_downloaded(info, release.dir / "release/pkg.zip"));
  EXPECT_EQ(log.last(E::ERROR).message,
            "Side-by-side layout not detected at " + (release.dir / "legacy").string() +
                ". Auto-apply requires the v2-aware installer; please reinstall DelvaNook from the v2 ZIP.");
  EXPECT_FALSE(fs::exists(state_path(release.dir / "appdata")));
}

}  // namespace
}  // namespace delvanook

namespace delvanook {
namespace {

TEST(UpdateChecker, HeartbeatMarksTheRunningVersionUnlessShutDownFirst) {
  Release release;
  EventLog log;
  // Records 2.1.0 as applied over 2.0.0, leaving 2.0.0 as the last good version, so a heartbeat
  // from 2.1.0 shows up as a change.
  ASSERT_TRUE(mark_apply_started(release.dir / "appdata", "2.1.0", "2.0.0"));
  UpdateCheckerOptions options = release.options(log);
  options.heartbeat_delay_sec = 3600.0;
  {
    UpdateChecker checker(options);
    checker.start_heartbeat();
    // Must cut the one-hour delay short. If it waited for the timer, the test would hang, and if
    // the heartbeat fired anyway, 2.1.0 would be marked good.
    checker.shutdown();
    EXPECT_EQ(checker.get_state().last_good_version, "2.0.0");
  }
  options.heartbeat_delay_sec = 0.0;
  UpdateChecker checker(options);
  checker.start_heartbeat();
  // The heartbeat runs in the background even with no delay, so the state is polled. If time runs
  // out, the expectation below reports the failure.
  for (int i = 0; i < 2000 && checker.get_state().last_good_version != "2.1.0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(checker.get_state().last_good_version, "2.1.0");
  EXPECT_FALSE(checker.get_state().last_heartbeat.empty());
}

}  // namespace
}  // namespace delvanook

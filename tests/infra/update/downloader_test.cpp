/*
 * Tests the resumable package download and the simpler blob fetch against a local server that
 * injects faults such as cuts, stalls, false lengths and corrupt bytes. A download that ends early
 * leaves a partial file and a JSON state file beside the destination, and the next call resumes
 * from them with a Range header if the two still agree. The tests queue faults, which the server
 * uses up one per request, then run the download. Afterwards they compare the files on disk with
 * the published bytes and read the request log to see which ranges were asked for.
 */
#include "infra/update/downloader.h"

#include <random>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/sha256.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using test::UpdateFault;
using Kind = UpdateFault::Kind;

// The fixed seed gives the same bytes on every run, and pseudo-random content makes a misplaced or
// repeated chunk change the digest.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

class DownloaderTest : public ::testing::Test {
 protected:
  // The artifact describes the published package by URL, size and digest. A test that replaces
  // package_ has to bring these fields up to date as well, or the download is refused. A zero
  // backoff lets retries follow without a wait.
  DownloaderTest() : package_(random_bytes(300'000, 5)) {
    artifact_.url = server_.publish_package("p.zip", package_);
    artifact_.size = static_cast<std::int64_t>(package_.size());
    artifact_.sha256 = sha256_hex(package_);
    options_.timeout_sec = 5;
    options_.backoff_first_sec = 0;
  }

  Result<fs::path> run(const DownloadOptions& options, const Event* stop = nullptr,
                       const DownloadProgress& progress = {}) {
    return download(artifact_, dest_, state_, progress, stop, options);
  }
  Result<fs::path> run() { return run(options_); }

  // Gives one element per request in the server's whole log, with "" for a request without a Range
  // header. The log grows over all calls in a test, so back() is the latest request.
  std::vector<std::string> ranges_asked() {
    std::vector<std::string> out;
    for (const auto& r : server_.request_log()) out.push_back(r.header("range").value_or(""));
    return out;
  }

  test::UpdateServer server_;
  test::TempDir dir_;
  std::string package_;
  FullArtifact artifact_;
  DownloadOptions options_;
  // Both paths are built from dir_, which therefore has to be declared earlier.
  fs::path dest_ = dir_ / "downloads/DelvaNook-2.2.0-cpu.zip";
  fs::path state_ = dir_ / "downloads/DelvaNook-2.2.0-cpu.zip.state.json";
};

TEST_F(DownloaderTest, DownloadsExactlyAndLeavesNoPartialOrStateBehind) {
  auto result = run();
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(*result, dest_);
  EXPECT_EQ(test::read_text(dest_), package_);
  EXPECT_FALSE(fs::exists(partial_path_for(dest_)));
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_EQ(server_.request_log().at(0).header("user-agent").value_or(""), "DelvaNook-updater/1");

  // A second call finds the cached package without asking the server.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  test::LogCapture log("updater");
  ASSERT_TRUE(run(options_, nullptr, [&](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); }).ok());
  EXPECT_EQ(server_.requests(artifact_.url), 1u);
  // The cached file is reported as a single step with done equal to total.
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{package_.size(), package_.size()}}));
  EXPECT_TRUE(log.contains("matches manifest, skipping"));
}

// The connection is cut at many offsets: the first call leaves only a partial file and a
// state describing it; the next call resumes from there with Range and If-Range.
TEST_F(DownloaderTest, CutConnectionsResumeFromThePartialFile) {
  std::mt19937 rng(11);
  // The fixed offsets cover no data at all, one byte, both sides of 16 KiB, 256 KiB and all but
  // the last byte. The seeded generator then fills the list up to 24 offsets, the same ones on
  // each run.
  std::vector<std::size_t> offsets = {0, 1, 16'383, 16'384, 262'144, package_.size() - 1};
  while (offsets.size() < 24) offsets.push_back(rng() % package_.size());
  DownloadOptions once = options_;
  // With a single attempt the cut ends the call, so what it left on disk can be examined. More
  // attempts would resume within the same call.
  once.attempts_per_url = 1;
  for (const std::size_t offset : offsets) {
    SCOPED_TRACE(offset);
    // Removes the finished package of the previous round, which would otherwise be found as cached
    // and cause no request.
    fs::remove_all(dir_ / "downloads");
    const std::size_t before = server_.request_log().size();
    server_.add_faults(artifact_.url, {{Kind::cut, 0, offset}});
    auto first = run(once);
    EXPECT_FALSE(first.ok());
    EXPECT_FALSE(fs::exists(dest_));
    const DownloadState state = DownloadState::load(state_);
    EXPECT_EQ(state.bytes_done, offset);
    EXPECT_EQ(test::read_text(partial_path_for(dest_)), package_.substr(0, offset));
    // With no bytes received there is no prefix to hash, and below no range to ask for.
    if (offset > 0) {
      EXPECT_EQ(state.sha256_partial, sha256_hex(package_.substr(0, offset)));
    }

    auto second = run(once);
    ASSERT_TRUE(second.ok()) << second.message();
    EXPECT_EQ(test::read_text(dest_), package_);
    const auto log = server_.request_log();
    // Exactly one request for each of the two calls, so the second did not need a fresh start.
    ASSERT_EQ(log.size(), before + 2);
    if (offset > 0) {
      EXPECT_EQ(log.back().header("range").value_or(""), "bytes=" + std::to_string(offset) + "-");
      // If-Range carries the saved ETag, so the server sends only the rest if the package is
      // unchanged and the whole of it otherwise.
      EXPECT_EQ(log.back().header("if-range").value_or(""), state.etag);
    }
  }
}

// Within one call a cut attempt is retried and continues where the data stopped.
TEST_F(DownloaderTest, RetriesWithinOneCallContinueWhereTheDataStopped) {
  server_.add_faults(artifact_.url, {{Kind::cut, 0, 1000}, {Kind::cut, 0, 50'000}});
  auto result = run();
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(test::read_text(dest_), package_);
  // The cut offset counts from the start of each response, not of the package: the second response
  // begins at 1000 and brings 50,000 bytes, so the third request starts at 51,000.
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"", "bytes=1000-", "bytes=51000-"}));
}

TEST_F(DownloaderTest, LyingContentLengthNeverLeavesAWrongFile) {
  // Announced shorter: the client stops early, the digest is wrong, the mirror serves it right.
  artifact_.mirrors = {server_.publish_package("mirror.zip", package_)};
  server_.add_faults(artifact_.url, {{Kind::short_length, 0, 1000}});
  test::LogCapture log("updater");
  auto result = run();
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(test::read_text(dest_), package_);
  EXPECT_EQ(server_.requests(artifact_.url), 1u);  // not retried after the digest mismatch
  EXPECT_TRUE(log.contains("error|sha256 mismatch from " + artifact_.url));

  // Announced longer: the transfer ends short, and the retry resumes.
  fs::remove(dest_);
  // Without a mirror, success can only come from a further attempt at the same URL.
  artifact_.mirrors.clear();
  server_.add_faults(artifact_.url, {{Kind::long_length, 0, 5000}});
  result = run();
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(test::read_text(dest_), package_);
}

TEST_F(DownloaderTest, MirrorsAreTriedInOrderAfterErrors) {
  FullArtifact artifact = artifact_;
  artifact.url = server_.base_url() + "/packages/gone.zip";
  artifact.mirrors = {server_.base_url() + "/packages/also-gone.zip", artifact_.url};
  test::LogCapture log("updater");
  auto result = download(artifact, dest_, state_, {}, nullptr, options_);
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(test::read_text(dest_), package_);
  // An HTTP 404 is retried like other errors: the first URL uses up its three attempts before the
  // first mirror is asked.
  EXPECT_EQ(server_.requests(artifact.url), 3u);
  EXPECT_TRUE(log.contains("download attempt 3/3 via " + artifact.url + " failed: HTTP 404"));

  artifact.mirrors = {server_.base_url() + "/packages/also-gone.zip"};
  // The package from the first half has to go, or the call would succeed from the cached file.
  fs::remove(dest_);
  result = download(artifact, dest_, state_, {}, nullptr, options_);
  // The count covers the main URL and its one mirror.
  EXPECT_EQ(result.message(), "all mirrors exhausted (2 URLs); last: HTTP 404");
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(DownloaderTest, AStallIsEndedByTheTimeoutAndResumed) {
  options_.timeout_sec = 1;
  // A few bytes, so that the client's averaged rate falls below its limit quickly.
  server_.add_faults(artifact_.url, {{Kind::stall, 0, 3}});
  auto result = run();
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(test::read_text(dest_), package_);
  // The three bytes that arrived before the stall are kept, so the retry starts after them.
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"", "bytes=3-"}));
}

TEST_F(DownloaderTest, ServerIgnoringTheRangeRewritesFromTheStart) {
  DownloadOptions once = options_;
  once.attempts_per_url = 1;
  // The first fault leaves 20,000 bytes on disk and the second answers the resume request with the
  // full body. Appending that body would give 320,000 bytes, so the client has to write from the
  // start again.
  server_.add_faults(artifact_.url, {{Kind::cut, 0, 20'000}, {Kind::ignore_range}});
  EXPECT_FALSE(run(once).ok());
  test::LogCapture log("updater");
  ASSERT_TRUE(run(once).ok());
  EXPECT_EQ(test::read_text(dest_), package_);
  EXPECT_TRUE(log.contains("server returned 200 instead of 206 — restarting download"));
}

TEST_F(DownloaderTest, ChangedPackageOnTheServerRestartsInsteadOfSplicing) {
  DownloadOptions once = options_;
  once.attempts_per_url = 1;
  server_.add_faults(artifact_.url, {{Kind::cut, 0, 20'000}});
  EXPECT_FALSE(run(once).ok());
  // A new ETag: If-Range no longer matches, the server sends the whole (new) file.
  package_ = random_bytes(package_.size(), 99);
  server_.publish_package("p.zip", package_);
  // The new package has the same size as the old one, so only its digest tells them apart. The
  // manifest has to name the new digest for the full body to be accepted.
  artifact_.sha256 = sha256_hex(package_);
  ASSERT_TRUE(run(once).ok());
  EXPECT_EQ(test::read_text(dest_), package_);
}

TEST_F(DownloaderTest, PartialFileThatNoLongerMatchesItsStateStartsOver) {
  DownloadOptions once = options_;
  once.attempts_per_url = 1;
  server_.add_faults(artifact_.url, {{Kind::cut, 0, 20'000}});
  EXPECT_FALSE(run(once).ok());
  std::string partial = test::read_text(partial_path_for(dest_));
  // Inverting the byte is sure to change it while the length stays at 20,000, so only the hash in
  // the state can reveal the difference.
  partial[10] = static_cast<char>(~partial[10]);
  test::write_text(partial_path_for(dest_), partial);
  test::LogCapture log("updater");
  ASSERT_TRUE(run(once).ok());
  EXPECT_EQ(test::read_text(dest_), package_);
  EXPECT_TRUE(log.contains("partial file hash mismatch — restarting download"));
  EXPECT_EQ(ranges_asked().back(), "");

  // A state without its file.
  fs::remove(dest_);
  // Writes a state that claims 500 bytes with no partial file next to it. Asking for the range
  // from 500 would leave the start of the package missing.
  DownloadState{artifact_.url, "\"r1\"", "", 500, "00"}.save(state_);
  ASSERT_TRUE(run(once).ok());
  EXPECT_TRUE(log.contains("state says 500 bytes but file missing — restarting"));
  EXPECT_EQ(ranges_asked().back(), "");
}

TEST_F(DownloaderTest, RangeNotSatisfiableDiscardsThePartialAndRetries) {
  DownloadOptions once = options_;
  once.attempts_per_url = 1;
  server_.add_faults(artifact_.url, {{Kind::cut, 0, 20'000}, {Kind::status, 416}});
  EXPECT_FALSE(run(once).ok());
  // Uses the normal number of attempts, because the 416 answer uses up the first one.
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(test::read_text(dest_), package_);
  // The last request has no range, which shows that the 20,000 bytes were dropped after the 416.
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"", "bytes=20000-", ""}));
}

TEST_F(DownloaderTest, StopMidTransferKeepsAStateThatDescribesTheFile) {
  Event stop;
  auto result = run(options_, &stop, [&](std::uint64_t done, std::uint64_t) {
    // Sets the stop from inside the progress callback, so the call is interrupted with data
    // already written, past 100,000 of the 300,000 bytes.
    if (done > 100'000) stop.set();
  });
  EXPECT_EQ(result.kind(), ErrorKind::cancelled);
  EXPECT_EQ(result.message(), "stop requested");
  EXPECT_FALSE(fs::exists(dest_));
  const DownloadState state = DownloadState::load(state_);
  const std::string partial = test::read_text(partial_path_for(dest_));
  EXPECT_GT(state.bytes_done, 100'000u);
  // State and file have to agree exactly after an orderly stop; otherwise the next call could not
  // resume at this position.
  EXPECT_EQ(state.bytes_done, partial.size());
  EXPECT_EQ(state.sha256_partial, sha256_hex(partial));
  EXPECT_EQ(partial, package_.substr(0, partial.size()));

  // The event stays set until it is cleared, and a set event would cancel the next call too.
  stop.clear();
  ASSERT_TRUE(run(options_, &stop).ok());
  EXPECT_EQ(test::read_text(dest_), package_);
  EXPECT_EQ(ranges_asked().back(), "bytes=" + std::to_string(state.bytes_done) + "-");

  // A stop set before the call ends it at once.
  fs::remove(dest_);
  stop.set();
  EXPECT_EQ(run(options_, &stop).kind(), ErrorKind::cancelled);
}

// While a large package streams, the state on disk always describes a prefix of the partial
// file, so a process that dies mid-transfer resumes from its last save.
TEST_F(DownloaderTest, PeriodicStateSavesDescribeThePartialFile) {
  // 9,000,000 bytes is more than 8 MiB (8,388,608) and less than 12 MiB, so saves at 4 MiB steps
  // happen exactly twice during the transfer.
  package_ = random_bytes(9'000'000, 21);
  artifact_.url = server_.publish_package("big.zip", package_);
  artifact_.size = static_cast<std::int64_t>(package_.size());
  artifact_.sha256 = sha256_hex(package_);
  std::uint64_t checks = 0;
  std::uint64_t last_saved = 0;
  auto result = run(options_, nullptr, [&](std::uint64_t, std::uint64_t) {
    const DownloadState state = DownloadState::load(state_);
    // Progress is reported more often than the state is saved, so callbacks that see no new save
    // are skipped. Starting at 0 also skips those before the first save.
    if (state.bytes_done == last_saved) return;
    last_saved = state.bytes_done;
    ++checks;
    const std::string partial = test::read_text(partial_path_for(dest_));
    // The file may be ahead of the state by what was written since the last save, so only the
    // first bytes_done bytes are compared with the saved digest.
    ASSERT_GE(partial.size(), state.bytes_done);
    EXPECT_EQ(state.sha256_partial, sha256_hex(partial.substr(0, state.bytes_done)));
  });
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(checks, 2u);  // after 4 MiB and after 8 MiB
  EXPECT_GE(last_saved, 2 * DOWNLOAD_STATE_SAVE_BYTES);
  EXPECT_EQ(test::read_text(dest_), package_);
}

TEST_F(DownloaderTest, MalformedStateFileCountsAsNoState) {
  test::write_text(state_, "{not json");
  test::write_text(partial_path_for(dest_), "leftover bytes of something else");
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(test::read_text(dest_), package_);
  // The leftover bytes cannot be matched to any state, so the single request asks for the whole
  // package.
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{""}));
}

TEST_F(DownloaderTest, StopEndsTheWaitBetweenAttempts) {
  artifact_.url = server_.base_url() + "/packages/gone.zip";
  // If the stop did not interrupt the wait, the next attempt would begin only after two minutes.
  options_.backoff_first_sec = 120;
  Event stop;
  // Waits until the first request has reached the server, so the stop cannot come before the first
  // attempt.
  std::thread stopper([&] {
    while (server_.requests(artifact_.url) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.set();
  });
  auto result = run(options_, &stop);
  // The thread uses the local event by reference and has to end before the event does.
  stopper.join();
  EXPECT_EQ(result.kind(), ErrorKind::cancelled);
  EXPECT_EQ(server_.requests(artifact_.url), 1u);
}

TEST_F(DownloaderTest, EverySingleByteChangeOfAPackageIsRefused) {
  package_ = random_bytes(256, 3);
  artifact_.url = server_.publish_package("small.zip", package_);
  artifact_.size = 256;
  artifact_.sha256 = sha256_hex(package_);
  DownloadOptions once = options_;
  once.attempts_per_url = 1;
  int accepted = 0;
  for (std::size_t i = 0; i < package_.size(); ++i) {
    // Corrupts a different byte in each round, so every one of the 256 positions is covered.
    server_.add_faults(artifact_.url, {{Kind::corrupt, 0, i}});
    accepted += run(once).ok();
    EXPECT_FALSE(fs::exists(dest_));
    // The partial file has to be gone as well. If the next round resumed from it, offset i would
    // no longer count from the start of the package.
    EXPECT_FALSE(fs::exists(partial_path_for(dest_)));
  }
  EXPECT_EQ(accepted, 0);
  // An oversized body is cut off.
  artifact_.size = 255;
  // The package is still 256 bytes long, one more than the manifest now allows.
  EXPECT_EQ(run(once).message(), "all mirrors exhausted (1 URLs); last: server sent more than 255 bytes");
  EXPECT_FALSE(fs::exists(dest_));
}

class FetchBlobTest : public DownloaderTest {
 protected:
  FetchBlobTest() { blob_options_.backoff_first_sec = 0; blob_options_.timeout_sec = 5; }
  BlobOptions blob_options_;
  fs::path blob_ = dir_ / "blobs/x.bin";
};

TEST_F(FetchBlobTest, FetchesChecksAndRefuses) {
  const std::string body = random_bytes(5000, 8);
  const std::string url = server_.publish_pool_file(body);
  auto ok = fetch_blob(url, sha256_hex(body), 5000, blob_, blob_options_);
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(test::read_text(blob_), body);
  EXPECT_FALSE(fs::exists(temp_path_for(blob_)));
  fs::remove(blob_);

  // Matches the "after 2 attempts" in the messages below and keeps the number of requests small.
  blob_options_.max_attempts = 2;
  // The two wrong sizes fail differently: for 4999 the whole body is received and the sizes are
  // compared, while for 3000 the transfer is given up as too long. The negative size is refused
  // before any attempt, so its message has no attempt count.
  const struct {
    std::string sha;
    std::int64_t size;
    std::string message;
  } cases[] = {
      {sha256_hex(body), 4999, "blob fetch failed after 2 attempts: blob size mismatch: got 5000, want 4999"},
      {sha256_hex(body), 3000, "blob fetch failed after 2 attempts: blob exceeded expected size 3000"},
      {std::string(64, '0'), 5000,
       "blob fetch failed after 2 attempts: sha256 mismatch: got " + sha256_hex(body) + ", want " + std::string(64, '0')},
      {sha256_hex(body), -1, "bad expected_size -1"},
  };
  for (const auto& c : cases) {
    auto result = fetch_blob(url, c.sha, c.size, blob_, blob_options_);
    EXPECT_EQ(result.message(), c.message);
    EXPECT_FALSE(fs::exists(blob_));
    // A failed fetch must leave neither the blob nor its temporary file, whichever check refused
    // it.
    EXPECT_FALSE(fs::exists(temp_path_for(blob_)));
  }
  EXPECT_EQ(fetch_blob(server_.base_url() + "/pool/no.bin", sha256_hex(body), 5000, blob_, blob_options_).message(),
            "blob fetch failed after 2 attempts: HTTP 404 for " + server_.base_url() + "/pool/no.bin");

  // A cut transfer is retried whole.
  server_.add_faults(url, {{Kind::cut, 0, 100}});
  ASSERT_TRUE(fetch_blob(url, sha256_hex(body), 5000, blob_, blob_options_).ok());
  EXPECT_EQ(test::read_text(blob_), body);
}

}  // namespace
}  // namespace delvanook

// The whole update with real processes: the release tool builds and signs release B, the stub
// launcher starts version A (a stand-in program), A's checker downloads B from the local release
// server (delta or full package) and starts the real restart helper, which switches to B once A
// is gone. A healthy B confirms itself; a B that crashes or never reaches its heartbeat is rolled
// back by the launcher and not offered again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "common/sha256.h"
#include "infra/update/update_checker.h"
#include "release_fixtures.h"
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "support/eventually.h"

namespace delvanook {
namespace {

// Other processes bring these about; a guard against hangs only.
constexpr std::chrono::seconds PROCESS_GUARD{60};

namespace fs = std::filesystem;
using E = UpdateEventType;

std::map<std::string, std::string> stand_in_release(const std::string& version, const std::string& mode) {
  return {{REAL_EXECUTABLE_NAME, test::read_text(DELVANOOK_UPDATE_STAND_IN)},
          {"_internal/version.txt", version + "\n"},
          {"_internal/mode.txt", mode + "\n"},
          {"_internal/runtime.so", std::string(30'000, 'r')}};
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(test::read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}


class Waiter {
 public:
  void add(const UpdateEvent& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::optional<UpdateEvent> wait_for_one_of(std::initializer_list<E> types) {
    std::unique_lock lock(mutex_);
    std::optional<UpdateEvent> found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const UpdateEvent& e : events_)
        for (E t : types)
          if (e.type == t) found = e;
      return found.has_value();
    });
    events_.clear();
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<UpdateEvent> events_;
};

struct Scenario {
  const char* name;
  bool delta;
  const char* b_mode;
};

TEST(UpdateEndToEnd, UpdatesThenConfirmsOrRollsBack) {
  const Scenario scenarios[] = {
      {"delta, healthy", true, "healthy"},
      {"full package, healthy", false, "healthy"},
      {"delta, crashes at start", true, "crash"},
      {"full package, never sends its heartbeat", false, "silent"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    test::TempDir dir;
    test::UpdateServer server;
    // The launcher finds the update state where the program keeps its data: nothing names it.
    const fs::path appdata = dir / "home" / "data";
    const fs::path log = dir / "runs.log";
    test::ScopedEnv home_env("DELVANOOK_HOME", (dir / "home").c_str());
    test::ScopedEnv state_env("DELVANOOK_UPDATE_STATE_FILE", nullptr);
    test::ScopedEnv log_env("DELVANOOK_STAND_IN_LOG", log.c_str());
    test::ScopedEnv appdata_env("DELVANOOK_STAND_IN_APPDATA", appdata.c_str());

    const auto a_files = stand_in_release("2.1.0", "healthy");
    const SideBySideLayout install = test::make_install(dir / "install", "2.1.0", a_files);
    fs::copy_file(DELVANOOK_STUB_LAUNCHER, install.stub_launcher(), fs::copy_options::overwrite_existing);
    fs::copy_file(DELVANOOK_RESTART_HELPER, install.restart_helper(), fs::copy_options::overwrite_existing);
    fs::permissions(install.real_executable("2.1.0"), fs::perms::owner_exec, fs::perm_options::add);

    // Release B: the same program, another version text, and how it behaves. The release tool
    // builds the delta from A's folder to B's and signs the manifest.
    const auto b_files = stand_in_release("2.2.0", s.b_mode);
    for (const auto& [rel, content] : a_files) test::write_text(dir / "release/2.1.0" / rel, content);
    for (const auto& [rel, content] : b_files) test::write_text(dir / "release/2.2.0" / rel, content);
    const auto tool = [&](std::vector<std::string> args) {
      args.insert(args.begin(), DELVANOOK_UPDATE_RELEASE);
      const ProcessOutput out = run_process(args, std::chrono::seconds(120));
      EXPECT_EQ(out.exit_code, 0) << out.err;
      return out.out;
    };
    nlohmann::json delta = nlohmann::json::parse(tool({"delta", "--old", (dir / "release/2.1.0").string(), "--new",
                                                       (dir / "release/2.2.0").string(), "--version", "2.2.0", "--out",
                                                       (dir / "out").string()}));
    std::size_t changed = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "out/pool")) {
      if (!e.is_regular_file()) continue;
      server.publish_pool_file(test::read_text(e.path()));
      ++changed;
    }
    // Only the version file (and the mode file, when B misbehaves) differs from A.
    const std::size_t expected_changed = std::string_view(s.b_mode) == "healthy" ? 1 : 2;
    EXPECT_EQ(changed, expected_changed);
    delta["filemap_url"] = server.publish_filemap("b.json", test::read_text(dir / "out/filemap-2.2.0.json"));
    delta["files_pool_url"] = server.pool_url();
    test::write_zip(dir / "release.zip", test::full_package("2.2.0", b_files), false);
    const std::string package = test::read_text(dir / "release.zip");
    Ed25519Seed seed{};
    seed.fill(3);
    std::string seed_hex;
    for (std::uint8_t b : seed) seed_hex += fmt::format("{:02x}", b);
    test::write_text(dir / "signing.key", seed_hex + "\n");
    nlohmann::json document = {
        {"version", "2.2.0"}, {"channel", "stable"}, {"variant", "cpu"}, {"released_at", "2026-05-07T12:00:00Z"},
        {"full", {{"url", server.publish_package("b.zip", package)}, {"size", package.size()}, {"sha256", sha256_hex(package)}}},
    };
    if (s.delta) document["delta_from"]["2.1.0"] = delta;
    test::write_text(dir / "manifest.json", document.dump());
    tool({"sign", "--key", (dir / "signing.key").string(), "--in", (dir / "manifest.json").string(), "--out",
          (dir / "manifest.signed.json").string()});
    server.publish_manifest("stable", "cpu", test::read_text(dir / "manifest.signed.json"));

    // A starts through the launcher and confirms itself.
    const auto start = [&] { return run_process({install.stub_launcher().string()}, std::chrono::seconds(60)); };
    ASSERT_EQ(start().exit_code, 0);
    ASSERT_EQ(lines_of(log), std::vector<std::string>{"2.1.0 healthy"});
    EXPECT_EQ(UpdateState::load(state_path(appdata)).last_good_version, "2.1.0");

    // A's checker finds, downloads and applies B, then "A" (a process standing in for it) exits.
    Waiter waiter;
    UpdateCheckerOptions options;
    options.manifest_url_template = server.base_url() + "/manifest-{channel}-{variant}.json";
    options.current_version = "2.1.0";
    options.current_variant = "cpu";
    options.current_channel = "stable";
    options.install_id = "0123456789abcdef";
    options.appdata_dir = appdata;
    options.on_event = [&](const UpdateEvent& e) { waiter.add(e); };
    options.install_root = install.root;
    options.trusted_keys = {ed25519_public_key(seed)};
    const pid_t running_a = ::fork();
    if (running_a == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    options.helper_wait_pid = running_a;
    UpdateChecker checker(options);
    checker.check_now();
    auto offer = waiter.wait_for_one_of({E::UPDATE_AVAILABLE, E::NO_UPDATE, E::ERROR});
    ASSERT_TRUE(offer && offer->type == E::UPDATE_AVAILABLE) << (offer ? offer->message : "no event");
    checker.download_async(*offer->info);
    auto ready = waiter.wait_for_one_of({E::DOWNLOAD_READY, E::ERROR});
    ASSERT_TRUE(ready && ready->type == E::DOWNLOAD_READY) << (ready ? ready->message : "no event");
    EXPECT_EQ(ready->downloaded_path.has_value(), !s.delta);
    if (s.delta) {
      EXPECT_EQ(server.pool_requests(), expected_changed);
    }
    ASSERT_TRUE(checker.apply_downloaded(*ready->info, ready->downloaded_path));
    checker.shutdown();
    EXPECT_EQ(read_current_version(install.root), "2.1.0") << "the helper waits for A to exit";
    ::kill(running_a, SIGKILL);
    ::waitpid(running_a, nullptr, 0);

    // The helper switches to B and starts it.
    ASSERT_TRUE(test::eventually([&] { return lines_of(log).size() == 2; }, PROCESS_GUARD)) << test::read_text(log);
    EXPECT_EQ(lines_of(log)[1], std::string("2.2.0 ") + s.b_mode);
    EXPECT_EQ(read_current_version(install.root), "2.2.0");
    EXPECT_TRUE(test::tree_matches(install.version_dir("2.2.0"), b_files));

    if (std::string_view(s.b_mode) == "healthy") {
      ASSERT_TRUE(test::eventually([&] { return UpdateState::load(state_path(appdata)).last_good_version == "2.2.0"; }, PROCESS_GUARD));
      ASSERT_EQ(start().exit_code, 0);
      EXPECT_EQ(lines_of(log).back(), "2.2.0 healthy");
      // The old version is kept beside the new one.
      EXPECT_TRUE(test::tree_matches(install.version_dir("2.1.0"), a_files));
      continue;
    }

    // B fails each start. The helper started it through the launcher, so that boot counted:
    // after one more failed boot the launcher starts A again.
    EXPECT_EQ(UpdateState::load(state_path(appdata)).pending_rollback_count, 1);
    for (int boot = 0; boot < 2; ++boot) (void)start();
    EXPECT_EQ(lines_of(log), (std::vector<std::string>{"2.1.0 healthy", std::string("2.2.0 ") + s.b_mode,
                                                       std::string("2.2.0 ") + s.b_mode, "2.1.0 healthy"}));
    EXPECT_EQ(read_current_version(install.root), "2.1.0");
    const UpdateState state = UpdateState::load(state_path(appdata));
    EXPECT_EQ(state.bad_versions, std::vector<std::string>{"2.2.0"});
    EXPECT_EQ(state.last_good_version, "2.1.0");

    // A checks again: B is not offered.
    UpdateChecker again(options);
    again.check_now();
    auto second = waiter.wait_for_one_of({E::UPDATE_AVAILABLE, E::NO_UPDATE, E::ERROR});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type, E::NO_UPDATE) << second->message;
  }
}

}  // namespace
}  // namespace delvanook

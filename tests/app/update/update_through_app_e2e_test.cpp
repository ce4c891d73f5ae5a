// Version A to version B through the application's update handling, with real processes: the
// check finds B on the local release server, the tray offers it, the user's download stages
// the package beside A, "Restart and apply" hands over to the real restart helper, and the
// helper starts B through the stub launcher once A's process is gone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/update/update_commands.h"
#include "common/sha256.h"
#include "infra/update/manifest.h"
#include "infra/update/update_state.h"
#include "release_fixtures.h"
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "support/eventually.h"

namespace delvanook {
namespace {

// Other processes bring these about; a guard against hangs only.
constexpr std::chrono::seconds PROCESS_GUARD{60};

namespace fs = std::filesystem;

std::map<std::string, std::string> stand_in_release(const std::string& version) {
  return {{REAL_EXECUTABLE_NAME, test::read_text(DELVANOOK_UPDATE_STAND_IN)},
          {"_internal/version.txt", version + "\n"},
          {"_internal/mode.txt", "healthy\n"}};
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::error_code ec;
  if (!fs::exists(path, ec)) return lines;
  std::istringstream in(test::read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}


class Recorder {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(UpdateThroughTheApplication, OfferedDownloadedStagedAndRestartedIntoTheNewVersion) {
  test::TempDir dir;
  test::UpdateServer server;
  // The launcher keeps its boot count where the program keeps its data; nothing names the file.
  const fs::path appdata = dir / "home" / "data";
  const fs::path runs = dir / "runs.log";
  test::ScopedEnv home_env("DELVANOOK_HOME", (dir / "home").c_str());
  test::ScopedEnv state_env("DELVANOOK_UPDATE_STATE_FILE", nullptr);
  test::ScopedEnv log_env("DELVANOOK_STAND_IN_LOG", runs.c_str());
  test::ScopedEnv appdata_env("DELVANOOK_STAND_IN_APPDATA", appdata.c_str());

  const auto a_files = stand_in_release("2.1.0");
  const SideBySideLayout install = test::make_install(dir / "install", "2.1.0", a_files);
  fs::copy_file(DELVANOOK_STUB_LAUNCHER, install.stub_launcher(), fs::copy_options::overwrite_existing);
  fs::copy_file(DELVANOOK_RESTART_HELPER, install.restart_helper(), fs::copy_options::overwrite_existing);
  fs::permissions(install.real_executable("2.1.0"), fs::perms::owner_exec, fs::perm_options::add);

  // Release B as a signed manifest with its full package.
  const auto b_files = stand_in_release("2.2.0");
  test::write_zip(dir / "b.zip", test::full_package("2.2.0", b_files));
  const std::string package = test::read_text(dir / "b.zip");
  Ed25519Seed seed{};
  seed.fill(5);
  const nlohmann::json document = {
      {"version", "2.2.0"},
      {"channel", "stable"},
      {"variant", "cpu"},
      {"released_at", "2026-05-07T12:00:00Z"},
      {"full",
       {{"url", server.publish_package("DelvaNook-2.2.0-cpu.zip", package)},
        {"size", package.size()},
        {"sha256", sha256_hex(package)}}},
  };
  server.publish_manifest("stable", "cpu", sign_manifest(document, seed).dump());

  // A process standing in for A, which the helper waits for.
  const pid_t running_a = ::fork();
  if (running_a == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }

  ConfigStore store(Config{}, dir / "config.json");
  store.update([&](Config& c) {
    c.update_manifest_url_template = server.base_url() + "/manifest-{channel}-{variant}.json";
    c.auto_check_enabled = false;
    c.install_id = "0123456789abcdef";
  });
  UpdateCommandsOptions options;
  options.install_root = install.root;
  options.make_engine = [&](UpdateCheckerOptions o) {
    o.trusted_keys = {ed25519_public_key(seed)};
    o.helper_wait_pid = running_a;
    return make_update_checker_engine(std::move(o));
  };
  UpdateCommands commands(std::move(options));
  Recorder notes, program;
  UpdaterHost host;
  host.config = &store;
  host.appdata_dir = appdata;
  host.version = "2.1.0";
  host.variant = "cpu";
  host.notify = [&](const std::string&, const std::string& body) { notes.add(body); };
  host.shutdown_for_handoff = [&](const std::string& tag) { program.add("handoff " + tag); };
  host.stop_tray = [&] { program.add("stop tray"); };
  host.hard_exit = [&](const std::string& tag, int code) { program.add("exit " + tag + " " + std::to_string(code)); };
  commands.attach(std::move(host));
  commands.init();
  ASSERT_TRUE(commands.available());

  // Check now: the tray offers B.
  commands.check_now();
  ASSERT_TRUE(test::eventually([&] { return !notes.entries().empty(); }, PROCESS_GUARD)) << commands.status_text();
  EXPECT_EQ(notes.entries()[0], "Доступна версия 2.2.0. Откройте Настройки → Обновления.");
  EXPECT_TRUE(commands.is_update_downloadable());

  // Download: the package is fetched, staged beside A, and the apply button appears.
  commands.download_update();
  ASSERT_TRUE(test::eventually([&] { return commands.is_update_ready(); }, PROCESS_GUARD)) << commands.status_text();
  ASSERT_TRUE(test::eventually([&] { return notes.entries().size() == 2; }, PROCESS_GUARD));
  EXPECT_EQ(commands.status_text(), "Версия 2.2.0 готова. Нажмите «Перезапустить и обновить».");
  EXPECT_TRUE(test::tree_matches(install.version_dir("2.2.0"), b_files));

  // Restart and apply: the program stops its parts and exits; the helper waits for it.
  commands.apply_update();
  EXPECT_EQ(program.entries(), (std::vector<std::string>{"handoff apply", "stop tray", "exit apply 0"}));
  commands.shutdown();
  EXPECT_EQ(read_current_version(install.root), "2.1.0") << "switched while A still ran";
  ::kill(running_a, SIGKILL);
  ::waitpid(running_a, nullptr, 0);

  // B starts through the launcher and confirms itself; A stays installed.
  ASSERT_TRUE(test::eventually([&] { return !lines_of(runs).empty(); }, PROCESS_GUARD));
  EXPECT_EQ(lines_of(runs), std::vector<std::string>{"2.2.0 healthy"});
  EXPECT_EQ(read_current_version(install.root), "2.2.0");
  ASSERT_TRUE(test::eventually([&] { return UpdateState::load(state_path(appdata)).last_good_version == "2.2.0"; }, PROCESS_GUARD));
  EXPECT_EQ(UpdateState::load(state_path(appdata)).previous_version, "2.1.0");
  EXPECT_TRUE(test::tree_matches(install.version_dir("2.1.0"), a_files));
}

}  // namespace
}  // namespace delvanook

/*
 * Pins what the launcher, the restart helper and the files on disk agree on when versions are
 * installed side by side and current.txt names the one to run. Paths, version names and the launch
 * decision are checked without touching the disk; later tests repeat the decision on a temporary
 * install with a state file. There, launches of a version on trial raise pending_rollback_count,
 * and a launch that finds it at 2 goes back to the last good version. The helper's process calls
 * are recorded rather than made, so their order can be compared.
 */
#include "infra/update/launcher_contract.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

TEST(LauncherContract, LayoutPathsAndInstallRoot) {
  const SideBySideLayout layout{"/opt/DelvaNook"};
  EXPECT_EQ(layout.real_executable("2.1.0"), fs::path("/opt/DelvaNook/versions/2.1.0/DelvaNook-real.exe"));
  EXPECT_EQ(layout.current_file(), fs::path("/opt/DelvaNook/current.txt"));
  EXPECT_EQ(layout.restart_helper(), fs::path("/opt/DelvaNook/updater.exe"));
  EXPECT_EQ(layout.staging_dir("2.1.0"), fs::path("/opt/DelvaNook/versions/2.1.0.partial"));
  EXPECT_EQ(layout.pool(), fs::path("/opt/DelvaNook/pool"));

  // The two levels above the executable are stripped only when they are versions/ and a valid
  // version name. "beta" is not one, so the last case yields the executable's own directory.
  EXPECT_EQ(install_root_for_executable("/opt/DelvaNook/versions/2.1.0/DelvaNook-real.exe"), fs::path("/opt/DelvaNook"));
  EXPECT_EQ(install_root_for_executable("/opt/DelvaNook/DelvaNook.exe"), fs::path("/opt/DelvaNook"));
  EXPECT_EQ(install_root_for_executable("/opt/DelvaNook/versions/beta/DelvaNook-real.exe"),
            fs::path("/opt/DelvaNook/versions/beta"));

  for (const char* good : {"2.1.0", "2.0.10-beta2", "3.0.0+build.7"}) EXPECT_TRUE(is_valid_version_name(good)) << good;
  // A version name becomes a directory name, so separators, drive colons and ".." must not pass,
  // nor a line end left over from reading a file.
  for (const char* bad : {"", "..", "../2.1.0", "2.1.0/..", "2..1", "C:2.1", "2.1.0\\x", "beta", "2.1 0", "2.1.0\n"})
    EXPECT_FALSE(is_valid_version_name(bad)) << bad;
}

TEST(LauncherContract, LauncherChoosesTheVersionToRun) {
  const std::set<std::string> present = {"2.1.0", "2.2.0"};
  // The decision asks about installed versions through this callback, so the table needs no files.
  const auto installed = [&](const std::string& v) { return present.count(v) > 0; };
  // The record holds the version, the last good version and the number of boots so far. For
  // {"2.2.0", "2.1.0", 2} the count has reached the limit and 2.1.0 is present, so 2.1.0 is
  // chosen, current.txt is to be rewritten and the boot is not counted. With a count of 5 but no
  // last good version, or 3 and one that is not installed, there is nothing to go back to and
  // 2.2.0 runs again.
  const struct {
    const char* name;
    std::optional<std::string> named;
    BootRecord record;
    LaunchChoice expected;
  } cases[] = {
      {"healthy current", "2.1.0", {"2.1.0", "2.1.0", 0}, {"2.1.0", false, false, ""}},
      {"first boot of an update", "2.2.0", {"2.2.0", "2.1.0", 0}, {"2.2.0", true, false, ""}},
      {"second boot", "2.2.0", {"2.2.0", "2.1.0", 1}, {"2.2.0", true, false, ""}},
      {"rollback", "2.2.0", {"2.2.0", "2.1.0", 2}, {"2.1.0", false, true, "failed to heartbeat 2 times"}},
      {"no last good to return to", "2.2.0", {"2.2.0", "", 5}, {"2.2.0", true, false, ""}},
      {"last good missing", "2.2.0", {"2.2.0", "2.0.0", 3}, {"2.2.0", true, false, ""}},
      {"named version missing", "2.3.0", {"2.3.0", "2.1.0", 0}, {"2.1.0", false, true, "version 2.3.0 is not installed"}},
      {"no current.txt", std::nullopt, {"", "2.1.0", 0}, {"2.1.0", false, true, "current.txt names no version"}},
      {"nothing to start", std::nullopt, {}, {"", false, false, "no version to start"}},
      {"switched by hand", "2.1.0", {"2.2.0", "2.2.0", 0}, {"2.1.0", false, false, ""}},
  };
  // A boot is counted only while the named version is the recorded one and differs from the last
  // good one. In "switched by hand" the file names 2.1.0 but the record 2.2.0, so it runs
  // uncounted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchChoice got = choose_launch_version(c.named, c.record, installed);
    EXPECT_EQ(got.version, c.expected.version);
    EXPECT_EQ(got.count_boot, c.expected.count_boot);
    EXPECT_EQ(got.rewrite_current, c.expected.rewrite_current);
    EXPECT_EQ(got.reason, c.expected.reason);
  }
}

TEST(LauncherContract, PrepareLaunchCountsBootsAndRollsBackOnDisk) {
  test::TempDir dir;
  const SideBySideLayout layout{dir.path()};
  // The executable alone makes a version count as installed; its content is never looked at here.
  for (const char* v : {"2.1.0", "2.2.0"}) test::write_text(layout.real_executable(v), "exe");
  const fs::path state = dir / "appdata/update_state.json";
  // The current version differs from the last good one, which puts 2.2.0 on trial. The heartbeat
  // is there to show that rewriting the state keeps keys it does not change.
  test::write_text(state, R"({"current_version": "2.2.0", "previous_version": "2.1.0", "last_good_version": "2.1.0",
                             "pending_rollback_count": 0, "last_heartbeat": "2026-05-07T12:00:00+00:00"})");
  ASSERT_TRUE(write_current_version(dir.path(), "2.2.0").ok());
  EXPECT_EQ(test::read_text(layout.current_file()), "2.2.0\n");

  for (int boot = 1; boot <= 2; ++boot) {
    auto exe = prepare_launch(dir.path(), state);
    ASSERT_TRUE(exe.ok()) << exe.message();
    EXPECT_EQ(*exe, layout.real_executable("2.2.0"));
    // The count is on disk by the time the path is returned, so a program that crashes at once has
    // still been counted.
    EXPECT_EQ(nlohmann::json::parse(test::read_text(state)).at("pending_rollback_count"), boot);
  }
  // The third launch reads a count of 2 and rolls back. current.txt and the state file must change
  // together, and the count returns to 0.
  auto exe = prepare_launch(dir.path(), state);
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(*exe, layout.real_executable("2.1.0"));
  EXPECT_EQ(read_current_version(dir.path()), "2.1.0");
  const auto after = nlohmann::json::parse(test::read_text(state));
  EXPECT_EQ(after.at("current_version"), "2.1.0");
  EXPECT_EQ(after.at("pending_rollback_count"), 0);
  EXPECT_EQ(after.at("last_heartbeat"), "2026-05-07T12:00:00+00:00");  // other keys kept

  // "9.9.9" is a proper name but not installed; "../x" is not a version name at all.
  EXPECT_FALSE(write_current_version(dir.path(), "9.9.9").ok());
  EXPECT_FALSE(write_current_version(dir.path(), "../x").ok());
  // A file that names no valid version reads as empty instead of being used as a path.
  test::write_text(layout.current_file(), "../../etc\n");
  EXPECT_FALSE(read_current_version(dir.path()));
}

TEST(LauncherContract, RestartHelperArgumentsRoundTrip) {
  const auto args = restart_helper_arguments("/opt/DelvaNook", "2.2.0", 4242);
  EXPECT_EQ(args, (std::vector<std::string>{"--apply", "--install-root", "/opt/DelvaNook", "--new-version", "2.2.0", "--pid", "4242"}));
  auto parsed = parse_restart_helper_arguments(args);
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  EXPECT_EQ(parsed->install_root, fs::path("/opt/DelvaNook"));
  EXPECT_EQ(parsed->new_version, "2.2.0");
  EXPECT_EQ(parsed->pid, 4242);
  // Without a process id the option is left out, and parsing leaves the field empty instead of
  // giving it a default number.
  EXPECT_FALSE(parse_restart_helper_arguments(restart_helper_arguments("/opt/DelvaNook", "2.2.0"))->pid);

  // In order: no --apply, a relative root, a version that is not a name, a negative process id, an
  // option without its value and an unknown option.
  const std::vector<std::vector<std::string>> bad = {
      {"--install-root", "/opt/D", "--new-version", "2.2.0"},
      {"--apply", "--install-root", "relative", "--new-version", "2.2.0"},
      {"--apply", "--install-root", "/opt/D", "--new-version", "../../x"},
      {"--apply", "--install-root", "/opt/D", "--new-version", "2.2.0", "--pid", "-1"},
      {"--apply", "--install-root", "/opt/D", "--new-version", "2.2.0", "--pid"},
      {"--apply", "--install-root", "/opt/D", "--new-version", "2.2.0", "--force"},
  };
  for (const auto& args_case : bad) EXPECT_FALSE(parse_restart_helper_arguments(args_case).ok()) << args_case.size();
}

// Stands in for the operating system and writes down each call in order, so no process is waited
// for, ended or started.
class RecordingOps : public HelperProcessOps {
 public:
  // The answer wait_for_exit gives; false makes apply_restart go on to terminate.
  bool exits = true;
  std::vector<std::string> calls;
  bool wait_for_exit(std::int64_t pid, double timeout_sec) override {
    // The cast drops the fraction, so ten seconds reads as "10" in the expected text.
    calls.push_back("wait " + std::to_string(pid) + " " + std::to_string(static_cast<int>(timeout_sec)));
    return exits;
  }
  void terminate(std::int64_t pid) override { calls.push_back("terminate " + std::to_string(pid)); }
  Status start(const fs::path& executable, const fs::path& working_dir) override {
    calls.push_back("start " + executable.string() + " in " + working_dir.string());
    return Status::success();
  }
};

TEST(LauncherContract, RestartHelperWaitsSwitchesAndStarts) {
  // The launcher, when installed, starts the new version, so that its first boot is counted.
  struct Case {
    const char* name;
    bool has_launcher;
  };
  for (const Case c : {Case{"through the launcher", true}, Case{"without a launcher", false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const SideBySideLayout layout{dir.path()};
    test::write_text(layout.real_executable("2.2.0"), "exe");
    if (c.has_launcher) test::write_text(layout.stub_launcher(), "stub");
    // The launcher is preferred when it exists; otherwise the new version is started directly.
    const fs::path started = c.has_launcher ? layout.stub_launcher() : layout.real_executable("2.2.0");
    RecordingOps ops;
    ops.exits = false;
    ASSERT_TRUE(apply_restart({dir.path(), "2.2.0", 77}, ops).ok());
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"wait 77 10", "terminate 77",
                                                    "start " + started.string() + " in " + dir.path().string()}));
    EXPECT_EQ(test::read_text(layout.current_file()), "2.2.0\n");

    RecordingOps unstaged;
    // The target is checked before anything else happens: the old process is left alone and
    // current.txt still names 2.2.0.
    EXPECT_EQ(apply_restart({dir.path(), "2.3.0", 77}, unstaged).message(),
              "target version not staged: " + layout.real_executable("2.3.0").string());
    EXPECT_TRUE(unstaged.calls.empty());
    EXPECT_EQ(read_current_version(dir.path()), "2.2.0");
  }
}

TEST(LauncherContract, HelperStartThroughTheLauncherCountsTheFirstBoot) {
  // Two failed boots of the new version, the first one started by the helper, then the old one.
  test::TempDir dir;
  const SideBySideLayout layout{dir.path()};
  for (const char* v : {"2.1.0", "2.2.0"}) test::write_text(layout.real_executable(v), v);
  test::write_text(layout.stub_launcher(), "stub");
  const fs::path state = dir.path() / "update_state.json";
  test::write_text(state, R"({"current_version": "2.2.0", "previous_version": "2.1.0", "last_good_version": "2.1.0", "pending_rollback_count": 0})");
  RecordingOps ops;
  // With no process id there is nothing to wait for or terminate, so the start is the only call.
  ASSERT_TRUE(apply_restart({dir.path(), "2.2.0", std::nullopt}, ops).ok());
  ASSERT_EQ(ops.calls.size(), 1u);
  ASSERT_EQ(ops.calls[0], "start " + layout.stub_launcher().string() + " in " + dir.path().string());
  std::vector<std::string> started;
  // The recorded start runs nothing, so this loop plays the launcher. The count goes 0 to 1, then
  // 1 to 2, and the third launch rolls back. Had the helper started the executable directly, its
  // first boot would go uncounted and a third try of 2.2.0 would follow.
  for (int boot = 0; boot < 3; ++boot) {
    auto exe = prepare_launch(dir.path(), state);
    ASSERT_TRUE(exe.ok()) << exe.message();
    // The directory that holds the executable is named after its version.
    started.push_back(exe->parent_path().filename().string());
  }
  EXPECT_EQ(started, (std::vector<std::string>{"2.2.0", "2.2.0", "2.1.0"}));
  EXPECT_EQ(read_current_version(dir.path()), "2.1.0");
}

}  // namespace
}  // namespace delvanook

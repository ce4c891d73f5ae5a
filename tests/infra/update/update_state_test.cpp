// The updater's books: hand-over, heartbeat, the start-up rollback check, and how they meet
// the stub launcher's boot counting in the same file.
#include "infra/update/update_state.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "infra/update/content_pool.h"
#include "infra/update/launcher_contract.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

TEST(UpdateState, LoadsDefaultsForMissingBrokenOrUnconvertibleFiles) {
  test::TempDir dir;
  const fs::path path = state_path(dir.path());
  EXPECT_EQ(path, dir.path() / "update_state.json");
  // Nothing has been written yet, so this is the missing-file case. It gives the same defaults as
  // an unreadable file.
  EXPECT_EQ(UpdateState::load(path), UpdateState{});

  // The expected states list their fields in the order current, previous and last good version,
  // rollback count, last heartbeat, bad versions.
  struct Case {
    const char* body;
    UpdateState expected;
  };
  // One value that cannot be converted discards the whole file: with the count "abc" even the
  // valid current_version is lost. A count of null or "" reads as 0 and "3" as 3, absent keys keep
  // their defaults and unknown keys are ignored. A plain string for bad_versions is not accepted
  // as a list of one.
  const Case cases[] = {
      {"not json", {}},
      {"[1, 2]", {}},
      {R"({"current_version": "2.1.0", "pending_rollback_count": "abc"})", {}},
      {R"({"current_version": 7})", {}},
      {R"({"current_version": "2.1.0"})", {"2.1.0", "", "", 0, "", {}}},
      {R"({"current_version": "2.1.0", "pending_rollback_count": null})", {"2.1.0", "", "", 0, "", {}}},
      {R"({"current_version": "2.1.0", "pending_rollback_count": ""})", {"2.1.0", "", "", 0, "", {}}},
      {R"({"current_version": "2.1.0", "pending_rollback_count": "3"})", {"2.1.0", "", "", 3, "", {}}},
      {R"({"last_good_version": "2.0.0", "pending_rollback_count": 2, "extra": true})", {"", "", "2.0.0", 2, "", {}}},
      {R"({"current_version": "2.1.0", "bad_versions": ["2.2.0"]})", {"2.1.0", "", "", 0, "", {"2.2.0"}}},
      {R"({"current_version": "2.1.0", "bad_versions": "2.2.0"})", {}},
  };
  for (const Case& c : cases) {
    test::write_text(path, c.body);
    EXPECT_EQ(UpdateState::load(path), c.expected) << c.body;
  }
}

TEST(UpdateState, SavesTwoSpaceIndentedKeysInOrderAndRoundTrips) {
  test::TempDir dir;
  // The folders new/appdata do not exist yet, so save has to create them.
  const fs::path path = state_path(dir / "new/appdata");
  const UpdateState state{"2.2.0", "2.1.0", "2.1.0", 1, "2026-05-07T12:00:00+00:00", {}};
  ASSERT_TRUE(state.save(path));
  // The text is compared byte for byte. An empty bad_versions list is left out of the file
  // altogether, and there is no newline at the end.
  EXPECT_EQ(test::read_text(path),
            "{\n  \"current_version\": \"2.2.0\",\n  \"previous_version\": \"2.1.0\",\n  \"last_good_version\": "
            "\"2.1.0\",\n  \"pending_rollback_count\": 1,\n  \"last_heartbeat\": \"2026-05-07T12:00:00+00:00\"\n}");
  EXPECT_EQ(UpdateState::load(path), state);
  // No temporary file may stay beside the state file after a successful save.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // A directory in the way: reported, not thrown.
  fs::create_directories(dir / "blocked/update_state.json");
  EXPECT_FALSE(state.save(dir / "blocked/update_state.json"));
}

TEST(UpdateState, ApplyStartedRecordsTheHandOverOnce) {
  test::TempDir dir;
  // No last good version is recorded here. The hand-over fills it with the version being left,
  // 2.1.0, so a rollback has a target, and sets the count from 1 back to 0.
  ASSERT_TRUE((UpdateState{"2.1.0", "", "", 1, "", {}}).save(state_path(dir.path())));
  ASSERT_TRUE(mark_apply_started(dir.path(), "2.2.0", "2.1.0"));
  EXPECT_EQ(UpdateState::load(state_path(dir.path())), (UpdateState{"2.2.0", "2.1.0", "2.1.0", 0, "", {}}));

  // A second apply of the same version (the launcher counted a boot meanwhile) keeps the
  // previous version of the first one and resets the count.
  ASSERT_TRUE((UpdateState{"2.2.0", "2.1.0", "2.1.0", 1, "", {}}).save(state_path(dir.path())));
  // Here the version being left equals the new one. Recording it would turn previous_version into
  // 2.2.0 and lose the only older version the file knows.
  ASSERT_TRUE(mark_apply_started(dir.path(), "2.2.0", "2.2.0"));
  EXPECT_EQ(UpdateState::load(state_path(dir.path())), (UpdateState{"2.2.0", "2.1.0", "2.1.0", 0, "", {}}));
}

TEST(UpdateState, RollbackDecisions) {
  struct Case {
    UpdateState state;
    const char* running;
    RollbackDecision expected;
  };
  // The limit is two boots without a heartbeat: a count of 1 leaves the version alone, while 2 and
  // 5 roll back to last_good_version. The reason text carries the actual count.
  const Case cases[] = {
      {{"2.1.0", "2.0.0", "2.0.0", 2, "", {}}, "2.1.0", {true, "2.0.0", "failed to heartbeat 2 times"}},
      {{"2.1.0", "2.0.0", "2.0.0", 5, "", {}}, "2.1.0", {true, "2.0.0", "failed to heartbeat 5 times"}},
      {{"2.1.0", "2.0.0", "2.0.0", 1, "", {}}, "2.1.0", {}},
      // A manual reinstall of another version never rolls back.
      {{"2.1.0", "2.0.0", "2.0.0", 3, "", {}}, "2.3.0", {}},
      // Nothing to go back to, or already the good one.
      {{"2.1.0", "", "", 3, "", {}}, "2.1.0", {}},
      {{"2.1.0", "", "2.1.0", 3, "", {}}, "2.1.0", {}},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, so no state carries over from the one before.
    test::TempDir dir;
    ASSERT_TRUE(c.state.save(state_path(dir.path())));
    EXPECT_EQ(check_for_rollback(dir.path(), c.running), c.expected) << c.running << " " << c.state.pending_rollback_count;
    EXPECT_EQ(UpdateState::load(state_path(dir.path())), c.state) << "the check only reads";
  }

  // Without a state file the check does write: the running version becomes both current and last
  // good, which gives later updates something to return to. The reason "first run" comes with
  // should_rollback false.
  test::TempDir first;
  EXPECT_EQ(check_for_rollback(first.path(), "2.1.0"), (RollbackDecision{false, "", "first run"}));
  EXPECT_EQ(UpdateState::load(state_path(first.path())), (UpdateState{"2.1.0", "", "2.1.0", 0, "", {}}));
}

// A small side-by-side installation: versions made of pool links, current.txt, the helper.
struct Install {
  explicit Install(const fs::path& root) : layout{root} { test::write_text(layout.restart_helper(), "helper"); }

  void add_version(const std::string& version) {
    // The version is part of the file's content, so each version gets a pool entry of its own.
    // With identical content the entry counts in the tests would not follow the number of
    // versions.
    test::write_text(layout.root / "src" / version, "program " + version);
    const PoolEntry entry = add_file_to_pool(layout.pool(), layout.root / "src" / version);
    link_into_version(entry.path, layout.version_dir(version), REAL_EXECUTABLE_NAME);
    // The source copy has done its work once the pool and the version directory have the file.
    fs::remove(layout.root / "src" / version);
  }

  SideBySideLayout layout;
};

TEST(UpdateState, HealthyMarksGoodAndCollectsOldVersionsAndOrphans) {
  test::TempDir dir;
  const fs::path appdata = dir / "appdata";
  Install install(dir / "install");
  for (const char* v : {"1.9.0", "2.0.0", "2.1.0", "2.2.0"}) install.add_version(v);
  ASSERT_TRUE(write_current_version(install.layout.root, "2.2.0").ok());
  // Here previous_version (2.0.0) and last_good_version (1.9.0) differ, so the test can tell which
  // of them protects an old version from being collected.
  ASSERT_TRUE((UpdateState{"2.2.0", "2.0.0", "1.9.0", 1, "", {}}).save(state_path(appdata)));

  // A clock set by hand makes the heartbeat text exact: noon plus three seconds becomes
  // 12:00:03+00:00.
  ManualClock clock(std::chrono::sys_days{std::chrono::year{2026} / 5 / 7} + std::chrono::hours{12} +
                    std::chrono::seconds{3});
  // The 2 is the number of highest versions to keep. The last good version from before this call
  // is kept on top of them, although the call itself replaces it with 2.2.0 in the state.
  mark_healthy(appdata, "2.2.0", install.layout.root, 2, clock);
  EXPECT_EQ(UpdateState::load(state_path(appdata)), (UpdateState{"2.2.0", "2.0.0", "2.2.0", 0, "2026-05-07T12:00:03+00:00", {}}));
  // Kept: the two highest (2.2.0, 2.1.0) and the old last-good 1.9.0; 2.0.0 and its pool file go.
  EXPECT_TRUE(install.layout.is_staged("2.2.0"));
  EXPECT_TRUE(install.layout.is_staged("2.1.0"));
  EXPECT_TRUE(install.layout.is_staged("1.9.0"));
  // Being previous_version does not protect 2.0.0: its directory goes, while the state still names
  // it.
  EXPECT_FALSE(fs::exists(install.layout.version_dir("2.0.0")));
  // Four versions made four pool entries. Three entries and no orphans show that the pool file of
  // 2.0.0 was removed by the same call.
  EXPECT_EQ(pool_stats(install.layout.pool()).entries, 3u);
  EXPECT_EQ(pool_stats(install.layout.pool()).orphans, 0u);
}

TEST(UpdateState, HeartbeatTimerMarksHealthyOnlyWhenItFires) {
  test::TempDir dir;
  ASSERT_TRUE((UpdateState{"2.2.0", "2.1.0", "2.1.0", 1, "", {}}).save(state_path(dir.path())));
  {
    // An hour cannot pass during the test, so leaving this block destroys a timer that is still
    // waiting.
    auto timer = schedule_heartbeat(dir.path(), "2.2.0", 3600.0);
    EXPECT_TRUE(timer->pending());
  }  // Destroyed (the application shut down) before the delay.
  // The count is still 1, so destroying the timer did not mark the version healthy.
  EXPECT_EQ(UpdateState::load(state_path(dir.path())).pending_rollback_count, 1);

  auto timer = schedule_heartbeat(dir.path(), "2.2.0", 0.0);
  // The timer works in the background, so the file is polled until the mark appears, for at most
  // 2000 x 5 ms, about ten seconds. If it never appears, the expectations below fail instead of
  // the test hanging.
  for (int i = 0; i < 2000 && UpdateState::load(state_path(dir.path())).last_good_version != "2.2.0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  timer->cancel();
  const UpdateState state = UpdateState::load(state_path(dir.path()));
  EXPECT_EQ(state.last_good_version, "2.2.0");
  EXPECT_EQ(state.pending_rollback_count, 0);
}

// The whole rollback loop with the launcher's own steps: B is handed over, boots twice without
// reaching the heartbeat, and the third start runs A again.
TEST(UpdateState, TwoFailedBootsOfTheNewVersionStartTheOldOneAgain) {
  test::TempDir dir;
  const fs::path appdata = dir / "appdata";
  Install install(dir / "install");
  install.add_version("2.1.0");
  install.add_version("2.2.0");
  ASSERT_TRUE(write_current_version(install.layout.root, "2.1.0").ok());
  // This first check on an empty folder records 2.1.0 as the last good version, the one the third
  // start returns to.
  EXPECT_EQ(check_for_rollback(appdata, "2.1.0").reason, "first run");

  ASSERT_TRUE(mark_apply_started(appdata, "2.2.0", "2.1.0"));
  ASSERT_TRUE(write_current_version(install.layout.root, "2.2.0").ok());  // the restart helper's switch
  for (int boot = 1; boot <= 2; ++boot) {
    // Each launch adds one to the count before the program runs. The hand-over left it at 0, so it
    // reads 1 after the first boot and 2 after the second, and both boots still get 2.2.0.
    auto exe = prepare_launch(install.layout.root, state_path(appdata));
    ASSERT_TRUE(exe.ok()) << exe.message();
    EXPECT_EQ(*exe, install.layout.real_executable("2.2.0"));
    EXPECT_EQ(UpdateState::load(state_path(appdata)).pending_rollback_count, boot);
    // The program started and died before its heartbeat.
  }
  // Two lost boots reach the limit. This check only reports it; the switch back is made by the
  // next prepare_launch.
  EXPECT_TRUE(check_for_rollback(appdata, "2.2.0").should_rollback);

  // The third launch finds the count at 2, so it returns the program of 2.1.0, rewrites
  // current.txt to match and puts 2.2.0 on the list of bad versions.
  auto exe = prepare_launch(install.layout.root, state_path(appdata));
  ASSERT_TRUE(exe.ok()) << exe.message();
  EXPECT_EQ(*exe, install.layout.real_executable("2.1.0"));
  EXPECT_EQ(read_current_version(install.layout.root), "2.1.0");
  // The current version is now the last good one as well, so there is nothing to roll back to.
  EXPECT_EQ(check_for_rollback(appdata, "2.1.0"), RollbackDecision{});
  // The launcher kept the keys it does not write.
  const UpdateState state = UpdateState::load(state_path(appdata));
  EXPECT_EQ(state.current_version, "2.1.0");
  EXPECT_EQ(state.previous_version, "2.1.0");
  EXPECT_EQ(state.last_good_version, "2.1.0");
  EXPECT_EQ(state.bad_versions, std::vector<std::string>{"2.2.0"});
  // One more ordinary launch must not add 2.2.0 to the list a second time.
  ASSERT_TRUE(prepare_launch(install.layout.root, state_path(appdata)).ok());
  EXPECT_EQ(UpdateState::load(state_path(appdata)).bad_versions, std::vector<std::string>{"2.2.0"}) << "listed once";

  // Had B reached its heartbeat instead, it would have stayed.
  ASSERT_TRUE(mark_apply_started(appdata, "2.2.0", "2.1.0"));
  ASSERT_TRUE(write_current_version(install.layout.root, "2.2.0").ok());
  ASSERT_TRUE(prepare_launch(install.layout.root, state_path(appdata)).ok());
  // The heartbeat makes 2.2.0 the last good version. Without an install folder in the call, this
  // use is about the state file only.
  mark_healthy(appdata, "2.2.0");
  // Three launches are one more than the two that caused the rollback above, so a count that still
  // grew for a healthy version would show here.
  for (int boot = 0; boot < 3; ++boot) {
    auto again = prepare_launch(install.layout.root, state_path(appdata));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, install.layout.real_executable("2.2.0"));
  }
  EXPECT_EQ(UpdateState::load(state_path(appdata)).pending_rollback_count, 0);
  // 2.2.0 was listed as bad after the failed boots. Handing it over again and marking it healthy
  // has taken it off the list.
  EXPECT_TRUE(UpdateState::load(state_path(appdata)).bad_versions.empty()) << "a healthy version is not bad";
}

}  // namespace
}  // namespace delvanook

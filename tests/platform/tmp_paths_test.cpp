/*
 * Checks where TmpPaths puts the data, cache and log directories in its temporary and persistent
 * modes, and how environment variables decide the persistent layout. The first tests build
 * instances directly and look at the file system before and after each call. The layout tests
 * compare the result of persistent_path_layout() with a table of environments. The last group goes
 * through init_platform(), which changes the object that get_paths() and PATHS() return for the
 * whole process, so its fixture has to put things back after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/update/launcher_contract.h"
#include "platform/platform_factory.h"
#include "platform/reference/reference_pack.h"
#include "ports/registry.h"
#include "support/temp_dir.h"

namespace delvanook::reference {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// With a start position of 0, rfind can match only at index 0, so the rest of the text is not
// searched.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST(ReferencePathsTest, FreshRootHoldsTheThreeDirectories) {
  // Declared outside the block so that the path can still be examined once the instance is
  // destroyed.
  fs::path root;
  {
    TmpPaths paths;
    root = paths.root();
    EXPECT_TRUE(starts_with(root.filename().string(), "delvanook-fake-paths-")) << root;
    EXPECT_EQ(root.parent_path(), fs::temp_directory_path());
    EXPECT_FALSE(paths.is_persistent());
    EXPECT_EQ(paths.adapter_name(), "TmpPaths");

    EXPECT_EQ(paths.app_data_dir(), root / "data");
    EXPECT_EQ(paths.cache_dir(), root / "cache");
    EXPECT_EQ(paths.logs_dir(), root / "logs");
    EXPECT_EQ(paths.installed_version_file(), root / "data" / "installed_version.txt");
    for (const char* sub : {"data", "cache", "logs"})
      EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
    // Asking for the version file only yields its path; no file is created.
    EXPECT_FALSE(fs::exists(paths.installed_version_file()));
  }
  EXPECT_FALSE(fs::exists(root)) << "a root the instance made itself goes with it";
}

TEST(ReferencePathsTest, EveryInstanceHasItsOwnRoot) {
  TmpPaths first;
  TmpPaths second;
  // Both instances are alive here, so neither could have reused a root that the other had given
  // up.
  EXPECT_NE(first.root(), second.root());
  EXPECT_TRUE(fs::is_directory(first.root()));
  EXPECT_TRUE(fs::is_directory(second.root()));
}

TEST(ReferencePathsTest, GivenRootGetsSubdirectoriesAndSurvivesTheInstance) {
  TempDir dir;
  const fs::path root = dir.path() / "nested" / "root";
  fs::create_directories(root / "data");  // an existing subdirectory is accepted
  {
    // Only "data" exists at this point; the constructor has to add "cache" and "logs" beside it.
    TmpPaths paths(root);
    EXPECT_EQ(paths.root(), root);
    for (const char* sub : {"data", "cache", "logs"})
      EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  }
  // The instance is gone by now. A root handed in by the caller is left on disk, unlike one that
  // the instance made itself.
  EXPECT_TRUE(fs::is_directory(root / "data"));
}

TEST(ReferencePathsTest, DirectoryCallsDoNotRecreateInTemporaryMode) {
  TempDir dir;
  TmpPaths paths(dir.path());
  // In temporary mode the directories are made by the constructor and the getters only return
  // paths, so one that is removed later stays missing.
  fs::remove_all(dir.path() / "cache");
  EXPECT_EQ(paths.cache_dir(), dir.path() / "cache");
  EXPECT_FALSE(fs::exists(dir.path() / "cache"));
}

TEST(ReferencePathsTest, CleanupDeletesTheRootAndIgnoresErrors) {
  TempDir dir;
  TmpPaths paths(dir.path() / "root");
  // A file inside the tree means that cleanup() must delete recursively. It deletes a root given
  // by the caller too, although destruction alone leaves such a root in place.
  test::write_text(paths.app_data_dir() / "config.json", "{}");
  paths.cleanup();
  EXPECT_FALSE(fs::exists(dir.path() / "root"));
  paths.cleanup();  // already gone
  EXPECT_FALSE(fs::exists(dir.path() / "root"));
}

// Environment of one persistent-layout case; nullptr unsets a variable.
struct EnvCase {
  std::string name;
  const char* delvanook_home;
  const char* xdg_data;
  const char* xdg_cache;
  const char* xdg_state;
  const char* home;
  // In the order root, data, cache, logs. The root is empty when the three directories come from
  // separate places and share no single parent.
  PathLayout expected;
};

TEST(ReferencePathsTest, PersistentLayoutFollowsTheEnvironment) {
  // DELVANOOK_HOME wins over everything else and puts all three directories under one root,
  // without a "delvanook" level. Otherwise each XDG variable is judged on its own: in the last
  // case only the cache value is absolute, so the cache follows it while data and logs fall back
  // to HOME. Logs go below the state directory, not the data directory.
  const EnvCase cases[] = {
      {"one root",
       "/srv/dn",
       "/x/data",
       "/x/cache",
       "/x/state",
       "/home/u",
       {"/srv/dn", "/srv/dn/data", "/srv/dn/cache", "/srv/dn/logs"}},
      {"xdg variables",
       nullptr,
       "/x/data",
       "/x/cache",
       "/x/state",
       "/home/u",
       {"", "/x/data/delvanook", "/x/cache/delvanook", "/x/state/delvanook/logs"}},
      {"home fallbacks",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       "/home/u",
       {"", "/home/u/.local/share/delvanook", "/home/u/.cache/delvanook",
        "/home/u/.local/state/delvanook/logs"}},
      {"empty values count as unset",
       "",
       "",
       "",
       "",
       "/home/u",
       {"", "/home/u/.local/share/delvanook", "/home/u/.cache/delvanook",
        "/home/u/.local/state/delvanook/logs"}},
      {"relative xdg values are ignored",
       nullptr,
       "rel/data",
       "/x/cache",
       "rel/state",
       "/home/u",
       {"", "/home/u/.local/share/delvanook", "/x/cache/delvanook",
        "/home/u/.local/state/delvanook/logs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All five variables are set or unset for each case, so nothing from the environment of the
    // machine running the test can leak into the result.
    ScopedEnv home_env("DELVANOOK_HOME", c.delvanook_home);
    ScopedEnv data_env("XDG_DATA_HOME", c.xdg_data);
    ScopedEnv cache_env("XDG_CACHE_HOME", c.xdg_cache);
    ScopedEnv state_env("XDG_STATE_HOME", c.xdg_state);
    ScopedEnv user_home("HOME", c.home);
    EXPECT_EQ(persistent_path_layout(), c.expected);
    // The side-by-side launcher keeps its boot count in the program's data directory.
    EXPECT_EQ(default_update_state_path(), c.expected.data / "update_state.json");
  }
}

TEST(ReferencePathsTest, RelativeDelvanookHomeBecomesAbsolute) {
  // A relative value is resolved against the current directory, so the layout does not change if
  // the process moves to another directory later.
  ScopedEnv home_env("DELVANOOK_HOME", "relative/home");
  const PathLayout layout = persistent_path_layout();
  EXPECT_TRUE(layout.root.is_absolute());
  EXPECT_EQ(layout.root, fs::absolute("relative/home"));
  EXPECT_EQ(layout.logs, layout.root / "logs");
}

TEST(ReferencePathsTest, PersistentModeCreatesDirectoriesOnDemandAndNeverCleansUp) {
  TempDir dir;
  // The three directories lie in separate trees, so the creation of each one can be observed by
  // itself.
  const PathLayout layout{.root = {},
                          .data = dir.path() / "share" / "delvanook",
                          .cache = dir.path() / "cache" / "delvanook",
                          .logs = dir.path() / "state" / "delvanook" / "logs"};
  const auto paths = TmpPaths::persistent(layout);
  EXPECT_TRUE(paths->is_persistent());
  EXPECT_EQ(paths->adapter_name(), "TmpPaths");
  EXPECT_TRUE(fs::is_empty(dir.path())) << "construction creates nothing";

  EXPECT_EQ(paths->app_data_dir(), layout.data);
  EXPECT_TRUE(fs::is_directory(layout.data));
  // Asking for the data directory must create that one only; the cache appears with its own call
  // below.
  EXPECT_FALSE(fs::exists(layout.cache));
  EXPECT_EQ(paths->cache_dir(), layout.cache);
  EXPECT_EQ(paths->logs_dir(), layout.logs);
  EXPECT_TRUE(fs::is_directory(layout.cache));
  EXPECT_TRUE(fs::is_directory(layout.logs));
  EXPECT_EQ(paths->installed_version_file(), layout.data / "installed_version.txt");
  EXPECT_FALSE(fs::exists(paths->installed_version_file()));

  // Removes the parents as well, so the next call has to create "state", "delvanook" and "logs"
  // again.
  fs::remove_all(dir.path() / "state");
  EXPECT_EQ(paths->logs_dir(), layout.logs);
  EXPECT_TRUE(fs::is_directory(layout.logs)) << "created again on the next call";

  test::write_text(layout.data / "config.json", "{}");
  // The same call deletes the whole tree in temporary mode; here it must leave the file alone.
  paths->cleanup();
  EXPECT_TRUE(fs::exists(layout.data / "config.json")) << "the user's files are never deleted";
}

// Fixture for tests that switch the process-wide platform objects. Each test starts with a reset
// registry, so it does not depend on what an earlier test had initialised.
class PlatformPersistentPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_registry_for_tests(); }
  // Leaves PATHS in temporary mode for whatever runs next in this process.
  void TearDown() override {
    // The plain init_platform() switches PATHS back to temporary mode. The reset follows it, so
    // the registry ends up as SetUp() leaves it.
    init_platform("fake");
    detail::reset_registry_for_tests();
  }
};

TEST_F(PlatformPersistentPathsTest, InitWithPersistentPathsUsesDelvanookHome) {
  TempDir home;
  // Points the persistent layout at a temporary directory, so the test creates nothing among the
  // real user's files.
  ScopedEnv home_env("DELVANOOK_HOME", home.path().c_str());
  init_platform("fake", InitOptions{.persistent_paths = true});

  const auto paths = get_paths();
  EXPECT_EQ(paths->adapter_name(), "TmpPaths");
  // Both accessors give the same object, so the checks may go through either. PATHS() is used for
  // is_persistent() and root().
  EXPECT_EQ(paths, PATHS());
  EXPECT_TRUE(PATHS()->is_persistent());
  EXPECT_EQ(PATHS()->root(), home.path());
  EXPECT_EQ(paths->app_data_dir(), home.path() / "data");
  EXPECT_EQ(paths->cache_dir(), home.path() / "cache");
  EXPECT_EQ(paths->logs_dir(), home.path() / "logs");
  EXPECT_TRUE(fs::is_directory(home.path() / "logs"));
  EXPECT_EQ(paths->installed_version_file(), home.path() / "data" / "installed_version.txt");
}

TEST_F(PlatformPersistentPathsTest, InitWithPersistentPathsUsesXdgDirectories) {
  TempDir xdg;
  // Must be unset, since a value here would take precedence over the XDG variables set below.
  ScopedEnv home_env("DELVANOOK_HOME", nullptr);
  ScopedEnv data_env("XDG_DATA_HOME", (xdg.path() / "data").c_str());
  ScopedEnv cache_env("XDG_CACHE_HOME", (xdg.path() / "cache").c_str());
  ScopedEnv state_env("XDG_STATE_HOME", (xdg.path() / "state").c_str());
  // The same layout is expected when the platform is chosen as "win" instead of "fake".
  init_platform("win", InitOptions{.persistent_paths = true});

  const auto paths = get_paths();
  EXPECT_EQ(paths->app_data_dir(), xdg.path() / "data" / "delvanook");
  EXPECT_EQ(paths->cache_dir(), xdg.path() / "cache" / "delvanook");
  EXPECT_EQ(paths->logs_dir(), xdg.path() / "state" / "delvanook" / "logs");
  EXPECT_TRUE(fs::is_directory(xdg.path() / "state" / "delvanook" / "logs"));
  EXPECT_EQ(paths->installed_version_file(),
            xdg.path() / "data" / "delvanook" / "installed_version.txt");
}

TEST_F(PlatformPersistentPathsTest, SwitchingBackMakesAFreshTemporaryRootWhenNeeded) {
  TempDir home;
  TempDir tmp;
  ScopedEnv home_env("DELVANOOK_HOME", home.path().c_str());
  init_platform("fake", InitOptions{.persistent_paths = true});
  // Held across the switch below, to check that replacing the current object does not disturb
  // those who still use the old one.
  const auto persistent = get_paths();

  {
    // The temporary root is made under TMPDIR at the switch, not earlier.
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    init_platform("fake");
    const auto temporary = PATHS();
    EXPECT_FALSE(temporary->is_persistent());
    EXPECT_EQ(get_paths(), temporary);
    // A temporary root left from an earlier initialisation would lie elsewhere, so this parent
    // shows that the root was made at this switch.
    EXPECT_EQ(temporary->root().parent_path(), tmp.path());
    EXPECT_TRUE(starts_with(temporary->root().filename().string(), "delvanook-fake-paths-"));
    EXPECT_TRUE(fs::is_directory(temporary->logs_dir()));
  }
  // A holder of the persistent instance keeps a working object.
  EXPECT_EQ(persistent->app_data_dir(), home.path() / "data");
  // Leave no singleton rooted inside `tmp`, which goes away with this test.
  init_platform("fake", InitOptions{.persistent_paths = true});
}

}  // namespace
}  // namespace delvanook::reference

/*
 * Exercises the updater's work on an installation folder using real files in temporary
 * directories: recognising the layout, staging a new version from a zip or from a filemap plus
 * pool, pruning old versions and starting the restart helper. The usual pattern is to install
 * 2.1.0 from the fixtures, stage 2.2.0, then compare the resulting tree and the exact names under
 * versions/ with what is expected. The last two tests fork a child that kills itself at a named
 * step; the parent then inspects the files left on disk and checks that prepare_launch still finds
 * a complete version.
 */
#include "infra/update/side_by_side.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "infra/update/update_state.h"
#include "release_fixtures.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Names of what is under versions/, sorted.
std::set<std::string> version_entries(const SideBySideLayout& layout) {
  // Partial or moved-aside directories are listed as well, so comparing this set with the expected
  // one also proves that no temporary directory stayed behind. versions/ has to exist, otherwise
  // the iterator throws.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(layout.versions_dir())) names.insert(e.path().filename().string());
  return names;
}

// One folder grows step by step, and detection runs again after each stage, so the order of the
// writes is part of the test.
TEST(SideBySide, DetectsTheInstallLayout) {
  test::TempDir dir;
  EXPECT_EQ(detect_install_layout(dir.path()).kind, LayoutKind::UNKNOWN);
  write_text(dir / "DelvaNook.exe", "program");
  fs::create_directories(dir / "_internal");
  const InstallLayout legacy = detect_install_layout(dir.path());
  EXPECT_EQ(legacy.kind, LayoutKind::LEGACY);
  EXPECT_EQ(legacy.legacy_main_exe, dir / "DelvaNook.exe");
  fs::create_directories(dir / "versions");
  write_text(dir / "current.txt", "2.1.0\n");
  EXPECT_EQ(detect_install_layout(dir.path()).kind, LayoutKind::LEGACY) << "no restart helper yet";
  // The helper is the last piece needed. The old program and _internal are still in place, so this
  // also shows that a side-by-side layout wins over a legacy one.
  write_text(dir / "updater.exe", "helper");
  const InstallLayout sbs = detect_install_layout(dir.path());
  EXPECT_EQ(sbs.kind, LayoutKind::SIDE_BY_SIDE);
  EXPECT_FALSE(sbs.legacy_main_exe);
  EXPECT_STREQ(layout_kind_name(sbs.kind), "side_by_side");
  EXPECT_STREQ(layout_kind_name(LayoutKind::LEGACY), "legacy");

  auto root = resolve_install_root();
  ASSERT_TRUE(root.ok()) << root.message();
  EXPECT_TRUE(root->is_absolute());
}

TEST(SideBySide, StagesTheVersionTreeOfAFullPackageThroughThePool) {
  test::TempDir dir;
  const auto old_files = test::release_files("2.1.0");
  const SideBySideLayout install = test::make_install(dir / "install", "2.1.0", old_files);
  const auto new_files = test::release_files("2.2.0");
  auto members = test::full_package("2.2.0", new_files);
  // A member written with the other separator, and a directory entry.
  members.erase("versions/2.2.0/_internal/version.txt");
  // The version file erased above returns under a backslash name, so the tree matches only if
  // staging treats both separators alike.
  members["versions\\2.2.0\\_internal\\version.txt"] = "2.2.0";
  // tree_matches counts regular files, so turning this entry into a file would give five instead
  // of four.
  members["versions/2.2.0/_internal/"] = "";
  test::write_zip(dir / "pkg.zip", members);

  auto staged = stage_zip(dir / "pkg.zip", install.root, "2.2.0");
  ASSERT_TRUE(staged.ok()) << staged.message();
  EXPECT_EQ(*staged, install.version_dir("2.2.0"));
  EXPECT_TRUE(test::tree_matches(*staged, new_files));
  // write_zip leaves the archive's file attributes at zero, so the execute bit can't come from the
  // zip and has to be set while staging.
  EXPECT_TRUE((fs::status(install.real_executable("2.2.0")).permissions() & fs::perms::owner_exec) != fs::perms::none);
  // Unchanged files are the same pool entries as the running version's; the stub and the
  // helper of the package are not taken.
  EXPECT_TRUE(fs::equivalent(install.version_dir("2.2.0") / "_internal/runtime.so",
                             install.version_dir("2.1.0") / "_internal/runtime.so"));
  EXPECT_EQ(read_text(install.stub_launcher()), "stub");
  // Staging only prepares the new version; the current one stays selected until the restart helper
  // switches it.
  EXPECT_EQ(read_current_version(install.root), "2.1.0");
  EXPECT_EQ(version_entries(install), (std::set<std::string>{"2.1.0", "2.2.0"}));

  // Already staged: returned at once, the package is not even needed.
  fs::remove(dir / "pkg.zip");
  auto again = stage_zip(dir / "pkg.zip", install.root, "2.2.0");
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(*again, install.version_dir("2.2.0"));
}

TEST(SideBySide, RefusesBadPackagesAndLeavesNothingBehind) {
  const auto files = test::release_files("2.2.0");
  struct Case {
    const char* name;
    std::map<std::string, std::string> members;
    // The complete expected error text, compared for equality, so rewording a message in the
    // updater means changing it here too.
    std::string message;
  };
  // The three path cases also carry a valid program, so they can't be refused merely for lacking
  // one. In "climbs out", three steps up from versions/2.2.0/_internal reach the install root,
  // which is why evil is looked for there. In "absolute", what follows the version prefix begins
  // with a slash and would replace the target folder when joined to it. The backslash climb would
  // land directly under versions/, where the listing would show it.
  const std::vector<Case> cases = {
      {"other version", test::full_package("2.1.9", files),
       "ZIP pkg.zip contains no files under versions/2.2.0/ — wrong layout? Expected v2 side-by-side ZIP."},
      {"climbs out", {{"versions/2.2.0/DelvaNook-real.exe", "p"}, {"versions/2.2.0/_internal/../../../evil", "x"}},
       "refusing suspicious zip path: 'versions/2.2.0/_internal/../../../evil'"},
      {"absolute", {{"versions/2.2.0/DelvaNook-real.exe", "p"}, {"versions/2.2.0//etc/evil", "x"}},
       "refusing suspicious zip path: 'versions/2.2.0//etc/evil'"},
      {"backslash climb", {{"versions/2.2.0/DelvaNook-real.exe", "p"}, {"versions\\2.2.0\\..\\evil", "x"}},
       "refusing suspicious zip path: 'versions\\2.2.0\\..\\evil'"},
      {"no program", {{"versions/2.2.0/_internal/runtime.so", "r"}}, "staged tree missing DelvaNook-real.exe"},
  };
  // Each case gets a new installation, so leftovers of one can't hide or cause a failure in the
  // next.
  for (const Case& c : cases) {
    test::TempDir dir;
    const SideBySideLayout install = test::make_install(dir / "install", "2.1.0", test::release_files("2.1.0"));
    test::write_zip(dir / "pkg.zip", c.members);
    auto staged = stage_zip(dir / "pkg.zip", install.root, "2.2.0");
    ASSERT_FALSE(staged.ok()) << c.name;
    EXPECT_EQ(staged.message(), c.message) << c.name;
    EXPECT_EQ(version_entries(install), std::set<std::string>{"2.1.0"}) << c.name;
    EXPECT_FALSE(fs::exists(dir / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(install.root / "evil")) << c.name;
  }

  test::TempDir dir;
  const SideBySideLayout install = test::make_install(dir / "install", "2.1.0", test::release_files("2.1.0"));
  auto missing = stage_zip(dir / "none.zip", install.root, "2.2.0");
  EXPECT_EQ(missing.message(), "ZIP not found: " + (dir / "none.zip").string());
  write_text(dir / "broken.zip", "PK but not really an archive");
  auto broken = stage_zip(dir / "broken.zip", install.root, "2.2.0");
  EXPECT_TRUE(broken.message().starts_with("bad zip: ")) << broken.message();
  // A damaged member (its CRC no longer matches) is caught while extracting.
  test::write_zip(dir / "damaged.zip", test::full_package("2.2.0", files), false);
  std::string bytes = read_text(dir / "damaged.zip");
  // The archive is stored without compression, so the 20,000 identical bytes appear in it verbatim
  // and can be located.
  const std::size_t at = bytes.find(std::string(20'000, 'r'));
  ASSERT_NE(at, std::string::npos);
  // One byte changes inside the data while every length and header stays the same, so the archive
  // still opens and only the checksum gives the damage away.
  bytes[at + 100] = 'X';
  write_text(dir / "damaged.zip", bytes);
  auto damaged = stage_zip(dir / "damaged.zip", install.root, "2.2.0");
  EXPECT_TRUE(damaged.message().starts_with("bad zip: corrupt member")) << damaged.message();
  auto invalid = stage_zip(dir / "damaged.zip", install.root, "../2.2.0");
  EXPECT_FALSE(invalid.ok());
  // One check covers the four refused calls above: the missing, broken and damaged archives and
  // the invalid version name.
  EXPECT_EQ(version_entries(install), std::set<std::string>{"2.1.0"});
}

TEST(SideBySide, ReplacesAnIncompleteEarlierTree) {
  test::TempDir dir;
  const SideBySideLayout install = test::make_install(dir / "install", "2.1.0", test::release_files("2.1.0"));
  // This tree lacks the program, so it must not be taken for a staged version and returned as it
  // is. If the file survived, tree_matches would count one too many.
  write_text(install.version_dir("2.2.0") / "_internal/leftover", "from a broken attempt");
  const auto files = test::release_files("2.2.0");
  test::write_zip(dir / "pkg.zip", test::full_package("2.2.0", files));
  auto staged = stage_zip(dir / "pkg.zip", install.root, "2.2.0");
  ASSERT_TRUE(staged.ok()) << staged.message();
  EXPECT_TRUE(test::tree_matches(*staged, files));
  EXPECT_EQ(version_entries(install), (std::set<std::string>{"2.1.0", "2.2.0"}));
}

TEST(SideBySide, DeltaFetchesOnlyWhatThePoolLacks) {
  test::TempDir dir;
  test::UpdateServer server;
  const SideBySideLayout install = test::make_install(dir / "install", "2.1.0", test::release_files("2.1.0"));
  const auto files = test::release_files("2.2.0");
  // filemap_of deletes its scratch folder, so the contents can come only from the pool or the
  // server.
  const Filemap map = test::filemap_of(dir / "scratch", "2.2.0", files);
  // All four files are published, so the request count below reflects what staging chose to fetch
  // and not what the server happened to offer.
  for (const auto& [rel, content] : files) server.publish_pool_file(content);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto staged = stage_via_delta(map, server.pool_url(), install.root, "2.2.0",
                                [&](std::uint64_t done, std::uint64_t total) {
                                  progress.emplace_back(done, total);
                                  // Thrown after the values are recorded, and on each call, so
                                  // staging has to survive it every time and still report the next
                                  // step.
                                  throw std::runtime_error("a progress handler's error is ignored");
                                });
  ASSERT_TRUE(staged.ok()) << staged.message();
  EXPECT_TRUE(test::tree_matches(*staged, files));
  EXPECT_EQ(server.pool_requests(), 2u) << "the program and its version file differ";
  // Progress is reported once per file of the release, including those already in the pool, and
  // ends at the size of the whole release, not of the downloads.
  ASSERT_EQ(progress.size(), map.entries.size());
  EXPECT_EQ(progress.back().first, static_cast<std::uint64_t>(map.total_bytes()));
  for (const auto& [done, total] : progress) EXPECT_EQ(total, static_cast<std::uint64_t>(map.total_bytes()));
  EXPECT_EQ(version_entries(install), (std::set<std::string>{"2.1.0", "2.2.0"}));
  // The version is already staged by now, so the second run succeeds without another request.
  EXPECT_TRUE(stage_via_delta(map, server.pool_url(), install.root, "2.2.0").ok());
  EXPECT_EQ(server.pool_requests(), 2u);
}

TEST(SideBySide, DeltaFailuresAndCancellationLeaveNoTree) {
  test::TempDir dir;
  test::UpdateServer server;
  const SideBySideLayout install = test::make_install(dir / "install", "2.1.0", test::release_files("2.1.0"));
  const auto files = test::release_files("2.2.0");
  const Filemap map = test::filemap_of(dir / "scratch", "2.2.0", files);
  StagingOptions options;
  // A single attempt without a pause makes the expected download failure immediate.
  options.blob.max_attempts = 1;
  options.blob.backoff_first_sec = 0;

  // Nothing published: the first missing file fails.
  auto failed = stage_via_delta(map, server.pool_url(), install.root, "2.2.0", {}, nullptr, options);
  ASSERT_FALSE(failed.ok());
  // The pool lacks two files, the program and _internal/version.txt. The expected message names
  // the program, so the test relies on staging reaching it first.
  const FilemapEntry& program =
      *std::find_if(map.entries.begin(), map.entries.end(), [](const FilemapEntry& e) { return e.path == REAL_EXECUTABLE_NAME; });
  EXPECT_TRUE(failed.message().starts_with("delta fetch failed for " + program.path + " (" + program.sha256 + "): "))
      << failed.message();
  EXPECT_EQ(version_entries(install), std::set<std::string>{"2.1.0"});

  Event stop;
  // Set before the call, so staging meets the request at its first check. The server still has
  // nothing to offer, which makes the error kind matter: a missed stop would show up as a failed
  // fetch instead.
  stop.set();
  auto cancelled = stage_via_delta(map, server.pool_url(), install.root, "2.2.0", {}, &stop, options);
  EXPECT_EQ(cancelled.kind(), ErrorKind::cancelled);
  EXPECT_EQ(cancelled.message(), "delta staging cancelled");
  EXPECT_EQ(version_entries(install), std::set<std::string>{"2.1.0"});
}

TEST(SideBySide, CleanupKeepsTheNewestAndTheNamedVersions) {
  test::TempDir dir;
  const SideBySideLayout layout{dir.path()};
  for (const char* v : {"2.0.0", "2.1.0", "2.2.0", "1.9.0", "2.1.0.partial", "notes"})
    write_text(layout.versions_dir() / v / "f", v);
  // The two newest are 2.2.0 and 2.1.0.partial, 1.9.0 is kept by name, and notes is neither
  // removed nor given one of the two places. That leaves 2.0.0 and 2.1.0 to delete, hence 2.
  EXPECT_EQ(cleanup_old_versions(dir.path(), 2, {"1.9.0"}), 2u);
  EXPECT_EQ(version_entries(layout), (std::set<std::string>{"1.9.0", "2.1.0.partial", "2.2.0", "notes"}))
      << "2.1.0.partial sorts after 2.1.0 and before 2.2.0";
  // A folder without any versions counts as nothing to do, not as an error.
  EXPECT_EQ(cleanup_old_versions(dir / "nothing"), 0u);
}

TEST(SideBySide, SpawnHelperChecksBeforeStartingAnything) {
  test::TempDir dir;
  const SideBySideLayout install = test::make_install(dir / "install", "2.1.0", test::release_files("2.1.0"));
  // make_install writes a helper, so it has to be removed to reach the first check.
  fs::remove(install.restart_helper());
  Status no_helper = spawn_helper(install.root, "2.1.0");
  EXPECT_EQ(no_helper.message(), "updater helper not found at " + install.restart_helper().string() +
                                     ". This install pre-dates the side-by-side layout; manual reinstall required.");

  // A stand-in helper that records its arguments.
  write_text(install.restart_helper(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/helper-args.tmp\"\n"
                                       "mv \"$(dirname \"$0\")/helper-args.tmp\" \"$(dirname \"$0\")/helper-args\"\n");
  // The script was written as plain text and needs the execute permission before it can be
  // started.
  fs::permissions(install.restart_helper(), fs::perms::owner_all);
  Status not_staged = spawn_helper(install.root, "2.2.0", 42);
  EXPECT_EQ(not_staged.message(), "target version not staged: " + install.real_executable("2.2.0").string());
  EXPECT_FALSE(fs::exists(install.root / "helper-args"));

  ASSERT_TRUE(spawn_helper(install.root, "2.1.0", 42).ok());
  // The helper runs on its own after spawn_helper returns, so the test polls for up to 2000 × 5
  // ms, about 10 seconds. The script writes a temporary file and renames it, so once helper-args
  // exists it is complete.
  for (int i = 0; i < 2000 && !fs::exists(install.root / "helper-args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Pins the helper's command line, one argument per line, including the order of the options.
  EXPECT_EQ(read_text(install.root / "helper-args"),
            "--apply\n--install-root\n" + install.root.string() + "\n--new-version\n2.1.0\n--pid\n42\n");
}

// Crash safety: the process is killed at each step of staging and of the switch; the next start
// must run a complete version, and staging again must finish the job.
struct KillPoint {
  // Compared as text with the step names that are reported. A name that never occurs lets the
  // child finish normally, and the test then fails instead of passing unnoticed.
  const char* step;
  // Counts from 1, so 3 means the third time the step is reported.
  int occurrence;
};

// Runs `body` in a child process that SIGKILLs itself at the kill point; true when it died so.
template <typename Body>
bool killed_at(const KillPoint& point, Body body) {
  // The child works on a copy of the parent's memory, so only its changes on disk are visible
  // afterwards. SIGKILL can't be caught and runs no destructors, much like a real crash. If the
  // kill point is never reached, _exit also skips destructors, so the child doesn't delete the
  // temporary directory the parent still uses.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int seen = 0;
    body([&](std::string_view step) {
      if (step == point.step && ++seen == point.occurrence) ::raise(SIGKILL);
    });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that ran to its end, or died of another signal, gives false.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The version the next start runs, checked to be whole.
void expect_next_start_runs_a_whole_version(const SideBySideLayout& install, const fs::path& state,
                                            const std::map<std::string, std::map<std::string, std::string>>& releases,
                                            const std::string& context) {
  // The returned program lies directly in its version directory, so the parent folder's name tells
  // which version was chosen. A failed ASSERT here leaves only this function, and the calling test
  // carries on.
  auto exe = prepare_launch(install.root, state);
  ASSERT_TRUE(exe.ok()) << context << ": " << exe.message();
  const std::string version = exe->parent_path().filename().string();
  ASSERT_TRUE(releases.count(version)) << context << ": " << version;
  EXPECT_TRUE(test::tree_matches(exe->parent_path(), releases.at(version))) << context << ": " << version;
}

TEST(SideBySide, KilledAtAnyStagingStepTheNextStartRunsAWholeVersion) {
  const std::map<std::string, std::map<std::string, std::string>> releases = {
      {"2.1.0", test::release_files("2.1.0")}, {"2.2.0", test::release_files("2.2.0")}};
  // A release has four files, so the third file_linked stops with the tree only partly filled.
  const KillPoint points[] = {{"partial_created", 1}, {"file_linked", 1}, {"file_linked", 3}, {"tree_complete", 1},
                              {"old_moved_aside", 1}, {"swapped", 1},     {"old_removed", 1}};
  for (bool delta : {false, true}) {
    for (bool leftover : {false, true}) {
      for (const KillPoint& point : points) {
        // These two steps happen only when an earlier 2.2.0 tree has to make way. Without a
        // leftover the child would never be killed and the assertion below would fail. That leaves
        // 5 points without a leftover and 7 with one, so 24 runs over zip and delta.
        if (!leftover && std::string_view(point.step) == "old_moved_aside") continue;
        if (!leftover && std::string_view(point.step) == "old_removed") continue;
        const std::string context = std::string(delta ? "delta" : "zip") + (leftover ? " over a leftover" : "") +
                                    ", killed at " + point.step + " #" + std::to_string(point.occurrence);
        test::TempDir dir;
        const SideBySideLayout install = test::make_install(dir / "install", "2.1.0", releases.at("2.1.0"));
        const fs::path state = dir / "appdata/update_state.json";
        if (leftover) write_text(install.version_dir("2.2.0") / "_internal/leftover", "broken attempt");
        test::write_zip(dir / "pkg.zip", test::full_package("2.2.0", releases.at("2.2.0")));
        // The delta finds every file in the pool already (put there by an earlier run).
        const Filemap map = test::filemap_of(dir / "scratch", "2.2.0", releases.at("2.2.0"));
        for (const auto& [rel, content] : releases.at("2.2.0")) {
          write_text(dir / "blob", content);
          add_file_to_pool(install.pool(), dir / "blob");
        }
        // Used for both the killed run and the retry, so they differ only in the hook. The delta's
        // address is never needed, because the pool was filled above.
        const auto stage = [&](const StagingStepHook& hook) {
          StagingOptions options;
          options.on_step = hook;
          return delta ? stage_via_delta(map, "http://127.0.0.1:9/pool/", install.root, "2.2.0", {}, nullptr, options)
                       : stage_zip(dir / "pkg.zip", install.root, "2.2.0", options);
        };
        // Also proves that the step was really reached; otherwise the checks below would examine
        // an ordinary finished run.
        ASSERT_TRUE(killed_at(point, [&](const StagingStepHook& hook) { (void)stage(hook); })) << context;

        expect_next_start_runs_a_whole_version(install, state, releases, context);
        EXPECT_EQ(read_current_version(install.root), "2.1.0") << context;
        // A version directory that exists is whole (or is the leftover nobody starts).
        if (install.is_staged("2.2.0")) {
          EXPECT_TRUE(test::tree_matches(install.version_dir("2.2.0"), releases.at("2.2.0"))) << context;
        }

        // The retry starts from whatever the killed run left on disk, with a hook that does
        // nothing.
        auto staged = stage([](std::string_view) {});
        ASSERT_TRUE(staged.ok()) << context << ": " << staged.message();
        EXPECT_TRUE(test::tree_matches(*staged, releases.at("2.2.0"))) << context;
        // The exact set shows that the retry also cleared partial and moved-aside directories of
        // the killed run.
        EXPECT_EQ(version_entries(install), (std::set<std::string>{"2.1.0", "2.2.0"})) << context;
      }
    }
  }
}

// The restart helper's steps, each of which can be the last one.
class KillingHelperOps final : public HelperProcessOps {
 public:
  explicit KillingHelperOps(StagingStepHook hook) : hook_(std::move(hook)) {}
  // Reports the old process as gone without waiting, so the made-up process id used below is never
  // looked up.
  bool wait_for_exit(std::int64_t, double) override {
    hook_("waited");
    return true;
  }
  // Does nothing, so no real process that happens to have that id can be hit.
  void terminate(std::int64_t) override {}
  // Starts no program; reaching this call is itself the last kill point.
  Status start(const fs::path&, const fs::path&) override {
    hook_("started");
    return Status::success();
  }

 private:
  StagingStepHook hook_;
};

TEST(SideBySide, KilledDuringTheHandOverTheNextStartRunsAWholeVersion) {
  const std::map<std::string, std::map<std::string, std::string>> releases = {
      {"2.1.0", test::release_files("2.1.0")}, {"2.2.0", test::release_files("2.2.0")}};
  struct Case {
    KillPoint point;
    const char* expected_current;
  };
  // The current version is switched between the wait and the start. A kill at "waited" therefore
  // still finds 2.1.0, and one at "started" already finds 2.2.0.
  const Case cases[] = {{{"apply_started", 1}, "2.1.0"}, {{"waited", 1}, "2.1.0"}, {{"started", 1}, "2.2.0"}};
  for (const Case& c : cases) {
    test::TempDir dir;
    const SideBySideLayout install = test::make_install(dir / "install", "2.1.0", releases.at("2.1.0"));
    const fs::path appdata = dir / "appdata";
    // Records 2.1.0 as a first run, so the update state exists before the hand-over begins.
    ASSERT_EQ(check_for_rollback(appdata, "2.1.0").reason, "first run");
    test::write_zip(dir / "pkg.zip", test::full_package("2.2.0", releases.at("2.2.0")));
    ASSERT_TRUE(stage_zip(dir / "pkg.zip", install.root, "2.2.0").ok());

    ASSERT_TRUE(killed_at(c.point, [&](const StagingStepHook& hook) {
      // Runs inside the child, so the mark survives the kill only through the state file in
      // appdata, which the launch check below reads. The test itself reports the "apply_started"
      // step right after it.
      mark_apply_started(appdata, "2.2.0", "2.1.0");
      hook("apply_started");
      KillingHelperOps ops(hook);
      (void)apply_restart(RestartRequest{install.root, "2.2.0", 4242}, ops);
    })) << c.point.step;
    EXPECT_EQ(read_current_version(install.root), c.expected_current) << c.point.step;
    expect_next_start_runs_a_whole_version(install, state_path(appdata), releases, c.point.step);
  }
}

}  // namespace
}  // namespace delvanook

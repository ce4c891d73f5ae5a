/*
 * Checks that an update is installed beside the running version and that control passes to a
 * helper process only once everything is in place. The package's file name yields its version,
 * stage() unpacks the package into that version's own folder and leaves the current-version record
 * alone, and swap_and_restart() starts the helper and then calls the exit hook. The hook throws
 * instead of ending the test process, so the order of these steps can be observed.
 */
#include "infra/update/side_by_side_update_applier.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "release_fixtures.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

struct Exited : std::runtime_error {
  Exited() : std::runtime_error("exited") {}
};

TEST(SideBySideUpdateApplier, VersionFromThePackageName) {
  // Build labels such as "cpu" and "windows" are dropped but pre-release suffixes stay, and a name
  // without a version gives "unknown".
  const std::pair<const char*, const char*> cases[] = {
      {"DelvaNook-2.2.0-cpu.zip", "2.2.0"},
      {"DelvaNook-2.2.0-beta1-cuda.zip", "2.2.0-beta1"},
      {"DelvaNook-CPU-v2.3.1-windows.zip", "2.3.1"},
      {"delvanook-gpu-v2.3.1-rc2-windows.zip", "2.3.1-rc2"},
      {"v1.4.0.zip", "1.4.0"},
      {"V.zip", "unknown"},
  };
  for (const auto& [name, version] : cases) EXPECT_EQ(version_from_package_name(fs::path("/d") / name), version) << name;
}

TEST(SideBySideUpdateApplier, StagesBesideTheRunningVersionAndStartsTheHelper) {
  test::TempDir dir;
  const SideBySideLayout install = test::make_install(dir / "install", "2.1.0", test::release_files("2.1.0"));
  int exits = 0;
  SideBySideUpdateApplier applier(install.root, {.exit_process = [&] {
                                    ++exits;
                                    throw Exited();
                                  }});
  EXPECT_EQ(applier.adapter_name(), "SideBySideUpdateApplier");

  const auto files = test::release_files("2.2.0");
  test::write_zip(dir / "DelvaNook-2.2.0-cpu.zip", test::full_package("2.2.0", files));
  const StagedUpdate staged = applier.stage(dir / "DelvaNook-2.2.0-cpu.zip");
  EXPECT_EQ(staged, (StagedUpdate{"2.2.0", install.version_dir("2.2.0")}));
  EXPECT_TRUE(test::tree_matches(install.version_dir("2.2.0"), files));
  EXPECT_EQ(read_current_version(install.root), "2.1.0") << "nothing switched before the restart";

  // The file name says 2.3.0 but the contents are 2.2.0, so stage() must refuse the package.
  test::write_zip(dir / "DelvaNook-2.3.0-cpu.zip", test::full_package("2.2.0", files));
  EXPECT_THROW(applier.stage(dir / "DelvaNook-2.3.0-cpu.zip"), std::runtime_error);

  // The helper must exist before the process goes.
  EXPECT_THROW(applier.swap_and_restart(StagedUpdate{"2.3.0", install.version_dir("2.3.0")}), std::runtime_error);
  // Exited is a runtime_error too, so the throw above would also match a call that reached the
  // hook. The zero count rules that out.
  EXPECT_EQ(exits, 0);

  // The final rename makes helper-args appear complete, so the poll below cannot read a
  // half-written file.
  test::write_text(install.restart_helper(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/helper-args.tmp\"\n"
                                             "mv \"$(dirname \"$0\")/helper-args.tmp\" \"$(dirname \"$0\")/helper-args\"\n");
  fs::permissions(install.restart_helper(), fs::perms::owner_all);
  EXPECT_THROW(applier.swap_and_restart(staged), Exited);
  EXPECT_EQ(exits, 1);
  for (int i = 0; i < 2000 && !fs::exists(install.root / "helper-args"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(test::read_text(install.root / "helper-args"),
            "--apply\n--install-root\n" + install.root.string() + "\n--new-version\n2.2.0\n");
}

}  // namespace
}  // namespace delvanook

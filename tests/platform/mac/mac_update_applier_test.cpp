/*
 * Checks the macOS update from the downloaded artifact to the replaced application. `stage` brings
 * a zip, disk image or bundle folder into the staging directory and reads its version;
 * `swap_and_restart` launches a helper with both bundle paths and the old process id, then ends
 * the process; `run_mac_swap_helper` waits for that process, copies the new bundle beside the
 * installed one, exchanges them and opens the result. Bundles are written from and read back into
 * maps of relative path to text, so two whole trees can be compared with ==. Real tools run here,
 * except where a test scripts a command's answer.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/mac/mac_update_applier.h"
#include "support/mac_system_stand_in.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

using Tree = std::map<std::string, std::string>;

// The version is inserted without escaping, so it must be plain text without XML special
// characters.
std::string info_plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleName</key>\n\t<string>DelvaNook</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
         version + "</string>\n</dict>\n</plist>\n";
}

// A bundle of version `version`: its plist, an executable and some resources of that version.
Tree bundle_files(const std::string& version, int resources) {
  // The version is part of every file's text, so a single file left over from another version
  // makes a tree comparison fail. For "2.2.0" with 2 resources the map has four entries: the
  // plist, the executable, r0.txt and r1.txt.
  Tree files = {{"Contents/Info.plist", info_plist(version)},
                {"Contents/MacOS/DelvaNook", "binary " + version}};
  for (int i = 0; i < resources; ++i)
    files["Contents/Resources/r" + std::to_string(i) + ".txt"] = version + " resource " + std::to_string(i);
  return files;
}

// Adds and overwrites files but removes none. A caller that needs exactly this tree has to delete
// the root first.
void write_tree(const fs::path& root, const Tree& files) {
  for (const auto& [name, text] : files) {
    fs::create_directories((root / name).parent_path());
    test::write_text(root / name, text);
  }
}

// A missing root gives an empty map, the same as a root without files. Directories are not
// recorded, so an extra empty one goes unnoticed in a comparison.
Tree read_tree(const fs::path& root) {
  Tree files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = test::read_text(entry.path());
  }
  return files;
}

class MacUpdateApplierTest : public testing::Test {
 protected:
  // The constructor body runs after the members below are initialised, so `api` already exists
  // here.
  MacUpdateApplierTest() { api->run_real_tools = true; }
  fs::path staging() const { return dir / "home" / "Library" / "Application Support" / "DelvaNook" / "staging"; }
  // A staging directory that was never created and one that was emptied again are equally good.
  bool staging_is_empty() const { return !fs::exists(staging()) || fs::is_empty(staging()); }

  test::TempDir dir;
  std::shared_ptr<test::MacSystemStandIn> api = std::make_shared<test::MacSystemStandIn>(dir.path());
  // Needs `api`, so it is declared after it. The second argument holds the first words of the
  // helper command; the swap appends the two bundle paths and the process id.
  MacUpdateApplier applier{api, {"/Applications/DelvaNook.app/Contents/MacOS/DelvaNook", "--mac-swap-helper"}};
};

TEST_F(MacUpdateApplierTest, StagesZipsAndUnpackedBundles) {
  const Tree files = bundle_files("2.2.0", 2);
  // A zip whose bundle sits inside one top-level folder, as archives made of a release folder do.
  write_tree(dir / "release" / "DelvaNook.app", files);
  ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && zip -qr update.zip release").c_str()), 0);
  const StagedUpdate from_zip = applier.stage(dir / "update.zip");
  EXPECT_EQ(from_zip.new_version, "2.2.0");
  // The folder that wrapped the bundle in the zip is kept, so the staged path points one level
  // deeper than for an unpacked bundle.
  EXPECT_EQ(from_zip.staged_path, staging() / "stage-1767225600-4242" / "release" / "DelvaNook.app");
  EXPECT_EQ(read_tree(from_zip.staged_path), files);

  // Both calls use the same stage folder name, so the first result is cleared away to keep the
  // second comparison independent of it.
  fs::remove_all(staging());
  const StagedUpdate from_folder = applier.stage(dir / "release" / "DelvaNook.app");
  EXPECT_EQ(from_folder.staged_path, staging() / "stage-1767225600-4242" / "DelvaNook.app");
  EXPECT_EQ(read_tree(from_folder.staged_path), files);
  EXPECT_EQ(from_folder.new_version, "2.2.0");
}

TEST_F(MacUpdateApplierTest, BadArtifactsAreRefusedAndLeaveNoStagingBehind) {
  // It has a readable plist but no Contents/MacOS, so the bundle is found and must then be refused
  // for its contents.
  write_tree(dir / "hollow" / "DelvaNook.app", {{"Contents/Info.plist", info_plist("9.9")}});
  write_tree(dir / "other", {{"Other.app/Contents/MacOS/x", "x"}});
  ASSERT_EQ(std::system(("cd '" + dir.path().string() + "/other' && zip -qr ../other.zip Other.app").c_str()), 0);
  test::write_text(dir / "update.tar", "not an archive we take");
  const std::pair<fs::path, std::string> table[] = {
      {dir / "missing.zip", "downloaded artifact not found: " + (dir / "missing.zip").string()},
      {dir / "hollow" / "DelvaNook.app", "staged app missing Contents/MacOS — likely a corrupt bundle"},
      {dir / "other.zip", "DelvaNook.app not found in zip " + (dir / "other.zip").string()},
      {dir / "update.tar", "unsupported artifact: " + (dir / "update.tar").string() +
                               " (expected .dmg, .zip or unpacked .app)"},
  };
  for (const auto& [artifact, message] : table) {
    try {
      applier.stage(artifact);
      ADD_FAILURE() << artifact << " was staged";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(message));
    }
    // Checked after each artifact, so leftovers are reported with the one that caused them.
    EXPECT_TRUE(staging_is_empty()) << artifact;
  }
}

TEST_F(MacUpdateApplierTest, DiskImagesAreMountedCopiedAndAlwaysDetached) {
  // The space in the volume name matters: a mount point cut at blanks would come out as "dmg".
  const fs::path volume = dir / "mnt" / "dmg 1";
  // Columns are separated by tabs. The first line describes the whole disk and has no mount point,
  // so the search has to go on to the second line.
  api->script("hdiutil attach", {0, "/dev/disk4\tGUID_partition_scheme\t\n/dev/disk4s1\tApple_HFS\t" + volume.string() + "\n"});
  test::write_text(dir / "update.dmg", "image");

  // An image without the bundle at its top level.
  fs::create_directories(volume);
  // The inner catch checks the message and throws again; without the rethrow EXPECT_THROW would
  // see no exception.
  EXPECT_THROW(
      {
        try {
          applier.stage(dir / "update.dmg");
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("DelvaNook.app not found inside DMG at " + volume.string()));
          throw;
        }
      },
      std::runtime_error);
  // The image must be detached on the failure path too, or the volume would stay mounted after a
  // refused update.
  EXPECT_EQ(api->calls.back(), "hdiutil detach -force " + volume.string());
  EXPECT_TRUE(staging_is_empty());

  write_tree(volume / "DelvaNook.app", bundle_files("3.0", 1));
  api->calls.clear();
  const StagedUpdate staged = applier.stage(dir / "update.dmg");
  EXPECT_EQ(staged.new_version, "3.0");
  EXPECT_EQ(read_tree(staged.staged_path), bundle_files("3.0", 1));
  EXPECT_EQ(api->calls.front(), "hdiutil attach -nobrowse -mountrandom /tmp " + (dir / "update.dmg").string());
  EXPECT_EQ(api->calls.back(), "hdiutil detach -force " + volume.string());

  api->script("hdiutil attach", {1, "", "hdiutil: attach failed - image not recognized"});
  EXPECT_THROW(applier.stage(dir / "update.dmg"), std::runtime_error);
  // Here the attach reports success, but no line names a mount point. That has to be an error of
  // its own, as there is no volume to copy from.
  api->script("hdiutil attach", {0, "nothing useful\n"});
  try {
    applier.stage(dir / "update.dmg");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("could not parse hdiutil mount point from"));
  }
}

TEST_F(MacUpdateApplierTest, SwapStartsTheHelperFromTheInstalledBundleAndEnds) {
  const StagedUpdate staged{"2.2.0", staging() / "s" / "DelvaNook.app"};
  try {
    applier.swap_and_restart(staged);
    ADD_FAILURE() << "swap_and_restart returned";
  } catch (const test::ProcessExit& exit) {
    EXPECT_EQ(exit.code, 0);
  }
  ASSERT_EQ(api->launched.size(), 1u);
  EXPECT_EQ(api->launched[0], "/Applications/DelvaNook.app/Contents/MacOS/DelvaNook --mac-swap-helper " +
                                  staged.staged_path.string() + " /Applications/DelvaNook.app 4242");
  // The helper has to outlive the process that starts it, because it waits for that very process
  // to end.
  EXPECT_TRUE(api->launched_detached[0]);

  // This executable does not lie inside an application bundle, so there is no installed bundle to
  // replace and the swap refuses.
  api->executable = "/usr/local/bin/delvanook";
  EXPECT_THROW(applier.swap_and_restart(staged), std::runtime_error);
}

TEST(MacSwapArgumentsTest, OnlyTwoBundlesAndAProcessIdAreTaken) {
  const fs::path version = "/Users/a/Library/Application Support/DelvaNook/installed_version.txt";
  const auto request = parse_mac_swap_arguments({"/s/DelvaNook.app", "/Applications/DelvaNook.app", "4242"}, version);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->staged_bundle, "/s/DelvaNook.app");
  EXPECT_EQ(request->installed_bundle, "/Applications/DelvaNook.app");
  EXPECT_EQ(request->old_pid, 4242);
  EXPECT_EQ(request->installed_version_file, version);
  // In order: a missing word, a target that is no bundle, a relative path, a negative id, zero,
  // trailing letters, and a number too large for a 32-bit process id.
  const std::vector<std::string> refused[] = {
      {"/s/DelvaNook.app", "/Applications/DelvaNook.app"},
      {"/s/DelvaNook.app", "/Applications", "1"},
      {"s/DelvaNook.app", "/Applications/DelvaNook.app", "1"},
      {"/s/DelvaNook.app", "/Applications/DelvaNook.app", "-1"},
      {"/s/DelvaNook.app", "/Applications/DelvaNook.app", "0"},
      {"/s/DelvaNook.app", "/Applications/DelvaNook.app", "12x"},
      {"/s/DelvaNook.app", "/Applications/DelvaNook.app", "99999999999999"},
  };
  for (const auto& words : refused) EXPECT_FALSE(parse_mac_swap_arguments(words, version).has_value()) << words.back();
}

// Sets up an installed 1.0 and a staged 2.0 whose file sets differ both ways: 1.0 has r0 to r5,
// 2.0 has r0 to r3 and new.txt. A copy that merged the two would leave r4 and r5 behind and fail
// the comparison.
class SwapHelperTest : public MacUpdateApplierTest {
 protected:
  SwapHelperTest() {
    write_tree(installed, bundle_files("1.0", 6));
    Tree next = bundle_files("2.0", 4);
    next["Contents/Resources/new.txt"] = "only in 2.0";
    write_tree(staged, next);
    request = {staged, installed, 777, dir / "home" / "installed_version.txt"};
  }
  int run_helper() {
    return run_mac_swap_helper(request, *api, [this](const std::string& line) { lines.push_back(line); });
  }

  fs::path installed = dir / "Applications" / "DelvaNook.app";
  fs::path staged = dir / "staging" / "DelvaNook.app";
  Tree old_files = bundle_files("1.0", 6);
  // Must list the same files as the constructor stages, since the tests compare the installed
  // bundle with this map.
  Tree new_files = [this] {
    Tree t = bundle_files("2.0", 4);
    t["Contents/Resources/new.txt"] = "only in 2.0";
    return t;
  }();
  MacSwapRequest request;
  std::vector<std::string> lines;
};

TEST_F(SwapHelperTest, ReplacesTheBundleWholeWhileAReaderKeepsTheOldFile) {
  api->alive = {777};
  // Called as the helper sleeps. The old process disappears once the waits add up to 1000 ms, so
  // the helper must go on without killing it.
  api->on_sleep = [this] {
    if (api->slept >= std::chrono::milliseconds(1000)) api->alive.clear();  // the program ends after 1 s
  };
  // Opened before the swap, on a file that 2.0 does not have. The text read afterwards is still
  // the old one, which holds if the old file is unlinked or moved and not rewritten in place.
  std::ifstream reader(installed / "Contents" / "Resources" / "r5.txt");
  ASSERT_TRUE(reader);

  EXPECT_EQ(run_helper(), 0);
  EXPECT_TRUE(api->killed.empty());
  EXPECT_EQ(read_tree(installed), new_files);  // r4, r5 gone, new.txt there
  EXPECT_FALSE(fs::exists(mac_incoming_bundle(installed)));
  EXPECT_EQ(test::read_text(request.installed_version_file), "2.0");
  EXPECT_EQ(api->launched.back(), "open " + installed.string());
  EXPECT_FALSE(fs::exists(staged));
  std::string old_text;
  std::getline(reader, old_text);
  EXPECT_EQ(old_text, "1.0 resource 5");
}

TEST_F(SwapHelperTest, AProgramThatDoesNotEndIsKilledAfterTenSeconds) {
  api->alive = {777};
  EXPECT_EQ(run_helper(), 0);
  EXPECT_EQ(api->killed, std::vector<int>{777});
  // The waits must add up to exactly 10 seconds, so a change to the limit shows up here.
  EXPECT_EQ(api->slept, std::chrono::milliseconds(10000));
  EXPECT_EQ(read_tree(installed), new_files);
}

TEST_F(SwapHelperTest, AFailedCopyLeavesTheInstalledBundleAlone) {
  api->script("rsync", {23, "", "rsync error: some files could not be transferred"});
  // The status of rsync becomes the helper's own result. The copy goes to the incoming bundle
  // first, which is why the installed one is untouched when it fails.
  EXPECT_EQ(run_helper(), 23);
  EXPECT_EQ(read_tree(installed), old_files);
  EXPECT_THAT(lines.back(), HasSubstr("[mac-updater] rsync failed"));
  EXPECT_TRUE(api->launched.empty());
}

// The helper killed at each step: the installed path always holds one whole version, and a
// second run finishes the update.
TEST_F(SwapHelperTest, KilledAtAnyStepLeavesAWholeBundle) {
  const char* kill_points[] = {"before:rsync", "mid-copy", "after:rsync", "before:exchange", "after:exchange",
                               "after:open"};
  for (const char* point : kill_points) {
    SCOPED_TRACE(point);
    // Every round starts from the same state. The staged bundle is written again as well, because
    // a helper that got far enough in the round before has removed it.
    fs::remove_all(installed);
    fs::remove_all(mac_incoming_bundle(installed));
    write_tree(installed, old_files);
    write_tree(staged, new_files);
    fs::remove(request.installed_version_file);

    // The helper runs in a child process so that it can really be killed. Both processes share the
    // files, but the hooks and flags set in the child stay in its own memory.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      api->on_step = [&](const std::string& step) {
        if (step == point) ::raise(SIGKILL);
        // "mid-copy" is simulated: just the new plist is written to the incoming bundle, then the
        // child dies before rsync starts.
        if (std::string(point) == "mid-copy" && step == "before:rsync") {
          // Half the files copied, then the end.
          write_tree(mac_incoming_bundle(installed), {{"Contents/Info.plist", info_plist("2.0")}});
          ::raise(SIGKILL);
        }
      };
      // For this point the helper runs through with a failing launch, and the child kills itself
      // after it returns.
      if (std::string(point) == "after:open") api->launch_fails = true;
      // A child that gets past its kill point leaves through `_exit`, which skips destructors and
      // exit handlers that belong to the parent.
      const int code = run_mac_swap_helper(request, *api, [](const std::string&) {});
      if (std::string(point) == "after:open") ::raise(SIGKILL);
      ::_exit(code == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // For the points reached through the hook this also proves that the step was announced; with a
    // misspelled name the child would exit normally and fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ran to its end";

    const Tree now = read_tree(installed);
    EXPECT_TRUE(now == old_files || now == new_files) << "a mix of versions was left";

    api->on_step = nullptr;
    api->launch_fails = false;
    // While the staged bundle exists, a second run must finish the update, even over a half-filled
    // incoming bundle. Once it is gone, the new version must already be in place.
    if (fs::exists(staged)) {
      EXPECT_EQ(run_helper(), 0);
      EXPECT_EQ(read_tree(installed), new_files);
    } else {
      EXPECT_EQ(now, new_files);
    }
  }
}

}  // namespace
}  // namespace delvanook

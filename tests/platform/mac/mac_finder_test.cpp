#include "platform/mac/mac_finder.h"

#include <gtest/gtest.h>

#include "support/mac_system_stand_in.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

TEST(MacFinderTest, PanelFiltersComeFromThePatterns) {
  using Strings = std::vector<std::string>;
  // Extensions are lower-cased and keep their first position without duplicates, so the second
  // "*.wav" adds nothing. One catch-all pattern empties the whole list, even beside "*.wav", and a
  // pattern may lack the star or the dot.
  const std::pair<FileTypes, Strings> table[] = {
      {{{"Audio/Video", "*.wav *.MP3 *.m4a"}, {"Video", "*.mp4 *.wav"}}, {"wav", "mp3", "m4a", "mp4"}},
      {{{"Audio", "*.wav"}, {"All files", "*.*"}}, {}},
      {{{"All", "*"}}, {}},
      {{{"Odd", ".flac ogg"}}, {"flac", "ogg"}},
      {{}, {}},
  };
  for (const auto& [types, expected] : table) EXPECT_EQ(file_panel_extensions(types), expected);
}

TEST(MacFinderTest, OnlyExistingPathsAreHandedOn) {
  test::TempDir dir;
  test::write_text(dir / "a.wav", "x");
  test::write_text(dir / "b.mp3", "x");
  // The missing file and the empty string are dropped, and the remaining paths keep their order.
  EXPECT_EQ(existing_paths({(dir / "a.wav").string(), (dir / "gone.wav").string(), "", (dir / "b.mp3").string()}),
            (std::vector<fs::path>{dir / "a.wav", dir / "b.mp3"}));
}

TEST(MacFinderTest, QuickActionSweepRemovesOnlyOurWorkflows) {
  test::TempDir dir;
  auto api = std::make_shared<test::MacSystemStandIn>(dir.path());
  const fs::path services = api->home / "Library" / "Services";
  const auto workflow = [&](const std::string& name, const std::string& document) {
    fs::create_directories(services / name / "Contents");
    test::write_text(services / name / "Contents" / "document.wflow", document);
  };
  workflow("Transcribe with DelvaNook.workflow", "<string>/Applications/DelvaNook.app</string>");
  // Its file name says nothing of the application, so it can only be recognised by the document's
  // content, whatever the letter case.
  workflow("Old.workflow", "<string>open -a DELVANOOK</string>");
  workflow("Resize Images.workflow", "<string>sips</string>");
  fs::create_directories(services / "Notes.app");

  EXPECT_TRUE(uninstall_quick_action(*api));
  EXPECT_FALSE(fs::exists(services / "Transcribe with DelvaNook.workflow"));
  EXPECT_FALSE(fs::exists(services / "Old.workflow"));
  EXPECT_TRUE(fs::exists(services / "Resize Images.workflow"));
  EXPECT_TRUE(fs::exists(services / "Notes.app"));
  // Two workflows were removed, but the services list is refreshed once.
  EXPECT_EQ(api->calls, (std::vector<std::string>{"/System/Library/CoreServices/pbs -update"}));

  // Nothing left of ours: no refresh.
  api->calls.clear();
  EXPECT_TRUE(uninstall_quick_action(*api));
  EXPECT_TRUE(api->calls.empty());
}

}  // namespace
}  // namespace delvanook

/*
 * Checks the Explorer context menu entry: the registry keys it uses, the two scripts it writes,
 * and installing, removing and verifying it. The command in the registry starts a VBScript
 * launcher, which runs a PowerShell dispatcher without a window; the dispatcher uses a file queue
 * and can start the program. A recording system API stands in for the registry and a temporary
 * folder for the user's profile, so tests can inspect calls, keys and files. The freshness check
 * compares what is installed with what the current paths would produce.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "platform/win/win_explorer_menu.h"
#include "recording_win_system_api.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using test::RecordingWinSystemApi;

class ExplorerMenuTest : public ::testing::Test {
 protected:
  // Runs after menu_ has been built, so the menu has to read the variable and the executable's
  // path when it is used. The executable is only a path here; no such file is created.
  void SetUp() override {
    api_->env["APPDATA"] = utf8_of(dir_ / "Roaming");
    api_->executable = dir_ / "Program Files" / "DelvaNook" / "DelvaNook.exe";
  }
  fs::path root() const { return dir_ / "Roaming" / "DelvaNook"; }

  test::TempDir dir_;
  // Declared before menu_, which is constructed from it.
  std::shared_ptr<RecordingWinSystemApi> api_ = std::make_shared<RecordingWinSystemApi>();
  ExplorerContextMenu menu_{api_};
};

// Two general kinds, audio and video, and eleven extensions make thirteen.
TEST(ExplorerMenuKeysTest, ThirteenParentsInOrder) {
  const std::vector<std::string> expected = {
      "Software\\Classes\\SystemFileAssociations\\audio\\shell\\DelvaNook",
      "Software\\Classes\\SystemFileAssociations\\video\\shell\\DelvaNook",
      "Software\\Classes\\SystemFileAssociations\\.mp3\\shell\\DelvaNook",
      "Software\\Classes\\SystemFileAssociations\\.m4a\\shell\\DelvaNook",
      "Software\\Classes\\SystemFileAssociations\\.wav\\shell\\DelvaNook",
      "Software\\Classes\\SystemFileAssociations\\.flac\\shell\\DelvaNook",
      "Software\\Classes\\SystemFileAssociations\\.ogg\\shell\\DelvaNook",
      "Software\\Classes\\SystemFileAssociations\\.opus\\shell\\DelvaNook",
      "Software\\Classes\\SystemFileAssociations\\.mp4\\shell\\DelvaNook",
      "Software\\Classes\\SystemFileAssociations\\.mkv\\shell\\DelvaNook",
      "Software\\Classes\\SystemFileAssociations\\.mov\\shell\\DelvaNook",
      "Software\\Classes\\SystemFileAssociations\\.webm\\shell\\DelvaNook",
      "Software\\Classes\\SystemFileAssociations\\.avi\\shell\\DelvaNook",
  };
  EXPECT_EQ(explorer_menu_keys(), expected);
}

TEST(ExplorerScriptsTest, TextsEmbedThePathsWithCrlfLineEndings) {
  const fs::path dispatcher = path_from_utf8("C:\\Users\\Иван\\AppData\\Roaming\\DelvaNook\\dispatch.ps1");
  const std::string launcher = explorer_launcher_script(dispatcher);
  EXPECT_NE(launcher.find("If WScript.Arguments.Count = 0 Then WScript.Quit 1\r\n"), std::string::npos);
  // Inside a VBScript literal a doubled quote stands for one quote, so both the script path and
  // the file argument reach PowerShell quoted and may contain spaces. The final 0 hides the window
  // and False returns without waiting.
  EXPECT_NE(launcher.find("shell.Run \"powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"\"C:\\Users\\Иван"
                          "\\AppData\\Roaming\\DelvaNook\\dispatch.ps1\"\" \"\"\" & WScript.Arguments(0) & \"\"\"\", 0, False\r\n"),
            std::string::npos);
  const std::string ps = explorer_dispatcher_script(fs::path("C:\\Apps\\O'Neil\\DelvaNook.exe"));
  for (const char* line : {
           "param([Parameter(Mandatory = $true)][string]$Path)\r\n",
           "$ErrorActionPreference = 'Stop'\r\n",
           "$queue = Join-Path $root 'file_queue'\r\n",
           "$name = '{0}_{1}.req' -f (Get-Date -Format 'yyyyMMdd_HHmmssfff'), (Get-Random -Minimum 0 -Maximum 100000)\r\n",
           "(New-Object System.Text.UTF8Encoding($false))",
           "$exe = 'C:\\Apps\\O''Neil\\DelvaNook.exe'\r\n",  // the quote doubled inside the literal
           "  Start-Process -FilePath $exe -WindowStyle Hidden\r\n",
       }) {
    EXPECT_NE(ps.find(line), std::string::npos) << line;
  }
  for (const std::string& text : {launcher, ps}) {
    // Visits each line feed and requires a carriage return just before it, so a lone line feed
    // anywhere in either script fails.
    for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
      ASSERT_EQ(text[i - 1], '\r');
  }
  // Explorer puts the path of the chosen file in place of %1; the quotes keep a path with spaces
  // in one argument.
  EXPECT_EQ(explorer_menu_command(fs::path("C:\\D\\dispatch.vbs")), "wscript.exe \"C:\\D\\dispatch.vbs\" \"%1\"");
}

TEST(ExplorerScriptsTest, FileBytesCarryTheByteOrderMarkTheirHostsNeed) {
  const std::string vbs = explorer_launcher_file_bytes(path_from_utf8("C:\\Я.ps1"));
  // UTF-16 LE: BOM, then "'" 0x00 ... and "Я" (U+042F) as 2F 04.
  ASSERT_GE(vbs.size(), 4u);
  // The length is passed explicitly because the expected bytes contain a zero, which would
  // otherwise end the string early.
  EXPECT_EQ(vbs.substr(0, 4), std::string("\xFF\xFE'\x00", 4));
  // The literal is split before the 1 because a hexadecimal escape takes in every hex digit that
  // follows. The five UTF-16 characters take 10 bytes.
  EXPECT_NE(vbs.find(std::string("\x2F\x04.\x00p\x00s\x00" "1\x00", 10)), std::string::npos);
  const std::string ps = explorer_dispatcher_file_bytes(path_from_utf8("C:\\Я.exe"));
  // Windows PowerShell reads a script without this mark in the system's ANSI code page, which
  // would garble the Cyrillic path.
  EXPECT_EQ(ps.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(ps.find("'C:\\Я.exe'"), std::string::npos);
}

TEST_F(ExplorerMenuTest, InstallWritesEveryKeyAndBothScripts) {
  // A leftover dispatch.cmd must be gone after installing.
  test::write_text(root() / "dispatch.cmd", "old");
  ASSERT_TRUE(menu_.install());
  const std::string exe = utf8_of(api_->executable);
  const std::string launcher = utf8_of(root() / "dispatch.vbs");
  const auto registry = api_->registry();
  // Thirteen parent keys, each with a command subkey.
  ASSERT_EQ(registry.size(), 26u);
  for (const auto& key : explorer_menu_keys()) {
    SCOPED_TRACE(key);
    // The empty name is the key's default value, which holds the menu label.
    EXPECT_EQ(registry.at("HKCU\\" + key),
              (RecordingWinSystemApi::Values{{"", "Распознать речь"}, {"Icon", exe}}));  // no icon file: the exe
    EXPECT_EQ(registry.at("HKCU\\" + key + "\\command"),
              (RecordingWinSystemApi::Values{{"", "wscript.exe \"" + launcher + "\" \"%1\""}}));
  }
  EXPECT_EQ(read_file(root() / "dispatch.ps1"), explorer_dispatcher_file_bytes(api_->executable));
  EXPECT_EQ(read_file(root() / "dispatch.vbs"), explorer_launcher_file_bytes(root() / "dispatch.ps1"));
  EXPECT_FALSE(fs::exists(root() / "dispatch.cmd"));
  // Key, label, icon, command: in that order for each parent.
  const auto calls = api_->calls();
  // Three values for each of the 13 parents.
  ASSERT_EQ(calls.size(), 39u);
  EXPECT_EQ(calls[0], "set HKCU\\" + explorer_menu_keys()[0] + " [] = Распознать речь");
  EXPECT_EQ(calls[1], "set HKCU\\" + explorer_menu_keys()[0] + " [Icon] = " + exe);
  EXPECT_EQ(calls[2], "set HKCU\\" + explorer_menu_keys()[0] + "\\command [] = wscript.exe \"" + launcher + "\" \"%1\"");
}

TEST_F(ExplorerMenuTest, InstallingTwiceGivesTheSameResult) {
  ASSERT_TRUE(menu_.install());
  const auto registry = api_->registry();
  const std::string vbs = read_file(root() / "dispatch.vbs");
  ASSERT_TRUE(menu_.install());
  EXPECT_EQ(api_->registry(), registry);
  EXPECT_EQ(read_file(root() / "dispatch.vbs"), vbs);
}

TEST_F(ExplorerMenuTest, IconFileBesideTheExecutableIsPreferred) {
  const fs::path icon = api_->executable.parent_path() / "assets" / "icon.ico";
  test::write_text(icon, "ico");
  ASSERT_TRUE(menu_.install());
  EXPECT_EQ(api_->registry().at("HKCU\\" + explorer_menu_keys()[5]).at("Icon"), utf8_of(icon));
}

// Calls count from 0: three belong to the first parent, number 3 is the second parent's label and
// number 4 its icon. The failing call is recorded too, which gives 5 calls, and nothing is rolled
// back.
TEST_F(ExplorerMenuTest, StopsAtTheFirstFailingKey) {
  api_->fail_set_at = 4;  // the second parent's Icon
  EXPECT_FALSE(menu_.install());
  EXPECT_EQ(api_->calls().size(), 5u);
  // The keys written so far stay: the first parent, its command and the second parent.
  EXPECT_EQ(api_->registry().size(), 3u);
}

TEST_F(ExplorerMenuTest, UninstallRemovesEveryKeyOnce) {
  // With no key to remove, the result is false, as it is again after a completed removal.
  EXPECT_FALSE(menu_.uninstall());  // nothing installed
  ASSERT_TRUE(menu_.install());
  api_->clear_calls();
  EXPECT_TRUE(menu_.uninstall());
  EXPECT_TRUE(api_->registry().empty());
  const auto calls = api_->calls();
  ASSERT_EQ(calls.size(), 26u);
  // The subkey goes first, since the plain Windows call for deleting a key refuses one that still
  // has subkeys.
  EXPECT_EQ(calls[0], "delete key HKCU\\" + explorer_menu_keys()[0] + "\\command");
  EXPECT_EQ(calls[1], "delete key HKCU\\" + explorer_menu_keys()[0]);
  EXPECT_FALSE(menu_.uninstall());
  EXPECT_TRUE(fs::exists(root() / "dispatch.vbs"));  // the scripts stay
}

// Every delete fails, yet all 26 are attempted; the failures show only in the result.
TEST_F(ExplorerMenuTest, UninstallGoesOnPastFailures) {
  ASSERT_TRUE(menu_.install());
  api_->clear_calls();
  api_->fail_delete_key = true;
  EXPECT_FALSE(menu_.uninstall());
  EXPECT_EQ(api_->calls().size(), 26u);
}

TEST_F(ExplorerMenuTest, FreshnessFollowsThePathsAndTheScripts) {
  EXPECT_FALSE(menu_.is_install_fresh());  // nothing installed
  ASSERT_TRUE(menu_.install());
  EXPECT_TRUE(menu_.is_install_fresh());

  // A single change that must make a fresh installation stale.
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"installation moved", [&] { api_->executable = dir_ / "Elsewhere" / "DelvaNook.exe"; }},
      {"icon file added", [&] { test::write_text(api_->executable.parent_path() / "assets" / "icon.ico", "ico"); }},
      {"launcher deleted", [&] { fs::remove(root() / "dispatch.vbs"); }},
      {"dispatcher deleted", [&] { fs::remove(root() / "dispatch.ps1"); }},
      {"launcher names another dispatcher", [&] {
         test::write_text(root() / "dispatch.vbs", explorer_launcher_file_bytes(dir_ / "other.ps1"));
       }},
      {"command removed", [&] { api_->reg_delete_key(RegistryRoot::CURRENT_USER, explorer_menu_keys()[0] + "\\command"); }},
  };
  // Kept as a copy because the first case overwrites the executable's path.
  const fs::path exe = api_->executable;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what the previous case did: the path and the icon are restored here, and installing
    // again rewrites the scripts and the keys. Each change is therefore tested alone, from a state
    // just confirmed as fresh.
    api_->executable = exe;
    fs::remove_all(exe.parent_path() / "assets");
    ASSERT_TRUE(menu_.install());
    ASSERT_TRUE(menu_.is_install_fresh());
    c.change();
    EXPECT_FALSE(menu_.is_install_fresh());
  }
}

TEST_F(ExplorerMenuTest, FreshnessIgnoresLetterCase) {
  ASSERT_TRUE(menu_.install());
  const std::string key = "HKCU\\" + explorer_menu_keys()[0];
  const std::string icon = api_->registry().at(key).at("Icon");
  std::string upper;
  // The cast matters because toupper is undefined for negative values, which bytes of non-ASCII
  // text can have where char is signed.
  for (char c : icon) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  api_->put(RegistryRoot::CURRENT_USER, explorer_menu_keys()[0], "Icon", upper);
  EXPECT_TRUE(menu_.is_install_fresh());
}

#if !defined(_WIN32)
TEST(ExplorerMenuElsewhereTest, WithoutTheRegistryNothingIsInstalled) {
  EXPECT_FALSE(install_explorer_context_menu());
  EXPECT_FALSE(uninstall_explorer_context_menu());
  // Reported as fresh although nothing can be installed here.
  EXPECT_TRUE(is_install_fresh());
}
#endif

}  // namespace
}  // namespace delvanook

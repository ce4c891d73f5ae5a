// The real Win32 calls of the system adapters, run under Windows or Wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

#include "platform/win/win_cuda_preload.h"
#include "platform/win/win_explorer_menu.h"
#include "platform/win/win_system_adapters.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

TEST(WinSystemRealTest, AutostartRoundTripInTheRegistry) {
  const auto api = make_system_win_api();
  WinAutostartManager autostart(api);
  // Clears an entry left by an earlier run, because the real registry keeps its values between
  // runs.
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());
  std::string data;
  ASSERT_TRUE(api->reg_get_string(RegistryRoot::CURRENT_USER, WIN_RUN_KEY, WIN_RUN_VALUE, false, data).ok());
  EXPECT_EQ(data, "\"" + utf8_of(api->executable_path()) + "\"");
  EXPECT_TRUE(autostart.disable());
  // Removing a value that is already gone still counts as success.
  EXPECT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled());
}

TEST(WinSystemRealTest, RegistryStringsKeepCyrillicAndReportMissingValues) {
  const auto api = make_system_win_api();
  const std::string key = "Software\\DelvaNookTest\\Ключ";
  // The empty value name addresses the key's default value. Writing it also creates the key and
  // its missing parent.
  ASSERT_TRUE(api->reg_set_string(RegistryRoot::CURRENT_USER, key, "", "Распознать речь").ok());
  std::string out;
  ASSERT_TRUE(api->reg_get_string(RegistryRoot::CURRENT_USER, key, "", false, out).ok());
  EXPECT_EQ(out, "Распознать речь");
  const WinStatus missing = api->reg_get_string(RegistryRoot::CURRENT_USER, key, "absent", false, out);
  EXPECT_TRUE(missing.not_found());
  // at_open separates two failures that both report not_found: false means the key opened but
  // lacks the value, true means the key itself could not be opened. WinAutostartManager::disable()
  // gives different results for these two cases.
  EXPECT_FALSE(missing.at_open);
  const WinStatus no_key = api->reg_get_string(RegistryRoot::CURRENT_USER, key + "\\none", "", false, out);
  EXPECT_TRUE(no_key.not_found());
  EXPECT_TRUE(no_key.at_open);
  EXPECT_TRUE(api->reg_delete_key(RegistryRoot::CURRENT_USER, key).ok());
  EXPECT_TRUE(api->reg_delete_key(RegistryRoot::CURRENT_USER, key).not_found());
  // Removes the parent key that the write above created. The result is not checked, because this
  // is only cleanup.
  api->reg_delete_key(RegistryRoot::CURRENT_USER, "Software\\DelvaNookTest");
}

TEST(WinSystemRealTest, MachineIdLanguageAndPaths) {
  const auto api = make_system_win_api();
  const auto seed = WinHardwareIdProvider(api).read_machine_seed();
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(seed->size(), 36u) << *seed;  // a GUID without braces

  const auto langid = api->user_default_ui_language();
  ASSERT_TRUE(langid.has_value());
  // The expected text comes from the machine's own language id, so the test holds under any
  // display language: 0x0419 gives "ru" and 0x0409 gives "en".
  EXPECT_EQ(WinLocaleProvider(api).ui_language(), (*langid & 0x3FF) == 0x19 ? "ru" : "en");

  test::TempDir dir;
  const fs::path appdata = dir.path() / path_from_utf8("Роуминг");
  test::ScopedEnv env("APPDATA", utf8_of(appdata).c_str());
  EXPECT_EQ(WinAppPaths(api).app_data_dir(), appdata / "DelvaNook");
  EXPECT_TRUE(fs::is_directory(appdata / "DelvaNook"));
  EXPECT_EQ(api->executable_path().filename(), "platform_win_system_tests.exe");
}

TEST(WinSystemRealTest, PowerThrottlingCallsAreAccepted) {
  // Wine implements the information class as a stub; the call must not fail on either.
  const auto api = make_system_win_api();
  // The depth goes 0, 1, 0, so this one pair makes both system calls, the opt-out and the return
  // to the default.
  WinEcoQoSPower power(api);
  power.acquire_high_perf();
  power.release_high_perf();
  EXPECT_EQ(power.depth(), 0);
}

TEST(WinSystemRealTest, ExplorerEntriesWrittenAndRemoved) {
  test::TempDir dir;
  // Anything the menu places under APPDATA goes to the temporary folder and not to the user's
  // profile. The registry entries still go to the real HKEY_CURRENT_USER, so uninstall() below has
  // to remove them.
  test::ScopedEnv env("APPDATA", utf8_of(dir.path()).c_str());
  const auto api = make_system_win_api();
  ExplorerContextMenu menu(api);
  ASSERT_TRUE(menu.install());
  EXPECT_TRUE(menu.is_install_fresh());
  // Explorer reads a menu entry's label from the key's default value and its command line from the
  // default value of the "command" subkey, so both are checked for each key.
  for (const auto& key : explorer_menu_keys()) {
    std::string label, command;
    ASSERT_TRUE(api->reg_get_string(RegistryRoot::CURRENT_USER, key, "", false, label).ok()) << key;
    EXPECT_EQ(label, "Распознать речь");
    ASSERT_TRUE(api->reg_get_string(RegistryRoot::CURRENT_USER, key + "\\command", "", false, command).ok());
    EXPECT_EQ(command, explorer_menu_command(menu.launcher_path()));
  }
  EXPECT_TRUE(menu.uninstall());
  // Unlike disabling autostart, a second uninstall returns false because there is nothing left to
  // remove.
  EXPECT_FALSE(menu.uninstall());
  EXPECT_FALSE(menu.is_install_fresh());
}

TEST(WinSystemRealTest, PreloadRegistersFoldersAndLoadsRealLibraries) {
  test::TempDir dir;
  const fs::path bin = dir.path() / "nvidia" / "cuda_runtime" / "bin";
  fs::create_directories(bin);
  // A real library under a CUDA name, and a damaged one beside it.
  fs::copy_file(fs::path(DELVANOOK_FAKE_CUDA_DLL), bin / "cudart64_12.dll");
  test::write_text(bin / "cublas_broken.dll", "not a library");
  const auto api = make_system_win_api();
  ASSERT_TRUE(api->can_add_dll_directories());
  // The folder holds two DLLs but the count is 1: the damaged file is skipped without stopping the
  // rest. Only the top "nvidia" folder is passed, so the nested bin folder has to be found by the
  // search.
  EXPECT_EQ(preload_cuda_dlls(*api, {dir.path() / "nvidia"}), 1);
  // GetModuleHandleW does not load anything, so a non-null handle proves the library was already
  // in the process.
  EXPECT_NE(GetModuleHandleW(L"cudart64_12.dll"), nullptr);
  // Loading again only raises the reference count.
  EXPECT_EQ(preload_cuda_dlls(*api, {dir.path() / "nvidia"}), 1);
}

}  // namespace
}  // namespace delvanook

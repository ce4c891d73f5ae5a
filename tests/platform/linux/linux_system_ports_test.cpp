// The Linux pack's small system ports: locale, machine identifier, autostart entry, power
// inhibitor, settings panels, the no-op ports and the pack's registration.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "platform/linux/linux_hardware_id.h"
#include "platform/linux/linux_locale.h"
#include "platform/linux/linux_noop_ports.h"
#include "platform/linux/linux_pack.h"
#include "platform/linux/login_inhibit_power.h"
#include "platform/linux/qt_native_dialog.h"
#include "platform/linux/xdg_autostart.h"
#include "ports/registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook::linux_pack {
namespace {

namespace fs = std::filesystem;

// An environment reader over a fixed table, so the results do not depend on the machine's own
// variables. An absent name gives nullopt while a name set to "" gives an empty string, which lets
// the cases tell unset from empty. The returned function owns its table and may outlive the
// argument.
EnvReader table_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct LocaleCase {
  std::map<std::string, std::string> env;
  std::string expected;
};

TEST(LinuxLocale, LanguageFromEnvironment) {
  // The language is the part before "_", "." or "@", in lower case: RU_ru gives ru. The first
  // non-empty variable settles the matter even when it names no language, so LC_ALL=POSIX yields
  // an empty result and LANG=ru_RU is not consulted.
  const LocaleCase cases[] = {
      {{{"LANG", "ru_RU.UTF-8"}}, "ru"},
      {{{"LANG", "en_US.UTF-8"}}, "en"},
      {{{"LANG", "de_DE@euro"}}, "de"},
      {{{"LANG", "uk"}}, "uk"},
      {{{"LANG", "RU_ru"}}, "ru"},
      // LC_ALL beats LC_MESSAGES beats LANG; empty values are skipped.
      {{{"LC_ALL", "ru_RU.UTF-8"}, {"LC_MESSAGES", "en_GB"}, {"LANG", "de_DE"}}, "ru"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "en_GB"}, {"LANG", "ru_RU"}}, "en"},
      // The GNU priority list wins over a real locale, but not over C.
      {{{"LANGUAGE", "ru:en"}, {"LANG", "en_US.UTF-8"}}, "ru"},
      {{{"LANGUAGE", "ru:en"}, {"LANG", "C"}}, ""},
      {{{"LANGUAGE", ""}, {"LANG", "ru_RU"}}, "ru"},
      // Nothing that names a language: the caller assumes English.
      {{{"LANG", "C"}}, ""},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LC_ALL", "POSIX"}, {"LANG", "ru_RU"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(LinuxLocaleProvider(table_env(c.env)).ui_language(), c.expected) << label;
  }
}

TEST(LinuxHardwareId, ReadsFirstValidMachineIdentifier) {
  test::TempDir dir;
  // An identifier is 32 hexadecimal digits. A trailing newline is accepted, but two digits more
  // make the file invalid.
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::optional<std::string> primary;   // absent: no such file
    std::optional<std::string> fallback;  // absent: no such file
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"primary", id + "\n", "ffffffffffffffffffffffffffffffff\n", id},
      {"upper case is folded", "0123456789ABCDEF0123456789ABCDEF\n", std::nullopt, id},
      {"missing primary uses fallback", std::nullopt, id + "\n", id},
      {"first-boot placeholder uses fallback", "uninitialized\n", id, id},
      {"empty primary uses fallback", "", id, id},
      {"all zeros is no identifier", "00000000000000000000000000000000\n", std::nullopt, std::nullopt},
      {"too long", id + "00\n", std::nullopt, std::nullopt},
      {"neither file", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The row's name is part of both file names because the rows share one directory. Without it,
    // the row with neither file would find those written by earlier rows.
    const fs::path primary = dir / (std::string(c.name) + "-machine-id");
    const fs::path fallback = dir / (std::string(c.name) + "-dbus-machine-id");
    if (c.primary) test::write_text(primary, *c.primary);
    if (c.fallback) test::write_text(fallback, *c.fallback);
    EXPECT_EQ(LinuxHardwareIdProvider({primary, fallback}).read_machine_seed(), c.expected) << c.name;
  }
}

TEST(LinuxHardwareId, IdentifierNeverReachesTheLog) {
  test::TempDir dir;
  const std::string id = "0123456789abcdef0123456789abcdef";
  test::write_text(dir / "machine-id", id + "\n");
  test::LogCapture log("platform.linux");
  ASSERT_EQ(LinuxHardwareIdProvider({dir / "missing", dir / "machine-id"}).read_machine_seed(), id);
  // The missing first path makes the provider log something, which proves the capture works.
  // Without this line the next check would also pass on an empty log.
  EXPECT_TRUE(log.contains("no machine identifier"));
  EXPECT_FALSE(log.contains(id));
}

TEST(DesktopExecQuote, FollowsDesktopEntryQuotingAndEscapes) {
  // A space, an apostrophe or a character that needs escaping brings in the surrounding quotes; a
  // percent sign is doubled but needs none. The two escape layers multiply: one backslash in the
  // path becomes two by the quoting rule and four by the string rule.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/delvanook", "/usr/bin/delvanook"},
      {"/opt/My Apps/delvanook", "\"/opt/My Apps/delvanook\""},
      {"/home/a'b/x", "\"/home/a'b/x\""},
      // Inside quotes: \" \` \$ \\ ; then each backslash is doubled by the string escapes.
      {"/a\"b/x", "\"/a\\\\\"b/x\""},
      {"/a$b/x", "\"/a\\\\$b/x\""},
      {"/a`b/x", "\"/a\\\\`b/x\""},
      {"/a\\b/x", "\"/a\\\\\\\\b/x\""},
      // A percent sign is never a field code here.
      {"/opt/100%/x", "/opt/100%%/x"},
      {"/opt/50% off/x", "\"/opt/50%% off/x\""},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(desktop_exec_quote(in), expected) << in;
}

class XdgAutostart : public ::testing::Test {
 protected:
  // Declared first because manager_ and entry_ are built from its path.
  test::TempDir dir_;
  // The space in the folder name forces the Exec line to be quoted, which the enable test looks
  // for.
  const fs::path exe_ = "/opt/Delva Nook/bin/delvanook";
  // Both variables are set, to different folders, so an entry found under config also shows that
  // XDG_CONFIG_HOME wins over HOME.
  LinuxAutostartManager manager_{exe_, table_env({{"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                                  {"HOME", (dir_ / "home").string()}})};
  const fs::path entry_ = dir_ / "config" / "autostart" / "delvanook.desktop";
};

TEST_F(XdgAutostart, EnableWritesEntryDisableRemovesItIdempotently) {
  EXPECT_FALSE(manager_.is_enabled());
  EXPECT_EQ(manager_.describe(), entry_.string());
  ASSERT_TRUE(manager_.enable());
  // A second enable finds the entry already there and must still succeed.
  ASSERT_TRUE(manager_.enable());
  EXPECT_TRUE(manager_.is_enabled());
  const std::string text = test::read_text(entry_);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  // The newlines on both sides make this match a whole line, not a part of a longer one.
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Delva Nook/bin/delvanook\"\n"), std::string::npos);
  // No temporary file may remain beside the entry, where it would clutter the autostart folder.
  EXPECT_FALSE(fs::exists(entry_.string() + ".tmp"));
  EXPECT_TRUE(manager_.disable());
  // Removing an entry that is already gone counts as success.
  EXPECT_TRUE(manager_.disable());
  EXPECT_FALSE(manager_.is_enabled());
  EXPECT_FALSE(fs::exists(entry_));
}

TEST_F(XdgAutostart, EntryHiddenByAnotherToolCountsAsDisabledUntilEnabled) {
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    // Overwrites the entry that the previous round enabled, so each marker line is tested alone.
    test::write_text(entry_, "[Desktop Entry]\nType=Application\nExec=x\n" + std::string(line) + "\n");
    EXPECT_FALSE(manager_.is_enabled()) << line;
    // It is not enough for enable to see that a file exists: it has to replace the entry so that
    // the disabling line no longer counts.
    ASSERT_TRUE(manager_.enable());
    EXPECT_TRUE(manager_.is_enabled()) << line;
  }
}

TEST(XdgAutostartLocation, ConfigHomeRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // An empty or relative XDG_CONFIG_HOME is treated like an unset one, and the path then starts at
  // .config under HOME.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/autostart/delvanook.desktop"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/autostart/delvanook.desktop"},
      // A relative value is invalid under the base-directory rules.
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}, "/home/u/.config/autostart/delvanook.desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinuxAutostartManager("/bin/x", table_env(c.env)).describe(), c.expected);
}

TEST_F(XdgAutostart, UnwritableDirectoryGivesFalse) {
  // A plain file in the directory's place makes the write fail even for root, which a read-only
  // directory would not.
  test::write_text(dir_ / "config" / "autostart", "a file where the directory should be");
  test::LogCapture log("platform.linux");
  EXPECT_FALSE(manager_.enable());
  EXPECT_TRUE(log.contains("LinuxAutostartManager: enable failed"));
}

// An inhibitor bus that hands out one end of a pipe per lock, so the test can see when the
// adapter closes it; or fails when told to.
class PipeBus final : public InhibitorBus {
 public:
  // Counts the call before it may throw, so failed attempts show up in calls too. The write end of
  // the pipe is returned as the lock and the read end stays in peer; a later call replaces peer
  // and so drops the earlier pipe.
  UniqueFd inhibit(const std::string& what, const std::string&, const std::string&, const std::string& mode) override {
    ++calls;
    last_what = what;
    last_mode = mode;
    if (fail) throw std::runtime_error("login manager absent");
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    peer = UniqueFd(fds[0]);
    return UniqueFd(fds[1]);
  }

  // True once the adapter closed its end: the peer then reads end-of-file.
  bool lock_released() const {
    // The zero timeout makes this a snapshot that does not block. While the write end is open and
    // nothing was written, poll returns 0; once it is closed, the read end reports a hang-up.
    pollfd p{.fd = peer.get(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0;
  }

  int calls = 0;
  bool fail = false;
  std::string last_what, last_mode;
  // Read end of the latest pipe. It tells something about a lock only after an inhibit that
  // succeeded.
  UniqueFd peer;
};

// Follows the depth 0, 1, 2, 1, 0: the bus is asked on the first step, and the descriptor stays
// open until the last one. Closing it is what gives the lock back.
TEST(LoginInhibitPower, LockHeldFromFirstAcquireToLastRelease) {
  auto bus = std::make_shared<PipeBus>();
  LoginInhibitPower power(bus);
  power.acquire_high_perf();
  EXPECT_EQ(bus->calls, 1);
  EXPECT_EQ(bus->last_what, "sleep:idle");
  EXPECT_EQ(bus->last_mode, "block");
  power.acquire_high_perf();
  EXPECT_EQ(bus->calls, 1) << "only the 0->1 edge asks the login manager";
  power.release_high_perf();
  EXPECT_TRUE(power.holds_lock());
  EXPECT_FALSE(bus->lock_released());
  power.release_high_perf();
  EXPECT_FALSE(power.holds_lock());
  EXPECT_TRUE(bus->lock_released());
  power.release_high_perf();  // at depth 0: ignored
  EXPECT_EQ(power.depth(), 0);
  // Shows that the surplus release did not push the depth below zero. At -1 this acquire would
  // only reach 0, and no lock would be requested.
  power.acquire_high_perf();
  EXPECT_EQ(bus->calls, 2);
  EXPECT_TRUE(power.holds_lock());
}

TEST(LoginInhibitPower, WithoutLoginManagerCountsAndLogsOnce) {
  auto bus = std::make_shared<PipeBus>();
  bus->fail = true;
  LoginInhibitPower power(bus);
  test::LogCapture log("platform.linux");
  for (int i = 0; i < 2; ++i) {
    power.acquire_high_perf();
    // The depth counts even when no lock was obtained, so callers can pair acquire and release
    // without knowing whether it worked.
    EXPECT_EQ(power.depth(), 1);
    EXPECT_FALSE(power.holds_lock());
    power.release_high_perf();
  }
  // Each new climb from 0 to 1 asks the bus again, so a failure is not remembered for the lock.
  // Only the log message is limited to one.
  EXPECT_EQ(bus->calls, 2);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("info|PowerHint: no inhibitor lock", 0) == 0; }),
            1);
}

TEST(LoginInhibitPower, SystemBusUnreachableIsANoOp) {
  // Set before the bus is created, so that no connection to the machine's real system bus can be
  // made first.
  test::ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/delvanook-test/bus");
  auto bus = std::shared_ptr<InhibitorBus>(make_system_inhibitor_bus());
  // The bus itself reports the failure by throwing; the lines below show that LoginInhibitPower
  // absorbs it and goes on counting.
  EXPECT_THROW(bus->inhibit("sleep", "DelvaNook", "test", "block"), std::runtime_error);
  LoginInhibitPower power(bus);
  power.acquire_high_perf();
  EXPECT_FALSE(power.holds_lock());
  EXPECT_EQ(power.depth(), 1);
  power.release_high_perf();
  EXPECT_EQ(power.depth(), 0);
}

TEST(QtNativeDialogPanels, OpensFirstInstalledToolOfThePanel) {
  struct Case {
    SettingsPanel panel;
    std::vector<std::string> installed;
    bool expected;
    std::vector<std::string> launched;
  };
  // The panel's own list of tools sets the preference, and the first one installed is launched.
  // Accessibility and screen recording give false even with tools present, so having a settings
  // program is not enough.
  const Case cases[] = {
      {SettingsPanel::MICROPHONE, {"pavucontrol", "gnome-control-center"}, true, {"/usr/bin/pavucontrol", "--tab=4"}},
      {SettingsPanel::MICROPHONE, {"gnome-control-center"}, true, {"/usr/bin/gnome-control-center", "sound"}},
      {SettingsPanel::AUTOSTART, {"systemsettings"}, true, {"/usr/bin/systemsettings", "kcm_autostart"}},
      {SettingsPanel::MICROPHONE, {}, false, {}},
      {SettingsPanel::ACCESSIBILITY, {"pavucontrol", "gnome-control-center", "systemsettings"}, false, {}},
      {SettingsPanel::SCREEN_RECORDING, {"gnome-control-center"}, false, {}},
  };
  for (const auto& c : cases) {
    // Starts empty for each row, so an empty result shows that no command was handed to the
    // launcher.
    std::vector<std::string> launched;
    // The first callback records the command and reports success without starting a program. The
    // second stands in for the search for a program, where an empty string means not installed.
    // Both refer to locals of this loop, which outlive the dialog.
    QtNativeDialog dialog(
        [&](const std::vector<std::string>& argv) {
          launched = argv;
          return true;
        },
        [&](const std::string& program) {
          const bool have = std::find(c.installed.begin(), c.installed.end(), program) != c.installed.end();
          return have ? "/usr/bin/" + program : std::string();
        });
    EXPECT_EQ(dialog.open_system_settings_panel(c.panel), c.expected) << to_text(c.panel);
    EXPECT_EQ(launched, c.launched) << to_text(c.panel);
  }
}

TEST(LinuxNoopPorts, SayWhyInTheLogAndNeverRestart) {
  test::LogCapture log("platform.linux");
  LinuxUpdateApplier applier;
  const StagedUpdate staged = applier.stage("/tmp/x/2.2.0.deb");
  // The version is the file name without its last extension, 2.2.0 from 2.2.0.deb, and the staged
  // path is the folder that holds the file.
  EXPECT_EQ(staged, (StagedUpdate{.new_version = "2.2.0", .staged_path = "/tmp/x"}));
  EXPECT_TRUE(log.contains("package manager"));
  EXPECT_THROW(applier.swap_and_restart(staged), std::runtime_error);
  LinuxConsoleAttacher console;
  console.attach_parent_console();
  // The repeated call must add no second line to the log, as the count below checks.
  console.attach_parent_console();
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("LinuxConsoleAttacher") != std::string::npos; }),
            1);
}

TEST(LinuxPack, UpdatesApplyInASideBySideInstallationFolderOnly) {
  test::TempDir dir;
  // Creates the listed files under a folder of their own and returns that folder. Every file holds
  // just "x", even current.txt, so the choice of applier can rest on which files exist but not on
  // a valid version inside.
  const auto make = [&](const std::string& name, const std::vector<std::string>& files) {
    for (const auto& rel : files) test::write_text(dir / name / rel, "x");
    return dir / name;
  };
  struct Case {
    const char* name;
    // Either the installation folder or the error from looking for it. An error selects
    // LinuxUpdateApplier, the same as a folder without the side-by-side layout.
    Result<std::filesystem::path> root;
    const char* adapter;
  };
  const Case cases[] = {
      {"side-by-side folder",
       make("sbs", {"DelvaNook.exe", "updater.exe", "current.txt", "versions/2.1.0/DelvaNook-real.exe"}),
       "SideBySideUpdateApplier"},
      {"a build tree", make("build", {"delvanook", "CMakeCache.txt"}), "LinuxUpdateApplier"},
      {"versions without the restart helper", make("partial", {"current.txt", "versions/2.1.0/DelvaNook-real.exe"}),
       "LinuxUpdateApplier"},
      {"executable not found", Status::error(ErrorKind::not_found, "no /proc"), "LinuxUpdateApplier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_applier_for(c.root)->adapter_name(), c.adapter);
  }
}

TEST(LinuxPack, BindsTheSystemPortsOverTheReferencePack) {
  // The registry is shared by the whole process, so it is cleared first. The order of the next two
  // calls matters: the system ports must come second to replace the reference adapters bound under
  // the same port.
  detail::reset_registry_for_tests();
  reference::register_all();
  register_system_ports();
  // Compared as a list, so the order of the ports counts as well as the adapter names. A port
  // added to the registry needs a row here.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"TextInserter", "InMemoryInserter"},
      {"AutostartManager", "LinuxAutostartManager"},
      {"LoopbackCapture", "PulseLoopbackCapture"},
      {"AudioHotplugMonitor", "PulseHotplugMonitor"},
      {"HardwareIdProvider", "LinuxHardwareIdProvider"},
      {"LocaleProvider", "LinuxLocaleProvider"},
      {"PowerHint", "LoginInhibitPower"},
      {"NativeDialog", "QtNativeDialog"},
      {"AppPaths", "TmpPaths"},
      {"ConsoleAttacher", "LinuxConsoleAttacher"},
      // The test runs from the build tree, not from an installation folder.
      {"UpdateApplier", "LinuxUpdateApplier"},
  };
  EXPECT_EQ(installed_adapters(), expected);
  // Keeps these bindings from reaching later tests in the same process. The check above does not
  // end the test on failure, so this line still runs.
  detail::reset_registry_for_tests();
}

}  // namespace
}  // namespace delvanook::linux_pack

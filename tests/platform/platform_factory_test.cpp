/*
 * Checks which adapter pack `init_platform` binds for a requested or detected kind, and that it
 * returns that kind even when the reference pack is bound in its place. The registry belongs to
 * the whole process, so the fixture empties it around each test. `installed_adapters` yields class
 * names, which show which pack is bound; pointer comparisons with the `reference::` accessors show
 * that its shared instances are used. On Linux the outcome depends on DISPLAY, so the tests that
 * rely on it set the variable for their own scope.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform_factory.h"
#include "platform/reference/reference_pack.h"
#include "ports/registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

using AdapterList = std::vector<std::pair<std::string, std::string>>;

// Compared as a vector, so the order of the ports counts as well as the names.
const AdapterList REFERENCE_ADAPTERS = {
    {"TextInserter", "InMemoryInserter"},
    {"AutostartManager", "FakeAutostart"},
    {"LoopbackCapture", "SilentLoopback"},
    {"AudioHotplugMonitor", "ManualHotplug"},
    {"HardwareIdProvider", "FixedHardwareId"},
    {"LocaleProvider", "FixedLocale"},
    {"PowerHint", "NoopPower"},
    {"NativeDialog", "RecordingDialog"},
    {"AppPaths", "TmpPaths"},
    {"ConsoleAttacher", "NoopConsole"},
    {"UpdateApplier", "NoopUpdateApplier"},
};

class PlatformInitTest : public ::testing::Test {
 protected:
  // Cleared before and after: bindings left by other tests must not make a check pass, and those
  // made here must not reach later ones.
  void SetUp() override { detail::reset_registry_for_tests(); }
  void TearDown() override { detail::reset_registry_for_tests(); }
};

TEST_F(PlatformInitTest, ForcedKindsBindTheReferencePackAndReturnTheAskedKind) {
  // No Windows or macOS pack is part of this build, so both fall back to the reference pack;
  // without a display the Linux pack does too.
  test::ScopedEnv no_display("DISPLAY", nullptr);
  for (const std::string kind : {"reference", "fake", "win", "mac", "linux"}) {
    SCOPED_TRACE(kind);
    // Without this, a kind that bound nothing would pass on the bindings of the kind before it.
    detail::reset_registry_for_tests();
    EXPECT_EQ(init_platform(kind), kind);
    EXPECT_EQ(installed_adapters(), REFERENCE_ADAPTERS);
  }
}

#if defined(__linux__)
TEST_F(PlatformInitTest, TheLogSaysWhichPackWasBoundAndWhy) {
  struct Case {
    const char* label;
    std::optional<std::string> force;
    // A null pointer leaves the variable unset. ":29999" sets it to a display that cannot be
    // reached, which ends in the same pack but with another reason in the log.
    const char* display;
    const char* wayland;
    // What init_platform returns: "linux" when Linux was asked for, although the reference pack is
    // bound, but "fake" when detection finds no usable display.
    PlatformKind kind;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no display", std::nullopt, nullptr, nullptr, "fake",
       {"info|Platform pack: reference (no X11 display: DISPLAY is not set)"}},
      {"a display nobody serves", std::nullopt, ":29999", nullptr, "fake",
       {"info|Platform pack: reference (no X11 display: cannot connect to the X display DISPLAY=:29999)"}},
      {"Wayland without X11", std::nullopt, nullptr, "wayland-0", "fake",
       {"warning|Wayland session without X11: global hotkeys need an X11 (or XWayland) session; "
        "the file queue and the tray still work"}},
      {"linux asked for without a display", "linux", nullptr, nullptr, "linux",
       {"warning|Platform pack 'linux' needs an X11 display (DISPLAY is not set); falling back to the reference pack"}},
      {"reference asked for", "reference", ":29999", nullptr, "reference", {"info|Platform pack: reference (asked for)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    detail::reset_registry_for_tests();
    test::ScopedEnv display("DISPLAY", c.display);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    // Has to exist before init_platform runs, as the expected lines are logged during that call.
    test::LogCapture log("platform");
    EXPECT_EQ(init_platform(c.force), c.kind);
    for (const auto& line : c.lines) EXPECT_TRUE(log.contains(line)) << testing::PrintToString(log.lines());
    EXPECT_EQ(installed_adapters(), REFERENCE_ADAPTERS);
  }
}
#endif

TEST_F(PlatformInitTest, UnknownKindsFailWithTheirNameAndBindNothing) {
  // Kinds are matched exactly, including case. An empty string is an unknown kind too and does not
  // mean "detect", which is what leaving the argument out does.
  for (const std::string kind : {"x11", "", "Win", "FAKE", "Linux", "darwin"}) {
    SCOPED_TRACE(kind);
    try {
      init_platform(kind);
      ADD_FAILURE() << "init_platform accepted an unknown kind";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown platform kind: '" + kind + "'");
    }
    // The kind is checked before anything is bound, so a port lookup still fails afterwards.
    EXPECT_THROW(get_paths(), PortNotBoundError);
  }
}

TEST_F(PlatformInitTest, WithoutForceUsesTheDetectedKind) {
  // Without an X display; with one, Linux detects "linux" (the desktop tests show that).
  test::ScopedEnv no_display("DISPLAY", nullptr);
  // Taken under the same environment as the init_platform call below, so both must come to the
  // same kind.
  const PlatformKind detected = detect_platform();
#if defined(_WIN32)
  EXPECT_EQ(detected, "win");
#elif defined(__APPLE__)
  EXPECT_EQ(detected, "mac");
#else
  EXPECT_EQ(detected, "fake");
#endif
  EXPECT_EQ(init_platform(), detected);
  EXPECT_EQ(installed_adapters(), REFERENCE_ADAPTERS);
}

TEST_F(PlatformInitTest, OsIdentifierNamesThisSystem) {
#if defined(__linux__)
  EXPECT_EQ(os_identifier(), "linux");
#else
  // On other systems the exact name is left open and just has to be non-empty.
  EXPECT_FALSE(os_identifier().empty());
#endif
}

TEST_F(PlatformInitTest, BindsTheProcessWideReferenceInstances) {
  init_platform("fake");
  // These compare pointers, not contents: a newly made adapter of the same class would fail.
  EXPECT_EQ(get_text_inserter(), reference::TEXT_INSERTER());
  EXPECT_EQ(get_autostart_manager(), reference::AUTOSTART());
  EXPECT_EQ(get_loopback_capture(), reference::LOOPBACK());
  EXPECT_EQ(get_audio_hotplug_monitor(), reference::HOTPLUG());
  EXPECT_EQ(get_hardware_id_provider(), reference::HARDWARE_ID());
  EXPECT_EQ(get_locale_provider(), reference::LOCALE());
  EXPECT_EQ(get_power_hint(), reference::POWER());
  EXPECT_EQ(get_native_dialog(), reference::DIALOG());
  EXPECT_EQ(get_paths(), reference::PATHS());
  EXPECT_EQ(get_console_attacher(), reference::CONSOLE());
  EXPECT_EQ(get_update_applier(), reference::UPDATE_APPLIER());
}

TEST_F(PlatformInitTest, BindingAgainKeepsTheSingletonsAndTheirState) {
  init_platform("fake");
  const auto inserter = get_text_inserter();
  const auto paths = get_paths();
  // The instance lives as long as the process, so text inserted by an earlier test is removed
  // first.
  reference::TEXT_INSERTER()->reset();
  inserter->insert("kept across re-binding");

  // "win" falls back to the reference pack in this build, so the same pack is bound a second time
  // under another kind, without a registry reset in between.
  init_platform("win");
  EXPECT_EQ(get_text_inserter(), inserter);
  EXPECT_EQ(get_paths(), paths);
  EXPECT_EQ(reference::TEXT_INSERTER()->inserted_log(),
            std::vector<std::string>{"kept across re-binding"});
  // Leaves the shared inserter empty for whichever test runs next.
  reference::TEXT_INSERTER()->reset();
}

TEST_F(PlatformInitTest, RebindingOnePortAfterThePackReplacesOnlyThatPort) {
  init_platform("fake");
  auto other = std::make_shared<reference::FixedLocale>("ru-RU");
  // Has to come after init_platform, which would otherwise replace this binding with the pack's
  // own locale provider.
  register_locale_provider(other);
  EXPECT_EQ(installed_adapters(), REFERENCE_ADAPTERS);  // same class name, other instance
  EXPECT_EQ(get_locale_provider(), other);
  EXPECT_NE(get_locale_provider(), reference::LOCALE());
  EXPECT_EQ(get_text_inserter(), reference::TEXT_INSERTER());
}

}  // namespace
}  // namespace delvanook

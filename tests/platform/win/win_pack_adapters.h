#pragma once

#include <string>
#include <utility>
#include <vector>

namespace delvanook::test {

// installed_adapters() with the Windows pack bound: the ports it has no adapter for keep the
// reference pack's.
inline const std::vector<std::pair<std::string, std::string>> WIN_PACK_ADAPTERS = {
    {"TextInserter", "WinTextInserter"},
    {"AutostartManager", "WinAutostartManager"},
    {"LoopbackCapture", "SilentLoopback"},
    {"AudioHotplugMonitor", "ManualHotplug"},
    {"HardwareIdProvider", "WinHardwareIdProvider"},
    {"LocaleProvider", "WinLocaleProvider"},
    {"PowerHint", "WinEcoQoSPower"},
    {"NativeDialog", "WinNativeDialog"},
    {"AppPaths", "WinAppPaths"},
    {"ConsoleAttacher", "WinConsoleAttacher"},
    {"UpdateApplier", "NoopUpdateApplier"},
};

}  // namespace delvanook::test

/*
 * Owns one shared instance of each adapter and hands them to the port registry. Ten of them sit in
 * function-local statics and stay the same object for the whole process. The paths adapter sits in
 * a mutex-guarded slot instead, because register_all() may have to replace it when the mode
 * changes.
 */
#include "platform/reference/reference_pack.h"

#include <mutex>

#include "ports/registry.h"

namespace delvanook::reference {
namespace {

template <typename T>
std::shared_ptr<T> singleton() {
  // Each T gets its own static, whose initialization the language makes thread-safe. The static
  // holds a reference, so callers dropping theirs never destroys the adapter.
  static const std::shared_ptr<T> instance = std::make_shared<T>();
  return instance;
}

struct PathsSlot {
  std::mutex mutex;
  bool persistent = false;
  std::shared_ptr<TmpPaths> instance;
};

PathsSlot& paths_slot() {
  static PathsSlot slot;
  return slot;
}

std::shared_ptr<TmpPaths> make_paths(bool persistent) {
  return persistent ? TmpPaths::persistent(persistent_path_layout()) : std::make_shared<TmpPaths>();
}

void set_paths_mode(bool persistent) {
  auto& slot = paths_slot();
  // Declared before the lock because locals are destroyed in reverse order. If this is the last
  // reference, deleting a temporary tree then does not hold up PATHS().
  std::shared_ptr<TmpPaths> replaced;  // released outside the lock
  std::lock_guard lock(slot.mutex);
  slot.persistent = persistent;
  // Without an instance only the flag changes, and PATHS() builds the right kind later. A repeated
  // call with the same mode keeps the instance and its files.
  if (slot.instance && slot.instance->is_persistent() != persistent) {
    replaced = std::move(slot.instance);
    slot.instance = make_paths(persistent);
  }
}

}  // namespace

std::shared_ptr<InMemoryInserter> TEXT_INSERTER() {
  return singleton<InMemoryInserter>();
}
std::shared_ptr<FakeAutostart> AUTOSTART() {
  return singleton<FakeAutostart>();
}
std::shared_ptr<SilentLoopback> LOOPBACK() {
  return singleton<SilentLoopback>();
}
std::shared_ptr<ManualHotplug> HOTPLUG() {
  return singleton<ManualHotplug>();
}
std::shared_ptr<FixedHardwareId> HARDWARE_ID() {
  return singleton<FixedHardwareId>();
}
std::shared_ptr<FixedLocale> LOCALE() {
  return singleton<FixedLocale>();
}
std::shared_ptr<NoopPower> POWER() {
  return singleton<NoopPower>();
}
std::shared_ptr<RecordingDialog> DIALOG() {
  return singleton<RecordingDialog>();
}
std::shared_ptr<NoopConsole> CONSOLE() {
  return singleton<NoopConsole>();
}
std::shared_ptr<NoopUpdateApplier> UPDATE_APPLIER() {
  return singleton<NoopUpdateApplier>();
}

std::shared_ptr<TmpPaths> PATHS() {
  auto& slot = paths_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.instance) slot.instance = make_paths(slot.persistent);
  return slot.instance;
}

void register_all(const PackOptions& options) {
  // Must come before PATHS() below, or the registry would be given an instance of the previous
  // mode.
  set_paths_mode(options.persistent_paths);
  register_text_inserter(TEXT_INSERTER());
  register_autostart_manager(AUTOSTART());
  register_loopback_capture(LOOPBACK());
  register_audio_hotplug_monitor(HOTPLUG());
  register_hardware_id_provider(HARDWARE_ID());
  register_locale_provider(LOCALE());
  register_power_hint(POWER());
  register_native_dialog(DIALOG());
  register_paths(PATHS());
  register_console_attacher(CONSOLE());
  register_update_applier(UPDATE_APPLIER());
}

}  // namespace delvanook::reference

/*
 * Holds the process's platform adapters in one lazily created object with a mutex-guarded slot per
 * port. The register functions move a shared_ptr into a slot and the get functions copy it out,
 * throwing PortNotBoundError if it is null. Because callers receive their own reference, rebinding
 * a slot never destroys an adapter that is still in use. Listing and resetting visit the slots
 * through a common for_each, whose order has to agree with PORT_NAMES.
 */
#include "ports/registry.h"

#include <mutex>

namespace delvanook {
namespace {

// One guarded slot. std::atomic<std::shared_ptr> is not available in GCC 12's library,
// and slots are read rarely (components obtain a port once), so a mutex is enough.
template <typename Port>
class Slot {
 public:
  // Keeps the pointer without copying the text, so the name must outlive the slot; the PORT_NAMES
  // literals do.
  explicit Slot(const char* name) : name_(name) {}

  // The slot's reference to the previous adapter is dropped while the lock is held. If it was the
  // last one, that adapter's destructor runs here and must not use this same slot, because
  // std::mutex is not recursive.
  void set(std::shared_ptr<Port> adapter) {
    std::lock_guard lock(mutex_);
    adapter_ = std::move(adapter);
  }

  // Copying under the lock raises the reference count before another thread can replace the
  // adapter. Returns null for an empty slot.
  std::shared_ptr<Port> peek() const {
    std::lock_guard lock(mutex_);
    return adapter_;
  }

  // Tests the copy rather than adapter_, so a reset that happens in between cannot turn the result
  // into null.
  std::shared_ptr<Port> get() const {
    auto adapter = peek();
    if (!adapter) throw PortNotBoundError(name_);
    return adapter;
  }

  // Calls adapter_name() on the copy after peek() has released the lock, so the adapter's code
  // never runs under the slot's mutex.
  std::pair<std::string, std::string> describe() const {
    auto adapter = peek();
    return {name_, adapter ? adapter->adapter_name() : std::string(UNREGISTERED)};
  }

 private:
  const char* name_;
  mutable std::mutex mutex_;
  std::shared_ptr<Port> adapter_;
};

// Slots are tied to their names by index alone. Inserting a port in the middle of PORT_NAMES means
// renumbering the initialisers below it, as the compiler would accept a mismatched name.
struct Registry {
  Slot<TextInserter> text_inserter{PORT_NAMES[0]};
  Slot<AutostartManager> autostart_manager{PORT_NAMES[1]};
  Slot<LoopbackCapture> loopback_capture{PORT_NAMES[2]};
  Slot<AudioHotplugMonitor> audio_hotplug_monitor{PORT_NAMES[3]};
  Slot<HardwareIdProvider> hardware_id_provider{PORT_NAMES[4]};
  Slot<LocaleProvider> locale_provider{PORT_NAMES[5]};
  Slot<PowerHint> power_hint{PORT_NAMES[6]};
  Slot<NativeDialog> native_dialog{PORT_NAMES[7]};
  Slot<AppPaths> paths{PORT_NAMES[8]};
  Slot<ConsoleAttacher> console_attacher{PORT_NAMES[9]};
  Slot<UpdateApplier> update_applier{PORT_NAMES[10]};

  // Fn has to be generic, since each Slot<Port> is a different type. A slot left out here would be
  // missing from installed_adapters() and would survive a reset.
  template <typename Fn>
  void for_each(Fn&& fn) {
    fn(text_inserter);
    fn(autostart_manager);
    fn(loopback_capture);
    fn(audio_hotplug_monitor);
    fn(hardware_id_provider);
    fn(locale_provider);
    fn(power_hint);
    fn(native_dialog);
    fn(paths);
    fn(console_attacher);
    fn(update_applier);
  }
};

// Destroyed at exit, so adapters with threads or temporary files get to clean up.
Registry& registry() {
  // Initialisation of a function-local static is thread-safe and happens on first use, so a
  // register call made during another file's static initialisation also finds a constructed
  // registry.
  static Registry instance;
  return instance;
}

}  // namespace

// The base class is initialised before port_, so the message is built from port before the string
// is moved away.
PortNotBoundError::PortNotBoundError(std::string port)
    : std::runtime_error("Port '" + port +
                         "' accessed before init_platform() was called. Call "
                         "delvanook::init_platform() early in main(); a test binds the "
                         "reference pack with reference::register_all() or registers its own "
                         "adapter with register_*()."),
      port_(std::move(port)) {}

void register_text_inserter(std::shared_ptr<TextInserter> adapter) {
  registry().text_inserter.set(std::move(adapter));
}
void register_autostart_manager(std::shared_ptr<AutostartManager> adapter) {
  registry().autostart_manager.set(std::move(adapter));
}
void register_loopback_capture(std::shared_ptr<LoopbackCapture> adapter) {
  registry().loopback_capture.set(std::move(adapter));
}
void register_audio_hotplug_monitor(std::shared_ptr<AudioHotplugMonitor> adapter) {
  registry().audio_hotplug_monitor.set(std::move(adapter));
}
void register_hardware_id_provider(std::shared_ptr<HardwareIdProvider> adapter) {
  registry().hardware_id_provider.set(std::move(adapter));
}
void register_locale_provider(std::shared_ptr<LocaleProvider> adapter) {
  registry().locale_provider.set(std::move(adapter));
}
void register_power_hint(std::shared_ptr<PowerHint> adapter) {
  registry().power_hint.set(std::move(adapter));
}
void register_native_dialog(std::shared_ptr<NativeDialog> adapter) {
  registry().native_dialog.set(std::move(adapter));
}
void register_paths(std::shared_ptr<AppPaths> adapter) {
  registry().paths.set(std::move(adapter));
}
void register_console_attacher(std::shared_ptr<ConsoleAttacher> adapter) {
  registry().console_attacher.set(std::move(adapter));
}
void register_update_applier(std::shared_ptr<UpdateApplier> adapter) {
  registry().update_applier.set(std::move(adapter));
}

std::shared_ptr<TextInserter> get_text_inserter() {
  return registry().text_inserter.get();
}
std::shared_ptr<AutostartManager> get_autostart_manager() {
  return registry().autostart_manager.get();
}
std::shared_ptr<LoopbackCapture> get_loopback_capture() {
  return registry().loopback_capture.get();
}
std::shared_ptr<AudioHotplugMonitor> get_audio_hotplug_monitor() {
  return registry().audio_hotplug_monitor.get();
}
std::shared_ptr<HardwareIdProvider> get_hardware_id_provider() {
  return registry().hardware_id_provider.get();
}
std::shared_ptr<LocaleProvider> get_locale_provider() {
  return registry().locale_provider.get();
}
std::shared_ptr<PowerHint> get_power_hint() {
  return registry().power_hint.get();
}
std::shared_ptr<NativeDialog> get_native_dialog() {
  return registry().native_dialog.get();
}
std::shared_ptr<AppPaths> get_paths() {
  return registry().paths.get();
}
std::shared_ptr<ConsoleAttacher> get_console_attacher() {
  return registry().console_attacher.get();
}
std::shared_ptr<UpdateApplier> get_update_applier() {
  return registry().update_applier.get();
}

// Slots are locked one after another, not together, so a rebinding on another thread may show up
// in part of the list.
std::vector<std::pair<std::string, std::string>> installed_adapters() {
  std::vector<std::pair<std::string, std::string>> result;
  result.reserve(std::size(PORT_NAMES));
  registry().for_each([&](const auto& slot) { result.push_back(slot.describe()); });
  return result;
}

namespace detail {
// Adapters still held by callers live on; those owned by their slot alone are destroyed during
// this call.
void reset_registry_for_tests() {
  registry().for_each([](auto& slot) { slot.set(nullptr); });
}
}  // namespace detail

}  // namespace delvanook

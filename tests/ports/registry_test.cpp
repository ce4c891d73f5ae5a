/*
 * Tests the process-wide registry that holds one adapter per port. A register function fills a
 * port's slot, the matching get function returns the shared pointer or throws PortNotBoundError,
 * and installed_adapters() lists the slots in a fixed order. The port_cases() table wraps these
 * functions so that loops can put all the ports through the same checks. Stub adapters report the
 * name they were built with, which shows which object a slot holds. The fixture empties the
 * registry around each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ports/registry.h"
#include "stub_adapters.h"

namespace delvanook {
namespace {

using test::StubAutostart;
using test::StubConsole;
using test::StubDialog;
using test::StubHardwareId;
using test::StubHotplug;
using test::StubInserter;
using test::StubLocale;
using test::StubLoopback;
using test::StubPaths;
using test::StubPower;
using test::StubUpdateApplier;

using AdapterList = std::vector<std::pair<std::string, std::string>>;

// One row per port: how to bind a stub named `name`, and how to obtain the bound adapter's
// name through the port's own get function.
struct PortCase {
  // Must equal the name used by installed_adapters() and by PortNotBoundError::port(), as both are
  // compared with it.
  std::string port;
  std::function<void(const std::string& name)> bind;
  // Goes through the get function, so it throws PortNotBoundError while the port is unbound.
  std::function<std::string()> obtain_name;
};

// Rows must follow the order of installed_adapters(), because tests compare the two lists position
// by position. A new port needs a row at its place here and an entry in the literal list of the
// table order test.
std::vector<PortCase> port_cases() {
  return {
      {"TextInserter",
       [](const std::string& n) { register_text_inserter(std::make_shared<StubInserter>(n)); },
       [] { return get_text_inserter()->adapter_name(); }},
      {"AutostartManager",
       [](const std::string& n) { register_autostart_manager(std::make_shared<StubAutostart>(n)); },
       [] { return get_autostart_manager()->adapter_name(); }},
      {"LoopbackCapture",
       [](const std::string& n) { register_loopback_capture(std::make_shared<StubLoopback>(n)); },
       [] { return get_loopback_capture()->adapter_name(); }},
      {"AudioHotplugMonitor",
       [](const std::string& n) {
         register_audio_hotplug_monitor(std::make_shared<StubHotplug>(n));
       },
       [] { return get_audio_hotplug_monitor()->adapter_name(); }},
      {"HardwareIdProvider",
       [](const std::string& n) {
         register_hardware_id_provider(std::make_shared<StubHardwareId>(n));
       },
       [] { return get_hardware_id_provider()->adapter_name(); }},
      {"LocaleProvider",
       [](const std::string& n) { register_locale_provider(std::make_shared<StubLocale>(n)); },
       [] { return get_locale_provider()->adapter_name(); }},
      {"PowerHint",
       [](const std::string& n) { register_power_hint(std::make_shared<StubPower>(n)); },
       [] { return get_power_hint()->adapter_name(); }},
      {"NativeDialog",
       [](const std::string& n) { register_native_dialog(std::make_shared<StubDialog>(n)); },
       [] { return get_native_dialog()->adapter_name(); }},
      {"AppPaths", [](const std::string& n) { register_paths(std::make_shared<StubPaths>(n)); },
       [] { return get_paths()->adapter_name(); }},
      {"ConsoleAttacher",
       [](const std::string& n) { register_console_attacher(std::make_shared<StubConsole>(n)); },
       [] { return get_console_attacher()->adapter_name(); }},
      {"UpdateApplier",
       [](const std::string& n) {
         register_update_applier(std::make_shared<StubUpdateApplier>(n));
       },
       [] { return get_update_applier()->adapter_name(); }},
  };
}

// Takes its order from port_cases(), so a caller can overwrite entry i to describe a registry
// where only port i is bound.
AdapterList all_unregistered() {
  AdapterList expected;
  for (const auto& port_case : port_cases())
    expected.emplace_back(port_case.port, "<unregistered>");
  return expected;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_registry_for_tests(); }
  void TearDown() override { detail::reset_registry_for_tests(); }
};

TEST_F(RegistryTest, NothingBoundListsEveryPortUnregisteredInTableOrder) {
  // Written out by hand and not taken from all_unregistered(), so this test fixes the names and
  // their order independently of port_cases().
  const AdapterList expected = {
      {"TextInserter", "<unregistered>"},       {"AutostartManager", "<unregistered>"},
      {"LoopbackCapture", "<unregistered>"},    {"AudioHotplugMonitor", "<unregistered>"},
      {"HardwareIdProvider", "<unregistered>"}, {"LocaleProvider", "<unregistered>"},
      {"PowerHint", "<unregistered>"},          {"NativeDialog", "<unregistered>"},
      {"AppPaths", "<unregistered>"},           {"ConsoleAttacher", "<unregistered>"},
      {"UpdateApplier", "<unregistered>"},
  };
  EXPECT_EQ(installed_adapters(), expected);
}

TEST_F(RegistryTest, UnboundPathsNamesThePortAndAddsAHint) {
  const std::string prefix = "Port 'AppPaths' accessed before init_platform() was called.";
  try {
    get_paths();
    // FAIL() records the failure and returns from the test, so the handler below runs only for the
    // exception from get_paths().
    FAIL() << "get_paths() returned with nothing bound";
  } catch (const PortNotBoundError& e) {
    const std::string message = e.what();
    // rfind with start position 0 can match only at the beginning, which makes this a "starts
    // with" check.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    // The extra 1 allows for a separator after the prefix, so at least one character of hint has
    // to follow it.
    EXPECT_GT(message.size(), prefix.size() + 1) << "the developer hint is missing";
    EXPECT_EQ(e.port(), "AppPaths");
  }
}

TEST_F(RegistryTest, EveryUnboundPortThrowsTheDistinctErrorWithItsOwnName) {
  for (const auto& port_case : port_cases()) {
    SCOPED_TRACE(port_case.port);
    try {
      port_case.obtain_name();
      // Unlike FAIL(), this does not leave the test, so the remaining ports are still checked.
      ADD_FAILURE() << "obtained an unbound port";
    } catch (const PortNotBoundError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("Port '" + port_case.port +
                                                  "' accessed before init_platform() was called."));
      EXPECT_EQ(e.port(), port_case.port);
    }
  }
}

TEST_F(RegistryTest, PortNotBoundErrorIsARuntimeError) {
  // A caller that catches std::runtime_error also catches the unbound port error. The empty
  // registry from SetUp is what makes the call throw.
  EXPECT_THROW(get_text_inserter(), std::runtime_error);
}

TEST_F(RegistryTest, EachBindFillsOnlyItsOwnSlot) {
  const auto cases = port_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].port);
    // Without a reset on each pass, the adapters bound for earlier rows would still be listed and
    // the comparison would fail from the second row on.
    detail::reset_registry_for_tests();
    cases[i].bind("Stub" + cases[i].port);

    AdapterList expected = all_unregistered();
    // For i = 2 the expected list has "StubLoopbackCapture" at LoopbackCapture and
    // "<unregistered>" everywhere else, so a bind that wrote to the wrong slot would show up
    // twice.
    expected[i].second = "Stub" + cases[i].port;
    EXPECT_EQ(installed_adapters(), expected);
    EXPECT_EQ(cases[i].obtain_name(), "Stub" + cases[i].port);
  }
}

TEST_F(RegistryTest, BindingAgainReplacesTheAdapterForEveryPort) {
  for (const auto& port_case : port_cases()) {
    SCOPED_TRACE(port_case.port);
    port_case.bind("First");
    port_case.bind("Second");
    EXPECT_EQ(port_case.obtain_name(), "Second");
  }
  // The loop above does not reset, so by now every port is bound. This catches a later bind that
  // disturbed a port checked earlier.
  for (const auto& [port, adapter] : installed_adapters()) EXPECT_EQ(adapter, "Second") << port;
}

TEST_F(RegistryTest, HolderOfAReplacedAdapterKeepsUsingIt) {
  register_paths(std::make_shared<StubPaths>("Old"));
  // The held pointer shares ownership. Binding again drops only the registry's own reference, so
  // code in the middle of using the old adapter is not left with a dead object, but it must call
  // get_paths() again to see the new one.
  const std::shared_ptr<AppPaths> held = get_paths();
  register_paths(std::make_shared<StubPaths>("New"));
  EXPECT_EQ(held->adapter_name(), "Old");
  EXPECT_EQ(get_paths()->adapter_name(), "New");
  EXPECT_NE(held, get_paths());
}

TEST_F(RegistryTest, ReturnsTheVeryObjectThatWasBound) {
  auto dialog = std::make_shared<StubDialog>("Dialog");
  register_native_dialog(dialog);
  // Compares pointers and not names, so a copy or a wrapper around the adapter would fail.
  EXPECT_EQ(get_native_dialog(), dialog);
}

TEST_F(RegistryTest, ReadersOnOtherThreadsSeeOneOfTheBoundAdapters) {
  // Must be bound before the readers start. An unbound port would throw inside a thread, and an
  // exception that leaves a thread function ends the process.
  register_locale_provider(std::make_shared<StubLocale>("A"));
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        // The returned shared pointer lives until the end of this statement, so the adapter
        // survives the call even if the main thread replaces it meanwhile.
        const std::string name = get_locale_provider()->adapter_name();
        // Mismatches are counted in an atomic and checked once on the main thread after the joins.
        if (name != "A" && name != "B") ++unexpected;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Even i binds "B" and odd i binds "A". As the first adapter was "A", every bind changes the
    // name the readers can see.
    register_locale_provider(std::make_shared<StubLocale>(i % 2 ? "A" : "B"));
  }
  // Has to come before the joins, because the readers loop until it is set and join() would
  // otherwise never return.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(unexpected, 0);
}

}  // namespace
}  // namespace delvanook

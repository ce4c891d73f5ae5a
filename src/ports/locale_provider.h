#pragma once

#include <string>

namespace delvanook {

// The user's preferred UI language.
// Thread-safety: implementations accept calls from any thread.
class LocaleProvider {
 public:
  virtual ~LocaleProvider() = default;

  // The adapter's type name, as listed by installed_adapters().
  virtual std::string adapter_name() const = 0;

  // A BCP-47 tag ("ru", "en-US"), or empty when detection failed.
  virtual std::string ui_language() const = 0;
};

}  // namespace delvanook

#pragma once

#include <filesystem>
#include <optional>

// Steps that run before anything else in the process.

namespace delvanook {

// Environment variables that point HTTPS clients at a certificate bundle.
inline constexpr const char* CA_BUNDLE_VARIABLES[] = {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"};

// The certificate bundle shipped beside the executable ("certs/cacert.pem"), when it exists.
std::optional<std::filesystem::path> shipped_ca_bundle();

// Sets each of CA_BUNDLE_VARIABLES that is unset to `bundle` when the file exists. Errors are
// ignored. Returns how many variables were set.
int apply_ca_bundle(const std::optional<std::filesystem::path>& bundle);

}  // namespace delvanook

/*
 * Turns the bytes of a release manifest into checked records and decides whether this installation
 * should take the release. fetch_manifest collects a bounded body and hands it to parse_manifest,
 * which parses it, verifies the signature and only then lets manifest_from_json build the records.
 * The signature covers the canonical text from write_canonical, so signing and verifying both go
 * through manifest_signed_bytes. Problems inside a record travel as FieldError, gain a prefix on
 * the way up and leave as InvalidManifest, which fetch_manifest turns into a Status. pick_update
 * then works on the finished Manifest.
 */
#include "infra/update/manifest.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/logging.h"
#include "common/sha256.h"
#include "common/text.h"
#include "infra/net/http_client.h"
#include "common/base64.h"
#include "infra/update/trusted_keys.h"

namespace delvanook {

using nlohmann::json;

namespace {

// ---- canonical form ----

void write_canonical_string(std::string& out, const std::string& s) {
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Recurses through the value and appends to one shared string. Any change to this output, even a
// space or another key order, changes the signed bytes and makes existing signatures fail.
void write_canonical(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      std::vector<const std::string*> keys;
      for (const auto& [key, _] : value.items()) keys.push_back(&key);
      // UTF-8 byte order is code-point order when bytes compare unsigned.
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
        // Example: "Z" (0x5A) comes before "a" (0x61), and both before a key starting with 0xC3.
        // As a signed char that last byte would be negative and sort first.
        return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end(), [](char x, char y) {
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
      });
      out += '{';
      bool first = true;
      for (const std::string* key : keys) {
        if (!first) out += ',';
        first = false;
        write_canonical_string(out, *key);
        out += ':';
        write_canonical(out, value.at(*key));
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& item : value) {
        if (!first) out += ',';
        first = false;
        write_canonical(out, item);
      }
      out += ']';
      break;
    }
    case json::value_t::string: write_canonical_string(out, value.get_ref<const std::string&>()); break;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    // The parser stores non-negative integers as unsigned; read as signed, 18446744073709551615
    // would be written as -1.
    case json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case json::value_t::number_float: out += dump_json(nlohmann::ordered_json(value.get<double>()), JsonStyle{std::nullopt, std::nullopt}); break;
    default: out += "null"; break;
  }
}

// ---- building the records ----

// A failure inside one record, before the "bad manifest body" wrapping.
struct FieldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns a pointer into obj, or null when the key is missing. A key that holds JSON null still
// gives a pointer, so callers test is_null as well for optional fields.
const json* find_key(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json& require(const json& obj, const char* key) {
  const json* v = find_key(obj, key);
  if (!v) throw FieldError(fmt::format("'{}'", key));
  return *v;
}

std::string as_text(const json& v, const char* key) {
  if (!v.is_string()) throw FieldError(fmt::format("'{}' must be text", key));
  return v.get<std::string>();
}

std::int64_t as_integer(const json& v, const char* key) {
  const auto bad = [&] { return FieldError(fmt::format("'{}' must be an integer", key)); };
  // is_number_integer is also true for unsigned values, so they are excluded here and get their
  // own range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw bad();
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Truncation goes toward zero: 12.9 gives 12. The limit lies just under 2^63 (about 9.223e18),
    // which keeps the cast defined. NaN makes the >= comparison false, so it needs the isfinite
    // test.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw bad();
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    std::string_view s = text::trim_ascii(v.get_ref<const std::string&>());
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    // The sign is already gone, so " +42 " arrives as "42" and a lone "-" as empty. At most 18
    // digits are accepted, leading zeros included, because any 18-digit number fits int64 and
    // stoll cannot overflow.
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw bad();
    const std::int64_t n = std::stoll(std::string(s));
    return negative ? -n : n;
  }
  throw bad();
}

std::string as_digest(const json& v, const char* key) {
  std::string s = text::to_lower_ascii(as_text(v, key));
  if (s.size() != 64 || !std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    throw FieldError(fmt::format("'{}' must be 64 hexadecimal digits", key));
  return s;
}

FullArtifact full_from_json(const json& obj) {
  try {
    if (!obj.is_object()) throw FieldError("must be an object");
    FullArtifact full;
    full.url = as_text(require(obj, "url"), "url");
    if (const json* mirrors = find_key(obj, "mirrors"); mirrors && !mirrors->is_null()) {
      if (!mirrors->is_array()) throw FieldError("'mirrors' must be a list");
      for (const json& m : *mirrors) full.mirrors.push_back(as_text(m, "mirrors"));
    }
    full.size = as_integer(require(obj, "size"), "size");
    full.sha256 = as_digest(require(obj, "sha256"), "sha256");
    return full;
  } catch (const FieldError& e) {
    throw FieldError(fmt::format("bad full artifact: {}", e.what()));
  }
}

DeltaInfo delta_from_json(const json& obj) {
  try {
    if (!obj.is_object()) throw FieldError("must be an object");
    DeltaInfo delta;
    delta.filemap_url = as_text(require(obj, "filemap_url"), "filemap_url");
    delta.filemap_sha256 = as_digest(require(obj, "filemap_sha256"), "filemap_sha256");
    delta.filemap_size = as_integer(require(obj, "filemap_size"), "filemap_size");
    // Trailing slashes are stripped and one is put back, so "pool" and "pool//" both become
    // "pool/". file_url relies on it and adds no separator.
    std::string pool = as_text(require(obj, "files_pool_url"), "files_pool_url");
    while (!pool.empty() && pool.back() == '/') pool.pop_back();
    delta.files_pool_url = pool + "/";
    if (const json* total = find_key(obj, "total_bytes"); total && !total->is_null())
      delta.total_bytes = as_integer(*total, "total_bytes");
    return delta;
  } catch (const FieldError& e) {
    throw FieldError(fmt::format("bad delta info: {}", e.what()));
  }
}

std::int64_t leading_number(std::string_view piece, bool& found) {
  std::size_t n = 0;
  while (n < piece.size() && piece[n] >= '0' && piece[n] <= '9') ++n;
  found = n > 0;
  std::int64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Saturates instead of overflowing. Values up to 922337203685477579 can take one more digit;
    // above that the result becomes the int64 maximum and stays there for the remaining digits.
    value = value > (std::numeric_limits<std::int64_t>::max() - 9) / 10 ? std::numeric_limits<std::int64_t>::max()
                                                                        : value * 10 + (piece[i] - '0');
  }
  return value;
}

}  // namespace

std::vector<std::string> FullArtifact::candidate_urls() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& u) {
    if (!u.empty() && std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  };
  add(url);
  for (const std::string& m : mirrors) add(m);
  return out;
}

std::string DeltaInfo::file_url(std::string_view sha256) const {
  const std::string digest = text::to_lower_ascii(sha256);
  return files_pool_url + digest.substr(0, 2) + "/" + digest + ".bin";
}

std::string manifest_signed_bytes(const json& document) {
  std::string out;
  if (document.is_object() && document.contains("signature")) {
    // Works on a copy because document is const. Only the top-level key goes; a "signature" deeper
    // down stays covered. Example: {"b":1,"signature":"x","a":[true]} gives {"a":[true],"b":1}.
    json copy = document;
    copy.erase("signature");
    write_canonical(out, copy);
  } else {
    write_canonical(out, document);
  }
  return out;
}

bool verify_manifest_signature(const json& document, std::span<const Ed25519PublicKey> keys) {
  if (!document.is_object()) return false;
  auto it = document.find("signature");
  if (it == document.end() || !it->is_string()) return false;
  const std::string& value = it->get_ref<const std::string&>();
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos || value.substr(0, colon) != SIGNATURE_SCHEME) return false;
  const auto signature = base64_decode_strict(std::string_view(value).substr(colon + 1));
  if (!signature || signature->size() != 64) return false;
  const std::string signed_bytes = manifest_signed_bytes(document);
  for (const Ed25519PublicKey& key : keys) {
    if (ed25519_verify(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), signed_bytes, *signature))
      return true;
  }
  return false;
}

bool verify_manifest_signature(const json& document) { return verify_manifest_signature(document, trusted_keys()); }

json sign_manifest(json document, const Ed25519Seed& seed) {
  // An existing signature is left out of the signed bytes, so a signed document can be signed
  // again and the old value is simply replaced.
  const Ed25519Signature signature = ed25519_sign(seed, manifest_signed_bytes(document));
  document["signature"] = std::string(SIGNATURE_SCHEME) + ":" +
                          base64_encode(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  return document;
}

Manifest manifest_from_json(const json& document) {
  try {
    if (!document.is_object()) throw FieldError("root must be an object");
    Manifest m;
    m.version = as_text(require(document, "version"), "version");
    m.channel = as_text(require(document, "channel"), "channel");
    m.variant = as_text(require(document, "variant"), "variant");
    m.released_at = as_text(require(document, "released_at"), "released_at");
    // Optional fields keep the defaults of Manifest when missing or null. The percentage below is
    // not range-checked, and rollout_bucket_passes treats 150 like 100 and -5 like 0.
    if (const json* v = find_key(document, "min_from_version"); v && !v->is_null())
      m.min_from_version = as_text(*v, "min_from_version");
    if (const json* v = find_key(document, "rollout_percent"); v && !v->is_null())
      m.rollout_percent = as_integer(*v, "rollout_percent");
    m.full = full_from_json(require(document, "full"));
    if (const json* deltas = find_key(document, "delta_from"); deltas && !deltas->is_null()) {
      if (!deltas->is_object()) throw FieldError("'delta_from' must be an object");
      for (const auto& [from, info] : deltas->items()) m.delta_from.emplace(from, delta_from_json(info));
    }
    m.raw = document;
    return m;
  } catch (const FieldError& e) {
    throw InvalidManifest(fmt::format("bad manifest body: {}", e.what()));
  }
}

Manifest parse_manifest(std::string_view body, std::span<const Ed25519PublicKey> keys) {
  body = body.substr(0, MAX_MANIFEST_BYTES);
  json document;
  try {
    document = json::parse(body);
  } catch (const json::exception& e) {
    throw InvalidManifest(fmt::format("bad json: {}", e.what()));
  }
  if (!document.is_object()) throw InvalidManifest("manifest root must be an object");
  // The order matters: the fields are interpreted only after the signature holds, and from the
  // same parsed document that was verified, so the checked and the used values cannot differ.
  if (!verify_manifest_signature(document, keys)) throw InvalidManifest("signature verification failed");
  return manifest_from_json(document);
}

Result<Manifest> fetch_manifest(const std::string& url, double timeout_sec, std::span<const Ed25519PublicKey> keys) {
  HttpRequest request;
  request.url = url;
  request.user_agent = UPDATER_USER_AGENT;
  request.connect_timeout_sec = timeout_sec;
  request.stall_timeout_sec = timeout_sec;
  std::string body;
  bool cut = false;
  HttpResponse response = http_request(request, [&](std::string_view chunk) {
    // While cut is false, body is shorter than the limit, so room is at least 1 and the
    // subtraction cannot wrap. Example: with 1,048,000 bytes held, room is 576; a chunk of 1,000
    // adds 576 bytes and ends the transfer.
    const std::size_t room = MAX_MANIFEST_BYTES - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() >= room) cut = true;  // the rest is not read
    return !cut;
  });
  // Ending the transfer from the callback may leave response.ok false, so a cut body with status
  // 200 still goes on to parsing. Any other failed transfer is a network error.
  if (!response.ok && !(cut && response.status == 200))
    return Status::error(ErrorKind::network, fmt::format("fetch failed: {}", response.error));
  if (response.status != 200)
    return Status::error(ErrorKind::network, fmt::format("HTTP {} from {}", response.status, url));
  try {
    return parse_manifest(body, keys);
  } catch (const InvalidManifest& e) {
    return Status::error(ErrorKind::failed, e.what());
  }
}

Result<Manifest> fetch_manifest(const std::string& url, double timeout_sec) {
  return fetch_manifest(url, timeout_sec, trusted_keys());
}

std::vector<std::int64_t> parse_version(std::string_view version) {
  if (version.empty()) return {0, 0, 0, 99, 0};
  const std::size_t dash = version.find('-');
  const std::string_view base = version.substr(0, dash);
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  while (start <= base.size()) {
    const std::size_t dot = std::min(base.find('.', start), base.size());
    bool found = false;
    const std::int64_t n = leading_number(base.substr(start, dot - start), found);
    // Stops at the first piece without a leading digit: "1.2.x.4" gives {1, 2}, and "v1" gives
    // nothing, which becomes {0} below.
    if (!found) break;
    out.push_back(n);
    start = dot + 1;
  }
  if (out.empty()) out.push_back(0);
  if (dash == std::string_view::npos) {
    // 99 is above the pre-release ranks, so "1.2.0" as {1,2,0,99,0} sorts after "1.2.0-rc1" as
    // {1,2,0,2,1}.
    out.insert(out.end(), {99, 0});
    return out;
  }
  const std::string suffix = text::to_lower_ascii(version.substr(dash + 1));
  std::size_t letters = 0;
  while (letters < suffix.size() && suffix[letters] >= 'a' && suffix[letters] <= 'z') ++letters;
  const std::string label = suffix.substr(0, letters);
  bool found = false;
  const std::int64_t number = leading_number(std::string_view(suffix).substr(letters), found);
  // Unknown labels keep -1 and sort before alpha. The suffix "Beta3" is lower-cased and gives rank
  // 1, number 3; a missing number counts as 0.
  std::int64_t rank = -1;
  if (label == "alpha" || label == "a") rank = 0;
  else if (label == "beta" || label == "b") rank = 1;
  else if (label == "rc" || label == "pre") rank = 2;
  out.insert(out.end(), {rank, found ? number : 0});
  return out;
}

int compare_versions(std::string_view a, std::string_view b) {
  std::vector<std::int64_t> x = parse_version(a), y = parse_version(b);
  // The last two entries are the pre-release slots; pad the numeric parts in front of them.
  const std::size_t numbers = std::max(x.size(), y.size()) - 2;
  // parse_version returns at least three entries, so end() - 2 is valid. Against "1.0.1" as
  // {1,0,1,99,0}, "1.0" grows from {1,0,99,0} to {1,0,0,99,0}; unpadded, its 99 would meet the 1
  // and win.
  x.insert(x.end() - 2, numbers - (x.size() - 2), 0);
  y.insert(y.end() - 2, numbers - (y.size() - 2), 0);
  if (x < y) return -1;
  return x > y ? 1 : 0;
}

bool rollout_bucket_passes(std::string_view install_id, std::string_view version, std::int64_t percent) {
  if (percent >= 100) return true;
  if (percent <= 0 || install_id.empty()) return false;
  Sha256 hash;
  hash.update(install_id);
  // The bar keeps the two texts apart; without it "a1" with "2.0" would hash like "a" with "12.0".
  hash.update("|");
  hash.update(version);
  const auto digest = hash.finish();
  // The first four digest bytes, most significant first, give a bucket from 0 to 99. At 25 percent
  // buckets 0 to 24 pass, so raising the share keeps everyone already admitted. Hashing the
  // version too reshuffles the buckets between releases.
  const std::uint32_t head = static_cast<std::uint32_t>(digest[0]) << 24 | static_cast<std::uint32_t>(digest[1]) << 16 |
                             static_cast<std::uint32_t>(digest[2]) << 8 | digest[3];
  return static_cast<std::int64_t>(head % 100) < percent;
}

std::optional<UpdateInfo> pick_update(const Manifest& manifest, const std::string& current_version,
                                      const std::string& current_variant, const std::string& current_channel,
                                      const std::string& install_id) {
  auto log = get_logger("updater");
  if (manifest.channel != current_channel) {
    log->info("manifest channel {} != current {}", manifest.channel, current_channel);
    return std::nullopt;
  }
  if (manifest.variant != current_variant) {
    log->info("manifest variant {} != current {}", manifest.variant, current_variant);
    return std::nullopt;
  }
  if (compare_versions(manifest.version, current_version) <= 0) return std::nullopt;
  if (compare_versions(current_version, manifest.min_from_version) < 0) {
    log->warn("current version {} is below min_from_version {} — manual reinstall required", current_version,
              manifest.min_from_version);
    return std::nullopt;
  }
  if (!rollout_bucket_passes(install_id, manifest.version, manifest.rollout_percent)) {
    log->info("install_id not in rollout bucket yet (percent={})", manifest.rollout_percent);
    return std::nullopt;
  }
  UpdateInfo info{manifest, current_version, std::nullopt};
  // The lookup uses exact text, unlike compare_versions: a delta keyed "1.0" is not found for an
  // installed "1.0.0". delta then stays empty, which leaves the full package.
  if (auto it = manifest.delta_from.find(current_version); it != manifest.delta_from.end()) info.delta = it->second;
  return info;
}

}  // namespace delvanook

// Release engineering for self-updates:
//   keygen  --out-dir DIR                      new signing key pair (signing.key, signing.pub)
//   sign    --key FILE --in FILE --out FILE    signs a manifest
//   delta   --old DIR --new DIR --version V --out DIR
//                                              file map of the new release and a pool of only
//                                              the files the old release lacks
//   verify  --pub HEX|FILE --manifest FILE [--package FILE] [--filemap FILE --from VERSION]
//           [--pool DIR]                       checks everything against the signed manifest
// Exit codes: 0 success, 1 a failed check or file error, 2 a bad command line.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/sha256.h"
#include "common/text.h"
#include "infra/update/content_pool.h"
#include "infra/update/ed25519.h"
#include "infra/update/filemap.h"
#include "infra/update/manifest.h"

namespace fs = std::filesystem;
using namespace delvanook;

namespace {

// Thrown for a bad command line. main catches it before the general handler, prints the usage text
// and returns 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Thrown when input is read but found wrong. It isn't a UsageError, so it reaches the general
// handler in main, which prints the message without the usage text and returns 1.
struct CheckFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr const char* USAGE =
    "usage: delvanook_update_release keygen --out-dir DIR\n"
    "       delvanook_update_release sign --key FILE --in MANIFEST --out SIGNED\n"
    "       delvanook_update_release delta --old DIR --new DIR --version V --out DIR\n"
    "       delvanook_update_release verify --pub HEX|FILE --manifest FILE [--package FILE]\n"
    "                                      [--filemap FILE --from VERSION] [--pool DIR]\n";

// Reads the arguments as name and value pairs. The value is whatever follows the name, even if it
// begins with dashes, and a repeated option keeps its last value. Each command passes its own set
// of allowed names, so an option of another command is refused.
std::map<std::string, std::string> parse_options(const std::vector<std::string>& args, const std::set<std::string>& allowed) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!allowed.count(args[i])) throw UsageError(fmt::format("unknown option '{}'", args[i]));
    if (i + 1 >= args.size()) throw UsageError(fmt::format("{} needs a value", args[i]));
    out[args[i]] = args[i + 1];
    // Steps over the value just stored, so the loop's own increment lands on the next option name.
    ++i;
  }
  return out;
}

// Returns a reference into the options map, valid only while that map lives. In main the map is a
// temporary that lasts until the command has returned.
const std::string& need(const std::map<std::string, std::string>& options, const char* name) {
  auto it = options.find(name);
  if (it == options.end()) throw UsageError(fmt::format("{} is required", name));
  return it->second;
}

// Writes two lowercase digits for each byte, keeping a leading zero: 10 becomes "0a". This is the
// form from_hex reads back.
std::string to_hex(const std::uint8_t* data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

// N counts bytes, so a 32-byte key needs 64 digits. Errors name the value by its description and
// don't repeat the text, which may be a private key.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view text, const char* what) {
  // Key files end in a newline, which would otherwise break the length check below.
  text = text::trim_ascii(text);
  std::array<std::uint8_t, N> out{};
  if (text.size() != 2 * N) throw CheckFailed(fmt::format("{} must be {} hexadecimal digits", what, 2 * N));
  for (std::size_t i = 0; i < N; ++i) {
    const std::string byte(text.substr(2 * i, 2));
    // std::stoi alone isn't strict enough: it skips leading spaces, accepts a sign and stops at
    // the first bad character, so "1g" would pass as 1.
    if (byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      throw CheckFailed(fmt::format("{} must be {} hexadecimal digits", what, 2 * N));
    out[i] = static_cast<std::uint8_t>(std::stoi(byte, nullptr, 16));
  }
  return out;
}

// Draws a random seed, derives the public key from it and writes both as hexadecimal text. The
// seed is what the private key file holds.
int keygen(const std::map<std::string, std::string>& options) {
  const fs::path dir = need(options, "--out-dir");
  const fs::path key_path = dir / "signing.key", pub_path = dir / "signing.pub";
  // Either file is enough to refuse, since replacing one half would leave a pair that doesn't
  // match.
  if (fs::exists(key_path) || fs::exists(pub_path))
    throw CheckFailed(fmt::format("{} already holds a key pair; refusing to overwrite it", dir.string()));
  Ed25519Seed seed{};
  std::ifstream random("/dev/urandom", std::ios::binary);
  // A read that delivers fewer bytes than the seed needs also fails here, so a partly filled seed
  // is never used. The directory is created only after this has succeeded.
  if (!random.read(reinterpret_cast<char*>(seed.data()), seed.size())) throw CheckFailed("cannot read /dev/urandom");
  const Ed25519PublicKey pub = ed25519_public_key(seed);
  fs::create_directories(dir);
  {
    // The mask applies when the file is created, so it has to be set before the stream opens. It
    // belongs to the whole process and is put back right after the write.
    const mode_t old_mask = ::umask(077);  // the private key is readable by its owner only
    std::ofstream key(key_path, std::ios::binary);
    key << to_hex(seed.data(), seed.size()) << "\n";
    ::umask(old_mask);
    if (!key) throw CheckFailed("cannot write " + key_path.string());
  }
  // Sets the exact mode, whatever permission bits the file had.
  fs::permissions(key_path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  atomic_write_file(pub_path, to_hex(pub.data(), pub.size()) + "\n");
  std::cout << "private key: " << key_path.string() << " (keep it off the build machines)\n"
            << "public key:  " << to_hex(pub.data(), pub.size()) << "\n"
            << "build with:  -DDELVANOOK_UPDATE_PUBLIC_KEY=" << to_hex(pub.data(), pub.size()) << "\n";
  return 0;
}

// Turns a parse error into a failure that names the file. Errors from reading the file pass
// through unchanged.
nlohmann::json read_json(const fs::path& path) {
  try {
    return nlohmann::json::parse(read_file(path));
  } catch (const nlohmann::json::exception& e) {
    throw CheckFailed(fmt::format("{}: bad json: {}", path.string(), e.what()));
  }
}

// Checks the manifest before signing and writes the signed copy last, so a bad key or manifest
// leaves the output untouched.
int sign(const std::map<std::string, std::string>& options) {
  const Ed25519Seed seed = from_hex<32>(read_file(need(options, "--key")), "the private key");
  nlohmann::json document = read_json(need(options, "--in"));
  if (!document.is_object()) throw CheckFailed("manifest root must be an object");
  // The parsed result is dropped; the call is made for the exception it throws.
  manifest_from_json(document);  // refuse to sign what clients would reject
  const nlohmann::json signed_doc = sign_manifest(document, seed);
  atomic_write_file(need(options, "--out"), signed_doc.dump(2) + "\n");
  // Derived from the private key, so the printed value can be compared with the public key that
  // keygen reported.
  const Ed25519PublicKey pub = ed25519_public_key(seed);
  std::cout << "signed " << need(options, "--out") << " with key " << to_hex(pub.data(), pub.size()) << "\n";
  return 0;
}

// Compares the two folders by content digest, not by path. It fills the pool, writes the file map,
// and prints the JSON entry that describes the delta.
int delta(const std::map<std::string, std::string>& options) {
  const fs::path old_dir = need(options, "--old"), new_dir = need(options, "--new"), out = need(options, "--out");
  const std::string version = need(options, "--version");
  // The old map is used only for its digests and is never written, so its version label has no
  // effect.
  const Filemap old_map = filemap_for_folder(old_dir, "old");
  const Filemap new_map = filemap_for_folder(new_dir, version);
  // The paths are all checked before the first file is written, so a bad one stops the command
  // with no partial output.
  for (const FilemapEntry& e : new_map.entries) checked_filemap_path(e.path);
  std::set<std::string> old_digests;
  for (const FilemapEntry& e : old_map.entries) old_digests.insert(e.sha256);

  const fs::path pool = out / "pool";
  std::int64_t changed_bytes = 0;
  std::size_t changed_files = 0;
  std::set<std::string> pooled;
  for (const FilemapEntry& e : new_map.entries) {
    // Skips content the old release has under any path, so a renamed file costs nothing, and
    // content already pooled in this run. Two new files with equal content give one pool file and
    // are counted once in the totals.
    if (old_digests.count(e.sha256) || !pooled.insert(e.sha256).second) continue;
    add_file_to_pool_with_sha(pool, new_dir / e.path, e.sha256);
    changed_bytes += e.size;
    ++changed_files;
  }
  // Serialised once: the same bytes are written, hashed and measured. Dumping again with other
  // formatting, or adding a newline to the file, would break the digest and size that verify
  // checks.
  const std::string body = new_map.to_json().dump();
  const fs::path filemap_path = out / fmt::format("filemap-{}.json", version);
  atomic_write_file(filemap_path, body);
  // The ordered type keeps the fields in the order they're set here.
  nlohmann::ordered_json entry;
  entry["filemap_url"] = "https://.../" + filemap_path.filename().string();
  entry["filemap_sha256"] = sha256_hex(body);
  entry["filemap_size"] = body.size();
  entry["files_pool_url"] = "https://.../pool/";
  entry["total_bytes"] = changed_bytes;
  // The summary goes to stderr so that stdout holds only the JSON entry and can be redirected to a
  // file.
  std::cerr << fmt::format("{} files in {}, {} new or changed ({} bytes) in {}\n", new_map.entries.size(), version,
                           changed_files, changed_bytes, pool.string());
  std::cout << entry.dump(2) << "\n";
  return 0;
}

// The manifest's signature is checked first, and the package and file map are then compared with
// values taken from that manifest. The first mismatch ends the run; optional parts not named on
// the command line are skipped.
int verify(const std::map<std::string, std::string>& options) {
  std::string pub_text = need(options, "--pub");
  // An argument that names a regular file is replaced by its contents; anything else is taken as
  // the hexadecimal key itself.
  if (fs::is_regular_file(pub_text)) pub_text = read_file(pub_text);
  const std::vector<Ed25519PublicKey> keys = {from_hex<32>(pub_text, "the public key")};
  Manifest manifest;
  try {
    manifest = parse_manifest(read_file(need(options, "--manifest")), keys);
  } catch (const InvalidManifest& e) {
    throw CheckFailed(fmt::format("manifest: {}", e.what()));
  }
  std::cout << fmt::format("manifest: {} {} {} signature ok\n", manifest.version, manifest.channel, manifest.variant);

  if (auto it = options.find("--package"); it != options.end()) {
    const auto size = fs::file_size(it->second);
    const std::string digest = sha256_file_hex(it->second);
    if (static_cast<std::int64_t>(size) != manifest.full.size || digest != manifest.full.sha256)
      throw CheckFailed(fmt::format("package {}: size {} sha256 {}, manifest says size {} sha256 {}", it->second, size,
                                    digest, manifest.full.size, manifest.full.sha256));
    std::cout << "package: ok\n";
  }
  // Stays empty without a file map, and the pool check below then skips the size comparison.
  std::optional<Filemap> map;
  if (auto it = options.find("--filemap"); it != options.end()) {
    // Required only together with a file map, because the manifest keeps a separate digest and
    // size for each old version.
    const std::string& from = need(options, "--from");
    auto delta_it = manifest.delta_from.find(from);
    if (delta_it == manifest.delta_from.end()) throw CheckFailed(fmt::format("manifest has no delta from {}", from));
    try {
      map = parse_filemap(read_file(it->second), delta_it->second.filemap_sha256, delta_it->second.filemap_size);
    } catch (const InvalidManifest& e) {
      throw CheckFailed(fmt::format("filemap: {}", e.what()));
    }
    // A matching digest doesn't show which release the map describes, so its version is compared
    // as well.
    if (map->version != manifest.version)
      throw CheckFailed(fmt::format("filemap describes {}, manifest {}", map->version, manifest.version));
    std::cout << fmt::format("filemap: {} entries ok\n", map->entries.size());
  }
  if (auto it = options.find("--pool"); it != options.end()) {
    std::size_t checked = 0;
    for (const auto& item : fs::recursive_directory_iterator(it->second)) {
      if (!item.is_regular_file()) continue;
      const std::string name = item.path().stem().string();
      const std::string digest = sha256_file_hex(item.path());
      // A pool file is named after its own digest and sits in a folder named after the first two
      // digits: content whose digest starts with 3f belongs in folder 3f, with the extension .bin.
      // A stray file in the pool fails too.
      if (digest != name || item.path().extension() != ".bin" || item.path().parent_path().filename() != name.substr(0, 2))
        throw CheckFailed(fmt::format("pool file {} holds content {}", item.path().string(), digest));
      ++checked;
    }
    if (map) {
      for (const FilemapEntry& e : map->entries) {
        const fs::path entry = pool_entry_path(it->second, e.sha256);
        // An entry with no pool file is accepted, because delta leaves out content the old release
        // already has.
        if (fs::exists(entry) && static_cast<std::int64_t>(fs::file_size(entry)) != e.size)
          throw CheckFailed(fmt::format("pool file for {} has the wrong size", e.path));
      }
    }
    std::cout << fmt::format("pool: {} files ok\n", checked);
  }
  return 0;
}

}  // namespace

// Picks the command from the first argument and passes on its parsed options. All failures arrive
// here as exceptions, and the usage handler has to stand before the general one, which would
// otherwise catch usage errors and return 1.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError("a command is required");
    const std::string command = args.front();
    args.erase(args.begin());
    if (command == "keygen") return keygen(parse_options(args, {"--out-dir"}));
    if (command == "sign") return sign(parse_options(args, {"--key", "--in", "--out"}));
    if (command == "delta") return delta(parse_options(args, {"--old", "--new", "--version", "--out"}));
    if (command == "verify")
      return verify(parse_options(args, {"--pub", "--manifest", "--package", "--filemap", "--from", "--pool"}));
    throw UsageError(fmt::format("unknown command '{}'", command));
  } catch (const UsageError& e) {
    std::cerr << "error: " << e.what() << "\n" << USAGE;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}

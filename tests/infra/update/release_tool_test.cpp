// Runs the release tool end to end: key pair, delta, signed manifest, verification, and the
// updater library accepting what it produced.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "common/sha256.h"
#include "common/text.h"
#include "common/base64.h"
#include "infra/update/filemap.h"
#include "infra/update/manifest.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

// An exit_code left at -1 means the tool could not be started or did not exit normally, so it
// can't match the 0, 1 or 2 the tests expect.
struct Outcome {
  int exit_code = -1;
  std::string output;
};

// Runs the tool through the shell and collects what it prints. Single quotes around each argument
// keep spaces intact, so an argument must not itself contain a single quote.
Outcome tool(const std::vector<std::string>& args) {
  std::string command = std::string("'") + DELVANOOK_UPDATE_RELEASE + "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  // Error messages join the captured output, so a failed assertion can print them and the tests
  // can search them. The empty stdin gives a prompt end of file instead of letting it hang.
  command += " 2>&1 </dev/null";
  Outcome outcome;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return outcome;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) outcome.output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

TEST(ReleaseTool, KeygenDeltaSignVerify) {
  test::TempDir dir;
  const fs::path keys = dir / "keys";
  Outcome out = tool({"keygen", "--out-dir", keys.string()});
  ASSERT_EQ(out.exit_code, 0) << out.output;
  struct stat info {};
  ASSERT_EQ(::stat((keys / "signing.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The surrounding whitespace has to go, because the bare hex is searched for in the output here
  // and decoded two digits at a time further down.
  const std::string pub_hex(text::trim_ascii(test::read_text(keys / "signing.pub")));
  EXPECT_NE(out.output.find("-DDELVANOOK_UPDATE_PUBLIC_KEY=" + pub_hex), std::string::npos);
  EXPECT_EQ(tool({"keygen", "--out-dir", keys.string()}).exit_code, 1);  // never overwrites a key

  // Two releases differing in two files.
  for (const char* release : {"old", "new"}) {
    test::write_text(dir / release / "_internal/runtime.so", std::string(10'000, 'r'));
    test::write_text(dir / release / "README.txt", "same");
  }
  test::write_text(dir / "old/DelvaNook-real.exe", "old exe");
  test::write_text(dir / "new/DelvaNook-real.exe", "new exe!");
  // Together with the changed program this makes two files the old release lacks, which is what
  // the pool count below expects.
  test::write_text(dir / "new/_internal/plugin.so", "added");
  out = tool({"delta", "--old", (dir / "old").string(), "--new", (dir / "new").string(), "--version", "2.2.0",
              "--out", (dir / "out").string()});
  ASSERT_EQ(out.exit_code, 0) << out.output;
  const std::string filemap_body = test::read_text(dir / "out/filemap-2.2.0.json");
  std::size_t pooled = 0;
  // A directory adds false, that is 0, so the pool's subfolders don't count.
  for (const auto& item : fs::recursive_directory_iterator(dir / "out/pool")) pooled += item.is_regular_file();
  EXPECT_EQ(pooled, 2u);
  // Skips text printed ahead of the JSON. Parsing runs to the end of the output, so nothing but
  // whitespace may follow the object.
  const nlohmann::json entry = nlohmann::json::parse(out.output.substr(out.output.find('{')));
  EXPECT_EQ(entry.at("filemap_sha256"), sha256_hex(filemap_body));
  // 8 bytes of "new exe!" plus 5 of "added" make 13; the two unchanged files add nothing.
  EXPECT_EQ(entry.at("total_bytes"), std::string("new exe!").size() + std::string("added").size());

  const std::string package = "zip bytes of the full package";
  test::write_text(dir / "package.zip", package);
  // The entry printed by the delta command gets its two URLs before signing, since the signed
  // manifest is made from this document.
  nlohmann::json delta = entry;
  delta["filemap_url"] = "https://updates.example/filemap-2.2.0.json";
  delta["files_pool_url"] = "https://updates.example/pool/";
  const nlohmann::json manifest = {
      {"version", "2.2.0"},
      {"channel", "stable"},
      {"variant", "cpu"},
      {"released_at", "2026-05-07T12:00:00Z"},
      {"full", {{"url", "https://updates.example/p.zip"}, {"size", package.size()}, {"sha256", sha256_hex(package)}}},
      {"delta_from", {{"2.1.0", delta}}},
  };
  test::write_text(dir / "manifest.json", manifest.dump());
  const fs::path signed_path = dir / "manifest-stable-cpu.json";
  out = tool({"sign", "--key", (keys / "signing.key").string(), "--in", (dir / "manifest.json").string(), "--out",
              signed_path.string()});
  ASSERT_EQ(out.exit_code, 0) << out.output;

  // The order matters: index 4 is the manifest path, which the tampering check below replaces by
  // position.
  const std::vector<std::string> verify = {"verify", "--pub", (keys / "signing.pub").string(), "--manifest",
                                           signed_path.string(), "--package", (dir / "package.zip").string(),
                                           "--filemap", (dir / "out/filemap-2.2.0.json").string(), "--from", "2.1.0",
                                           "--pool", (dir / "out/pool").string()};
  out = tool(verify);
  EXPECT_EQ(out.exit_code, 0) << out.output;

  // The updater accepts it, and so does the reference implementation.
  Ed25519PublicKey pub{};
  // Byte i comes from hex digits 2i and 2i+1, so byte 1 is read from digits 2 and 3.
  for (std::size_t i = 0; i < 32; ++i) pub[i] = static_cast<std::uint8_t>(std::stoi(pub_hex.substr(2 * i, 2), nullptr, 16));
  const std::vector<Ed25519PublicKey> trusted = {pub};
  const Manifest parsed = parse_manifest(test::read_text(signed_path), trusted);
  EXPECT_EQ(parsed.delta_from.at("2.1.0").total_bytes, entry.at("total_bytes").get<std::int64_t>());
  const nlohmann::json signed_doc = nlohmann::json::parse(test::read_text(signed_path));
  // The first eight characters of the field are a prefix, and the base64 text starts after them.
  const std::string signature = *base64_decode_strict(signed_doc.at("signature").get<std::string>().substr(8));
  const std::string signed_bytes = manifest_signed_bytes(signed_doc);
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                        reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                                        pub.data()),
            0);

  // Each kind of tampering is caught.
  std::string tampered_manifest = test::read_text(signed_path);
  // Swapping in text of the same length keeps the JSON well formed, so the failure comes from the
  // signature and not from parsing.
  tampered_manifest.replace(tampered_manifest.find("2.2.0"), 5, "2.2.1");
  test::write_text(dir / "tampered.json", tampered_manifest);
  std::vector<std::string> bad = verify;
  bad[4] = (dir / "tampered.json").string();
  out = tool(bad);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.output.find("signature verification failed"), std::string::npos) << out.output;

  test::write_text(dir / "package.zip", package + "x");
  EXPECT_EQ(tool(verify).exit_code, 1);
  // The intact package goes back first, so the last verification can fail only because of the
  // swapped pool file.
  test::write_text(dir / "package.zip", package);
  for (const auto& item : fs::recursive_directory_iterator(dir / "out/pool")) {
    if (item.is_regular_file()) {
      test::write_text(item.path(), "swapped");
      break;
    }
  }
  EXPECT_EQ(tool(verify).exit_code, 1);

  // Exit code 2 stands for wrong usage, here a missing value and an unknown command, while 1 is a
  // well-formed command that failed.
  EXPECT_EQ(tool({"sign", "--key"}).exit_code, 2);
  EXPECT_EQ(tool({"frobnicate"}).exit_code, 2);
}

}  // namespace
}  // namespace delvanook

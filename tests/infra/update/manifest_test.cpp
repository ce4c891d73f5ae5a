/*
 * Follows an update manifest from its signed bytes to the decision to install. A JSON document is
 * signed over a canonical form, passed on as ordinary text, verified against a list of public
 * keys, read into Manifest records and finally judged by pick_update together with the version
 * ordering and the rollout bucket. Tests of tampering edit the document after signing it; tests of
 * body errors edit it first and then sign, so that the signature holds and the later check is
 * reached. Failures are compared by message, which makes the texts part of the contract.
 */
#include "infra/update/manifest.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "infra/update/trusted_keys.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/update_server.h"

namespace delvanook {
namespace {

using nlohmann::json;

// Gives fixed seeds, so keys and signatures are the same on each run: base 1 yields the bytes 1,
// 2, 3 up to 32. Different bases give different key pairs.
Ed25519Seed test_seed(std::uint8_t base) {
  Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(base + i);
  return seed;
}

const std::string ZEROS(64, '0');
const std::string DIGEST_A = std::string(32, 'a') + std::string(32, 'b');

// The notes mix non-ASCII text, quotes and control characters so that signing has something to
// escape, and the pool URL ends in two slashes so that its clean-up shows.
json sample_document() {
  return json{
      {"version", "2.2.0"},
      {"channel", "stable"},
      {"variant", "cpu"},
      {"released_at", "2026-05-07T12:00:00Z"},
      {"min_from_version", "2.0.0"},
      {"rollout_percent", 100},
      {"notes", "Schnellere Erkennung — “quotes”\n\ttab"},
      {"full", {{"url", "https://u.example/p.zip"}, {"mirrors", {"https://m1.example/p.zip"}}, {"size", 1234}, {"sha256", DIGEST_A}}},
      {"delta_from",
       {{"2.1.0",
         {{"filemap_url", "https://u.example/fm.json"},
          {"filemap_sha256", ZEROS},
          {"filemap_size", 99},
          {"files_pool_url", "https://u.example/pool//"},
          {"total_bytes", 5000}}}}},
  };
}

class ManifestTest : public ::testing::Test {
 protected:
  Ed25519Seed seed_ = test_seed(1);
  // Derived from seed_, so it must stay declared after it: members are initialized in order of
  // declaration.
  std::vector<Ed25519PublicKey> keys_ = {ed25519_public_key(seed_)};

  // The text sent is not the text that was signed; the verifier has to rebuild the canonical form
  // from the parsed document.
  std::string signed_body(const json& document) { return sign_manifest(document, seed_).dump(); }

  std::string failure_of(std::string_view body) {
    try {
      parse_manifest(body, keys_);
      return "accepted";
    } catch (const InvalidManifest& e) {
      return e.what();
    }
  }
};

TEST_F(ManifestTest, CanonicalBytesSortKeysAndEscapeOnlyWhatMust) {
  const json document = json::parse(R"({"signature":"x","b":[3,{"z":null,"a":true}],"a":"é\u0001\"\\\b\f\n\r\t\u007f/","\u00e9":-5,"Z":false})");
  EXPECT_EQ(manifest_signed_bytes(document),
            "{\"Z\":false,\"a\":\"é\\u0001\\\"\\\\\\b\\f\\n\\r\\t\x7f/\",\"b\":[3,{\"a\":true,\"z\":null}],\"é\":-5}");
  // Only the top-level "signature" is left out.
  EXPECT_EQ(manifest_signed_bytes(json::parse(R"({"x":{"signature":1}})")), R"({"x":{"signature":1}})");
}

TEST_F(ManifestTest, SignedManifestParsesIntoRecords) {
  const Manifest m = parse_manifest(signed_body(sample_document()), keys_);
  EXPECT_EQ(m.version, "2.2.0");
  EXPECT_EQ(m.min_from_version, "2.0.0");
  EXPECT_EQ(m.full.size, 1234);
  EXPECT_EQ(m.full.sha256, DIGEST_A);
  ASSERT_EQ(m.delta_from.count("2.1.0"), 1u);
  const DeltaInfo& d = m.delta_from.at("2.1.0");
  // Trailing slashes are reduced to exactly one, so file_url can append to it without doubling.
  EXPECT_EQ(d.files_pool_url, "https://u.example/pool/");
  EXPECT_EQ(d.total_bytes, 5000);
  // Pool files are grouped by the first two digits of their digest, and the digest is lowercased
  // first: ABCDEF0123 becomes ab/abcdef0123.bin.
  EXPECT_EQ(d.file_url("ABCDEF0123"), "https://u.example/pool/ab/abcdef0123.bin");
  EXPECT_EQ(m.raw.at("notes"), sample_document().at("notes"));
}

TEST_F(ManifestTest, KeyOrderAndWhitespaceDoNotMatterButContentDoes) {
  const json signed_doc = sign_manifest(sample_document(), seed_);
  EXPECT_EQ(failure_of(signed_doc.dump(4)), "accepted");
  // Keys in reverse order, by hand.
  std::string reversed = "{";
  // The json type keeps its keys sorted, so dump() cannot produce another order.
  for (auto it = signed_doc.rbegin(); it != signed_doc.rend(); ++it) {
    // More than one character means a member already follows the brace, so a separator is due.
    if (reversed.size() > 1) reversed += " ,\n ";
    reversed += json(it.key()).dump() + " : " + it.value().dump();
  }
  reversed += "}";
  EXPECT_EQ(failure_of(reversed), "accepted");

  // These edits keep the old signature. A changed value, a key the parser has no use for and an
  // element deep inside "full" must all break it.
  json changed = signed_doc;
  changed["rollout_percent"] = 99;
  EXPECT_EQ(failure_of(changed.dump()), "signature verification failed");
  json added = signed_doc;
  added["extra"] = "x";
  EXPECT_EQ(failure_of(added.dump()), "signature verification failed");
  json nested = signed_doc;
  nested["full"]["mirrors"].push_back("https://evil.example/p.zip");
  EXPECT_EQ(failure_of(nested.dump()), "signature verification failed");
}

TEST_F(ManifestTest, EverySingleByteChangeIsRefused) {
  // dump() puts no whitespace between tokens, so there is no byte whose change could go unnoticed.
  const std::string body = signed_body(sample_document());
  int accepted = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The masks flip the lowest bit, the letter case ('a' to 'A') and the high bit, which takes an
    // ASCII byte out of ASCII.
    for (const unsigned char mask : {0x01, 0x20, 0x80}) {
      std::string tampered = body;
      tampered[i] = static_cast<char>(tampered[i] ^ mask);
      if (failure_of(tampered) == "accepted") {
        ++accepted;
        ADD_FAILURE() << "accepted a change at byte " << i << ": " << tampered;
      }
    }
  }
  EXPECT_EQ(accepted, 0);
}

TEST_F(ManifestTest, MalformedSignaturesAreRefused) {
  const json good = sign_manifest(sample_document(), seed_);
  const std::string value = good.at("signature");
  // Skips the eight characters of "ed25519:".
  const std::string b64 = value.substr(8);
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A signature has 64 bytes, or 512 bits, which take 86 base64 digits and "==". The digit at
  // index 85 carries only the last 2 bits (512 = 85 * 6 + 2); its lower 4 are unused. Flipping one
  // of them, such as 'Q' to 'R', decodes to the same bytes, so only a strict decoder refuses it.
  const char low_bit_flipped = ALPHABET[ALPHABET.find(b64[85]) ^ 1];
  // Four digits decode to three bytes: 84 digits give 63 bytes, and "AAA=" adds two more to make
  // 65. The last two values are not text at all and must be refused without a type error escaping.
  const std::vector<json> bad_values = {
      "Ed25519:" + b64,                       // capital E
      "ed25519" + b64,                        // no colon
      "ed25519:" + b64.substr(0, 86) + "!=",  // outside the alphabet
      "ed25519:" + b64.substr(0, 86),         // missing padding
      "ed25519:" + b64 + "==",                // padding too long
      "ed25519:" + b64.substr(0, 84) + "AAA=",  // 65 bytes
      "ed25519:" + std::string(84, 'A'),      // 63 bytes
      "ed25519:" + b64.substr(0, 85) + low_bit_flipped + "==",  // same bytes, unused bits set
      "ed25519:",
      json(42),
      json(nullptr),
  };
  for (const json& bad : bad_values) {
    SCOPED_TRACE(bad.dump());
    json document = good;
    document["signature"] = bad;
    EXPECT_EQ(failure_of(document.dump()), "signature verification failed");
  }
  // A missing signature gets the same message as a wrong one.
  json unsigned_doc = sample_document();
  EXPECT_EQ(failure_of(unsigned_doc.dump()), "signature verification failed");
}

TEST_F(ManifestTest, OnlyTrustedKeysVerifyAndRotationTriesEachInOrder) {
  const std::string by_other = sign_manifest(sample_document(), test_seed(77)).dump();
  EXPECT_EQ(failure_of(by_other), "signature verification failed");
  // The other key comes first, so the manifest signed with seed_ passes only if the search goes on
  // after a failed key.
  const std::vector<Ed25519PublicKey> rotated = {ed25519_public_key(test_seed(77)), keys_[0]};
  EXPECT_NO_THROW(parse_manifest(signed_body(sample_document()), rotated));
  EXPECT_NO_THROW(parse_manifest(by_other, rotated));

  // The placeholder key of an unconfigured build verifies nothing.
  const std::vector<Ed25519PublicKey> placeholder = {Ed25519PublicKey{}};
  EXPECT_TRUE(is_unconfigured(placeholder));
  EXPECT_FALSE(is_unconfigured(rotated));
  EXPECT_FALSE(verify_manifest_signature(json::parse(signed_body(sample_document())), placeholder));
  EXPECT_TRUE(is_unconfigured());  // this test build carries no signing key
}

TEST_F(ManifestTest, LastOccurrenceOfADuplicateKeyCounts) {
  const std::string body = signed_body(sample_document());
  // A first "version" that the parser overrides with the signed one.
  const std::string shadowed = "{\"version\":\"9.9.9\"," + body.substr(1);
  EXPECT_EQ(parse_manifest(shadowed, keys_).version, "2.2.0");
  const std::string overriding = body.substr(0, body.size() - 1) + ",\"version\":\"9.9.9\"}";
  EXPECT_EQ(failure_of(overriding), "signature verification failed");
}

TEST_F(ManifestTest, BodyErrorsNameTheRecordAndKey) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string message;
  };
  // Messages nest from the outside in: the body, then the record, then the key. A missing key
  // appears as its quoted name alone.
  const std::vector<Case> cases = {
      {"missing url", [](json& d) { d["full"].erase("url"); }, "bad manifest body: bad full artifact: 'url'"},
      {"full not object", [](json& d) { d["full"] = "x"; }, "bad manifest body: bad full artifact: must be an object"},
      {"bad size", [](json& d) { d["full"]["size"] = "12a"; }, "bad manifest body: bad full artifact: 'size' must be an integer"},
      {"bad digest", [](json& d) { d["full"]["sha256"] = "abc"; }, "bad manifest body: bad full artifact: 'sha256' must be 64 hexadecimal digits"},
      {"delta entry", [](json& d) { d["delta_from"]["2.1.0"].erase("files_pool_url"); }, "bad manifest body: bad delta info: 'files_pool_url'"},
      {"missing version", [](json& d) { d.erase("version"); }, "bad manifest body: 'version'"},
      {"percent bool", [](json& d) { d["rollout_percent"] = true; }, "bad manifest body: 'rollout_percent' must be an integer"},
      {"channel number", [](json& d) { d["channel"] = 3; }, "bad manifest body: 'channel' must be text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one edit from leaking into the next.
    json document = sample_document();
    c.edit(document);
    EXPECT_EQ(failure_of(signed_body(document)), c.message);
  }
}

TEST_F(ManifestTest, IntegersAcceptTextAndFractionsAndDefaultsApply) {
  json document = sample_document();
  // Spaces around the number and a plus sign are accepted, while trailing letters such as "12a"
  // are not.
  document["full"]["size"] = " +1234 ";
  // The fraction is cut off, not rounded, so 42.9 becomes 42.
  document["rollout_percent"] = 42.9;
  document["delta_from"]["2.1.0"]["total_bytes"] = nullptr;
  document.erase("min_from_version");
  // Digests are stored in lowercase, so later comparisons need not care about case.
  document["full"]["sha256"] = "AB" + DIGEST_A.substr(2);
  const Manifest m = parse_manifest(signed_body(document), keys_);
  EXPECT_EQ(m.full.size, 1234);
  EXPECT_EQ(m.rollout_percent, 42);
  EXPECT_EQ(m.delta_from.at("2.1.0").total_bytes, 0);
  EXPECT_EQ(m.min_from_version, "0.0.0");
  EXPECT_EQ(m.full.sha256, "ab" + DIGEST_A.substr(2));

  document = sample_document();
  // An absent delta_from and a null one both mean that there are no deltas.
  document.erase("delta_from");
  EXPECT_TRUE(parse_manifest(signed_body(document), keys_).delta_from.empty());
  document["delta_from"] = nullptr;
  EXPECT_TRUE(parse_manifest(signed_body(document), keys_).delta_from.empty());
}

TEST(FullArtifact, CandidateUrlsKeepOrderWithoutEmptiesOrRepeats) {
  FullArtifact full;
  full.url = "https://a/p";
  // The main URL is tried first, so its repeat among the mirrors is dropped; of two equal mirrors
  // the first keeps its place.
  full.mirrors = {"", "https://b/p", "https://a/p", "https://c/p", "https://b/p"};
  EXPECT_EQ(full.candidate_urls(), (std::vector<std::string>{"https://a/p", "https://b/p", "https://c/p"}));
}

TEST(Versions, ParseAndCompare) {
  using V = std::vector<std::int64_t>;
  // The numbers are followed by a rank for the suffix and the suffix's own number. No suffix ranks
  // 99, which puts a final release after its betas (1) and release candidates (2).
  EXPECT_EQ(parse_version("2.0.10"), (V{2, 0, 10, 99, 0}));
  EXPECT_EQ(parse_version("2.0.10-beta1"), (V{2, 0, 10, 1, 1}));
  EXPECT_EQ(parse_version("2.0.10-RC1"), (V{2, 0, 10, 2, 1}));
  EXPECT_EQ(parse_version(""), (V{0, 0, 0, 99, 0}));
  // Reading stops at the first letter: "1.2x.y.4" keeps 1 and 2, and "v1.2" has no digit before
  // the letter and is left with 0.
  EXPECT_EQ(parse_version("v1.2"), (V{0, 99, 0}));
  EXPECT_EQ(parse_version("1.2x.y.4"), (V{1, 2, 99, 0}));
  EXPECT_EQ(parse_version("3-7"), (V{3, -1, 7}));

  // Comparing the parsed lists directly would be wrong: "1.0" is {1, 0, 99, 0} and "1.0.0" is {1,
  // 0, 0, 99, 0}, so 99 would meet 0. The numeric parts have to be evened out first. The suffix
  // rank outweighs its number, so pre1 is above b9.
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"2.0.10-beta2", "2.0.10-beta1", 1}, {"2.0.10", "2.0.10-rc3", 1},   {"2.0.10-dev1", "2.0.10-alpha1", -1},
      {"1.0", "1.0.0", 0},                 {"1.0-rc1", "1.0.0-rc1", 0},   {"2.0.11", "2.0.10", 1},
      {"2.0.9", "2.0.10", -1},             {"2.1-a1", "2.1.0-alpha1", 0}, {"1.10", "1.9.9", 1},
      {"2.0.10-pre1", "2.0.10-b9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, or sorting by this comparison would not be
    // consistent.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(Rollout, BucketsAreStableAndProportional) {
  EXPECT_FALSE(rollout_bucket_passes("0123456789abcdef", "2.2.0", 0));
  // At 100 percent the id is not needed, so even an empty one passes; at 50 an empty id is held
  // back.
  EXPECT_TRUE(rollout_bucket_passes("", "2.2.0", 100));
  EXPECT_FALSE(rollout_bucket_passes("", "2.2.0", 50));
  int passed = 0;
  std::set<bool> answers_for_other_release;
  for (int i = 0; i < 1000; ++i) {
    // The product wraps at 64 bits and the factor is odd, so the thousand ids are distinct and
    // well spread, yet the same on each run.
    const std::string id = fmt::format("{:016x}", 0x9e3779b97f4a7c15ULL * (i + 1));
    const bool first = rollout_bucket_passes(id, "2.2.0", 50);
    EXPECT_EQ(rollout_bucket_passes(id, "2.2.0", 50), first);
    // False counts as less than true: an id admitted at 10 percent must still be admitted at 90,
    // so raising the percentage never withdraws an update.
    EXPECT_LE(rollout_bucket_passes(id, "2.2.0", 10), rollout_bucket_passes(id, "2.2.0", 90));
    passed += first;
  }
  // About 500 are expected, with a standard deviation near 16, so the bounds lie more than four
  // deviations out.
  EXPECT_GT(passed, 430);
  EXPECT_LT(passed, 570);
}

TEST(PickUpdate, PolicyRulesInOrder) {
  Manifest m;
  m.version = "2.2.0";
  m.channel = "stable";
  m.variant = "cpu";
  m.min_from_version = "2.0.0";
  m.rollout_percent = 100;
  DeltaInfo delta;
  delta.filemap_url = "https://u/fm.json";
  m.delta_from["1.2.0"] = delta;
  m.delta_from["2.1.0"] = delta;

  test::LogCapture log("updater");
  // The refused calls depart from an acceptable request in one respect at a time, so the log line
  // shows which rule answered.
  EXPECT_FALSE(pick_update(m, "2.1.0", "cpu", "beta", "id"));
  EXPECT_TRUE(log.contains("manifest channel stable != current beta"));
  EXPECT_FALSE(pick_update(m, "2.1.0", "cuda", "stable", "id"));
  EXPECT_TRUE(log.contains("manifest variant cpu != current cuda"));
  EXPECT_FALSE(pick_update(m, "2.2.0", "cpu", "stable", "id"));
  EXPECT_FALSE(pick_update(m, "2.3.0", "cpu", "stable", "id"));  // no downgrade
  EXPECT_FALSE(pick_update(m, "1.9.9", "cpu", "stable", "id"));
  EXPECT_TRUE(log.contains("warning|current version 1.9.9 is below min_from_version 2.0.0 — manual reinstall required"));

  // The empty id passes because the rollout is at 100 percent.
  auto info = pick_update(m, "2.1.0", "cpu", "stable", "");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->current_version, "2.1.0");
  ASSERT_TRUE(info->delta);
  EXPECT_EQ(info->delta->filemap_url, "https://u/fm.json");

  // Lowered so that 1.2.0 is no longer stopped by the minimum version and the delta lookup is
  // reached.
  m.min_from_version = "1.0.0";
  EXPECT_TRUE(pick_update(m, "1.2.0", "cpu", "stable", "id")->delta);
  // "1.2" and "1.2.0" compare as equal versions, but deltas are looked up by text. The update is
  // still offered, just without a delta.
  auto loose = pick_update(m, "1.2", "cpu", "stable", "id");
  ASSERT_TRUE(loose);
  EXPECT_FALSE(loose->delta);  // the key must match exactly

  m.rollout_percent = 0;
  EXPECT_FALSE(pick_update(m, "2.1.0", "cpu", "stable", "id"));
  EXPECT_TRUE(log.contains("install_id not in rollout bucket yet (percent=0)"));
}

// Inherits the seed, the keys and signed_body, and adds a server whose paths the tests fill in
// themselves.
class FetchManifestTest : public ManifestTest {
 protected:
  test::HttpServer server_;
  std::string url(const std::string& path) { return server_.base_url() + path; }
};

TEST_F(FetchManifestTest, FetchesVerifiesAndReportsEachFailure) {
  server_.serve("/manifest-stable-cpu.json", signed_body(sample_document()));
  auto good = fetch_manifest(url("/manifest-stable-cpu.json"), 5.0, keys_);
  ASSERT_TRUE(good.ok()) << good.message();
  EXPECT_EQ(good->version, "2.2.0");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("user-agent").value_or(""), "DelvaNook-updater/1");

  EXPECT_EQ(fetch_manifest(url("/missing.json"), 5.0, keys_).message(), "fetch failed: HTTP 404");
  server_.route("/empty.json", [](const test::HttpServerRequest&) { return test::HttpServer::status_only(204); });
  // 204 is a success status but carries no body, so it is reported by its number and not as a JSON
  // error.
  EXPECT_EQ(fetch_manifest(url("/empty.json"), 5.0, keys_).message(), "HTTP 204 from " + url("/empty.json"));
  server_.serve("/list.json", "[1,2]");
  EXPECT_EQ(fetch_manifest(url("/list.json"), 5.0, keys_).message(), "manifest root must be an object");
  server_.serve("/other.json", sign_manifest(sample_document(), test_seed(9)).dump());
  EXPECT_EQ(fetch_manifest(url("/other.json"), 5.0, keys_).message(), "signature verification failed");

  // Through the release server: a cut connection, then a good answer.
  test::UpdateServer releases;
  const std::string manifest_url = releases.publish_manifest("stable", "cpu", signed_body(sample_document()));
  // The fault is used up by the first request. The first fetch reports it instead of retrying, and
  // the second gets the whole body.
  releases.add_faults(manifest_url, {{test::UpdateFault::Kind::cut, 0, 20}});
  EXPECT_EQ(fetch_manifest(manifest_url, 5.0, keys_).message().rfind("fetch failed: ", 0), 0u);
  EXPECT_TRUE(fetch_manifest(manifest_url, 5.0, keys_).ok());

  // 2 MiB: a valid document padded with a long string is cut at 1 MiB and no longer parses.
  json big = sample_document();
  big["padding"] = std::string(2 * 1024 * 1024, 'x');
  // The signature is valid for the full document, so only the size limit can cause the failure.
  server_.serve("/big.json", signed_body(big));
  const std::string message = fetch_manifest(url("/big.json"), 5.0, keys_).message();
  EXPECT_EQ(message.rfind("bad json: ", 0), 0u) << message;
}

}  // namespace
}  // namespace delvanook

/*
 * Pins how a filemap, the JSON list of files in one version, is parsed and fetched. The parser
 * tests hand built documents to filemap_from_json and compare the exact text of InvalidManifest,
 * so the wording counts as behaviour here. The fetch tests publish a serialized Filemap on a test
 * server and call fetch_filemap with its true digest and size, then make one of these disagree
 * with the body. The server counts requests through a whole test, so the order of calls matters
 * where a count is checked.
 */
#include "infra/update/filemap.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/sha256.h"
#include "infra/update/manifest.h"
#include "support/update_server.h"

namespace delvanook {
namespace {

using nlohmann::json;

const std::string DIGEST(64, 'a');

// The digest is always well formed, so a refusal can only come from the path or size the caller
// passes in.
json entry(const std::string& path, std::int64_t size = 3) { return json{{"path", path}, {"sha256", DIGEST}, {"size", size}}; }

// Turns both outcomes into text so that one comparison covers them. An exception of another type
// is not caught and fails the test.
std::string failure_of(const json& document) {
  try {
    filemap_from_json(document);
    return "accepted";
  } catch (const InvalidManifest& e) {
    return e.what();
  }
}

TEST(Filemap, PathsThatLeaveTheVersionDirectoryAreRefused) {
  // A ".." component gives the traversal message, even when the path first goes down:
  // "_internal/../../evil.dll" goes one level down and two up. Rooted paths, colons, control
  // characters and the empty path give the other message.
  const struct {
    std::string path;
    std::string message;
  } refused[] = {
      {"../evil.dll", "path traversal in filemap: '../evil.dll'"},
      {"_internal/../../evil.dll", "path traversal in filemap: '_internal/../../evil.dll'"},
      {"_internal\\..\\..\\evil.dll", "path traversal in filemap: '_internal\\..\\..\\evil.dll'"},
      {"..", "path traversal in filemap: '..'"},
      {"/etc/passwd", "invalid filemap path: '/etc/passwd'"},
      {"\\Windows\\evil.dll", "invalid filemap path: '\\Windows\\evil.dll'"},
      {"\\\\server\\share\\evil.dll", "invalid filemap path: '\\\\server\\share\\evil.dll'"},
      {"C:\\Windows\\evil.dll", "invalid filemap path: 'C:\\Windows\\evil.dll'"},
      {"C:evil.dll", "invalid filemap path: 'C:evil.dll'"},
      {"a.dll:stream", "invalid filemap path: 'a.dll:stream'"},
      {"", "invalid filemap path: ''"},
      {std::string("a\nb"), "invalid filemap path: 'a\nb'"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    // The bad path sits behind a good entry, so checking only the first entry would not pass.
    EXPECT_EQ(failure_of(json{{"version", "2.2.0"}, {"entries", {entry("ok.txt"), entry(c.path)}}}), c.message);
  }
  // A backslash separator is read as "/"; names that merely contain dots are fine.
  const Filemap map = filemap_from_json(json{{"version", "2.2.0"}, {"entries", {entry("_internal\\lib\\x.dll"), entry("a..b/.hidden")}}});
  EXPECT_EQ(map.entries[0].path, "_internal/lib/x.dll");
  // "a..b" holds two dots but is not a ".." component, so the check has to work on whole
  // components.
  EXPECT_EQ(map.entries[1].path, "a..b/.hidden");
}

TEST(Filemap, BodyErrorsAreNamed) {
  // A missing key is reported by its quoted name alone; a key of the wrong kind also gets the rule
  // it breaks.
  EXPECT_EQ(failure_of(json{{"entries", {entry("a")}}}), "bad filemap body: 'version'");
  EXPECT_EQ(failure_of(json{{"version", "1"}, {"entries", json::array()}}), "filemap has no entries");
  EXPECT_EQ(failure_of(json{{"version", "1"}, {"entries", "x"}}), "bad filemap body: 'entries' must be a list");
  EXPECT_EQ(failure_of(json{{"version", "1"}, {"entries", {json{{"path", "a"}, {"size", 1}}}}}),
            "bad filemap body: bad filemap entry: 'sha256'");
  EXPECT_EQ(failure_of(json{{"version", "1"}, {"entries", {json{{"path", "a"}, {"sha256", "../../x"}, {"size", 1}}}}}),
            "bad filemap body: bad filemap entry: 'sha256' must be 64 hexadecimal digits");
  EXPECT_EQ(failure_of(json{{"version", "1"}, {"entries", {entry("a", -1)}}}),
            "bad filemap body: bad filemap entry: 'size' must be a non-negative integer");
  const Filemap map = filemap_from_json(json{{"version", "1"}, {"entries", {entry("a", 5), entry("b", 7)}}});
  EXPECT_EQ(map.total_bytes(), 12);
}

class FetchFilemapTest : public ::testing::Test {
 protected:
  FetchFilemapTest() {
    Filemap map;
    map.version = "2.2.0";
    map.entries = {{"DelvaNook-real.exe", DIGEST, 100}, {"_internal/core.dll", std::string(64, 'b'), 2000}};
    // The digest and size are taken over these exact bytes, so the string that is published must
    // also be the one that is hashed.
    body_ = map.to_json().dump();
    url_ = server_.publish_filemap("2.2.0.json", body_);
  }
  test::UpdateServer server_;
  std::string body_;
  std::string url_;
};

TEST_F(FetchFilemapTest, FetchesAndChecksAgainstTheSignedDigestAndSize) {
  auto map = fetch_filemap(url_, sha256_hex(body_), static_cast<std::int64_t>(body_.size()), 5);
  ASSERT_TRUE(map.ok()) << map.message();
  EXPECT_EQ(map->entries.size(), 2u);
  EXPECT_EQ(map->total_bytes(), 2100);

  // The largest accepted size is 16777216 bytes, so one more is refused, as is 0 at the other end.
  EXPECT_EQ(fetch_filemap(url_, sha256_hex(body_), MAX_FILEMAP_BYTES + 1, 5).message(), "filemap size 16777217 out of range");
  EXPECT_EQ(fetch_filemap(url_, sha256_hex(body_), 0, 5).message(), "filemap size 0 out of range");
  EXPECT_EQ(server_.requests(url_), 1u);  // refused before any request

  // One byte longer than declared, though still valid JSON.
  const std::string longer = body_ + " ";
  // The digest passed below is that of the longer body, which leaves the size as the only
  // mismatch.
  const std::string longer_url = server_.publish_filemap("longer.json", longer);
  EXPECT_EQ(fetch_filemap(longer_url, sha256_hex(longer), static_cast<std::int64_t>(body_.size()), 5).message(),
            fmt::format("filemap size mismatch: got {}, want {}", longer.size(), body_.size()));
  EXPECT_EQ(fetch_filemap(url_, std::string(64, '0'), static_cast<std::int64_t>(body_.size()), 5).message(),
            fmt::format("filemap sha256 mismatch: got {}, want {}", sha256_hex(body_), std::string(64, '0')));
  EXPECT_EQ(fetch_filemap(server_.base_url() + "/filemaps/none.json", sha256_hex(body_), 10, 5).message(),
            "HTTP 404 fetching filemap");
  const std::string list = "[1]";
  // Digest and size (3 bytes) are right here, so the body gets as far as the check of the JSON
  // root.
  const std::string list_url = server_.publish_filemap("list.json", list);
  EXPECT_EQ(fetch_filemap(list_url, sha256_hex(list), 3, 5).message(), "filemap root must be an object");
  const std::string broken = "{\"version\":";
  const std::string broken_url = server_.publish_filemap("broken.json", broken);
  // Finding the prefix at position 0 means "starts with"; the parser's own detail after it is left
  // open.
  EXPECT_EQ(fetch_filemap(broken_url, sha256_hex(broken), static_cast<std::int64_t>(broken.size()), 5).message().rfind("bad filemap JSON: ", 0), 0u);
}

TEST_F(FetchFilemapTest, EverySingleByteChangeIsRefused) {
  int accepted = 0;
  for (std::size_t i = 0; i < body_.size(); ++i) {
    // The expected digest and size stay those of the untouched body while the fault moves on to
    // byte i.
    server_.add_faults(url_, {{test::UpdateFault::Kind::corrupt, 0, i}});
    accepted += fetch_filemap(url_, sha256_hex(body_), static_cast<std::int64_t>(body_.size()), 5).ok();
  }
  EXPECT_EQ(accepted, 0);
}

}  // namespace
}  // namespace delvanook

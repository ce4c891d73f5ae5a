/*
 * Exercises a content pool in which each distinct file body is stored once under its SHA-256, and
 * version folders are made of hard links to those entries. The smaller tests cover adding, linking
 * and collecting unused entries in a temporary directory. The last one runs a whole delta update
 * against a local test server: fetch the file map, fetch the entries the pool lacks, then link the
 * new version folder. An entry has to be in the pool before a version can link to it, and it
 * becomes an orphan once the folders linking to it are gone.
 */
#include "infra/update/content_pool.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

// Every regular file under `root` by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // Keys use forward slashes and the map is sorted, so two folders compare equal whatever order
  // the directory walk takes. Empty directories do not show up in the result.
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (item.is_regular_file()) out[fs::relative(item.path(), root).generic_string()] = test::read_text(item.path());
  return out;
}

class ContentPoolTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Initialised from dir_, so dir_ has to stay declared before it.
  fs::path pool_ = pool_dir(dir_.path());
};

TEST_F(ContentPoolTest, EntriesAreNamedByDigestAndAddedOnce) {
  test::write_text(dir_ / "a.dll", "runtime");
  const PoolEntry entry = add_file_to_pool(pool_, dir_ / "a.dll");
  EXPECT_EQ(entry.sha256, sha256_hex("runtime"));
  EXPECT_EQ(entry.path, pool_ / entry.sha256.substr(0, 2) / (entry.sha256 + ".bin"));
  EXPECT_EQ(test::read_text(entry.path), "runtime");
  // Digests are accepted in upper case but folded to lower case, so "AB..." and "ab..." name the
  // same entry.
  EXPECT_EQ(pool_entry_path(pool_, "AB" + entry.sha256.substr(2)), pool_ / "ab" / ("ab" + entry.sha256.substr(2) + ".bin"));

  // Already pooled: the entry is left as it is (no copy).
  const auto before = fs::last_write_time(entry.path);
  test::write_text(dir_ / "other.dll", "different bytes");
  // The source file holds other bytes than the digest says, so an overwrite would show in the
  // content check that follows.
  EXPECT_EQ(add_file_to_pool_with_sha(pool_, dir_ / "other.dll", entry.sha256), entry.path);
  EXPECT_EQ(test::read_text(entry.path), "runtime");
  EXPECT_EQ(fs::last_write_time(entry.path), before);

  EXPECT_THROW(pool_entry_path(pool_, "abc"), std::invalid_argument);
  // The path part has 34 characters and the padding adds 30, which makes exactly 64. A length
  // check alone would let it through; it has to be refused for its non-hex characters.
  EXPECT_THROW(pool_entry_path(pool_, "../../../../../../../../etc/passwd" + std::string(30, 'a')), std::invalid_argument);
}

TEST_F(ContentPoolTest, LinkingReusesTheEntryAndReplacesOtherFiles) {
  test::write_text(dir_ / "a.dll", "runtime");
  const PoolEntry entry = add_file_to_pool(pool_, dir_ / "a.dll");
  const fs::path version = dir_ / "versions/2.2.0";
  const fs::path linked = link_into_version(entry.path, version, "_internal/a.dll");
  EXPECT_TRUE(fs::equivalent(linked, entry.path));
  // One name in the pool and one in the version folder.
  EXPECT_EQ(fs::hard_link_count(entry.path), 2u);
  EXPECT_EQ(link_into_version(entry.path, version, "_internal/a.dll"), linked);  // no-op
  EXPECT_EQ(fs::hard_link_count(entry.path), 2u);

  // A different file already sits at the target path; linking has to replace it, not keep it or
  // write through it.
  test::write_text(version / "b.dll", "stale");
  link_into_version(entry.path, version, "b.dll");
  EXPECT_EQ(test::read_text(version / "b.dll"), "runtime");
  EXPECT_TRUE(fs::equivalent(version / "b.dll", entry.path));
  EXPECT_THROW(link_into_version(entry.path, version, "../escape.dll"), InvalidManifest);
}

TEST_F(ContentPoolTest, GcRemovesEntriesNoVersionUsesAndEmptyPrefixes) {
  test::write_text(dir_ / "shared.dll", "shared");
  test::write_text(dir_ / "old.dll", "old only");
  const PoolEntry shared = add_file_to_pool(pool_, dir_ / "shared.dll");
  const PoolEntry old = add_file_to_pool(pool_, dir_ / "old.dll");
  link_into_version(shared.path, dir_ / "versions/2.1.0", "shared.dll");
  link_into_version(old.path, dir_ / "versions/2.1.0", "old.dll");
  link_into_version(shared.path, dir_ / "versions/2.2.0", "shared.dll");
  EXPECT_EQ(gc_orphan_entries(pool_), 0u);
  EXPECT_EQ(pool_stats(pool_).entries, 2u);

  // The entry of old.dll now has no version left, while shared.dll is still linked from 2.2.0.
  fs::remove_all(dir_ / "versions/2.1.0");
  const PoolStats stats = pool_stats(pool_);
  EXPECT_EQ(stats.orphans, 1u);
  // The byte count includes orphans that are not collected yet: 6 + 8 = 14.
  EXPECT_EQ(stats.bytes, std::string("shared").size() + std::string("old only").size());
  EXPECT_EQ(gc_orphan_entries(pool_), 1u);
  EXPECT_FALSE(fs::exists(old.path));
  // Relies on the two digests starting with different hex pairs, otherwise the prefix folder would
  // still hold the shared entry.
  EXPECT_FALSE(fs::exists(old.path.parent_path()));
  EXPECT_TRUE(fs::exists(shared.path));
  EXPECT_EQ(test::read_text(dir_ / "versions/2.2.0/shared.dll"), "shared");
  // A pool folder that does not exist counts as an empty one, not as an error.
  EXPECT_EQ(gc_orphan_entries(dir_ / "no-pool"), 0u);
  EXPECT_EQ(pool_stats(dir_ / "no-pool").entries, 0u);
}

// Two release folders that differ in a few files: an installation of the old one fetches
// only the changed files and assembles the new one byte for byte.
TEST_F(ContentPoolTest, DeltaFetchesOnlyChangedFilesAndAssemblesTheNewRelease) {
  const fs::path old_release = dir_ / "release-2.1.0", new_release = dir_ / "release-2.2.0";
  const std::map<std::string, std::string> common = {
      {"_internal/onnxruntime.so", std::string(200'000, 'o')},
      {"_internal/qt/widgets.so", std::string(50'000, 'q')},
      {"_internal/models/vad.onnx", std::string(30'000, 'v')},
      {"README.txt", "read me"},
  };
  for (const auto& [path, body] : common) {
    test::write_text(old_release / path, body);
    test::write_text(new_release / path, body);
  }
  test::write_text(old_release / "DelvaNook-real.exe", "old program");
  test::write_text(new_release / "DelvaNook-real.exe", "new program, slightly longer");
  test::write_text(old_release / "_internal/removed.dll", "gone in 2.2.0");
  test::write_text(new_release / "_internal/added.dll", "new in 2.2.0");
  test::write_text(new_release / "_internal/copy-of-readme.txt", "read me");  // content already pooled

  // The installed 2.1.0, made of links into the pool.
  const fs::path install = dir_ / "install";
  const fs::path pool = pool_dir(install);
  const Filemap old_map = filemap_for_folder(old_release, "2.1.0");
  // The pool must be filled before link_filemap_into runs, since that call links entries and does
  // not fetch them.
  for (const FilemapEntry& e : old_map.entries) add_file_to_pool_with_sha(pool, old_release / e.path, e.sha256);
  ASSERT_TRUE(link_filemap_into(old_map, pool, install / "versions/2.1.0").ok());

  // The server holds the whole pool of 2.2.0 and its file map.
  test::UpdateServer server;
  const Filemap new_map = filemap_for_folder(new_release, "2.2.0");
  // Everything is published, including files the client already has, so the request count below
  // shows what the client chose to fetch.
  for (const FilemapEntry& e : new_map.entries) server.publish_pool_file(test::read_text(new_release / e.path));
  const std::string map_body = new_map.to_json().dump();
  DeltaInfo delta;
  delta.filemap_url = server.publish_filemap("2.2.0-from-2.1.0.json", map_body);
  // Digest and size are taken from the same string that is served, because the client checks the
  // exact bytes and not the parsed JSON.
  delta.filemap_sha256 = sha256_hex(map_body);
  delta.filemap_size = static_cast<std::int64_t>(map_body.size());
  delta.files_pool_url = server.pool_url();

  auto fetched_map = fetch_filemap(delta.filemap_url, delta.filemap_sha256, delta.filemap_size, 5);
  ASSERT_TRUE(fetched_map.ok()) << fetched_map.message();
  std::vector<std::uint64_t> progress;
  BlobOptions blob;
  blob.timeout_sec = 5;
  blob.backoff_first_sec = 0;
  auto fetched = fetch_missing_into_pool(*fetched_map, delta, pool, install / "versions/2.2.0.partial/.dl-tmp",
                                         [&](std::uint64_t done, std::uint64_t) { progress.push_back(done); }, blob);
  ASSERT_TRUE(fetched.ok()) << fetched.message();
  // 28 + 12 = 40 bytes, for the program and added.dll.
  const std::uint64_t changed = std::string("new program, slightly longer").size() + std::string("new in 2.2.0").size();
  EXPECT_EQ(*fetched, changed);
  EXPECT_EQ(server.pool_requests(), 2u);
  EXPECT_EQ(server.pool_bytes_sent(), changed);
  // Progress is reported once for each of the seven map entries, pooled ones included, and ends at
  // the total of the map, not at the 40 bytes fetched.
  EXPECT_EQ(progress.size(), new_map.entries.size());
  EXPECT_EQ(progress.back(), static_cast<std::uint64_t>(new_map.total_bytes()));
  EXPECT_FALSE(fs::exists(install / "versions/2.2.0.partial/.dl-tmp"));

  ASSERT_TRUE(link_filemap_into(*fetched_map, pool, install / "versions/2.2.0").ok());
  EXPECT_EQ(tree(install / "versions/2.2.0"), tree(new_release));
  EXPECT_EQ(tree(install / "versions/2.1.0"), tree(old_release));
  // Unchanged content is one file on disk shared by both versions, not a second copy.
  EXPECT_TRUE(fs::equivalent(install / "versions/2.2.0/_internal/onnxruntime.so",
                             install / "versions/2.1.0/_internal/onnxruntime.so"));

  // A pool file that arrives tampered is refused and nothing lands in the pool.
  test::TempDir other;
  const fs::path other_pool = pool_dir(other.path());
  const FilemapEntry& exe = *std::find_if(new_map.entries.begin(), new_map.entries.end(),
                                          [](const FilemapEntry& e) { return e.path == "DelvaNook-real.exe"; });
  // One corrupt answer for each of the three attempts; with fewer, a later attempt would succeed.
  server.add_faults(delta.file_url(exe.sha256), {{test::UpdateFault::Kind::corrupt, 0, 3}, {test::UpdateFault::Kind::corrupt, 0, 3},
                                                  {test::UpdateFault::Kind::corrupt, 0, 3}});
  auto refused = fetch_missing_into_pool(new_map, delta, other_pool, other / "dl", {}, blob);
  // rfind with position 0 tests for a prefix, which leaves the digests at the end of the message
  // out of the comparison.
  EXPECT_EQ(refused.message().rfind("delta fetch failed for DelvaNook-real.exe (" + exe.sha256 + "): blob fetch failed after 3 attempts: sha256 mismatch", 0), 0u)
      << refused.message();
  EXPECT_FALSE(fs::exists(pool_entry_path(other_pool, exe.sha256)));
  // With the program missing from the pool, linking has to report failure.
  EXPECT_FALSE(link_filemap_into(new_map, other_pool, other / "versions/2.2.0").ok());
}

}  // namespace
}  // namespace delvanook

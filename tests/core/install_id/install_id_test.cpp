/*
 * Checks how an install id is derived: a machine seed is turned into 16 hex digits, and without a
 * usable seed a random one is kept in a fallback file. Most tests call `compute_install_id` with
 * their own seed function and a temporary directory, so they share no state. They compare its
 * result with `install_id_from_seed` applied to the stored text. Only the cache test goes through
 * `get_install_id` and the port registry, and it has to reset both around its steps.
 */
#include "core/install_id/install_id.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/reference/fixed_hardware_id.h"
#include "ports/registry.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

// The form of every id: exactly 16 characters, digits and lowercase a to f only.
bool is_id(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The lambda holds its own copy of the seed, so it stays valid after this function returns.
InstallIdSources seeded(std::optional<std::string> seed, const fs::path& dir) {
  return {[seed] { return seed; }, dir};
}

TEST(InstallId, SameSeedSameIdAcrossRunsAndDifferentSeedDifferentId) {
  test::TempDir dir;
  const std::string a = compute_install_id(seeded("4f1c0d7e9a6b43c2b1e0f9a8d7c6b5a4", dir.path()));
  EXPECT_TRUE(is_id(a)) << a;
  EXPECT_EQ(a, compute_install_id(seeded("4f1c0d7e9a6b43c2b1e0f9a8d7c6b5a4", dir.path())));
  // This seed differs from the first in its last digit only.
  const std::string b = compute_install_id(seeded("4f1c0d7e9a6b43c2b1e0f9a8d7c6b5a5", dir.path()));
  EXPECT_TRUE(is_id(b)) << b;
  EXPECT_NE(a, b);
  // The raw seed never shows, and a machine seed leaves no fallback file behind.
  EXPECT_EQ(a.find("4f1c0d7e"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / INSTALL_ID_FILE_NAME));
}

TEST(InstallId, WithoutSeedTheFallbackFileKeepsTheIdStable) {
  test::TempDir dir;
  // No seed and an empty seed are treated alike: both lead to the fallback file.
  for (const std::optional<std::string>& missing : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    // Without this removal the second round would read the seed stored by the first and never
    // create its own.
    fs::remove(dir / INSTALL_ID_FILE_NAME);
    const std::string first = compute_install_id(seeded(missing, dir.path()));
    ASSERT_TRUE(fs::exists(dir / INSTALL_ID_FILE_NAME));
    const std::string stored = test::read_text(dir / INSTALL_ID_FILE_NAME);
    EXPECT_EQ(stored.size(), 32u);
    EXPECT_EQ(stored.find('\n'), std::string::npos);
    EXPECT_EQ(first, install_id_from_seed(stored));
    // The second call finds the file and must reuse its seed, which is what keeps the id the same
    // between runs.
    EXPECT_EQ(first, compute_install_id(seeded(missing, dir.path())));
  }
  // Surrounding white space of a stored seed does not count.
  test::write_text(dir / INSTALL_ID_FILE_NAME, "  abc123\n");
  EXPECT_EQ(compute_install_id(seeded(std::nullopt, dir.path())), install_id_from_seed("abc123"));
}

TEST(InstallId, BlankFallbackFileIsReplacedByANewSeed) {
  test::TempDir dir;
  // White space alone counts as no seed. Otherwise it would be trimmed to an empty one.
  test::write_text(dir / INSTALL_ID_FILE_NAME, " \n\t");
  const std::string id = compute_install_id(seeded(std::nullopt, dir.path()));
  const std::string stored = test::read_text(dir / INSTALL_ID_FILE_NAME);
  EXPECT_EQ(stored.size(), 32u);
  EXPECT_EQ(id, install_id_from_seed(stored));
}

TEST(InstallId, UnwritableFallbackStillGivesAnId) {
  test::TempDir dir;
  test::write_text(dir / "blocker", "x");  // a file where the directory should be
  // A path below a regular file can't be created even by a privileged user, which file permissions
  // would not ensure. Nothing can be stored, so only the form of the id is checked.
  const std::string id = compute_install_id(seeded(std::nullopt, dir / "blocker"));
  EXPECT_TRUE(is_id(id));
}

TEST(InstallId, SeedSourceThatThrowsFallsBack) {
  test::TempDir dir;
  // The exception must not reach the caller; the seed then comes from the fallback file as if the
  // source had returned nothing.
  const std::string id =
      compute_install_id({[]() -> std::optional<std::string> { throw std::runtime_error("no registry"); }, dir.path()});
  EXPECT_EQ(id, install_id_from_seed(test::read_text(dir / INSTALL_ID_FILE_NAME)));
}

TEST(InstallId, CachedForTheProcessAndFixedForTheReferencePack) {
  detail::reset_registry_for_tests();
  // An id cached by an earlier test would hide the provider registered next.
  detail::reset_install_id_cache_for_tests();
  register_hardware_id_provider(std::make_shared<reference::FixedHardwareId>());
  const std::string first = get_install_id();
  EXPECT_EQ(first, install_id_from_seed(reference::FAKE_MACHINE_SEED));
  // A new provider has no effect while the cache is filled. Only after the reset below is its seed
  // read.
  register_hardware_id_provider(std::make_shared<reference::FixedHardwareId>("another-machine"));
  EXPECT_EQ(get_install_id(), first);
  detail::reset_install_id_cache_for_tests();
  EXPECT_NE(get_install_id(), first);
  // Leaves neither the fake id nor the fake provider to later tests in the process.
  detail::reset_install_id_cache_for_tests();
  detail::reset_registry_for_tests();
}

TEST(InstallId, RandomUuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = random_uuid_hex();
    // ASSERT stops the test here, since the indexing below needs all 32 characters.
    ASSERT_EQ(u.size(), 32u);
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Without dashes, index 12 is the version digit and index 16 holds the variant: its top bits
    // are 10, so it can only be 8, 9, a or b.
    EXPECT_EQ(u[12], '4');
    EXPECT_NE(std::string("89ab").find(u[16]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace delvanook

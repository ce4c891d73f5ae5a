// The parts together, as the update checker will use them: a signed manifest from the release
// server, the policy, then either the delta through the content pool or the full package.
#include <string>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "infra/update/content_pool.h"
#include "infra/update/downloader.h"
#include "infra/update/filemap.h"
#include "infra/update/launcher_contract.h"
#include "infra/update/manifest.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

TEST(UpdateFlow, SignedManifestToStagedVersionAndFullPackage) {
  test::TempDir dir;
  test::UpdateServer server;
  // A fixed seed gives the same key pair on each run. The manifest below is signed with this seed,
  // and the public key derived from it is the one entry in the list that fetch_manifest checks
  // against.
  Ed25519Seed seed{};
  seed.fill(42);
  const std::vector<Ed25519PublicKey> keys = {ed25519_public_key(seed)};

  // The installed 2.1.0 and the release 2.2.0, differing in the program only.
  const fs::path release = dir / "release-2.2.0";
  test::write_text(release / "DelvaNook-real.exe", "program 2.2.0");
  // The same 40,000 bytes go into the installed runtime.so further down, so its content is already
  // in the pool and the delta has to bring only the program.
  test::write_text(release / "_internal/runtime.so", std::string(40'000, 'r'));
  const SideBySideLayout install{dir / "install"};
  test::write_text(dir / "old.exe", "program 2.1.0");
  test::write_text(dir / "runtime.so", std::string(40'000, 'r'));
  const PoolEntry old_exe = add_file_to_pool(install.pool(), dir / "old.exe");
  const PoolEntry runtime = add_file_to_pool(install.pool(), dir / "runtime.so");
  link_into_version(old_exe.path, install.version_dir("2.1.0"), REAL_EXECUTABLE_NAME);
  link_into_version(runtime.path, install.version_dir("2.1.0"), "_internal/runtime.so");
  ASSERT_TRUE(write_current_version(install.root, "2.1.0").ok());

  const Filemap map = filemap_for_folder(release, "2.2.0");
  // Both files are published, including the unchanged one, so the single pool request counted
  // later comes from the client's choice and not from what the server happens to offer.
  for (const FilemapEntry& e : map.entries) server.publish_pool_file(test::read_text(release / e.path));
  // The body is dumped once and reused for publishing, hash and size, so the manifest describes
  // exactly the bytes that are served.
  const std::string map_body = map.to_json().dump();
  const std::string package = "the full package of 2.2.0";
  const std::string package_url = server.publish_package("DelvaNook-2.2.0-cpu.zip", package);
  nlohmann::json document = {
      {"version", "2.2.0"},
      {"channel", "stable"},
      {"variant", "cpu"},
      {"released_at", "2026-05-07T12:00:00Z"},
      {"full", {{"url", server.base_url() + "/packages/missing.zip"}, {"mirrors", {package_url}}, {"size", package.size()}, {"sha256", sha256_hex(package)}}},
      {"delta_from",
       {{"2.1.0",
         {{"filemap_url", server.publish_filemap("2.2.0.json", map_body)},
          {"filemap_sha256", sha256_hex(map_body)},
          {"filemap_size", map_body.size()},
          {"files_pool_url", server.pool_url()},
          {"total_bytes", 13}}}}},
  };
  const std::string manifest_url = server.publish_manifest("stable", "cpu", sign_manifest(document, seed).dump());

  auto manifest = fetch_manifest(manifest_url, 5.0, keys);
  ASSERT_TRUE(manifest.ok()) << manifest.message();
  // The installed 2.1.0 matches the key under delta_from, which is why a delta is expected here
  // beside the full package.
  const auto info = pick_update(*manifest, *read_current_version(install.root), "cpu", "stable", "0123456789abcdef");
  ASSERT_TRUE(info && info->delta);

  // Delta: only the program crosses the wire.
  auto fetched_map = fetch_filemap(info->delta->filemap_url, info->delta->filemap_sha256, info->delta->filemap_size, 5.0);
  ASSERT_TRUE(fetched_map.ok()) << fetched_map.message();
  BlobOptions blob;
  // With no back-off a retry does not slow the test down.
  blob.backoff_first_sec = 0;
  auto fetched = fetch_missing_into_pool(*fetched_map, *info->delta, install.pool(), install.staging_dir("2.2.0") / ".dl-tmp", {}, blob);
  ASSERT_TRUE(fetched.ok()) << fetched.message();
  // "program 2.2.0" is 13 bytes long, the total_bytes of the manifest. One request for 13 bytes
  // shows that runtime.so was found in the pool.
  EXPECT_EQ(*fetched, 13u);
  EXPECT_EQ(server.pool_requests(), 1u);
  // The order matters: the pool must hold each file before the version is linked from it, and
  // current.txt names 2.2.0 only after its directory is complete.
  ASSERT_TRUE(link_filemap_into(*fetched_map, install.pool(), install.version_dir("2.2.0")).ok());
  ASSERT_TRUE(write_current_version(install.root, "2.2.0").ok());
  EXPECT_EQ(read_current_version(install.root), "2.2.0");
  EXPECT_EQ(test::read_text(install.real_executable("2.2.0")), "program 2.2.0");

  // Full package: the first URL is gone, the mirror serves it.
  DownloadOptions options;
  // The first URL points to missing.zip, so the download has to move on to the mirror, and zero
  // back-off keeps that quick.
  options.backoff_first_sec = 0;
  const fs::path dest = dir / "downloads/DelvaNook-2.2.0-cpu.zip";
  auto zip = download(info->manifest.full, dest, dest.string() + ".state.json", {}, nullptr, options);
  ASSERT_TRUE(zip.ok()) << zip.message();
  EXPECT_EQ(test::read_text(*zip), package);

  // Once 2.2.0 is installed, the same manifest offers nothing.
  EXPECT_FALSE(pick_update(*manifest, "2.2.0", "cpu", "stable", "0123456789abcdef"));
}

}  // namespace
}  // namespace delvanook

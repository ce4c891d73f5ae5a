/*
 * Checks SHA-256 hashing from three sides: whole strings against published digests, an incremental
 * hasher fed in pieces, and a file read from disk. The fixed vectors anchor correctness; the other
 * two tests compare one path through the hasher with the one-shot result, so they show agreement
 * and rely on the first test for truth.
 */
#include "common/sha256.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "common/status.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

// FIPS 180-2 appendix B and the NIST example vectors.
TEST(Sha256, StandardVectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [message, digest] : cases) {
    // The trace is cut to 20 bytes so the million-letter message does not flood a failure report.
    SCOPED_TRACE(message.substr(0, 20));
    EXPECT_EQ(sha256_hex(message), digest);
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheSameDigest) {
  std::string message;
  // Multiplying by the odd number 7 visits all 256 byte values before the pattern repeats, so
  // swapped or skipped neighbouring bytes change the digest.
  for (int i = 0; i < 300; ++i) message += static_cast<char>(i * 7 + 3);
  const std::string whole = sha256_hex(message);
  // Lengths around the 55/56/64-byte padding edges, fed in uneven pieces.
  for (const std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 300u}) {
    for (const std::size_t piece : {1u, 3u, 64u, 100u}) {
      Sha256 hash;
      // The last piece shrinks to what is left: length 65 in pieces of 64 is fed as 64, then 1.
      for (std::size_t at = 0; at < length; at += piece) hash.update(std::string_view(message).substr(at, std::min(piece, length - at)));
      EXPECT_EQ(hash.finish_hex(), sha256_hex(message.substr(0, length))) << length << " in pieces of " << piece;
    }
  }
  // finish() starts a new message.
  Sha256 hash;
  hash.update("abc");
  hash.finish();
  hash.update(message);
  EXPECT_EQ(hash.finish_hex(), whole);
}

TEST(Sha256, FilesAreHashedInPieces) {
  test::TempDir dir;
  const std::string content(3 * 1024 * 1024 + 17, 'a');
  test::write_text(dir / "big.bin", content);
  EXPECT_EQ(sha256_file_hex(dir / "big.bin"), sha256_hex(content));
  // A missing file must throw, not yield the digest of empty input.
  EXPECT_THROW(sha256_file_hex(dir / "missing.bin"), StatusError);
}

}  // namespace
}  // namespace delvanook

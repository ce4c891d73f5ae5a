/*
 * Checks SHA-512 hashing against published digests, then checks that an incremental hasher gives
 * the one-shot digest however its input is divided. The piecewise test proves only agreement
 * between the two paths, so the fixed vectors have to hold for it to mean anything. It ends by
 * using one hasher for two messages in a row.
 */
#include "common/sha512.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace delvanook {
namespace {

// FIPS 180-2 appendix C and the NIST example vectors.
TEST(Sha512, StandardVectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {std::string(1000000, 'a'),
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const auto& [message, digest] : cases) {
    SCOPED_TRACE(message.substr(0, 20));
    EXPECT_EQ(sha512_hex(message), digest);
  }
}

TEST(Sha512, PiecesOfAnySizeGiveTheSameDigest) {
  std::string message;
  for (int i = 0; i < 400; ++i) message += static_cast<char>(i * 7 + 3);
  // Lengths around the 111/112/128-byte padding edges, fed in uneven pieces.
  for (const std::size_t length : {0u, 111u, 112u, 113u, 127u, 128u, 129u, 239u, 240u, 400u}) {
    // Length 0 never enters the feeding loop below, so it also checks that finishing without any
    // update gives the digest of the empty message.
    const std::string whole = sha512_hex(message.substr(0, length));
    for (const std::size_t piece : {1u, 5u, 128u, 200u}) {
      Sha512 hash;
      // Length 111 in pieces of 5 makes 22 full updates and one of a single byte; a piece longer
      // than the message makes one update.
      for (std::size_t at = 0; at < length; at += piece)
        hash.update(std::string_view(message).substr(at, std::min(piece, length - at)));
      EXPECT_EQ(hash.finish_hex(), whole) << length << " in pieces of " << piece;
    }
  }
  // The object starts over after finish().
  Sha512 reused;
  // If any of these bytes or their count survived finish(), the digest of "abc" below would
  // differ.
  reused.update("junk");
  (void)reused.finish();
  reused.update("abc");
  EXPECT_EQ(reused.finish_hex(), sha512_hex("abc"));
}

}  // namespace
}  // namespace delvanook

/*
 * Checks Ed25519 key derivation, signing and verification in two ways: against the RFC 8032 test
 * vectors and against libsodium as the reference. Beyond valid signatures it covers bit flips,
 * wrong lengths, scalars out of range, points of small order and non-canonical encodings, which a
 * verifier that only evaluates the curve equation could accept. The helpers convert between hex
 * text, raw byte strings and the seed array. The suite setup initialises libsodium before any test
 * runs, and the random tests use fixed seeds, so failures can be repeated.
 */
#include "infra/update/ed25519.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/sha512.h"

namespace delvanook {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  // Takes two digits per byte; a single digit left over at the end is ignored, so "abc" gives the
  // one byte 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  // The bytes have to be unsigned here: as a signed char, 0x80 and above would shift to a negative
  // index into DIGITS.
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

template <std::size_t N>
std::string str(const std::array<std::uint8_t, N>& bytes) {
  // The length is passed explicitly because keys and signatures may contain zero bytes.
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

// The input must not be longer than the seed array, since the copy does not check; a shorter input
// leaves the rest zero.
Ed25519Seed seed_of(std::string_view bytes) {
  Ed25519Seed seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

// Seed, key and signature are hex text, but message holds raw bytes that are already decoded.
struct Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  std::string message;
  const char* signature;
};

// RFC 8032 section 7.1.
const std::vector<Vector>& rfc_vectors() {
  // Built once on first use, so references into it stay valid through a test. Tests pick entries
  // by index, so the order matters: 0 has an empty message, 1 a message of one byte and 2 one of
  // two bytes.
  static const std::vector<Vector> vectors = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", unhex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", unhex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       unhex("08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
             "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
             "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
             "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
             "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
             "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
             "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
             "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
             "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
             "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
             "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
             "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
             "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
             "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
             "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
             "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
             "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
             "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
             "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
             "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
             "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
             "c60c905c15fc910840b94c00a0b9d0"),
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  return vectors;
}

bool sodium_verify(std::string_view key, std::string_view message, std::string_view signature) {
  // libsodium takes bare pointers and reads 32 and 64 bytes from them, so the lengths have to be
  // checked before the call.
  if (key.size() != 32 || signature.size() != 64) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

class Ed25519Test : public ::testing::Test {
 protected:
  // sodium_init returns 1 if the library was already initialised and a negative value only on
  // failure, so 1 counts as success too.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(Ed25519Test, RfcVectorsSignAndVerify) {
  for (const Vector& v : rfc_vectors()) {
    SCOPED_TRACE(v.name);
    const Ed25519Seed seed = seed_of(unhex(v.seed));
    EXPECT_EQ(hex(str(ed25519_public_key(seed))), v.public_key);
    // Ed25519 signatures are deterministic, which is why the output can be compared byte for byte.
    EXPECT_EQ(hex(str(ed25519_sign(seed, v.message))), v.signature);
    EXPECT_TRUE(ed25519_verify(unhex(v.public_key), v.message, unhex(v.signature)));
  }
}

TEST_F(Ed25519Test, EverySingleBitFlipIsRejected) {
  // The two-byte message keeps the full sweep small: 16 + 512 + 256 = 784 verifications.
  const Vector& v = rfc_vectors()[2];
  const std::string key = unhex(v.public_key), signature = unhex(v.signature);
  auto flipped = [](std::string s, std::size_t bit) {
    // Bits are counted from the lowest bit of byte 0, so bit 10 is mask 4 in byte 1.
    s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
    return s;
  };
  int accepted = 0;
  for (std::size_t bit = 0; bit < 8 * v.message.size(); ++bit) accepted += ed25519_verify(key, flipped(v.message, bit), signature);
  for (std::size_t bit = 0; bit < 512; ++bit) accepted += ed25519_verify(key, v.message, flipped(signature, bit));
  for (std::size_t bit = 0; bit < 256; ++bit) accepted += ed25519_verify(flipped(key, bit), v.message, signature);
  EXPECT_EQ(accepted, 0);
}

TEST_F(Ed25519Test, MalformedInputsAreRejected) {
  const Vector& v = rfc_vectors()[1];
  const std::string key = unhex(v.public_key), signature = unhex(v.signature);
  EXPECT_FALSE(ed25519_verify(key, v.message, signature.substr(0, 63)));
  // The extra zero byte would go unnoticed if only the first 64 bytes were looked at.
  EXPECT_FALSE(ed25519_verify(key, v.message, signature + '\0'));
  EXPECT_FALSE(ed25519_verify(key.substr(0, 31), v.message, signature));
  EXPECT_FALSE(ed25519_verify(key + '\0', v.message, signature));
  EXPECT_FALSE(ed25519_verify("", v.message, ""));

  // s + L names the same residue but is not the canonical scalar.
  std::string s_plus_l = signature;
  // L is the order of the base point, stored like s with the lowest byte first.
  const std::string l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds L to s, the second half of the signature, byte by byte from the lowest. At i = 1, 0x5a +
  // 0xd3 = 0x12d, so 0x2d is stored and 1 is carried; the next byte becomes 0xc1 + 0xf5 + 1 =
  // 0x1b7.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(s_plus_l[32 + i]) + static_cast<unsigned char>(l[i]) + carry;
    s_plus_l[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // The sum still fits in 32 bytes, so the refusal below is due to the range of s and not to a
  // truncated value.
  ASSERT_EQ(carry, 0u);
  // Both scalars satisfy the same equation, so only the check that s is below L refuses this
  // second form of the signature.
  EXPECT_FALSE(ed25519_verify(key, v.message, s_plus_l));
  EXPECT_FALSE(sodium_verify(key, v.message, s_plus_l));

  // A y field of p or more: every bit set apart from the sign, and p itself.
  const std::string all_ones = unhex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // p is 2^255 - 19, lowest byte first; all_ones is 2^255 - 1, which is p + 18.
  const std::string p = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // Each value is tried as the public key and as R, the first half of the signature, since both
  // are encoded points.
  for (const std::string& bad : {all_ones, p}) {
    EXPECT_FALSE(ed25519_verify(bad, v.message, signature));
    EXPECT_FALSE(ed25519_verify(key, v.message, bad + signature.substr(32)));
  }
}

// The eight points of small order, and non-canonical encodings (y + p for small y).
std::vector<std::string> suspicious_encodings() {
  // The neutral element has to stay first, because a test takes it by index. Entries that differ
  // only in the top bit of the last byte have the same y and a different sign bit.
  std::vector<std::string> out = {
      unhex("0100000000000000000000000000000000000000000000000000000000000000"),  // neutral element
      unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // order 2
      unhex("0000000000000000000000000000000000000000000000000000000000000000"),  // order 4
      unhex("0000000000000000000000000000000000000000000000000000000000000080"),
      unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),  // order 8
      unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
      unhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
      unhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
  };
  // Only y from 0 to 18 fits: 0xed + 18 = 0xff needs no carry, and y = 19 would reach 2^255. With
  // both sign bits this adds 38 encodings to the eight above.
  for (int y = 0; y < 19; ++y) {
    std::string e = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    e[0] = static_cast<char>(0xed + y);
    out.push_back(e);
    // Sets the top bit of the last byte, which holds the sign of x.
    e[31] = static_cast<char>(0xff);
    out.push_back(e);
  }
  return out;
}

TEST_F(Ed25519Test, SmallOrderAndNonCanonicalPointsAreRejectedLikeTheReference) {
  const Vector& v = rfc_vectors()[0];
  const std::string key = unhex(v.public_key), signature = unhex(v.signature);
  for (const std::string& point : suspicious_encodings()) {
    SCOPED_TRACE(hex(point));
    EXPECT_FALSE(ed25519_verify(point, v.message, signature));
    // Keeps the original s and replaces only R.
    EXPECT_FALSE(ed25519_verify(key, v.message, point + signature.substr(32)));
    EXPECT_FALSE(sodium_verify(key, v.message, point + signature.substr(32)));
  }

  // With the neutral element as key, R = B and s = 1 satisfy [s]B = R + [k]A for every message.
  const std::string neutral = suspicious_encodings()[0];
  const std::string base = unhex("5866666666666666666666666666666666666666666666666666666666666666");
  const std::string one = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  // The key adds nothing to the sum whatever k is, so the equation holds and only a check of the
  // key itself can refuse the signature.
  EXPECT_FALSE(ed25519_verify(neutral, "any message", base + one));
  EXPECT_FALSE(sodium_verify(neutral, "any message", base + one));

  // With the neutral element as R and s = k·a, the equation holds for a real key.
  const std::string message = "release 9.9.9";
  unsigned char h[64];
  // Derives the secret scalar as the signer does: hash the seed, then clamp the first 32 bytes.
  // Clamping clears the lowest three bits, clears the top bit and sets the one below it.
  crypto_hash_sha512(h, reinterpret_cast<const unsigned char*>(unhex(v.seed).data()), 32);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  unsigned char a_wide[64] = {}, a[32], k[32], s[32];
  // The reduction reads 64 bytes, so the 32-byte scalar is extended with zeros at its high end.
  std::copy(h, h + 32, a_wide);
  crypto_core_ed25519_scalar_reduce(a, a_wide);
  // The verifier hashes R, key and message in this order to get k; another order would give a
  // different k and the equation would not hold.
  const std::string to_hash = neutral + key + message;
  unsigned char k_wide[64];
  crypto_hash_sha512(k_wide, reinterpret_cast<const unsigned char*>(to_hash.data()), to_hash.size());
  crypto_core_ed25519_scalar_reduce(k, k_wide);
  // With s = k·a mod L, [s]B equals [k]A, and the neutral R adds nothing. This s is also below L,
  // so the range check does not catch it; the refusal has to come from the check on R.
  crypto_core_ed25519_scalar_mul(s, k, a);
  const std::string forged = neutral + std::string(reinterpret_cast<const char*>(s), 32);
  EXPECT_FALSE(ed25519_verify(key, message, forged));
  EXPECT_FALSE(sodium_verify(key, message, forged));
}

// Random keys, messages and tampered signatures, each checked against libsodium.
TEST_F(Ed25519Test, AgreesWithTheReferenceOnRandomInputs) {
  std::mt19937_64 rng(20261219);
  auto random_bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
  };
  int disagreements = 0, accepted = 0, cases = 0;
  // Counts our acceptances separately from the disagreements, so the totals below also notice the
  // case where both sides accept a tampered input. ADD_FAILURE does not end the test and prints
  // the inputs in hex for repeating the case.
  auto check = [&](const std::string& key, const std::string& message, const std::string& signature) {
    const bool ours = ed25519_verify(key, message, signature);
    const bool reference = sodium_verify(key, message, signature);
    ++cases;
    accepted += ours;
    if (ours != reference) {
      ++disagreements;
      ADD_FAILURE() << "key " << hex(key) << " sig " << hex(signature) << " message " << hex(message)
                    << ": ours " << ours << ", reference " << reference;
    }
  };
  for (int round = 0; round < 400; ++round) {
    const std::string seed = random_bytes(32);
    // Lengths run from 0 to 299, so empty messages can occur.
    const std::string message = random_bytes(rng() % 300);
    unsigned char pk[32], sk[64], sig[64];
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
    // The length output is not needed, as a detached signature has 64 bytes.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    const std::string key(reinterpret_cast<const char*>(pk), 32);
    const std::string reference_sig(reinterpret_cast<const char*>(sig), 64);

    // Our signer produces the reference's deterministic signature and key.
    ASSERT_EQ(str(ed25519_public_key(seed_of(seed))), key);
    ASSERT_EQ(str(ed25519_sign(seed_of(seed), message)), reference_sig);
    check(key, message, reference_sig);

    std::string bad_sig = reference_sig;
    // The XOR value lies between 1 and 255 and is never 0, so the byte is sure to change.
    bad_sig[rng() % 64] ^= static_cast<char>(1 + rng() % 255);
    check(key, message, bad_sig);
    std::string bad_key = key;
    bad_key[rng() % 32] ^= static_cast<char>(1 + rng() % 255);
    check(bad_key, message, reference_sig);
    // An empty message has no byte to change, and the remainder by its size would be undefined.
    if (!message.empty()) {
      std::string bad_message = message;
      bad_message[rng() % message.size()] ^= static_cast<char>(1 + rng() % 255);
      check(key, bad_message, reference_sig);
    }
    check(random_bytes(32), message, random_bytes(64));
    // A high s byte makes s >= L most of the time.
    std::string high_s = reference_sig;
    // Bit 4 is always set and the other seven are random, so the top byte of s is at least 0x10,
    // which is the top byte of L.
    high_s[63] = static_cast<char>(0x10 | (rng() & 0xef));
    check(key, message, high_s);
  }
  EXPECT_EQ(disagreements, 0);
  EXPECT_EQ(accepted, 400);  // exactly the untouched signatures
  // Each round makes five checks, and a sixth if its message is not empty, so 400 rounds give 2000
  // plus the number of non-empty messages.
  EXPECT_GT(cases, 2000);
}

TEST_F(Ed25519Test, Sha512AgreesWithTheReference) {
  std::mt19937 rng(7);
  // Steps are 1 to 13 bytes. SHA-512 padding needs an extra block when the length modulo 128 is
  // 112 to 127; that span is 16 wide, so no step can jump over it.
  for (std::size_t length = 0; length < 600; length += 1 + rng() % 13) {
    std::string message(length, '\0');
    for (char& c : message) c = static_cast<char>(rng());
    unsigned char digest[64];
    crypto_hash_sha512(digest, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EXPECT_EQ(sha512_hex(message), hex(std::string_view(reinterpret_cast<const char*>(digest), 64))) << length;
  }
}

}  // namespace
}  // namespace delvanook

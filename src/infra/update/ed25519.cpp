/*
 * Signs and verifies messages with Ed25519 in layers: field elements, curve points made of them,
 * and scalars reduced modulo the group order. Verification decodes the public key and the first
 * half of the signature into points, hashes both encodings with the message into a scalar and
 * compares the two sides of the signature equation. Signing expands the seed into a scalar and a
 * prefix and derives its nonce from that prefix and the message, so equal input gives an equal
 * signature. The curve constants and the base point are computed on first use and shared
 * afterwards.
 */
#include "infra/update/ed25519.h"

#include <cstring>
#include <initializer_list>

#include "common/sha512.h"

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, points in extended twisted Edwards
// coordinates (X, Y, Z, T) with x = X/Z, y = Y/Z, xy = T/Z, scalars modulo the group order L.

namespace delvanook {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
using Bytes32 = std::array<std::uint8_t, 32>;

constexpr u64 MASK51 = (u64(1) << 51) - 1;

// The value is the sum of v[i] * 2^(51 * i). One residue can have several limb patterns, since a
// limb may run slightly past 51 bits and the value may reach p; compare through fe_bytes, not limb
// by limb.
struct Fe {
  u64 v[5];
};

Fe fe_small(u64 n) { return Fe{{n, 0, 0, 0, 0}}; }

// A carry out of limb 4 stands for 2^255, which is 19 modulo p. It lands in limb 0 after that limb
// was masked, hence the second round; afterwards limb 0 exceeds the mask by 19 at most.
void fe_carry(Fe& a) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= MASK51;
    }
    const u64 top = a.v[4] >> 51;
    a.v[4] &= MASK51;
    a.v[0] += 19 * top;
  }
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  fe_carry(r);
  return r;
}

// a - b computed as a + 4p - b, so no limb goes below zero for carried inputs.
Fe fe_sub(const Fe& a, const Fe& b) {
  // MASK51 - 18 is 2^51 - 19, the lowest limb of p. Each limb of 4p is close to 2^53, well above a
  // carried limb of b.
  static constexpr u64 FOUR_P[5] = {4 * (MASK51 - 18), 4 * MASK51, 4 * MASK51, 4 * MASK51, 4 * MASK51};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + FOUR_P[i] - b.v[i];
  fe_carry(r);
  return r;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const u64 b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  // 2^255 = 19 (mod p): products that overflow the fifth limb wrap round times 19.
  const u64 b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
  u128 r0 = (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 + (u128)a4 * b1_19;
  u128 r1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 + (u128)a4 * b2_19;
  u128 r2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 + (u128)a4 * b3_19;
  u128 r3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19;
  u128 r4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  Fe r;
  // The sums are far wider than 64 bits, so each carry is passed on in 128 bits before its limb is
  // masked.
  r1 += r0 >> 51;
  r.v[0] = static_cast<u64>(r0) & MASK51;
  r2 += r1 >> 51;
  r.v[1] = static_cast<u64>(r1) & MASK51;
  r3 += r2 >> 51;
  r.v[2] = static_cast<u64>(r2) & MASK51;
  r4 += r3 >> 51;
  r.v[3] = static_cast<u64>(r3) & MASK51;
  const u128 top = r4 >> 51;
  r.v[4] = static_cast<u64>(r4) & MASK51;
  const u128 low = static_cast<u128>(r.v[0]) + top * 19;
  r.v[0] = static_cast<u64>(low) & MASK51;
  r.v[1] += static_cast<u64>(low >> 51);
  fe_carry(r);
  return r;
}

Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

// a^e for an exponent given as 32 little-endian bytes (square and multiply from the top bit).
Fe fe_pow(const Fe& a, const Bytes32& e) {
  Fe r = fe_small(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_sq(r);
    // This branch follows the exponent, so pass only public ones; the calls here use the fixed
    // constants below.
    if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

// Exponents: p - 2 (inversion), (p + 3) / 8 (square root candidate), (p - 1) / 4 (sqrt(-1)).
constexpr Bytes32 exponent(std::uint8_t low, std::uint8_t high) {
  Bytes32 e{};
  e[0] = low;
  for (int i = 1; i < 31; ++i) e[i] = 0xff;
  e[31] = high;
  return e;
}
// p is ed ff ... ff 7f in little-endian bytes, so p - 2 begins with eb. The other two are 2^252 -
// 2 and 2^253 - 5, with the same run of ff in the middle.
constexpr Bytes32 P_MINUS_2 = exponent(0xeb, 0x7f);
constexpr Bytes32 P_PLUS_3_OVER_8 = exponent(0xfe, 0x0f);
constexpr Bytes32 P_MINUS_1_OVER_4 = exponent(0xfb, 0x1f);

// By Fermat's little theorem a^(p-2) is 1/a; zero gives zero instead of an error.
Fe fe_inv(const Fe& a) { return fe_pow(a, P_MINUS_2); }

// The canonical little-endian encoding (value fully reduced below p).
Bytes32 fe_bytes(Fe a) {
  fe_carry(a);
  // q ends as 1 exactly when the value is p or more, because adding 19 then carries past bit 254.
  // For p itself the lowest limb becomes 2^51, the carry runs through every limb, and adding 19
  // while dropping the overflow leaves 0.
  u64 q = (a.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.v[i] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= MASK51;
  }
  a.v[4] &= MASK51;
  // Limb 1 starts at bit 51, so word 0 takes its low 13 bits and word 1 the other 38; the later
  // limbs are split the same way.
  const u64 w[4] = {a.v[0] | a.v[1] << 51, a.v[1] >> 13 | a.v[2] << 38, a.v[2] >> 26 | a.v[3] << 25,
                    a.v[3] >> 39 | a.v[4] << 12};
  Bytes32 out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return out;
}

// The low 255 bits of `b` (the top bit is ignored).
Fe fe_from_bytes(const std::uint8_t* b) {
  u64 w[4] = {0, 0, 0, 0};
  for (int i = 0; i < 32; ++i) w[i / 8] |= static_cast<u64>(b[i]) << (8 * (i % 8));
  return Fe{{w[0] & MASK51, (w[0] >> 51 | w[1] << 13) & MASK51, (w[1] >> 38 | w[2] << 26) & MASK51,
             (w[2] >> 25 | w[3] << 39) & MASK51, (w[3] >> 12) & MASK51}};
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_bytes(a) == fe_bytes(b); }
bool fe_is_zero(const Fe& a) { return fe_bytes(a) == Bytes32{}; }
int fe_parity(const Fe& a) { return fe_bytes(a)[0] & 1; }

// Picks b when `choose` is 1 and a when it is 0, without branching on it.
Fe fe_select(const Fe& a, const Fe& b, u64 choose) {
  // 1 becomes all ones and 0 stays zero; a value of choose other than these would mix the bits of
  // both inputs.
  const u64 mask = 0 - choose;
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] ^ (mask & (a.v[i] ^ b.v[i]));
  return r;
}

// Scaling the coordinates by a common factor leaves the point unchanged, so use point_equal
// instead of comparing fields. T has to be kept in step with the others, because point_add reads
// it.
struct Point {
  Fe X, Y, Z, T;
};

struct Curve {
  Fe d;
  Fe d2;
  Fe sqrt_m1;
  Curve();
};

const Curve& curve();

Point identity() { return Point{fe_small(0), fe_small(1), fe_small(1), fe_small(0)}; }

// The unified addition of RFC 8032 (complete on this curve, so it doubles too).
Point point_add(const Point& p, const Point& q) {
  const Curve& c = curve();
  const Fe a = fe_mul(fe_sub(p.Y, p.X), fe_sub(q.Y, q.X));
  const Fe b = fe_mul(fe_add(p.Y, p.X), fe_add(q.Y, q.X));
  const Fe cc = fe_mul(fe_mul(p.T, c.d2), q.T);
  const Fe zz = fe_mul(p.Z, q.Z);
  const Fe d = fe_add(zz, zz);
  const Fe e = fe_sub(b, a);
  const Fe f = fe_sub(d, cc);
  const Fe g = fe_add(d, cc);
  const Fe h = fe_add(b, a);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// [k]P for a 256-bit little-endian scalar. Every bit costs the same work and the choice
// is a masked select, so the signer's secret scalars leave no trace in branches.
Point scalar_mult(const Point& point, const Bytes32& k) {
  Point q = identity();
  Point p = point;
  // Goes from the lowest bit up while p doubles each round. For k = 5 the sums taken are P at bit
  // 0 and 4P at bit 2; at bit 1 the sum is computed and dropped.
  for (int bit = 0; bit < 256; ++bit) {
    const u64 set = (k[bit / 8] >> (bit % 8)) & 1;
    const Point sum = point_add(q, p);
    q = Point{fe_select(q.X, sum.X, set), fe_select(q.Y, sum.Y, set), fe_select(q.Z, sum.Z, set),
              fe_select(q.T, sum.T, set)};
    p = point_add(p, p);
  }
  return q;
}

// Compares X1/Z1 with X2/Z2 by cross-multiplying, which avoids two costly inversions.
bool point_equal(const Point& p, const Point& q) {
  return fe_equal(fe_mul(p.X, q.Z), fe_mul(q.X, p.Z)) && fe_equal(fe_mul(p.Y, q.Z), fe_mul(q.Y, p.Z));
}

// Three doublings give [8]P, which is the neutral element exactly for the points whose order
// divides the cofactor 8. Testing Y = Z as well as X = 0 excludes (0, -1).
bool is_small_order(const Point& p) {
  Point q = point_add(p, p);
  q = point_add(q, q);
  q = point_add(q, q);
  return fe_is_zero(q.X) && fe_equal(q.Y, q.Z);
}

Bytes32 encode(const Point& p) {
  const Fe zi = fe_inv(p.Z);
  Bytes32 out = fe_bytes(fe_mul(p.Y, zi));
  // y needs only 255 bits, so the free top bit carries the parity of x, from which decode picks
  // the right root.
  out[31] |= static_cast<std::uint8_t>(fe_parity(fe_mul(p.X, zi)) << 7);
  return out;
}

// RFC 8032 5.1.3. False for y >= p and for encodings that name no curve point.
bool decode(const std::uint8_t* b, Point& out) {
  // y is too large only if its top seven bits are set, the low byte is ed or more and the bytes
  // between are all ff; a single other byte in the loop settles it as below p.
  bool below_p = (b[31] & 0x7f) != 0x7f || b[0] < 0xed;
  for (int i = 1; i < 31 && !below_p; ++i) below_p = b[i] != 0xff;
  if (!below_p) return false;
  const int sign = b[31] >> 7;
  const Curve& c = curve();
  const Fe y = fe_from_bytes(b);
  const Fe yy = fe_sq(y);
  const Fe u = fe_sub(yy, fe_small(1));
  const Fe v = fe_add(fe_mul(c.d, yy), fe_small(1));
  // The curve equation solved for x^2 = (y^2 - 1) / (d y^2 + 1). The divisor cannot be zero, since
  // -1/d is not a square modulo p.
  const Fe xx = fe_mul(u, fe_inv(v));
  Fe x = fe_small(0);
  if (fe_is_zero(xx)) {
    // Zero has no odd counterpart, so a set sign bit here would be a second encoding of the same
    // point.
    if (sign == 1) return false;
  } else {
    x = fe_pow(xx, P_PLUS_3_OVER_8);
    // The square of the candidate is either xx or -xx. In the second case multiplying by sqrt(-1)
    // corrects it; if that fails too, xx has no root and y belongs to no point.
    if (!fe_equal(fe_sq(x), xx)) x = fe_mul(x, c.sqrt_m1);
    if (!fe_equal(fe_sq(x), xx)) return false;
    // p is odd, so x and p - x differ in parity and exactly one of them fits the sign bit.
    if (fe_parity(x) != sign) x = fe_sub(fe_small(0), x);
  }
  out = Point{x, y, fe_small(1), fe_mul(x, y)};
  return true;
}

Curve::Curve() {
  // Uses field arithmetic only. Calling point_add or decode from here would re-enter curve() while
  // its static object is still being built.
  d = fe_mul(fe_sub(fe_small(0), fe_small(121665)), fe_inv(fe_small(121666)));
  d2 = fe_add(d, d);
  // 2 is not a square modulo p, so 2^((p-1)/2) is -1 and half that exponent gives a root of it.
  sqrt_m1 = fe_pow(fe_small(2), P_MINUS_1_OVER_4);
}

const Curve& curve() {
  static const Curve instance;
  return instance;
}

// B: y = 4/5 with the sign bit of x clear.
const Point& base_point() {
  static const Point base = [] {
    const Bytes32 y = fe_bytes(fe_mul(fe_small(4), fe_inv(fe_small(5))));
    Point b = identity();
    decode(y.data(), b);
    return b;
  }();
  return base;
}

// ---- scalars modulo L = 2^252 + 27742317777372353535851937790883648493 ----

constexpr u64 L_WORDS[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0x0000000000000000, 0x1000000000000000};

// rem = rem - L when rem >= L, chosen by mask rather than by a branch.
void sub_l_if_not_less(u64 rem[4]) {
  u64 diff[4];
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(rem[i]) - L_WORDS[i] - borrow;
    diff[i] = static_cast<u64>(t);
    // A negative difference wraps round in 128 bits and sets the upper half, so its lowest bit is
    // the borrow for the next word.
    borrow = static_cast<u64>(t >> 64) & 1;
  }
  const u64 keep_diff = borrow - 1;  // all ones when there was no borrow
  for (int i = 0; i < 4; ++i) rem[i] = rem[i] ^ (keep_diff & (rem[i] ^ diff[i]));
}

// A little-endian number of `n` bytes reduced modulo L, bit by bit from the top.
Bytes32 reduce_mod_l(const std::uint8_t* data, std::size_t n) {
  u64 rem[4] = {0, 0, 0, 0};
  // rem is below L before each step, so doubling it and adding a bit stays below 2L and one
  // subtraction is enough. L is under 2^253, so the shift cannot overflow 256 bits.
  for (std::size_t bit = n * 8; bit-- > 0;) {
    rem[3] = rem[3] << 1 | rem[2] >> 63;
    rem[2] = rem[2] << 1 | rem[1] >> 63;
    rem[1] = rem[1] << 1 | rem[0] >> 63;
    rem[0] = rem[0] << 1 | ((data[bit / 8] >> (bit % 8)) & 1);
    sub_l_if_not_less(rem);
  }
  Bytes32 out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(rem[i / 8] >> (8 * (i % 8)));
  return out;
}

void load_words(const std::uint8_t* b, u64 w[4]) {
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int j = 0; j < 8; ++j) w[i] |= static_cast<u64>(b[8 * i + j]) << (8 * j);
  }
}

bool scalar_below_l(const std::uint8_t* b) {
  u64 w[4];
  load_words(b, w);
  // The highest differing word decides. L itself is not below L, so equality falls through to
  // false.
  for (int i = 3; i >= 0; --i) {
    if (w[i] != L_WORDS[i]) return w[i] < L_WORDS[i];
  }
  return false;
}

// (a * b + c) mod L.
Bytes32 mul_add_mod_l(const Bytes32& a, const Bytes32& b, const Bytes32& c) {
  u64 x[4], y[4], z[4];
  load_words(a.data(), x);
  load_words(b.data(), y);
  load_words(c.data(), z);
  u64 product[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    u64 carry = 0;
    for (int j = 0; j < 4; ++j) {
      // Cannot overflow: (2^64 - 1)^2 plus two more 64-bit words is at most 2^128 - 1.
      const u128 t = static_cast<u128>(x[i]) * y[j] + product[i + j] + carry;
      product[i + j] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
    product[i + 4] = carry;
  }
  u64 carry = 0;
  // Adds c over all eight words so that a carry can travel upwards. The total stays below 2^512,
  // so nothing is left over at the end.
  for (int i = 0; i < 8; ++i) {
    const u128 t = static_cast<u128>(product[i]) + (i < 4 ? z[i] : 0) + carry;
    product[i] = static_cast<u64>(t);
    carry = static_cast<u64>(t >> 64);
  }
  std::uint8_t wide[64];
  for (int i = 0; i < 64; ++i) wide[i] = static_cast<std::uint8_t>(product[i / 8] >> (8 * (i % 8)));
  return reduce_mod_l(wide, sizeof wide);
}

// Hashes the parts as one concatenated string, so their order matters and has to agree between
// signing and verifying. All 64 digest bytes enter the reduction.
Bytes32 hash_mod_l(std::initializer_list<std::string_view> parts) {
  Sha512 hash;
  for (std::string_view part : parts) hash.update(part);
  const auto digest = hash.finish();
  return reduce_mod_l(digest.data(), digest.size());
}

std::string_view view(const Bytes32& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// scalar and prefix are secret and come from the two halves of the seed's SHA-512; public_key is
// the encoded multiple of the base point.
struct ExpandedKey {
  Bytes32 scalar;
  Bytes32 prefix;
  Bytes32 public_key;
};

ExpandedKey expand(const Ed25519Seed& seed) {
  Sha512 hash;
  hash.update(seed.data(), seed.size());
  const auto h = hash.finish();
  ExpandedKey key;
  std::memcpy(key.scalar.data(), h.data(), 32);
  std::memcpy(key.prefix.data(), h.data() + 32, 32);
  // Clears the low three bits, which makes the scalar a multiple of 8; the next two lines clear
  // bit 255 and set bit 254. A last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  key.scalar[0] &= 248;
  key.scalar[31] &= 127;
  key.scalar[31] |= 64;
  key.public_key = encode(scalar_mult(base_point(), key.scalar));
  return key;
}

}  // namespace

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // The fixed offsets read below depend on these exact lengths.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  const auto* key = reinterpret_cast<const std::uint8_t*>(public_key.data());
  const auto* sig = reinterpret_cast<const std::uint8_t*>(signature.data());
  Point a, r;
  if (!decode(key, a) || is_small_order(a)) return false;
  if (!decode(sig, r) || is_small_order(r)) return false;
  // Without this test S + L would satisfy the equation as well, and one signature would have a
  // second valid form.
  if (!scalar_below_l(sig + 32)) return false;
  Bytes32 s;
  std::memcpy(s.data(), sig + 32, 32);
  // Hashes the encodings as received, in the order R, public key, message, which ed25519_sign must
  // match.
  const Bytes32 k = hash_mod_l({signature.substr(0, 32), public_key, message});
  // Holds for a genuine signature because S = k * a + r turns [S]B into [r]B + [k]([a]B), which is
  // R + [k]A.
  return point_equal(scalar_mult(base_point(), s), point_add(r, scalar_mult(a, k)));
}

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) { return expand(seed).public_key; }

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message) {
  const ExpandedKey key = expand(seed);
  // The nonce must stay secret and differ between messages: two signatures sharing r but not k
  // would reveal the scalar. Hashing the secret prefix with the message needs no random source.
  const Bytes32 r = hash_mod_l({view(key.prefix), message});
  const Bytes32 r_bytes = encode(scalar_mult(base_point(), r));
  const Bytes32 k = hash_mod_l({view(r_bytes), view(key.public_key), message});
  // The key scalar may be larger than L here; the product is reduced as a whole, so S comes out
  // below L as ed25519_verify demands.
  const Bytes32 s = mul_add_mod_l(k, key.scalar, r);
  Ed25519Signature out{};
  std::memcpy(out.data(), r_bytes.data(), 32);
  std::memcpy(out.data() + 32, s.data(), 32);
  return out;
}

}  // namespace delvanook

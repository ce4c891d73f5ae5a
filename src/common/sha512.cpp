/*
 * Hashes a message fed in pieces with SHA-512. update() sends whole 128-byte blocks to block()
 * straight from the caller's memory and keeps the remainder in buffer_; block() mixes each one
 * into the eight words of state_. finish() pads the remainder, writes the state out big-endian and
 * ends with reset(), so the object can take another message. Between calls buffered_ stays below
 * 128, which leaves finish() room for its padding byte.
 */
#include "common/sha512.h"

#include <cstring>

namespace delvanook {

namespace {

constexpr std::array<std::uint64_t, 80> K = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// n must lie between 1 and 63: with 0 the left shift would be by 64, which is undefined.
inline std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

}  // namespace

Sha512::Sha512() { reset(); }

void Sha512::reset() {
  state_ = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
            0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  // The old bytes in buffer_ can stay, because they are overwritten before anything reads them.
  buffered_ = 0;
  length_ = 0;
}

void Sha512::block(const std::uint8_t* data) {
  std::uint64_t w[80];
  for (int i = 0; i < 16; ++i) {
    std::uint64_t v = 0;
    // Reads each word big-endian whatever the host's byte order, and needs no alignment of data.
    for (int j = 0; j < 8; ++j) v = (v << 8) | data[8 * i + j];
    w[i] = v;
  }
  for (int i = 16; i < 80; ++i) {
    const std::uint64_t s0 = rotr(w[i - 15], 1) ^ rotr(w[i - 15], 8) ^ (w[i - 15] >> 7);
    const std::uint64_t s1 = rotr(w[i - 2], 19) ^ rotr(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint64_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint64_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 80; ++i) {
    // t1 and t2 need the old values, and the shift below runs from h to a so that each variable is
    // read before it is overwritten.
    const std::uint64_t t1 = h + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    const std::uint64_t t2 = (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void Sha512::update(std::string_view bytes) {
  update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void Sha512::update(const std::uint8_t* data, std::size_t size) {
  length_ += size;
  while (size > 0) {
    // Bypassing the buffer is allowed only while it is empty, or bytes would be hashed out of
    // order. With 100 bytes buffered and 300 new ones, 28 fill the buffer, 256 go directly as two
    // blocks and 16 stay buffered.
    if (buffered_ == 0 && size >= buffer_.size()) {
      block(data);
      data += buffer_.size();
      size -= buffer_.size();
      continue;
    }
    const std::size_t take = std::min(size, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, data, take);
    buffered_ += take;
    data += take;
    size -= take;
    if (buffered_ == buffer_.size()) {
      block(buffer_.data());
      buffered_ = 0;
    }
  }
}

std::array<std::uint8_t, 64> Sha512::finish() {
  const std::uint64_t bits = length_ * 8;
  // The length field is 128 bits wide; these are the three bits that the multiplication by 8
  // loses.
  const std::uint64_t high_bits = length_ >> 61;
  buffer_[buffered_++] = 0x80;
  // The length takes bytes 112 to 127. With 111 bytes buffered the 0x80 marker makes 112 and one
  // block is enough; with 112 it makes 113, so this block is filled with zeros and the length goes
  // into another.
  if (buffered_ > 112) {
    std::memset(buffer_.data() + buffered_, 0, buffer_.size() - buffered_);
    block(buffer_.data());
    buffered_ = 0;
  }
  std::memset(buffer_.data() + buffered_, 0, 112 - buffered_);
  for (int i = 0; i < 8; ++i) {
    buffer_[112 + i] = static_cast<std::uint8_t>(high_bits >> (56 - 8 * i));
    buffer_[120 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  }
  block(buffer_.data());
  std::array<std::uint8_t, 64> digest{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) digest[8 * i + j] = static_cast<std::uint8_t>(state_[i] >> (56 - 8 * j));
  // Must follow the copy into digest, since it overwrites state_.
  reset();
  return digest;
}

std::string Sha512::finish_hex() {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto digest = finish();
  std::string out;
  out.reserve(128);
  for (std::uint8_t b : digest) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

std::string sha512_hex(std::string_view bytes) {
  Sha512 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

}  // namespace delvanook

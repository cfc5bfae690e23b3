#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "jpwl/rs.h"

namespace {

// The shortened codes that the error-protection segments use: the three
// pre-data codes and RS(n, 32) at both ends of its range and between.
struct rs_code {
  int32_t n;
  int32_t k;
};

constexpr rs_code kCodes[] = {{160, 64}, {80, 25}, {40, 13}, {37, 32}, {38, 32}, {64, 32}, {128, 32}};

int32_t message_length(const rs_code &code) { return 255 - (code.n - code.k); }
int32_t correctable(const rs_code &code) { return (code.n - code.k) / 2; }

// A valid 255-byte word: k random data bytes, zeros up to KK, then parity.
std::vector<uint8_t> encoded_word(const rs_coder &coder, const rs_code &code, std::mt19937 &random) {
  std::vector<uint8_t> word(255, 0);
  for (int32_t i = 0; i < code.k; ++i) word[i] = static_cast<uint8_t>(random() & 0xFF);
  EXPECT_EQ(rs_encode_block(&coder, word.data(), word.data() + coder.kk), 0);
  return word;
}

// Changes count distinct bytes among the data and parity bytes (never the
// zero bytes between them, which a reader fills in itself).
void corrupt(std::vector<uint8_t> &word, const rs_code &code, int32_t count, std::mt19937 &random) {
  std::vector<int32_t> places;
  for (int32_t i = 0; i < code.k; ++i) places.push_back(i);
  for (int32_t i = message_length(code); i < 255; ++i) places.push_back(i);
  std::shuffle(places.begin(), places.end(), random);
  for (int32_t e = 0; e < count; ++e) word[places[e]] ^= static_cast<uint8_t>(1 + random() % 255);
}

// Reference encoder from the definition, without tables: the 255-byte word
// (message in bytes 0 to kk - 1, parity after) has the roots alpha^0 to
// alpha^(r - 1), r = 255 - kk; read backwards (byte 254 - d the coefficient
// of x^d) it has the inverse roots, and its parity is the remainder of the
// message part divided by the product of (x + alpha^-i).
uint8_t field_product(uint8_t a, uint8_t b) {
  uint32_t product = 0;
  for (uint32_t x = a, y = b; y != 0; y >>= 1, x = (x << 1) ^ ((x & 0x80) != 0 ? 0x11D : 0))
    if ((y & 1) != 0) product ^= x;
  return static_cast<uint8_t>(product);
}

uint8_t inverse_root(int32_t i) {
  uint8_t value = 1;
  for (int32_t step = 0; step < (255 - i) % 255; ++step) value = field_product(value, 2);
  return value;
}

std::vector<uint8_t> reference_parity(const std::vector<uint8_t> &message, int32_t kk) {
  const int32_t r = 255 - kk;
  std::vector<uint8_t> divisor{1};
  for (int32_t i = 0; i < r; ++i) {
    std::vector<uint8_t> next(divisor.size() + 1, 0);
    for (size_t t = 0; t < divisor.size(); ++t) {
      next[t + 1] ^= divisor[t];
      next[t] ^= field_product(divisor[t], inverse_root(i));
    }
    divisor = next;
  }
  std::vector<uint8_t> backwards(255, 0);
  for (int32_t d = r; d < 255; ++d) backwards[d] = message[254 - d];
  for (int32_t d = 254; d >= r; --d) {
    const uint8_t lead = backwards[d];
    for (int32_t t = 0; t <= r; ++t) backwards[d - r + t] ^= field_product(lead, divisor[t]);
  }
  std::vector<uint8_t> parity(r);
  for (int32_t p = 0; p < r; ++p) parity[p] = backwards[r - 1 - p];
  return parity;
}

TEST(ReedSolomon, EncoderMatchesTheReferenceForEveryCodeOfTheProtection) {
  std::vector<rs_code> codes{{160, 64}, {80, 25}, {40, 13}};
  for (int32_t n = 37; n <= 128; ++n) codes.push_back({n, 32});
  std::mt19937 random(24);
  for (const rs_code &code : codes) {
    rs_coder coder;
    ASSERT_EQ(rs_setup(&coder, message_length(code)), 1);
    for (int trial = 0; trial < 4; ++trial) {
      // A full piece, or a last piece shorter than k; some bytes forced to zero.
      const int32_t piece = trial == 0 ? code.k : static_cast<int32_t>(random() % (code.k + 1));
      std::vector<uint8_t> message(coder.kk, 0);
      for (int32_t i = 0; i < piece; ++i) message[i] = random() % 4 == 0 ? 0 : static_cast<uint8_t>(random());
      std::vector<uint8_t> parity(255 - coder.kk, 0xEE);
      rs_encode_block(&coder, message.data(), parity.data());
      EXPECT_EQ(parity, reference_parity(message, coder.kk)) << code.n << "," << code.k << " piece " << piece;
    }
  }
}

TEST(ReedSolomon, FieldTables) {
  rs_coder coder;
  ASSERT_EQ(rs_setup(&coder, 200), 1);
  EXPECT_EQ(coder.antilog[0], 1);
  EXPECT_EQ(coder.antilog[7], 0x80);
  EXPECT_EQ(coder.antilog[8], 0x1D);
  EXPECT_EQ(coder.antilog[255], 0);
  EXPECT_EQ(coder.log[0], 255);
  for (int32_t i = 0; i < 255; ++i) EXPECT_EQ(coder.log[coder.antilog[i]], i) << i;
}

TEST(ReedSolomon, ZeroOneAndTErrorsAreCorrected) {
  std::mt19937 random(20);
  for (const rs_code &code : kCodes) {
    rs_coder coder;
    ASSERT_EQ(rs_setup(&coder, message_length(code)), 1);
    for (int32_t errors : {0, 1, correctable(code)}) {
      const std::vector<uint8_t> original = encoded_word(coder, code, random);
      std::vector<uint8_t> word = original;
      corrupt(word, code, errors, random);
      EXPECT_EQ(rs_decode_block(&coder, word.data(), nullptr, 0), errors) << code.n << "," << code.k;
      EXPECT_EQ(word, original) << code.n << "," << code.k << " with " << errors << " errors";
    }
  }
}

TEST(ReedSolomon, OneErrorMoreThanTIsAFailure) {
  // With n - k odd the distance is 2t + 2, so t + 1 errors are always seen;
  // with n - k even (distance 2t + 1) the word may lie within t of another
  // codeword, and then the decoder can only move it there. A count above t
  // is a failure to the callers.
  std::mt19937 random(21);
  for (const rs_code &code : kCodes) {
    rs_coder coder;
    ASSERT_EQ(rs_setup(&coder, message_length(code)), 1);
    const bool always_detected = (code.n - code.k) % 2 == 1;
    for (int trial = 0; trial < 8; ++trial) {
      const std::vector<uint8_t> original = encoded_word(coder, code, random);
      std::vector<uint8_t> word = original;
      corrupt(word, code, correctable(code) + 1, random);
      const std::vector<uint8_t> received = word;
      const int corrected = rs_decode_block(&coder, word.data(), nullptr, 0);
      if (corrected == -1) {
        EXPECT_EQ(word, received) << "a failed decode leaves the word alone";
      }
      if (corrected == -1 || corrected > correctable(code)) continue;  // the callers' failure
      EXPECT_FALSE(always_detected) << code.n << "," << code.k << ": " << corrected;
      EXPECT_NE(word, original);
      EXPECT_EQ(rs_decode_block(&coder, word.data(), nullptr, 0), 0) << "moved to another codeword";
    }
  }
}

TEST(ReedSolomon, RandomWordIsNotCorrectable) {
  std::mt19937 random(22);
  rs_coder coder;
  ASSERT_EQ(rs_setup(&coder, 200), 1);
  std::vector<uint8_t> word(255);
  for (uint8_t &byte : word) byte = static_cast<uint8_t>(random() & 0xFF);
  const std::vector<uint8_t> before = word;
  EXPECT_EQ(rs_decode_block(&coder, word.data(), nullptr, 0), -1);
  EXPECT_EQ(word, before);
}

TEST(ReedSolomon, ErasuresWidenTheReach) {
  // RS(80, 25): 55 parity bytes correct 20 erasures and 17 errors together.
  std::mt19937 random(23);
  const rs_code code{80, 25};
  rs_coder coder;
  ASSERT_EQ(rs_setup(&coder, message_length(code)), 1);
  const std::vector<uint8_t> original = encoded_word(coder, code, random);
  std::vector<uint8_t> word = original;
  std::vector<int32_t> erasures;
  for (int32_t p = 0; p < 20; ++p) {
    erasures.push_back(p);
    word[p] ^= 0x5A;
  }
  for (int32_t p = 200; p < 217; ++p) word[p] ^= 0xC3;
  EXPECT_EQ(rs_decode_block(&coder, word.data(), erasures.data(), 20), 37);
  EXPECT_EQ(word, original);
  const int32_t outside[] = {255};
  EXPECT_EQ(rs_decode_block(&coder, word.data(), outside, 1), 0) << "a valid word needs no erasure check";
  word[3] ^= 1;
  EXPECT_EQ(rs_decode_block(&coder, word.data(), outside, 1), -1);
}

TEST(ReedSolomon, MessageLengthOf255IsRefused) {
  rs_coder coder;
  testing::internal::CaptureStdout();
  EXPECT_EQ(rs_setup(&coder, 255), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "KK must be less than 2**MM - 1\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(rs_setup(&coder, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace

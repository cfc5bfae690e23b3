// Reed-Solomon coder over GF(2^8) (primitive polynomial 0x11D, alpha = 2):
// the full-length code RS(255, kk) on which every shortened code of the
// error-protection segments runs. A word is 255 bytes, byte j the
// coefficient of x^j: the message in bytes 0 to kk - 1 (a shortened code's
// data first, then zeros), the 255 - kk parity bytes in bytes kk to 254.
#ifndef TARNWICK_JPWL_RS_H
#define TARNWICK_JPWL_RS_H

#include <cstdint>

// The coder state, owned by the caller: the message length, the field
// tables and the generator polynomial in exponent form.
struct rs_coder {
  int32_t kk;
  int32_t antilog[256];    // alpha^i for i < 255; entry 255 is 0
  int32_t log[256];        // exponent of v; entry 0 is 255 (the log of zero)
  // alpha^i for i < 510: the power of a sum of two exponents, unreduced.
  int32_t antilog_of_sum[2 * 255];
  int32_t generator[256];  // 256 - kk coefficients, x^j at entry j
};

// Stores kk and rebuilds the tables and the generator; 1 on success. kk of
// 255 or more prints "KK must be less than 2**MM - 1\n" on the standard
// output stream and returns 0 (as does a kk below 1, without a message).
int rs_setup(rs_coder *coder, int32_t kk);
// Fills the antilog and log tables.
void rs_build_field_tables(rs_coder *coder);
// Builds the generator polynomial of degree 255 - kk for the stored kk.
void rs_build_generator_poly(rs_coder *coder);
// Writes the 255 - kk parity bytes of the kk message bytes; returns 0.
int rs_encode_block(const rs_coder *coder, const uint8_t *message, uint8_t *parity);
// Corrects the 255-byte word in place, with erasure_count known erasure
// positions (0 to 254); returns the number of symbols corrected (0 for a
// valid word) or -1 when the word cannot be corrected (then it is unchanged).
int rs_decode_block(const rs_coder *coder, uint8_t *word, const int32_t *erasures, int32_t erasure_count);

#endif

#include "mqc.h"

#include <cstring>
#include <initializer_list>

#include "tarnwick.h"

namespace {

// One state of the probability estimation table: its estimate, the states
// after a more and a less probable symbol, and whether the latter exchanges
// the more probable symbol.
struct mq_state_row {
  uint16_t qe;
  uint8_t next_mps;
  uint8_t next_lps;
  uint8_t exchange;
};

constexpr mq_state_row mq_states[MQ_STATE_COUNT] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

static_assert(mq_states[46].qe == MQ_UNIFORM_QE && mq_states[46].next_mps == 46 && mq_states[46].next_lps == 46 &&
                  mq_states[46].exchange == 0,
              "the even-odds state keeps its estimate and more probable symbol");

constexpr mq_context mq_make_context(int state, int mps) {
  return mq_states[state].qe | static_cast<uint32_t>(2 * state + mps) << 16;
}

constexpr std::array<mq_context, 2 * MQ_ENTRY_COUNT> mq_make_transitions() {
  std::array<mq_context, 2 * MQ_ENTRY_COUNT> table{};
  for (int entry = 0; entry < MQ_ENTRY_COUNT; ++entry) {
    const mq_state_row &row = mq_states[entry / 2];
    const int mps = entry & 1;
    table[2 * entry] = mq_make_context(row.next_mps, mps);
    table[2 * entry + 1] = mq_make_context(row.next_lps, mps ^ row.exchange);
  }
  return table;
}

}  // namespace

const std::array<mq_context, 2 * MQ_ENTRY_COUNT> mq_transitions = mq_make_transitions();

namespace {

void mq_start_codeword(mq_coder *mq) {
  mq->a = 0x8000;
  mq->c = 0;
  mq->ct = *mq->bp == 0xFF ? 13 : 12;
  mq->current = &mq->contexts[0];
}

}  // namespace

mq_coder *mq_create() { return static_cast<mq_coder *>(qrlmem_malloc(sizeof(mq_coder))); }

void mq_destroy(mq_coder *mq) { qrlmem_free(mq); }

int32_t mq_byte_count(const mq_coder *mq) {
  if (mq->out_of_room) return 0;
  return static_cast<int32_t>(mq->bp - mq->start);
}

int32_t mq_truncation_length(const mq_coder *mq) {
  const int32_t pending_bits = 27 - mq->ct + 2;
  return mq_byte_count(mq) + 1 + (pending_bits + 7) / 8;
}

void mq_clear_contexts(mq_coder *mq) {
  for (mq_context &context : mq->contexts) context = mq_make_context(0, 0);
}

void mq_set_context(mq_coder *mq, int context, int mps, int state) {
  mq->contexts[context] = mq_make_context(state, mps);
}

void mq_reset_contexts(mq_coder *mq) {
  mq_clear_contexts(mq);
  mq_set_context(mq, MQ_UNIFORM_CONTEXT, 0, 46);
  mq_set_context(mq, MQ_RUN_CONTEXT, 0, 3);
  mq_set_context(mq, 0, 0, 4);
}

void mq_select_context(mq_coder *mq, int context) { mq->current = &mq->contexts[context]; }

void mq_start_encoder(mq_coder *mq, uint8_t *buffer, int32_t room, mq_grow_function grow, void *owner) {
  mq->start = buffer;
  mq->end = buffer + room;
  mq->bp = buffer - 1;
  mq->grow = grow;
  mq->grow_owner = owner;
  mq->out_of_room = 0;
  mq_start_codeword(mq);
}

mq_room mq_make_room(mq_coder *mq, uint8_t *bp, uint8_t *end) {
  if (!mq->out_of_room && mq->grow != nullptr) {
    const int64_t used = bp - mq->start;
    const int64_t room = end - mq->start;
    const int64_t wanted = room * 2 > used + 16 ? room * 2 : used + 16;
    int32_t new_room = 0;
    uint8_t *moved = wanted <= INT32_MAX ? mq->grow(mq->grow_owner, static_cast<int32_t>(wanted), &new_room) : nullptr;
    if (moved != nullptr && new_room >= used + 2) {
      mq->start = moved;
      return mq_room{moved + used, moved + new_room};
    }
  }
  mq->out_of_room = 1;
  mq->spill[0] = 0;
  return mq_room{mq->spill, mq->spill + sizeof mq->spill};
}

namespace {

// Writes the bytes out whose points the register has passed: at each, the
// register as it stood there is the part above the bits shifted in since.
// Apart from the common case below, which then needs fewer registers.
[[gnu::noinline]] mq_pending mq_write_passed(mq_coder *mq, mq_pending out) {
  mq_registers r = mq_load(mq);
  while (out.ct <= 0) {
    const int later = -out.ct;
    const uint64_t newer = out.c & ((uint64_t{1} << later) - 1);
    r.c = static_cast<uint32_t>(out.c >> later);
    mq_byte_out(r);
    out.c = uint64_t{r.c} << later | newer;
    out.ct = r.ct - later;
  }
  mq->bp = r.bp;
  mq->end = r.end;
  return out;
}

// Writes the count low bytes of field (at most 8), highest first, at out in
// one store of 8 bytes: the bytes after them are the room's, written over
// by the bytes that follow.
void mq_put_bytes(uint8_t *out, uint64_t field, uint32_t count) {
  uint64_t bytes = field << (64 - 8 * count);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  bytes = __builtin_bswap64(bytes);
#endif
  std::memcpy(out, &bytes, sizeof bytes);
}

}  // namespace

mq_pending mq_write_pending(mq_coder *mq, uint64_t c, int32_t ct) {
  if (ct > 0) return mq_pending{c, ct};
  // The bytes of whole points in a row, unless a 0xFF among them (or in the
  // byte before) makes the next one take 7 bits, or the room cannot take
  // the one store of 8 bytes.
  const auto passed = static_cast<uint32_t>(-ct);
  const uint32_t later = passed % 8;  // shifts since the last point
  const uint32_t count = passed / 8 + 1;
  uint8_t *bp = mq->bp;
  const uint64_t field = c >> (later + 19);  // carry into the byte before, then count bytes
  const uint32_t before = *bp + static_cast<uint32_t>(field >> (8 * count));
  const uint64_t ones = (UINT64_C(0x0101010101010101) >> 8) >> (8 * (8 - count));  // count - 1 bytes
  const uint64_t not_inner = ~(field >> 8) & (ones * 0xFF);
  const bool inner_ff = ((not_inner - ones) & ~not_inner & (ones << 7)) != 0;
  if (*bp == 0xFF || before == 0xFF || inner_ff || mq->end - bp <= 8) return mq_write_passed(mq, mq_pending{c, ct});
  *bp = static_cast<uint8_t>(before);
  mq_put_bytes(bp + 1, field, count);
  mq->bp = bp + count;
  return mq_pending{c & ((uint64_t{1} << (later + 19)) - 1), 8 - static_cast<int32_t>(later)};
}

void mq_encode(mq_coder *mq, int decision) {
  mq_registers r = mq_load(mq);
  mq_encode_in(r, mq->current, decision);
  mq_store(r);
}

void mq_flush(mq_coder *mq) {
  mq_registers r = mq_load(mq);
  const uint32_t limit = r.c + r.a;
  r.c |= 0xFFFF;
  if (r.c >= limit) r.c -= 0x8000;
  r.c <<= r.ct;
  mq_byte_out(r);
  r.c <<= r.ct;
  mq_byte_out(r);
  if (*r.bp != 0xFF) ++r.bp;
  mq_store(r);
}

void mq_terminate_predictable(mq_coder *mq) {
  mq_registers r = mq_load(mq);
  int k = 12 - r.ct;
  while (k > 0) {
    r.c <<= r.ct;
    r.ct = 0;
    mq_byte_out(r);
    k -= r.ct;
  }
  if (*r.bp != 0xFF) mq_byte_out(r);
  mq_store(r);
}

void mq_restart_encoder(mq_coder *mq) {
  --mq->bp;
  mq_start_codeword(mq);
}

void mq_encode_segmark(mq_coder *mq) {
  mq_select_context(mq, MQ_UNIFORM_CONTEXT);
  for (int decision : {1, 0, 1, 0}) mq_encode(mq, decision);
}

void mq_start_bypass(mq_coder *mq) {
  --mq->bp;
  mq->c = 0;
  mq->ct = 8;
}

void mq_bypass_encode(mq_coder *mq, int bit) {
  mq_registers r = mq_load(mq);
  mq_bypass_encode_in(r, bit);
  mq_store(r);
}

void mq_bypass_flush(mq_coder *mq) {
  mq_registers r = mq_load(mq);
  // A complete last byte that is not 0xFF ends the segment as it is; otherwise
  // the free bits get 0, 1, 0, 1 ... so the last byte is never 0xFF.
  if (r.ct < 8) {
    for (uint32_t pad = 0; r.ct > 0; pad ^= 1) r.c += pad << --r.ct;
    mq_ensure_room(r);
    *++r.bp = static_cast<uint8_t>(r.c);
    r.ct = 8;
    r.c = 0;
  }
  ++r.bp;
  mq_store(r);
}

namespace {

// The eight bytes from p on, the first in the top byte: one load (the fill
// is compiled for size, which keeps a loop of byte loads as it is).
uint64_t mq_big_endian_word(const uint8_t *p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

// Whether some of the low `bytes` (at most 7) bytes of word are zero: the
// lowest zero byte sets its top bit, and only a zero byte below can set a
// higher one.
bool mq_has_zero_byte(uint64_t word, int bytes) {
  const uint64_t low = (uint64_t{1} << (8 * bytes)) - 1;
  return ((word - 0x0101010101010101u) & ~word & 0x8080808080808080u & low) != 0;
}

// The common fill in one step: when the segment holds eight more bytes from
// bp on and none of the bytes before those the fill takes is 0xFF, every
// byte is taken whole, as the fill one byte at a time takes it. False, with
// nothing changed, otherwise.
bool mq_fill_plain_bytes(const uint8_t *&bp, const uint8_t *end, uint64_t &c, int32_t &ct) {
  if (ct > MQ_WIDE_ROOM || end - bp < 8) return false;
  const int count = (MQ_WIDE_ROOM - ct) / 8 + 1;
  const uint64_t word = mq_big_endian_word(bp);
  if (mq_has_zero_byte(~word >> (64 - 8 * count), count)) return false;
  // bp[1] on, its top bit just below the bits read ahead; the bits below
  // the count bytes taken cleared.
  const int below = 8 + MQ_WIDE_ROOM - ct - 8 * count;
  c += (word << 8) >> (16 + ct) >> below << below;
  ct += 8 * count;
  bp += count;
  return true;
}

}  // namespace

mq_filled mq_fill(mq_coder *mq, uint64_t c, int32_t ct) {
  const uint8_t *bp = mq->bp;
  const uint8_t *end = mq->end;
  if (mq_fill_plain_bytes(bp, end, c, ct)) {
    mq->bp = const_cast<uint8_t *>(bp);
    return mq_filled{c, ct};
  }
  while (ct <= MQ_WIDE_ROOM) {
    const uint32_t next = end - bp > 1 ? bp[1] : 0xFF;
    if (bp == end || (*bp == 0xFF && next > 0x8F)) {
      c += uint64_t{0xFF} << (MQ_WIDE_ROOM - ct);
      ct += 8;
    } else if (*bp == 0xFF) {
      if (next >= 0x80 && ct > 0) break;
      ++bp;
      c += static_cast<uint64_t>(next) << (MQ_WIDE_ROOM + 1 - ct);
      ct += 7;
    } else {
      ++bp;
      c += static_cast<uint64_t>(next) << (MQ_WIDE_ROOM - ct);
      ct += 8;
    }
  }
  mq->bp = const_cast<uint8_t *>(bp);
  return mq_filled{c, ct};
}

void mq_start_decoder(mq_coder *mq, uint8_t *segment, int32_t length) {
  if (length < 0) length = 0;
  mq->start = segment;
  mq->end = segment + length;
  mq->bp = segment;
  mq->current = &mq->contexts[0];
  // The first byte in the low half of the compared bits, nothing read ahead yet.
  const uint64_t first = static_cast<uint64_t>(length == 0 ? 0xFF : *segment) << MQ_WIDE_SHIFT;
  const mq_filled filled = mq_fill(mq, first, 0);
  mq_store_decoder(mq_decoder_registers{filled.c << 7, uint64_t{0x8000} << MQ_WIDE_SHIFT, filled.ct - 7, mq});
}

int mq_decode(mq_coder *mq) {
  mq_decoder_registers r = mq_load_decoder(mq);
  const int decision = mq_decode_in(r, mq->current);
  mq_store_decoder(r);
  return decision;
}

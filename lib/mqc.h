// The MQ arithmetic coder: binary adaptive coding of decisions in 19
// contexts, its terminations, and the plain bit writer of the bypass mode.
#ifndef TARNWICK_MQC_H
#define TARNWICK_MQC_H

#include <array>
#include <cstdint>

// A context's probability state in one word, so that coding reads it with a
// single load: the state's probability estimate qe in the low 16 bits, above
// them its entry 2 x state + more probable symbol.
using mq_context = uint32_t;

constexpr int MQ_CONTEXT_COUNT = 19;
constexpr int MQ_UNIFORM_CONTEXT = 18;  // even odds, state 46 after every reset
constexpr int MQ_RUN_CONTEXT = 17;
constexpr uint32_t MQ_UNIFORM_QE = 0x5601;  // state 46's estimate
constexpr int MQ_STATE_COUNT = 47;
constexpr int MQ_ENTRY_COUNT = 2 * MQ_STATE_COUNT;

// The context after a more probable (at 2 x entry) or a less probable symbol
// (at 2 x entry + 1), the exchange of the more probable symbol included.
extern const std::array<mq_context, 2 * MQ_ENTRY_COUNT> mq_transitions;

inline uint32_t mq_context_qe(mq_context context) { return context & 0xFFFF; }
inline uint32_t mq_context_entry(mq_context context) { return context >> 16; }

struct mq_coder;

// Asked for more room when the encoder reaches the end of its buffer: moves
// the buffer (keeping its bytes) so that it holds at least `needed` bytes from
// its start and returns the new start with its room in *room, or null.
using mq_grow_function = uint8_t *(*)(void *owner, int32_t needed, int32_t *room);

struct mq_coder {
  uint32_t c;
  uint32_t a;
  int32_t ct;
  uint8_t *bp;     // encoder: last byte written; decoder: byte being consumed
  uint8_t *start;  // first byte of the buffer or segment
  uint8_t *end;    // decoder: one past the segment; encoder: one past the room
  mq_context contexts[MQ_CONTEXT_COUNT];
  mq_context *current;
  mq_grow_function grow;  // encoder: null when the buffer cannot grow
  void *grow_owner;
  int32_t out_of_room;  // encoder: 1 once the buffer could not grow (the bytes are then void)
  uint64_t wide_c;      // decoder: the code register with its read-ahead (mq_decoder_registers)
  uint8_t spill[4];     // encoder: where bytes go once out of room, so that none lands outside
};

mq_coder *mq_create();
void mq_destroy(mq_coder *mq);
int32_t mq_byte_count(const mq_coder *mq);
// Bytes from the start that hold every bit a decoder reads for the decisions
// coded so far, whatever the encoder codes after them: the bytes written plus
// the code register's bits down to the interval's last bit, with room for
// two stuffed bits. A codeword cut there decodes those decisions exactly.
int32_t mq_truncation_length(const mq_coder *mq);

void mq_clear_contexts(mq_coder *mq);
void mq_set_context(mq_coder *mq, int context, int mps, int state);
void mq_reset_contexts(mq_coder *mq);
void mq_select_context(mq_coder *mq, int context);

// Encoding into room bytes at buffer; the byte before buffer is read.
void mq_start_encoder(mq_coder *mq, uint8_t *buffer, int32_t room, mq_grow_function grow, void *owner);
void mq_encode(mq_coder *mq, int decision);
// The three terminations leave bp one past the codeword's last counted byte,
// so that mq_byte_count is the exact end of the codeword.
void mq_flush(mq_coder *mq);
void mq_terminate_predictable(mq_coder *mq);
void mq_bypass_flush(mq_coder *mq);
// Begin the next codeword right at the end of the previous one.
void mq_restart_encoder(mq_coder *mq);
void mq_start_bypass(mq_coder *mq);
void mq_encode_segmark(mq_coder *mq);
void mq_bypass_encode(mq_coder *mq, int bit);

// Decoding of one segment of length bytes; never reads outside it.
void mq_start_decoder(mq_coder *mq, uint8_t *segment, int32_t length);
int mq_decode(mq_coder *mq);

// ---------------------------------------------------------------- inner loop form
// The coding passes copy the registers into locals for a whole pass and code
// with these; the functions above are the same steps on the record.

struct mq_registers {
  uint32_t c;
  uint32_t a;
  int32_t ct;
  uint8_t *bp;
  uint8_t *end;
  mq_coder *mq;
};

inline mq_registers mq_load(mq_coder *mq) { return mq_registers{mq->c, mq->a, mq->ct, mq->bp, mq->end, mq}; }

inline void mq_store(const mq_registers &r) {
  r.mq->c = r.c;
  r.mq->a = r.a;
  r.mq->ct = r.ct;
  r.mq->bp = r.bp;
  r.mq->end = r.end;
}

struct mq_room {
  uint8_t *bp;
  uint8_t *end;
};

// Moves the encoder into a larger buffer, or into its spill area once that
// fails; gives the moved position and end (values, so the registers stay local).
mq_room mq_make_room(mq_coder *mq, uint8_t *bp, uint8_t *end);

[[gnu::always_inline]] inline void mq_ensure_room(mq_registers &r) {
  if (r.bp + 1 < r.end) return;
  const mq_room room = mq_make_room(r.mq, r.bp, r.end);
  r.bp = room.bp;
  r.end = room.end;
}

[[gnu::always_inline]] inline void mq_byte_out(mq_registers &r) {
  mq_ensure_room(r);
  if (*r.bp == 0xFF) {
    *++r.bp = static_cast<uint8_t>(r.c >> 20);
    r.c &= 0xFFFFF;
    r.ct = 7;
    return;
  }
  if ((r.c & 0x8000000) != 0) {
    ++*r.bp;
    if (*r.bp == 0xFF) {
      r.c &= 0x7FFFFFF;
      *++r.bp = static_cast<uint8_t>(r.c >> 20);
      r.c &= 0xFFFFF;
      r.ct = 7;
      return;
    }
  }
  *++r.bp = static_cast<uint8_t>(r.c >> 19);
  r.c &= 0x7FFFF;
  r.ct = 8;
}

// Shifts until a has bit 15 set, whole runs at a time: the same bytes as one
// shift after the other, with a byte-out each time ct runs out.
[[gnu::always_inline]] inline int mq_shifts_to_normal(uint32_t a) { return __builtin_clz(a) - 16; }

[[gnu::always_inline]] inline void mq_renormalise_encoder(mq_registers &r) {
  int shifts = mq_shifts_to_normal(r.a);
  r.a <<= shifts;
  while (__builtin_expect(shifts >= r.ct, 0)) {
    shifts -= r.ct;
    r.c <<= r.ct;
    mq_byte_out(r);
  }
  r.c <<= shifts;
  r.ct -= shifts;
}

// ---------------------------------------------------------------- encoder wide form
// The coding passes hold the code register in 64 bits and let it run on past
// the points where a byte goes out (ct <= 0), so that it gives up the bytes
// of several points at once: the renormalisation leaves its fast path about
// once in 37 shifts instead of once in 8. The bytes are those the byte-at-a-time
// procedure writes: each pending byte out is done as byte-out does it, on the
// register as it stood at its point with the bits coded since then added in.
// That is the same as byte-out at its point as long as no carry runs up into
// the pending bits above bit 26, where byte-out would have stopped it in the
// byte last written or in the bit after 0xFF. Such a carry needs bits 16 to 26
// all set before a decision adds at most 2^16; whenever a renormalisation
// leaves them so, the pending bytes go out first.
// The byte pointer and the end of the room stay in the record: only the
// writing of pending bytes uses them, so the passes hold two registers fewer.
struct mq_wide_registers {
  uint64_t c;  // the 28-bit register shifted left by -ct bits past its pending byte out
  uint32_t a;
  int32_t room;  // ct + MQ_PENDING_SHIFTS: shifts left before the pending bytes must go out
  mq_coder *mq;
};

// Shifts the register may run past a byte out: 28 bits and 36 more fill 64.
constexpr int MQ_PENDING_SHIFTS = 37;
constexpr uint64_t MQ_CARRY_RUN = 0x7FF0000;  // bits 16 to 26

struct mq_pending {
  uint64_t c;
  int32_t ct;
};

// Writes every pending byte out. Out of line, off the decisions' path.
[[gnu::cold]] mq_pending mq_write_pending(mq_coder *mq, uint64_t c, int32_t ct);

inline mq_wide_registers mq_load_wide(mq_coder *mq) {
  return mq_wide_registers{mq->c, mq->a, mq->ct + MQ_PENDING_SHIFTS, mq};
}

[[gnu::always_inline]] inline void mq_take_pending(mq_wide_registers &r) {
  const mq_pending out = mq_write_pending(r.mq, r.c, r.room - MQ_PENDING_SHIFTS);
  r.c = out.c;
  r.room = out.ct + MQ_PENDING_SHIFTS;
}

// Writes the pending bytes out and leaves the record as the byte-at-a-time
// procedure would have it.
inline void mq_store(mq_wide_registers r) {
  if (r.room <= MQ_PENDING_SHIFTS) mq_take_pending(r);
  r.mq->c = static_cast<uint32_t>(r.c);
  r.mq->a = r.a;
  r.mq->ct = r.room - MQ_PENDING_SHIFTS;
}

[[gnu::always_inline]] inline void mq_renormalise_encoder(mq_wide_registers &r) {
  const int shifts = mq_shifts_to_normal(r.a);
  r.a <<= shifts;
  if (__builtin_expect(shifts >= r.room, 0)) mq_take_pending(r);
  r.c <<= shifts;
  r.room -= shifts;
  if (__builtin_expect(((r.c + 0x10000) & MQ_CARRY_RUN) == 0, 0)) mq_take_pending(r);
}

// Takes the upper part of the interval (above qe) for a more probable
// symbol (more_probable_mask all ones) that keeps the larger part, or for a
// less probable one that gets it by the conditional exchange, else the lower
// part; gives a - qe from before the choice.
template <class Registers>
[[gnu::always_inline]] inline uint32_t mq_code_interval(Registers &r, uint32_t qe, uint32_t more_probable_mask) {
  const uint32_t above = r.a - qe;
  const uint32_t upper = (0u - static_cast<uint32_t>(above < qe)) ^ more_probable_mask;
  r.c += qe & upper;
  r.a = ((above ^ qe) & upper) ^ qe;
  return above;
}

// Codes the decision without a branch on it: the interval above is coded when
// a more probable symbol keeps the larger part or a less probable one gets it
// by the conditional exchange. The renormalisation always runs (no shift when
// a kept bit 15), and only a renormalisation moves the state: it follows every
// less probable symbol and a more probable one that leaves less than half,
// which the interval above tells before the choice, off the interval's chain.
template <class Registers>
[[gnu::always_inline]] inline void mq_encode_in(Registers &r, mq_context *context, int decision) {
  const mq_context state = *context;
  const uint32_t qe = mq_context_qe(state);
  const uint32_t entry = mq_context_entry(state);
  const uint32_t less_probable = (static_cast<uint32_t>(decision) ^ entry) & 1;
  const uint32_t more_probable_mask = less_probable - 1u;  // all ones for a more probable symbol
  const uint32_t above = mq_code_interval(r, qe, more_probable_mask);
  const mq_context next = mq_transitions[2 * entry + less_probable];
  *context = (above & more_probable_mask & 0x8000) != 0 ? state : next;
  mq_renormalise_encoder(r);
}

// A decision in the context of even odds, which its reset leaves in the one
// state (46) whose estimate and more probable symbol (0) stay after either
// symbol: the same bytes as mq_encode_in in that context, without its state.
template <class Registers>
[[gnu::always_inline]] inline void mq_encode_uniform_in(Registers &r, int decision) {
  mq_code_interval(r, MQ_UNIFORM_QE, static_cast<uint32_t>(decision) - 1u);
  mq_renormalise_encoder(r);
}

[[gnu::always_inline]] inline void mq_bypass_encode_in(mq_registers &r, int bit) {
  r.c += static_cast<uint32_t>(bit) << --r.ct;
  if (r.ct != 0) return;
  mq_ensure_room(r);
  *++r.bp = static_cast<uint8_t>(r.c);
  r.ct = *r.bp == 0xFF ? 7 : 8;
  r.c = 0;
}

// ---------------------------------------------------------------- decoder inner loop form
// The decoder holds its code register in 64 bits: the high half that the
// decisions compare (c >> 16 of the 32-bit register) in the top 16 bits and,
// below it, up to 48 bits of the segment read ahead, so that most
// renormalisations find their bits already there. The interval sits at the
// same scale (a << 48), so that its leading zeros are the shifts it needs.
// The segment position stays in the record: only the fill reads it.

struct mq_decoder_registers {
  uint64_t c;
  uint64_t a;
  int32_t ct;  // bits read ahead below the high half
  mq_coder *mq;
};

constexpr int MQ_WIDE_SHIFT = 48;  // from the 32-bit register's scale (bit 16 up) to the top 16 bits
constexpr int MQ_WIDE_ROOM = 40;   // read-ahead bits below which a whole byte still fits

inline mq_decoder_registers mq_load_decoder(mq_coder *mq) {
  return mq_decoder_registers{mq->wide_c, static_cast<uint64_t>(mq->a) << MQ_WIDE_SHIFT, mq->ct, mq};
}

inline void mq_store_decoder(const mq_decoder_registers &r) {
  r.mq->wide_c = r.c;
  r.mq->a = static_cast<uint32_t>(r.a >> MQ_WIDE_SHIFT);
  r.mq->ct = r.ct;
}

// Appends the segment's next bytes below the bits read ahead while a whole
// byte fits, as byte-in would add them one at a time: a byte after 0xFF gives
// 7 bits, one higher; at the end of the segment, or at a 0xFF followed by a
// byte above 0x8F, 1-bits follow for ever and bp stays. A byte after 0xFF
// with its top bit set adds a carry into the bits above it, which byte-in adds
// only once every bit before it has been shifted in: such a byte waits until
// nothing is read ahead. Out of line: it runs about once in 40 shifts, and
// the decoding loops keep their registers.
struct mq_filled {
  uint64_t c;
  int32_t ct;
};
[[gnu::cold]] mq_filled mq_fill(mq_coder *mq, uint64_t c, int32_t ct);

[[gnu::always_inline]] inline void mq_renormalise_decoder(mq_decoder_registers &r) {
  int shifts = __builtin_clzll(r.a);
  r.a <<= shifts;
  while (__builtin_expect(shifts > r.ct, 0)) {
    const mq_filled filled = mq_fill(r.mq, r.c, r.ct);
    r.c = filled.c;
    r.ct = filled.ct;
    if (shifts <= r.ct) break;
    // A carry byte waits: the bits before it go in first.
    shifts -= r.ct;
    r.c <<= r.ct;
    r.ct = 0;
  }
  r.c <<= shifts;
  r.ct -= shifts;
}

// The lower interval when the code register is below qe, else the upper one,
// by conditional moves: compilers turn the same choice written in C++ into a
// branch, which the decisions' near-even odds mispredict.
[[gnu::always_inline]] inline void mq_select_interval(mq_decoder_registers &r, uint64_t qe) {
  const uint64_t c_upper = r.c - qe;
#if defined(__x86_64__)
  asm("cmp %[qe], %[c]\n\t"
      "cmovb %[qe], %[a]\n\t"
      "cmovae %[c_upper], %[c]"
      : [c] "+r"(r.c), [a] "+r"(r.a)
      : [qe] "r"(qe), [c_upper] "r"(c_upper)
      : "cc");
#else
  const bool lower = r.c < qe;
  r.a = lower ? qe : r.a;
  r.c = lower ? r.c : c_upper;
#endif
}

// Decodes a decision without a branch on it, as the encoder codes it: the
// code register below qe selects the lower interval, which is the less
// probable symbol unless the conditional exchange swapped them.
[[gnu::always_inline]] inline int mq_decode_in(mq_decoder_registers &r, mq_context *context) {
  const mq_context state = *context;
  const uint64_t qe = static_cast<uint64_t>(state) << MQ_WIDE_SHIFT;
  const uint32_t entry = mq_context_entry(state);
  r.a -= qe;
  const bool lower = r.c < qe;
  const bool less_probable = lower != (r.a < qe);
  mq_select_interval(r, qe);
  const mq_context next = mq_transitions[2 * entry + less_probable];
  *context = static_cast<int64_t>(r.a) < 0 ? state : next;
  mq_renormalise_decoder(r);
  return static_cast<int>((entry & 1) ^ less_probable);
}

#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "mqc.h"
#include "raw.h"

namespace {

struct MqDeleter {
  void operator()(mq_coder *mq) const { mq_destroy(mq); }
};
struct RawDeleter {
  void operator()(raw_reader *raw) const { raw_destroy(raw); }
};
using MqPtr = std::unique_ptr<mq_coder, MqDeleter>;
using RawPtr = std::unique_ptr<raw_reader, RawDeleter>;

enum class Ending { Flush, Predictable, Bypass };

struct Decision {
  int context;
  int bit;
};

// One codeword's decisions (plain bits when it is a bypass codeword).
struct Codeword {
  Ending ending;
  std::vector<Decision> decisions;
};

// Decisions over skewed contexts: each context has its own probability of a
// 1, some near 0 or 1, so that states run down to tiny Qe and back.
std::vector<Decision> skewed_decisions(std::mt19937 &rng, int count) {
  static const double one_probability[MQ_CONTEXT_COUNT] = {0.01, 0.5, 0.99, 0.2, 0.8, 0.001, 0.999, 0.05,   0.95, 0.3,
                                                           0.7,  0.4, 0.6,  0.1, 0.9, 0.02,  0.98,  0.0001, 0.5};
  std::uniform_int_distribution<int> pick(0, MQ_CONTEXT_COUNT - 1);
  std::uniform_real_distribution<double> toss(0.0, 1.0);
  std::vector<Decision> decisions(count);
  for (Decision &d : decisions) {
    d.context = pick(rng) % 3 == 0 ? 5 : pick(rng);  // one context dominates
    d.bit = toss(rng) < one_probability[d.context] ? 1 : 0;
  }
  return decisions;
}

struct Encoded {
  std::vector<uint8_t> bytes;  // the whole buffer
  std::vector<int32_t> ends;   // exact end of every codeword
};

// Encodes the codewords one after the other into one buffer, each begun where
// the previous one ended, with the contexts kept across them.
Encoded encode_codewords(mq_coder *mq, const std::vector<Codeword> &codewords, int32_t room) {
  std::vector<uint8_t> buffer(static_cast<size_t>(room) + 2, 0);
  mq_reset_contexts(mq);
  mq_start_encoder(mq, buffer.data() + 2, room, nullptr, nullptr);
  Encoded out;
  for (size_t k = 0; k < codewords.size(); ++k) {
    const Codeword &word = codewords[k];
    if (k > 0) word.ending == Ending::Bypass ? mq_start_bypass(mq) : mq_restart_encoder(mq);
    for (const Decision &d : word.decisions) {
      if (word.ending == Ending::Bypass) {
        mq_bypass_encode(mq, d.bit);
      } else {
        mq_select_context(mq, d.context);
        mq_encode(mq, d.bit);
      }
    }
    if (word.ending == Ending::Flush) mq_flush(mq);
    if (word.ending == Ending::Predictable) mq_terminate_predictable(mq);
    if (word.ending == Ending::Bypass) mq_bypass_flush(mq);
    out.ends.push_back(mq_byte_count(mq));
  }
  EXPECT_EQ(mq->out_of_room, 0);
  out.bytes.assign(buffer.begin() + 2, buffer.begin() + 2 + out.ends.back());
  return out;
}

// Decodes every codeword from its own copy of exactly its bytes.
void expect_decoded(mq_coder *mq, raw_reader *raw, const std::vector<Codeword> &codewords, const Encoded &encoded) {
  mq_reset_contexts(mq);
  int32_t begin = 0;
  for (size_t k = 0; k < codewords.size(); ++k) {
    const int32_t end = encoded.ends[k];
    ASSERT_LE(begin, end);
    std::unique_ptr<uint8_t[]> segment(end > begin ? new uint8_t[end - begin] : nullptr);
    if (end > begin) std::memcpy(segment.get(), encoded.bytes.data() + begin, end - begin);
    if (end > begin) {
      EXPECT_NE(segment[end - begin - 1], 0xFF) << "codeword " << k << " ends in 0xFF";
    }
    const Codeword &word = codewords[k];
    if (word.ending == Ending::Bypass) {
      raw_start_decoder(raw, segment.get(), static_cast<uint32_t>(end - begin));
    } else {
      mq_start_decoder(mq, segment.get(), end - begin);
    }
    for (size_t i = 0; i < word.decisions.size(); ++i) {
      int bit;
      if (word.ending == Ending::Bypass) {
        bit = raw_decode_bit(raw);
      } else {
        mq_select_context(mq, word.decisions[i].context);
        bit = mq_decode(mq);
      }
      ASSERT_EQ(bit, word.decisions[i].bit) << "codeword " << k << " decision " << i;
    }
    begin = end;
  }
}

class MqRoundTrip : public ::testing::Test {
 protected:
  MqPtr mq{mq_create()};
  RawPtr raw{raw_create()};
};

TEST_F(MqRoundTrip, EveryTerminationAndSequenceDecodesBack) {
  const Ending endings[] = {Ending::Flush, Ending::Predictable, Ending::Bypass};
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<Codeword> codewords;
    const int count = 1 + trial % 6;
    for (int k = 0; k < count; ++k) {
      // The first codeword is arithmetic-coded, as in a code-block.
      const Ending ending = k == 0 ? endings[trial % 2] : endings[(trial / 3 + k) % 3];
      codewords.push_back({ending, skewed_decisions(rng, static_cast<int>(rng() % 3000))});
    }
    const Encoded encoded = encode_codewords(mq.get(), codewords, 1 << 16);
    expect_decoded(mq.get(), raw.get(), codewords, encoded);
    if (HasFatalFailure()) return;
  }
}

TEST_F(MqRoundTrip, PublishedTestSequenceInOneContext) {
  // The 256-decision test sequence published for this arithmetic coder, coded
  // in one context from state 0, and the codeword it must give.
  const uint8_t decisions[] = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x52, 0x87,
                               0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x82, 0xC0, 0x20, 0x00, 0xFC, 0xD7,
                               0x9E, 0xF6, 0xBF, 0x7F, 0xED, 0x90, 0x4F, 0x46, 0xA3, 0xBF};
  const std::vector<uint8_t> expected = {0x84, 0xC7, 0x3B, 0xFC, 0xE1, 0xA1, 0x43, 0x04, 0x02, 0x20,
                                         0x00, 0x00, 0x41, 0x0D, 0xBB, 0x86, 0xF4, 0x31, 0x7F, 0xFF,
                                         0x88, 0xFF, 0x37, 0x47, 0x1A, 0xDB, 0x6A, 0xDF};
  Codeword word{Ending::Flush, {}};
  for (uint8_t byte : decisions) {
    for (int bit = 7; bit >= 0; --bit) word.decisions.push_back({0, (byte >> bit) & 1});
  }
  mq_clear_contexts(mq.get());
  std::vector<uint8_t> buffer(64, 0);
  mq_start_encoder(mq.get(), buffer.data() + 2, 60, nullptr, nullptr);
  for (const Decision &d : word.decisions) mq_encode(mq.get(), d.bit);
  mq_flush(mq.get());
  ASSERT_EQ(mq_byte_count(mq.get()), static_cast<int32_t>(expected.size()));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 2, buffer.begin() + 2 + expected.size()), expected);

  mq_clear_contexts(mq.get());
  std::unique_ptr<uint8_t[]> segment(new uint8_t[expected.size()]);
  std::memcpy(segment.get(), expected.data(), expected.size());
  mq_start_decoder(mq.get(), segment.get(), static_cast<int32_t>(expected.size()));
  for (size_t i = 0; i < word.decisions.size(); ++i) ASSERT_EQ(mq_decode(mq.get()), word.decisions[i].bit) << i;
}

TEST_F(MqRoundTrip, FlushEndingInFFLeavesItOutsideTheCount) {
  std::mt19937 rng(11);
  int found = 0;
  for (int trial = 0; trial < 4000 && found < 5; ++trial) {
    const std::vector<Codeword> codewords = {{Ending::Flush, skewed_decisions(rng, 1 + static_cast<int>(rng() % 40))}};
    std::vector<uint8_t> buffer(1024, 0);
    mq_reset_contexts(mq.get());
    mq_start_encoder(mq.get(), buffer.data() + 2, 1000, nullptr, nullptr);
    for (const Decision &d : codewords[0].decisions) {
      mq_select_context(mq.get(), d.context);
      mq_encode(mq.get(), d.bit);
    }
    mq_flush(mq.get());
    const int32_t count = mq_byte_count(mq.get());
    if (buffer[2 + count] != 0xFF) continue;
    ++found;
    const Encoded encoded{std::vector<uint8_t>(buffer.begin() + 2, buffer.begin() + 2 + count), {count}};
    expect_decoded(mq.get(), raw.get(), codewords, encoded);
  }
  EXPECT_GT(found, 0);
}

TEST_F(MqRoundTrip, GrowingBufferGivesTheSameBytes) {
  std::mt19937 rng(3);
  const std::vector<Codeword> codewords = {{Ending::Flush, skewed_decisions(rng, 20000)},
                                           {Ending::Bypass, skewed_decisions(rng, 3000)},
                                           {Ending::Predictable, skewed_decisions(rng, 20000)}};
  const Encoded reference = encode_codewords(mq.get(), codewords, 1 << 16);

  struct Owner {
    std::vector<uint8_t> storage = std::vector<uint8_t>(6, 0);
    int grows = 0;
  } owner;
  auto grow = [](void *p, int32_t needed, int32_t *room) -> uint8_t * {
    auto *o = static_cast<Owner *>(p);
    o->storage.resize(static_cast<size_t>(needed) + 2);
    ++o->grows;
    *room = needed;
    return o->storage.data() + 2;
  };
  mq_reset_contexts(mq.get());
  mq_start_encoder(mq.get(), owner.storage.data() + 2, 4, grow, &owner);
  std::vector<int32_t> ends;
  for (size_t k = 0; k < codewords.size(); ++k) {
    if (k > 0) k == 1 ? mq_start_bypass(mq.get()) : mq_restart_encoder(mq.get());
    for (const Decision &d : codewords[k].decisions) {
      if (k == 1) {
        mq_bypass_encode(mq.get(), d.bit);
      } else {
        mq_select_context(mq.get(), d.context);
        mq_encode(mq.get(), d.bit);
      }
    }
    k == 0 ? mq_flush(mq.get()) : k == 1 ? mq_bypass_flush(mq.get()) : mq_terminate_predictable(mq.get());
    ends.push_back(mq_byte_count(mq.get()));
  }
  EXPECT_GT(owner.grows, 3);
  EXPECT_EQ(ends, reference.ends);
  EXPECT_EQ(std::vector<uint8_t>(owner.storage.begin() + 2, owner.storage.begin() + 2 + ends.back()), reference.bytes);
}

TEST_F(MqRoundTrip, BufferThatCannotGrowIsNeverOverrun) {
  std::mt19937 rng(5);
  auto refuse = [](void *, int32_t, int32_t *) -> uint8_t * { return nullptr; };
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[10]());
  mq_reset_contexts(mq.get());
  mq_start_encoder(mq.get(), buffer.get() + 2, 8, refuse, nullptr);
  for (const Decision &d : skewed_decisions(rng, 5000)) {
    mq_select_context(mq.get(), d.context);
    mq_encode(mq.get(), d.bit);
  }
  mq_flush(mq.get());
  EXPECT_EQ(mq->out_of_room, 1);
  EXPECT_EQ(mq_byte_count(mq.get()), 0);
}

// ---------------------------------------------------------------- the passes' wide form

// One codeword of a block as the passes code it: its decisions in passes of
// the given lengths, the rate read after each, a segmentation symbol after
// the passes marked so.
struct PassedCodeword {
  Ending ending;
  std::vector<Decision> decisions;
  std::vector<int> pass_lengths;
  std::vector<bool> segmark_after;
};

enum class Room { Ample, Growing, Refused };

// A buffer of exactly its room (two bytes before it), remade at each growth,
// so that a write outside it shows under the sanitizer.
struct ExactBuffer {
  std::unique_ptr<uint8_t[]> block;
  int32_t room = 0;
  int grows = 0;
  explicit ExactBuffer(int32_t r) : block(new uint8_t[r + 2]()), room(r) {}
  uint8_t *data() { return block.get() + 2; }
  static uint8_t *grow(void *owner, int32_t needed, int32_t *room) {
    auto *b = static_cast<ExactBuffer *>(owner);
    std::unique_ptr<uint8_t[]> moved(new uint8_t[needed + 2]());
    std::memcpy(moved.get(), b->block.get(), b->room + 2);
    b->block = std::move(moved);
    b->room = *room = needed;
    ++b->grows;
    return b->data();
  }
  static uint8_t *refuse(void *, int32_t, int32_t *) { return nullptr; }
  static mq_grow_function for_room(Room room) {
    if (room == Room::Ample) return nullptr;
    return room == Room::Growing ? grow : refuse;
  }
};

struct Coded {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> rates;  // after every pass: truncation length, or byte count at a codeword's end
  int out_of_room = 0;
  int grows = 0;
};

// Codes the codewords as a block does, each pass's MQ decisions through
// code_pass (plain bits always byte by byte), and reads every rate.
template <class CodePass>
Coded code_block(mq_coder *mq, const std::vector<PassedCodeword> &codewords, Room room, CodePass code_pass) {
  ExactBuffer buffer(room == Room::Ample ? 1 << 16 : 4);
  mq_reset_contexts(mq);
  mq_start_encoder(mq, buffer.data(), buffer.room, ExactBuffer::for_room(room), &buffer);
  Coded out;
  for (size_t k = 0; k < codewords.size(); ++k) {
    const PassedCodeword &word = codewords[k];
    if (k > 0) word.ending == Ending::Bypass ? mq_start_bypass(mq) : mq_restart_encoder(mq);
    size_t first = 0;
    for (size_t p = 0; p < word.pass_lengths.size(); ++p) {
      const size_t count = static_cast<size_t>(word.pass_lengths[p]);
      if (word.ending == Ending::Bypass) {
        for (size_t i = first; i < first + count; ++i) mq_bypass_encode(mq, word.decisions[i].bit);
        out.rates.push_back(mq_byte_count(mq));
      } else {
        code_pass(mq, word.decisions.data() + first, count);
        if (word.segmark_after[p]) mq_encode_segmark(mq);
        out.rates.push_back(mq_truncation_length(mq));
      }
      first += count;
    }
    if (word.ending == Ending::Flush) mq_flush(mq);
    if (word.ending == Ending::Predictable) mq_terminate_predictable(mq);
    if (word.ending == Ending::Bypass) mq_bypass_flush(mq);
    out.rates.push_back(mq_byte_count(mq));
  }
  out.out_of_room = mq->out_of_room;
  out.grows = buffer.grows;
  out.bytes.assign(buffer.data(), buffer.data() + mq_byte_count(mq));
  return out;
}

// The byte-at-a-time procedure: the record's own functions, one decision each.
void code_one_at_a_time(mq_coder *mq, const Decision *decisions, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    mq_select_context(mq, decisions[i].context);
    mq_encode(mq, decisions[i].bit);
  }
}

// The passes' form: registers loaded for the pass, decisions coded in the
// wide register (those of even odds without their state), pending bytes
// written when they are stored.
void code_in_wide_register(mq_coder *mq, const Decision *decisions, size_t count) {
  mq_wide_registers r = mq_load_wide(mq);
  for (size_t i = 0; i < count; ++i) {
    if (decisions[i].context == MQ_UNIFORM_CONTEXT) {
      mq_encode_uniform_in(r, decisions[i].bit);
    } else {
      mq_encode_in(r, &mq->contexts[decisions[i].context], decisions[i].bit);
    }
  }
  mq_store(r);
}

// Splits count decisions into passes: mostly short ones, some single
// decisions, now and then a long one.
std::vector<int> pass_lengths(std::mt19937 &rng, int count, int longest) {
  std::vector<int> lengths;
  while (count > 0) {
    const int kind = static_cast<int>(rng() % 8);
    const int most = kind == 0 ? 1 : kind == 1 ? longest : 40;
    lengths.push_back(std::min(1 + static_cast<int>(rng() % most), count));
    count -= lengths.back();
  }
  if (lengths.empty()) lengths.push_back(0);
  return lengths;
}

// Decisions in runs of one value, in the context of even odds (the code
// register then takes the bits nearly as they come: runs of ones make 0xFF
// bytes, and the carries after them) mixed with skewed ones.
std::vector<Decision> decisions_in_runs(std::mt19937 &rng, int count) {
  std::vector<Decision> decisions = skewed_decisions(rng, count);
  int bit = 1;
  for (Decision &d : decisions) {
    if (rng() % 16 == 0) continue;
    if (rng() % 12 == 0) bit ^= 1;
    d = Decision{18, bit};
  }
  return decisions;
}

std::vector<PassedCodeword> random_block(std::mt19937 &rng, int longest_pass) {
  const Ending endings[] = {Ending::Flush, Ending::Predictable, Ending::Bypass};
  std::vector<PassedCodeword> codewords(1 + rng() % 4);
  for (size_t k = 0; k < codewords.size(); ++k) {
    PassedCodeword &word = codewords[k];
    word.ending = k == 0 ? endings[rng() % 2] : endings[rng() % 3];
    const int count = static_cast<int>(rng() % 4000);
    word.decisions = rng() % 2 ? skewed_decisions(rng, count) : decisions_in_runs(rng, count);
    word.pass_lengths = pass_lengths(rng, static_cast<int>(word.decisions.size()), longest_pass);
    for (size_t p = 0; p < word.pass_lengths.size(); ++p) word.segmark_after.push_back(rng() % 5 == 0);
  }
  return codewords;
}

// Bytes 0xFF followed by one with its top bit set: a carry taken by the bit
// after 0xFF.
int carries_after_ff(const std::vector<uint8_t> &bytes) {
  int count = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) count += bytes[i] == 0xFF && bytes[i + 1] >= 0x80;
  return count;
}

struct WideCase {
  const char *name;
  Room room;
  int longest_pass;
  int blocks;
};

TEST_F(MqRoundTrip, WideRegisterWritesTheBytesAndRatesOfOneByteAtATime) {
  const WideCase cases[] = {
      {"ample buffer, passes up to 4000 decisions", Room::Ample, 4000, 400},
      {"ample buffer, passes of one decision", Room::Ample, 1, 100},
      {"buffer of 4 bytes that grows", Room::Growing, 600, 200},
      {"buffer of 4 bytes that cannot grow", Room::Refused, 600, 200},
  };
  MqPtr wide(mq_create());
  std::mt19937 rng(17);
  int carries = 0;
  for (const WideCase &c : cases) {
    for (int trial = 0; trial < c.blocks; ++trial) {
      const std::vector<PassedCodeword> block = random_block(rng, c.longest_pass);
      const Coded reference = code_block(mq.get(), block, c.room, code_one_at_a_time);
      const Coded coded = code_block(wide.get(), block, c.room, code_in_wide_register);
      ASSERT_EQ(coded.bytes, reference.bytes) << c.name << ", block " << trial;
      ASSERT_EQ(coded.rates, reference.rates) << c.name << ", block " << trial;
      ASSERT_EQ(coded.out_of_room, reference.out_of_room) << c.name << ", block " << trial;
      ASSERT_EQ(coded.grows, reference.grows) << c.name << ", block " << trial;
      carries += carries_after_ff(reference.bytes);
    }
  }
  EXPECT_GT(carries, 30);
}

TEST_F(MqRoundTrip, WideRegisterLetsTheBitAfterFFTakeTheCarry) {
  // A run of ones makes 0xFF while the interval still holds the point above
  // it; the carry that follows goes into the bit after 0xFF (0x83), where a
  // register that let it run on would have made 78 00.
  const char *bits = "11000000000011111111111111000";
  const std::vector<uint8_t> expected = {0xEC, 0x77, 0xFF, 0x83};
  std::vector<Decision> decisions;
  for (const char *b = bits; *b != 0; ++b) decisions.push_back({18, *b - '0'});
  const int count = static_cast<int>(decisions.size());
  const std::vector<PassedCodeword> block = {{Ending::Flush, decisions, {count}, {false}}};
  EXPECT_EQ(code_block(mq.get(), block, Room::Ample, code_one_at_a_time).bytes, expected);
  EXPECT_EQ(code_block(mq.get(), block, Room::Ample, code_in_wide_register).bytes, expected);
}

TEST_F(MqRoundTrip, EmptySegmentDecodesAsAllFFWithoutReading) {
  const uint8_t ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<int> from_empty, from_ones;
  for (auto *run : {&from_empty, &from_ones}) {
    mq_reset_contexts(mq.get());
    if (run == &from_empty) {
      mq_start_decoder(mq.get(), nullptr, 0);
    } else {
      mq_start_decoder(mq.get(), const_cast<uint8_t *>(ones), sizeof ones);
    }
    for (int i = 0; i < 200; ++i) {
      mq_select_context(mq.get(), i % MQ_CONTEXT_COUNT);
      run->push_back(mq_decode(mq.get()));
    }
  }
  EXPECT_EQ(from_empty, from_ones);
}

TEST_F(MqRoundTrip, MarkerInsideSegmentStopsTheInput) {
  // 0xFF followed by a byte above 0x8F: what follows is never read.
  const uint8_t with_marker[] = {0x12, 0x34, 0xFF, 0x90, 0x56, 0x78};
  const uint8_t cut[] = {0x12, 0x34};
  std::vector<int> a, b;
  for (auto *run : {&a, &b}) {
    mq_reset_contexts(mq.get());
    const bool marker = run == &a;
    mq_start_decoder(mq.get(), const_cast<uint8_t *>(marker ? with_marker : cut), marker ? 6 : 2);
    for (int i = 0; i < 100; ++i) {
      mq_select_context(mq.get(), 1);
      run->push_back(mq_decode(mq.get()));
    }
  }
  EXPECT_EQ(a, b);
}

// The decoder one shift and one byte at a time, as the coder's procedure
// reads: a 32-bit code register and a byte-in on every eighth shift.
class StepwiseDecoder {
 public:
  StepwiseDecoder(const uint8_t *segment, int32_t length) : bp_(segment), end_(segment + length) {
    c_ = (length == 0 ? 0xFFu : *segment) << 16;
    byte_in();
    c_ <<= 7;
    ct_ -= 7;
  }
  int decode(mq_context *context) {
    const uint32_t qe = mq_context_qe(*context);
    const uint32_t entry = mq_context_entry(*context);
    const int mps = static_cast<int>(entry & 1);
    a_ -= qe;
    int decision;
    if ((c_ >> 16) < qe) {
      decision = a_ < qe ? mps : 1 - mps;
      *context = mq_transitions[2 * entry + (decision != mps)];
      a_ = qe;
    } else {
      c_ -= qe << 16;
      if (a_ & 0x8000) return mps;
      decision = a_ < qe ? 1 - mps : mps;
      *context = mq_transitions[2 * entry + (decision != mps)];
    }
    do {
      if (ct_ == 0) byte_in();
      a_ <<= 1;
      c_ <<= 1;
      --ct_;
    } while (a_ < 0x8000);
    return decision;
  }

 private:
  void byte_in() {
    const uint32_t next = bp_ == end_ || bp_ + 1 == end_ ? 0xFF : bp_[1];
    if (bp_ == end_ || (*bp_ == 0xFF && next > 0x8F)) {
      c_ += 0xFF00;
      ct_ = 8;
    } else if (*bp_ == 0xFF) {
      ++bp_;
      c_ += next << 9;
      ct_ = 7;
    } else {
      ++bp_;
      c_ += next << 8;
      ct_ = 8;
    }
  }
  const uint8_t *bp_;
  const uint8_t *end_;
  uint32_t c_ = 0;
  uint32_t a_ = 0x8000;
  int32_t ct_ = 0;
};

// Hostile segments: runs of 0xFF, bytes after 0xFF with their top bit set
// (a carry the coder never writes), markers, bytes at the segment's end.
std::vector<uint8_t> hostile_segment(std::mt19937 &rng) {
  static const uint8_t kinds[] = {0xFF, 0xFF, 0xFF, 0x80, 0x8F, 0x90, 0x7F, 0x00};
  std::vector<uint8_t> bytes(rng() % 24);
  for (uint8_t &b : bytes) b = rng() % 2 ? kinds[rng() % sizeof kinds] : static_cast<uint8_t>(rng());
  return bytes;
}

// Decodes count decisions from a copy of exactly the segment's bytes (on the
// heap, so that a read outside shows) with the coder and with the stepwise
// reference, contexts chosen by context_of(i); false at the first difference.
template <class ContextOf>
bool decodes_as_stepwise(mq_coder *mq, const std::vector<uint8_t> &bytes, int count, ContextOf context_of) {
  std::unique_ptr<uint8_t[]> segment(bytes.empty() ? nullptr : new uint8_t[bytes.size()]);
  if (!bytes.empty()) std::memcpy(segment.get(), bytes.data(), bytes.size());
  const auto length = static_cast<int32_t>(bytes.size());
  mq_reset_contexts(mq);
  mq_context reference_contexts[MQ_CONTEXT_COUNT];
  std::memcpy(reference_contexts, mq->contexts, sizeof reference_contexts);
  mq_start_decoder(mq, segment.get(), length);
  StepwiseDecoder reference(segment.get(), length);
  for (int i = 0; i < count; ++i) {
    const int context = context_of(i);
    mq_select_context(mq, context);
    if (mq_decode(mq) != reference.decode(&reference_contexts[context])) return false;
  }
  return true;
}

TEST_F(MqRoundTrip, DecodesEveryByteSequenceAsOneShiftAtATime) {
  std::mt19937 rng(13);
  for (int trial = 0; trial < 20000; ++trial) {
    const std::vector<uint8_t> bytes = hostile_segment(rng);
    ASSERT_TRUE(
        decodes_as_stepwise(mq.get(), bytes, 300, [&rng](int) { return static_cast<int>(rng() % MQ_CONTEXT_COUNT); }))
        << "trial " << trial;
  }
}

// Long segments with few 0xFF bytes, so that most fills take several plain
// bytes in one step, from every position up to the segment's end.
TEST_F(MqRoundTrip, DecodesLongSegmentsOfFewMarkersAsOneShiftAtATime) {
  std::mt19937 rng(29);
  for (const int one_in : {1000, 40, 12}) {
    for (int trial = 0; trial < 1000; ++trial) {
      std::vector<uint8_t> bytes(8 + rng() % 120);
      for (uint8_t &b : bytes) b = rng() % one_in == 0 ? 0xFF : static_cast<uint8_t>(rng() % 0xFF);
      ASSERT_TRUE(decodes_as_stepwise(mq.get(), bytes, 2500,
                                      [&rng](int) { return static_cast<int>(rng() % MQ_CONTEXT_COUNT); }))
          << "one 0xFF in " << one_in << ", trial " << trial;
    }
  }
}

TEST_F(MqRoundTrip, CarryAfterFFArrivesWhenByteInWouldAddIt) {
  // 0x89 after 0xFF carries into the bits above it; added as soon as it is
  // read ahead, the carry would turn the eighth decision.
  const std::vector<uint8_t> bytes = {0x8D, 0x19, 0xA3, 0xFF, 0x89, 0x80, 0xFF};
  EXPECT_TRUE(decodes_as_stepwise(mq.get(), bytes, 40, [](int) { return 18; }));
}

TEST_F(MqRoundTrip, ResetContextsPresetsThree) {
  mq_reset_contexts(mq.get());
  for (int k = 0; k < MQ_CONTEXT_COUNT; ++k) {
    const uint32_t expected = k == 0 ? 8 : k == 17 ? 6 : k == 18 ? 92 : 0;
    EXPECT_EQ(mq_context_entry(mq->contexts[k]), expected) << "context " << k;
  }
  EXPECT_EQ(mq_context_qe(mq->contexts[18]), 0x5601u);
  EXPECT_EQ(mq_context_qe(mq->contexts[0]), 0x0521u);
  // Context 18 never adapts.
  EXPECT_EQ(mq_transitions[2 * 92], mq->contexts[18]);
  EXPECT_EQ(mq_transitions[2 * 92 + 1], mq->contexts[18]);
  // State 0 exchanges its MPS after a less probable symbol; state 1 does not.
  EXPECT_EQ(mq_context_entry(mq_transitions[2 * 0 + 1]), 3u);
  EXPECT_EQ(mq_context_entry(mq_transitions[2 * 2 + 1]), 12u);
  EXPECT_EQ(mq_context_qe(mq_transitions[2 * 2 + 1]), 0x5601u);
}

struct RawCase {
  std::vector<uint8_t> segment;
  std::vector<int> bits;
};

TEST(RawReader, BitsWithStuffingAndPastTheEnd) {
  const RawCase cases[] = {
      {{}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {{0xFF, 0x55}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 1}},
      {{0x80, 0xFF}, {1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  RawPtr raw(raw_create());
  for (const RawCase &c : cases) {
    std::unique_ptr<uint8_t[]> bytes(c.segment.empty() ? nullptr : new uint8_t[c.segment.size()]);
    if (!c.segment.empty()) std::memcpy(bytes.get(), c.segment.data(), c.segment.size());
    raw_start_decoder(raw.get(), bytes.get(), static_cast<uint32_t>(c.segment.size()));
    std::vector<int> bits;
    for (size_t i = 0; i < c.bits.size(); ++i) bits.push_back(raw_decode_bit(raw.get()));
    EXPECT_EQ(bits, c.bits);
  }
}

TEST(BypassWriter, OnesAcrossFFBytesReadBackInOrder) {
  MqPtr mq(mq_create());
  RawPtr raw(raw_create());
  std::mt19937 rng(9);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<int> bits(1 + rng() % 300);
    for (int &b : bits) b = rng() % 16 != 0;  // mostly ones: many 0xFF bytes
    std::vector<uint8_t> buffer(512, 0);
    mq_reset_contexts(mq.get());
    mq_start_encoder(mq.get(), buffer.data() + 2, 500, nullptr, nullptr);
    mq_encode(mq.get(), 1);
    mq_flush(mq.get());
    const int32_t begin = mq_byte_count(mq.get());
    mq_start_bypass(mq.get());
    for (int b : bits) mq_bypass_encode(mq.get(), b);
    mq_bypass_flush(mq.get());
    const int32_t end = mq_byte_count(mq.get());
    const uint8_t *segment = buffer.data() + 2 + begin;
    for (int32_t i = 0; i + 1 < end - begin; ++i) {
      if (segment[i] == 0xFF) {
        EXPECT_LT(segment[i + 1], 0x80);
      }
    }
    if (end > begin) {
      EXPECT_NE(segment[end - begin - 1], 0xFF);
    }
    raw_start_decoder(raw.get(), segment, static_cast<uint32_t>(end - begin));
    for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(raw_decode_bit(raw.get()), bits[i]) << i;
  }
}

}  // namespace

#include "jpwl/jpwl_read.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cio.h"
#include "event.h"
#include "j2k.h"
#include "jpwl/crc.h"

namespace {

constexpr int32_t EPB_HEADER_BYTES = 13;  // marker, Lepb, Depb, LDPepb, Pepb
constexpr int32_t SOT_SEGMENT_BYTES = 12;
constexpr int32_t RS_WORD_BYTES = 255;
constexpr uint32_t PEPB_NO_PROTECTION = 0xFFFFFFFFu;
constexpr int32_t RS_POST_DATA_K = 32;
// Post-data bytes allowed per codestream byte: a main-header or first
// tile-part EPB has its post data checked twice, by the correction at its
// marker and by the reader.
constexpr int64_t POST_BYTES_PER_CODESTREAM_BYTE = 4;

struct rs_code {
  int32_t n;
  int32_t k;
};

// The pre-data code of each EPB type.
constexpr rs_code EPB_TYPE_CODES[] = {{160, 64}, {80, 25}, {40, 13}};

const char *const ADDRESSING_NAMES[] = {"p", "br", "pr", "res"};
const char *const SENSITIVITY_NAMES[] = {"res", "mse", "mse-r", "psnr", "psnr-i", "maxerr", "tse", "res"};

int32_t parity_per_word(rs_code code) { return code.n - code.k; }
int32_t correctable_errors(rs_code code) { return parity_per_word(code) / 2; }

// Parity bytes of length data bytes cut into codewords of k bytes.
int64_t redundancy_size(rs_code code, int64_t length) {
  return parity_per_word(code) * ((length + code.k - 1) / code.k);
}

// The codestream buffer as a view.
struct byte_view {
  uint8_t *data;
  int64_t length;

  bool holds(int64_t begin, int64_t end) const { return begin >= 0 && begin <= end && end <= length; }
};

byte_view codestream_of(const j2k_codec *j2k) { return {j2k->stream->start, j2k->stream->end - j2k->stream->start}; }

uint32_t read_big_endian(const uint8_t *at, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
  return value;
}

// The fields of an EPB segment.
struct epb_header {
  int32_t position;
  uint32_t Lepb;
  uint32_t Depb;
  uint32_t LDPepb;
  uint32_t Pepb;

  bool latest() const { return (Depb & 0x40) != 0; }
  bool packed() const { return (Depb & 0x80) != 0; }
  int64_t end() const { return static_cast<int64_t>(position) + Lepb + 2; }
};

// Reads the header of the EPB at position; the caller checked that its 13
// bytes lie inside the codestream.
epb_header epb_header_at(const uint8_t *data, int32_t position) {
  const uint8_t *at = data + position;
  return {position, read_big_endian(at + 2, 2), at[4], read_big_endian(at + 5, 4), read_big_endian(at + 9, 4)};
}

// The same fields, read through the stream from just after the marker.
epb_header epb_header_from_stream(j2k_codec *j2k, int32_t position) {
  tkw_stream *stream = j2k->stream;
  stream_seek(stream, position + 2);
  epb_header header{position, 0, 0, 0, 0};
  header.Lepb = stream_read_value(stream, 2);
  header.Depb = stream_read_value(stream, 1);
  header.LDPepb = stream_read_value(stream, 4);
  header.Pepb = stream_read_value(stream, 4);
  return header;
}

// Where an EPB stands and what its type says of its pre data.
struct epb_place {
  int64_t position;
  int64_t pre_length;
  rs_code code;

  int64_t pre_redundancy() const { return redundancy_size(code, pre_length + EPB_HEADER_BYTES); }
  int64_t parity_start() const { return position + EPB_HEADER_BYTES; }
};

int64_t main_header_pre_length(const j2k_codec *j2k) {
  return 3 * static_cast<int64_t>(j2k->cp->jpwl_expected_comps) + 42;
}

// Symbols corrected so far and whether any codeword was beyond repair.
struct correction_tally {
  int32_t corrected = 0;
  bool unrecoverable = false;
};

// The coder set up for messages of kk bytes; 0 when kk cannot be set up
// (the coder has then printed its message).
int coder_for(jpwl_decoder_state *state, int32_t kk) {
  if (state->coder.kk == kk) return 1;
  return rs_setup(&state->coder, kk);
}

bool zero_between(const uint8_t *word, int32_t from, int32_t to) {
  return std::all_of(word + from, word + to, [](uint8_t byte) { return byte == 0; });
}

// Decodes one codeword: piece bytes of data, zeros up to KK, then its
// parity. A word beyond repair (or moved onto a word whose zero bytes are
// no longer zero) is left as it was; otherwise data and parity take the
// corrected bytes.
void correct_codeword(const rs_coder *coder, rs_code code, uint8_t *data, int32_t piece, uint8_t *parity,
                      correction_tally *tally) {
  const int32_t parity_count = parity_per_word(code);
  const int32_t kk = RS_WORD_BYTES - parity_count;
  uint8_t word[RS_WORD_BYTES] = {};
  std::memcpy(word, data, static_cast<size_t>(piece));
  std::memcpy(word + kk, parity, static_cast<size_t>(parity_count));
  const int result = rs_decode_block(coder, word, nullptr, 0);
  if (result < 0 || result > correctable_errors(code) || !zero_between(word, piece, kk)) {
    tally->unrecoverable = true;
    return;
  }
  tally->corrected += result;
  std::memcpy(data, word, static_cast<size_t>(piece));
  std::memcpy(parity, word + kk, static_cast<size_t>(parity_count));
}

// Corrects length data bytes in codewords of k bytes, each with its n - k
// parity bytes in turn from parity on. 0 when the coder cannot be set up.
int correct_with_code(jpwl_decoder_state *state, rs_code code, uint8_t *data, int64_t length, uint8_t *parity,
                      correction_tally *tally) {
  if (!coder_for(state, RS_WORD_BYTES - parity_per_word(code))) return 0;
  for (int64_t done = 0; done < length; done += code.k, parity += parity_per_word(code)) {
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(code.k, length - done));
    correct_codeword(&state->coder, code, data + done, piece, parity, tally);
  }
  return 1;
}

// Whether the 13 header bytes of the EPB at the place begin an EPB segment
// that holds the pre parity and ends inside the codestream.
bool describes_epb(const uint8_t *header, const epb_place &place, int64_t codestream_length) {
  if (header[0] != 0xFF || header[1] != (J2K_MS_EPB & 0xFF)) return false;
  const int64_t segment = static_cast<int64_t>(read_big_endian(header + 2, 2)) + 2;
  return segment >= EPB_HEADER_BYTES + place.pre_redundancy() && place.position + segment <= codestream_length;
}

// Corrects the pre data of the EPB at the place on a copy of them and their
// parity. The copy goes back into the codestream only when its header then
// describes an EPB segment; false otherwise: no EPB stands there, nothing is
// written.
bool correct_pre_data(j2k_codec *j2k, const epb_place &place, correction_tally *tally) {
  const byte_view codestream = codestream_of(j2k);
  const int64_t begin = place.position - place.pre_length;
  const int64_t data_length = place.pre_length + EPB_HEADER_BYTES;
  const int64_t end = place.parity_start() + place.pre_redundancy();
  if (place.pre_length < 0 || !codestream.holds(begin, end) || end - begin > INT32_MAX) return false;
  const auto size = static_cast<int32_t>(end - begin);
  auto *copy = static_cast<uint8_t *>(qrlmem_malloc(size));
  if (copy == nullptr) return false;
  std::memcpy(copy, codestream.data + begin, static_cast<size_t>(size));
  correct_with_code(&j2k->jpwl, place.code, copy, data_length, copy + data_length, tally);
  const bool is_epb = describes_epb(copy + place.pre_length, place, codestream.length);
  if (is_epb) std::memcpy(codestream.data + begin, copy, static_cast<size_t>(size));
  qrlmem_free(copy);
  return is_epb;
}

// The protection text of a report.
void describe_protection(uint32_t Pepb, char (&text)[24]) {
  if (Pepb == PEPB_NO_PROTECTION) {
    std::snprintf(text, sizeof text, "nometh");
    return;
  }
  switch (Pepb >> 28) {
    case 0: std::snprintf(text, sizeof text, "pred"); break;
    case 1: std::snprintf(text, sizeof text, "crc-%lu", 16ul + 16ul * (Pepb & 1u)); break;
    case 2: std::snprintf(text, sizeof text, "rs(%lu,32)", static_cast<unsigned long>((Pepb >> 8) & 0xFFu)); break;
    default: std::snprintf(text, sizeof text, "unknown"); break;
  }
}

void report_epb(j2k_codec *j2k, const epb_header &header) {
  char protection[24];
  describe_protection(header.Pepb, protection);
  event_message(j2k->codec, TKW_EVENT_INFO, "EPB(%d): (%sl, %sp, %u), %lu, %s\n", header.position,
                header.latest() ? "" : "n", header.packed() ? "" : "n", header.Depb & 63u,
                static_cast<unsigned long>(header.LDPepb), protection);
}

void report_tally(j2k_codec *j2k, const epb_header &header, const correction_tally &tally) {
  if (tally.corrected > 0) {
    const double protected_bytes = header.LDPepb > 0 ? header.LDPepb : 1.0;
    event_message(j2k->codec, TKW_EVENT_INFO, "- %d symbol errors corrected (Ps=%.1e)\n", tally.corrected,
                  tally.corrected / protected_bytes);
  }
  if (tally.unrecoverable) event_message(j2k->codec, TKW_EVENT_INFO, "- there were unrecoverable errors\n");
}

// Size of the chain that starts with the EPB of header: its segment and
// those of the EPBs that follow it up to the one with the latest bit, each
// of them with its own header corrected. The chain ends early at anything
// that is not an EPB segment inside the codestream.
int64_t chain_size(j2k_codec *j2k, const epb_header &first) {
  const int64_t codestream_length = codestream_of(j2k).length;
  int64_t size = first.end() - first.position;
  epb_header header = first;
  while (!header.latest()) {
    const epb_place next{first.position + size, 0, EPB_TYPE_CODES[JPWL_EPB_OTHER]};
    correction_tally ignored;
    if (next.position > codestream_length - EPB_HEADER_BYTES || !correct_pre_data(j2k, next, &ignored)) break;
    header = epb_header_at(j2k->stream->start, static_cast<int32_t>(next.position));
    size += header.end() - header.position;
  }
  return size;
}

// Post data checked by their CRC-16 or CRC-32, stored after the pre parity.
void check_post_crc(j2k_codec *j2k, const epb_header &header, int64_t parity_at, const uint8_t *post, int64_t length,
                    correction_tally *tally) {
  const bool wide = (header.Pepb & 1u) != 0;
  const int bytes = wide ? 4 : 2;
  if (parity_at + bytes > header.end()) {
    tally->unrecoverable = true;
    return;
  }
  uint16_t crc16 = 0;
  uint32_t crc32 = 0;
  for (int64_t i = 0; i < length; ++i) {
    if (wide)
      crc32_update_byte(&crc32, post[i]);
    else
      crc16_update_byte(&crc16, post[i]);
  }
  const uint32_t computed = wide ? crc32 : crc16;
  const uint32_t stored = read_big_endian(j2k->stream->start + parity_at, bytes);
  if (stored == computed) {
    event_message(j2k->codec, TKW_EVENT_INFO, "- CRC is OK\n");
    return;
  }
  event_message(j2k->codec, TKW_EVENT_WARNING, "- CRC is KO (r=%d, c=%d)\n", static_cast<int>(stored),
                static_cast<int>(computed));
  tally->unrecoverable = true;
}

// Post data corrected with a Reed-Solomon code, their parity after the pre
// parity. 0 when the coder cannot be set up for the code.
int correct_post_rs(j2k_codec *j2k, const epb_header &header, rs_code code, int64_t parity_at, uint8_t *post,
                    int64_t length, correction_tally *tally) {
  if (!coder_for(&j2k->jpwl, RS_WORD_BYTES - parity_per_word(code))) return 0;
  if (parity_at + redundancy_size(code, length) > header.end()) {
    tally->unrecoverable = true;
    return 1;
  }
  return correct_with_code(&j2k->jpwl, code, post, length, j2k->stream->start + parity_at, tally);
}

// Takes length bytes of post-data work from what the codestream allows.
bool take_post_work(jpwl_decoder_state *state, int64_t length) {
  if (length > state->post_bytes_allowed) return false;
  state->post_bytes_allowed -= length;
  return true;
}

// Checks or corrects the post data by Pepb; sets *passed to the bytes the
// post data are passed over. 0 when the post code cannot be set up.
int protect_post_data(j2k_codec *j2k, const epb_place &place, const epb_header &header, int64_t post_start,
                      int64_t length, correction_tally *tally, int64_t *passed) {
  uint8_t *post = j2k->stream->start + post_start;
  const int64_t parity_at = place.parity_start() + place.pre_redundancy();
  *passed = length;
  if (header.Pepb == PEPB_NO_PROTECTION) return 1;
  if ((header.Pepb >> 28) <= 2 && !take_post_work(&j2k->jpwl, length)) {
    tally->unrecoverable = true;
    return 1;
  }
  switch (header.Pepb >> 28) {
    case 0: return correct_post_rs(j2k, header, place.code, parity_at, post, length, tally);
    case 1: check_post_crc(j2k, header, parity_at, post, length, tally); return 1;
    case 2: {
      const rs_code code{static_cast<int32_t>((header.Pepb >> 8) & 0xFFu), RS_POST_DATA_K};
      return correct_post_rs(j2k, header, code, parity_at, post, length, tally);
    }
    default: *passed = 0; return 1;
  }
}

int correct_epb(j2k_codec *j2k, const epb_place &place, int32_t post_length, jpwl_post_cell *post_cell) {
  correction_tally tally;
  if (!correct_pre_data(j2k, place, &tally) || tally.unrecoverable) return 0;
  const epb_header header = epb_header_at(j2k->stream->start, static_cast<int32_t>(place.position));
  report_epb(j2k, header);
  const int64_t after_chain = place.position + chain_size(j2k, header);
  const int64_t post_start = post_cell != nullptr && post_cell->set ? post_cell->place : after_chain;
  const int64_t length =
      post_length < 0 ? static_cast<int64_t>(header.LDPepb) - place.pre_length - EPB_HEADER_BYTES : post_length;
  if (length < 0 || !codestream_of(j2k).holds(post_start, post_start + length)) return 0;
  int64_t passed = 0;
  if (!protect_post_data(j2k, place, header, post_start, length, &tally, &passed)) {
    j2k->state |= J2K_STATE_ERROR;
    return 0;
  }
  if (post_cell != nullptr) *post_cell = {1, static_cast<int32_t>(post_start + passed)};
  report_tally(j2k, header, tally);
  return 1;
}

}  // namespace

void jpwl_decoder_start(j2k_codec *j2k) {
  jpwl_decoder_state &state = j2k->jpwl;
  if (state.correction_switched_off) j2k->cp->jpwl_correct = 1;
  state.main_header_epb_found = 0;
  state.first_tph_epb_taken = 0;
  state.post_cursor = {};
  state.correction_switched_off = 0;
  state.qcc_corrections = 0;
  state.sot_corrections = 0;
  state.post_bytes_allowed = POST_BYTES_PER_CODESTREAM_BYTE * codestream_of(j2k).length;
}

int jpwl_correct_epb_chain(j2k_codec *j2k, int32_t epb_position, int type, int32_t pre_length, int32_t post_length,
                           jpwl_post_cell *post_cell) {
  if (type == JPWL_EPB_AUTOMATIC) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "Auto. setup not yet implemented\n");
    return 0;
  }
  if (type < JPWL_EPB_MAIN_HEADER || type > JPWL_EPB_AUTOMATIC) {
    event_message(j2k->codec, TKW_EVENT_ERROR, "Unknown expected EPB type\n");
    return 0;
  }
  const int32_t kept = tkw_get_stream_position(j2k->stream);
  const int processed = correct_epb(j2k, {epb_position, pre_length, EPB_TYPE_CODES[type]}, post_length, post_cell);
  stream_seek(j2k->stream, kept);
  return processed;
}

int jpwl_correct_at_marker(j2k_codec *j2k) {
  jpwl_decoder_state &state = j2k->jpwl;
  const int32_t marker = tkw_get_stream_position(j2k->stream) - 2;
  const int64_t codestream_length = codestream_of(j2k).length;
  if (j2k->state == J2K_STATE_EXPECT_SOC && !state.main_header_epb_found) {
    const int64_t place = marker + main_header_pre_length(j2k);
    if (place < codestream_length) {
      const auto pre_length = static_cast<int32_t>(place - marker);
      if (jpwl_correct_epb_chain(j2k, static_cast<int32_t>(place), JPWL_EPB_MAIN_HEADER, pre_length, -1, nullptr)) {
        state.main_header_epb_found = 1;
        return 1;
      }
      if (j2k->state & J2K_STATE_ERROR) return 0;
      j2k->cp->jpwl_correct = 0;
      state.correction_switched_off = 1;
      event_message(j2k->codec, TKW_EVENT_WARNING, "Couldn't find the MH EPB: disabling JPWL\n");
    }
  }
  const int64_t first_tph_epb = static_cast<int64_t>(marker) + SOT_SEGMENT_BYTES;
  if (first_tph_epb >= codestream_length) return 0;
  return jpwl_correct_epb_chain(j2k, static_cast<int32_t>(first_tph_epb), JPWL_EPB_TILE_PART_FIRST, SOT_SEGMENT_BYTES,
                                -1, nullptr);
}

namespace {

// The type and pre length of an EPB met by the reader, by where it stands.
int met_epb_type(j2k_codec *j2k, int32_t *pre_length) {
  jpwl_decoder_state &state = j2k->jpwl;
  *pre_length = 0;
  if (j2k->state == J2K_STATE_MAIN_HEADER) {
    *pre_length = static_cast<int32_t>(std::min<int64_t>(main_header_pre_length(j2k), INT32_MAX));
    return JPWL_EPB_MAIN_HEADER;
  }
  if (j2k->state == J2K_STATE_TILE_PART_HEADER && !state.first_tph_epb_taken) {
    state.first_tph_epb_taken = 1;
    *pre_length = SOT_SEGMENT_BYTES;
    return JPWL_EPB_TILE_PART_FIRST;
  }
  return JPWL_EPB_OTHER;
}

// Whether the segment whose marker stands at position has a length of at
// least minimum and lies whole inside the codestream; otherwise the decode
// fails and its fields are never read.
bool segment_holds(j2k_codec *j2k, int32_t position, const char *name, int64_t minimum) {
  const byte_view codestream = codestream_of(j2k);
  const int64_t length_end = static_cast<int64_t>(position) + 4;
  const int64_t length = codestream.holds(position, length_end)
                             ? static_cast<int64_t>(read_big_endian(codestream.data + position + 2, 2))
                             : -1;
  if (length >= minimum && codestream.holds(position, static_cast<int64_t>(position) + 2 + length)) return true;
  event_message(j2k->codec, TKW_EVENT_ERROR, "Error reading %s segment at %d: too short or past the end of the data\n",
                name, position);
  j2k->state |= J2K_STATE_ERROR;
  return false;
}

// The EPB the reader meets with correction on: corrected with the post data
// continuing from the header's post cursor. An EPB with the latest bit ends
// its header's chain, whether or not it could be corrected, so the next
// tile-part header starts its own.
void correct_met_epb(j2k_codec *j2k, int32_t position) {
  jpwl_decoder_state &state = j2k->jpwl;
  int32_t pre_length = 0;
  const int type = met_epb_type(j2k, &pre_length);
  const int processed = jpwl_correct_epb_chain(j2k, position, type, pre_length, -1, &state.post_cursor);
  if (j2k->state & J2K_STATE_ERROR) return;
  if (!processed) event_message(j2k->codec, TKW_EVENT_ERROR, "JPWL correction could not be performed\n");
  if (epb_header_from_stream(j2k, position).latest()) {
    state.first_tph_epb_taken = 0;
    state.post_cursor = {};
  }
}

// Moves the stream past the segment whose marker stands at position.
void skip_segment(j2k_codec *j2k, int32_t position) {
  stream_seek(j2k->stream, position + 2);
  const uint32_t length = stream_read_value(j2k->stream, 2);
  stream_seek(j2k->stream,
              static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(position) + 2 + length, INT32_MAX)));
}

int32_t marker_position(j2k_codec *j2k) { return tkw_get_stream_position(j2k->stream) - 2; }

// The field of the given width after the segment's length, which is passed over.
uint32_t field_after_length(j2k_codec *j2k, int bytes) {
  stream_skip(j2k->stream, 2);
  return stream_read_value(j2k->stream, bytes);
}

// CRC-16 of an EPC segment without its Pcrc field; false when the segment
// does not lie whole inside the codestream.
bool epc_crc_matches(j2k_codec *j2k, int32_t position, uint32_t Lepc, uint32_t Pcrc) {
  const byte_view codestream = codestream_of(j2k);
  const int64_t end = static_cast<int64_t>(position) + 2 + Lepc;
  if (Lepc < 4 || !codestream.holds(position, end)) return false;
  uint16_t crc = 0;
  for (int64_t i = position; i < end; ++i)
    if (i < position + 4 || i >= position + 6) crc16_update_byte(&crc, codestream.data[i]);
  return crc == Pcrc;
}

const char *flag_text(uint32_t bits, uint32_t mask, const char *set, const char *clear) {
  return (bits & mask) != 0 ? set : clear;
}

}  // namespace

void jpwl_read_epb(j2k_codec *j2k) {
  const int32_t position = marker_position(j2k);
  if (j2k->cp->jpwl_correct)
    correct_met_epb(j2k, position);
  else
    report_epb(j2k, epb_header_from_stream(j2k, position));
  skip_segment(j2k, position);
}

void jpwl_read_epc(j2k_codec *j2k) {
  tkw_stream *stream = j2k->stream;
  const int32_t position = marker_position(j2k);
  if (!segment_holds(j2k, position, "EPC", 9)) return;  // Lepc, Pcrc, DL, Pepc
  const uint32_t Lepc = stream_read_value(stream, 2);
  const uint32_t Pcrc = stream_read_value(stream, 2);
  const uint32_t DL = stream_read_value(stream, 4);
  const uint32_t Pepc = stream_read_value(stream, 1);
  event_message(j2k->codec, TKW_EVENT_INFO, "EPC(%u,%d): %s, DL=%d%s %s %s\n", static_cast<unsigned>(position),
                static_cast<int>(Lepc), epc_crc_matches(j2k, position, Lepc, Pcrc) ? "crc-ok" : "crc-ko",
                static_cast<int>(DL), flag_text(Pepc, 0x10, ", esd", ""), flag_text(Pepc, 0x20, ", red", ""),
                flag_text(Pepc, 0x40, ", epb", ""));
  skip_segment(j2k, position);
}

void jpwl_read_esd(j2k_codec *j2k) {
  const int32_t position = marker_position(j2k);
  const int component_bytes = j2k->image != nullptr && j2k->image->numcomps > 256 ? 2 : 1;
  if (!segment_holds(j2k, position, "ESD", 3 + component_bytes)) return;  // Lesd, Cesd, Pesd
  const uint32_t Cesd = field_after_length(j2k, component_bytes);
  const uint32_t Pesd = stream_read_value(j2k->stream, 1);
  event_message(j2k->codec, TKW_EVENT_INFO, "ESD(%d): c%d, %s, %s, %s, %s, %s\n", position, static_cast<int>(Cesd),
                ADDRESSING_NAMES[(Pesd >> 6) & 3u], SENSITIVITY_NAMES[(Pesd >> 3) & 7u],
                flag_text(Pesd, 0x04, "2Bs", "1Bs"), flag_text(Pesd, 0x02, "4Ba", "2Ba"),
                flag_text(Pesd, 0x01, "avgc", ""));
  skip_segment(j2k, position);
}

void jpwl_read_red(j2k_codec *j2k) {
  const int32_t position = marker_position(j2k);
  if (!segment_holds(j2k, position, "RED", 3)) return;  // Lred, Pred
  const uint32_t Pred = field_after_length(j2k, 1);
  event_message(j2k->codec, TKW_EVENT_INFO, "RED(%d): %s, %dc, %s, %s\n", position, ADDRESSING_NAMES[(Pred >> 6) & 3u],
                static_cast<int>((Pred >> 3) & 7u), flag_text(Pred, 0x02, "4Ba", "2Ba"),
                flag_text(Pred, 0x01, "errs", "free"));
  skip_segment(j2k, position);
}

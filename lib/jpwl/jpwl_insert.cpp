// Insertion of the planned error-protection segments: the codestream is
// copied once into a new buffer with every segment at its place, the index is
// moved to the new positions, and what can only be computed on the final
// bytes is filled in: EPC length and CRC, ESD values, then EPB redundancy
// (last, because EPB post data cover the other segments).
#include <algorithm>
#include <cstring>

#include "cio.h"
#include "event.h"
#include "jpwl/crc.h"
#include "jpwl/jpwl_protect.h"
#include "jpwl/jpwl_sensitivity.h"
#include "timer.h"

namespace {

constexpr int32_t RS_WORD_LENGTH = 255;

bool fail_with(j2k_codec *j2k, const char *message) {
  event_message(j2k->codec, TKW_EVENT_ERROR, "%s", message);
  return false;
}

int64_t planned_bytes(const jpwl_marker_plan *plan) {
  int64_t bytes = 0;
  for (int32_t i = 0; i < plan->count; ++i) bytes += plan->entries[i].length + 2;
  return bytes;
}

void sort_plan(jpwl_marker_plan *plan) {
  std::stable_sort(
      plan->entries, plan->entries + plan->count,
      [](const jpwl_planned_marker &a, const jpwl_planned_marker &b) { return jpwl_compare_plan_order(&a, &b) < 0; });
}

// The places and sizes of the sorted plan, for the index shift.
bool shift_index(j2k_codec *j2k, const jpwl_marker_plan *plan) {
  if (plan->count == 0) return true;
  auto *insertions = static_cast<j2k_index_insertion *>(qrlmem_calloc(plan->count, sizeof(j2k_index_insertion)));
  if (insertions == nullptr) return fail_with(j2k, "Out of memory\n");
  for (int32_t i = 0; i < plan->count; ++i)
    insertions[i] = {static_cast<int32_t>(plan->entries[i].position), plan->entries[i].length + 2};
  const int shifted = j2k_index_shift_positions(j2k->cstr_info, insertions, plan->count);
  qrlmem_free(insertions);
  return shifted != 0 || fail_with(j2k, "Out of memory\n");
}

void write_segment(const jpwl_planned_marker &entry, tkw_stream *out) {
  switch (entry.code) {
    case J2K_MS_EPB: jpwl_write_epb(entry.epb, out); break;
    case J2K_MS_EPC: jpwl_write_epc(entry.epc, out); break;
    default: jpwl_write_esd(entry.esd, out); break;
  }
}

// A write stream over the first length bytes of a buffer the caller owns.
tkw_stream write_stream_over(tkw_codec *codec, uint8_t *buffer, int64_t length) {
  return {codec, TKW_STREAM_WRITE, buffer, static_cast<int32_t>(length), buffer, buffer + length, buffer, 0};
}

// Appends count bytes of the unprotected codestream to the output.
bool copy_bytes(tkw_stream *out, const uint8_t *from, int64_t count) {
  if (count > stream_bytes_left(out)) return false;
  std::memcpy(stream_current_pointer(out), from, static_cast<size_t>(count));
  stream_skip(out, static_cast<int32_t>(count));
  return true;
}

// Copies the unprotected codestream (with the bytes before it) into the
// output with every segment at its place, and records each segment's new
// position in its plan entry and in the index. False when a place lies
// outside the codestream or a write does not fit.
bool copy_with_segments(j2k_codec *j2k, const uint8_t *old_buffer, int64_t old_end, tkw_stream *out,
                        jpwl_marker_plan *plan) {
  int64_t old_cursor = 0;
  for (int32_t i = 0; i < plan->count; ++i) {
    jpwl_planned_marker &entry = plan->entries[i];
    if (entry.position < old_cursor || entry.position > old_end ||
        !copy_bytes(out, old_buffer + old_cursor, entry.position - old_cursor))
      return false;
    old_cursor = entry.position;
    const int32_t position = tkw_get_stream_position(out);
    write_segment(entry, out);
    j2k_index_add_marker(j2k->cstr_info, static_cast<int>(entry.code), position, entry.length + 2);
    entry.order = static_cast<uint64_t>(position);
  }
  return copy_bytes(out, old_buffer + old_cursor, old_end - old_cursor) && out->write_failed == 0 &&
         tkw_get_stream_position(out) == out->length;
}

// DL, the length of the protected codestream, then the CRC over the segment
// without its Pcrc field.
void fill_epc(jpwl_epc_record *epc, uint8_t *segment, uint32_t codestream_length) {
  epc->DL = codestream_length;
  jpwl_put_be(segment + 6, 4, epc->DL);
  uint16_t crc = 0;
  for (int32_t i = 0; i < 4; ++i) crc16_update_byte(&crc, segment[i]);
  for (int32_t i = 6; i < epc->Lepc + 2; ++i) crc16_update_byte(&crc, segment[i]);
  epc->Pcrc = crc;
  jpwl_put_be(segment + 4, 2, crc);
}

void fill_esds(j2k_codec *j2k, const jpwl_marker_plan *plan, uint8_t *buffer) {
  const double start = timer_seconds();
  for (int32_t i = 0; i < plan->count; ++i) {
    if (plan->entries[i].code == J2K_MS_ESD)
      jpwl_esd_fill_values(j2k, plan->entries[i].esd, buffer + plan->entries[i].order);
  }
  if (j2k->cp->jpwl_esd_on)
    event_message(j2k->codec, TKW_EVENT_INFO, "ESDs sensitivities computed in %f s\n", timer_seconds() - start);
}

// Every chain of EPBs at one place: the first one's post data start right
// after the chain, each later one's where the previous one's ended.
bool fill_epbs(jpwl_epb_filler *filler, const jpwl_marker_plan *plan, uint8_t *buffer) {
  const double start = timer_seconds();
  for (int32_t i = 0; i < plan->count;) {
    if (plan->entries[i].code != J2K_MS_EPB) {
      ++i;
      continue;
    }
    int32_t end = i;
    int64_t chain_bytes = 0;
    for (; end < plan->count && plan->entries[end].code == J2K_MS_EPB &&
           plan->entries[end].position == plan->entries[i].position;
         ++end)
      chain_bytes += plan->entries[end].length + 2;
    for (int32_t e = i; e < end; ++e) {
      uint8_t *segment = buffer + plan->entries[e].order;
      const uint8_t *post_start = e == i ? segment + chain_bytes : nullptr;
      if (!jpwl_epb_fill_redundancy(filler, plan->entries[e].epb, segment, post_start)) return false;
    }
    i = end;
  }
  if (filler->j2k->cp->jpwl_epb_on)
    event_message(filler->j2k->codec, TKW_EVENT_INFO, "EPBs redundancy computed in %f s\n", timer_seconds() - start);
  return true;
}

// The stream takes the new buffer, standing at the end of the protected codestream.
void hand_over(tkw_stream *stream, uint8_t *buffer, int64_t length, int64_t end) {
  qrlmem_free(stream->buffer);
  stream->buffer = stream->start = buffer;
  stream->length = static_cast<int32_t>(length);
  stream->end = buffer + length;
  stream_seek(stream, static_cast<int32_t>(end));
}

// Writes the parity of length bytes of data with the code, piece by piece of
// k bytes, one codeword's parity after the other from parity on.
bool protect_with_rs(jpwl_epb_filler *filler, const uint8_t *data, int64_t length, jpwl_rs_code code,
                     uint8_t *&parity) {
  const int32_t kk = RS_WORD_LENGTH - (code.n - code.k);
  if (!rs_setup(&filler->coder, kk)) return fail_with(filler->j2k, "JPWL: impossible Reed-Solomon code length\n");
  uint8_t message[RS_WORD_LENGTH];
  for (int64_t done = 0; done < length; done += code.k) {
    const int64_t piece = std::min<int64_t>(code.k, length - done);
    std::memset(message, 0, sizeof(message));
    std::memcpy(message, data + done, static_cast<size_t>(piece));
    rs_encode_block(&filler->coder, message, parity);
    parity += code.n - code.k;
  }
  return true;
}

template <typename Crc, typename Step>
void write_crc(const uint8_t *data, uint32_t length, Step step, uint8_t *out) {
  Crc crc = 0;
  for (uint32_t i = 0; i < length; ++i) step(&crc, data[i]);
  jpwl_put_be(out, sizeof(Crc), crc);
}

bool protect_post_data(jpwl_epb_filler *filler, const jpwl_epb_record *epb, uint8_t *parity) {
  const uint8_t *data = filler->post_cursor;
  filler->post_cursor += epb->post_length;
  switch (epb->method) {
    case TKW_JPWL_PROT_NONE: return true;
    case TKW_JPWL_PROT_CRC16: write_crc<uint16_t>(data, epb->post_length, crc16_update_byte, parity); return true;
    case TKW_JPWL_PROT_CRC32: write_crc<uint32_t>(data, epb->post_length, crc32_update_byte, parity); return true;
    default: return protect_with_rs(filler, data, epb->post_length, {epb->n_post, epb->k_post}, parity);
  }
}

}  // namespace

int jpwl_epb_fill_redundancy(jpwl_epb_filler *filler, const jpwl_epb_record *epb, uint8_t *segment,
                             const uint8_t *post_start) {
  j2k_codec *j2k = filler->j2k;
  if (segment == nullptr) return fail_with(j2k, "There is no operating buffer for EPBs\n");
  if (post_start == nullptr && filler->post_cursor == nullptr)
    return fail_with(j2k, "There is no operating buffer for EPBs data\n");
  if (post_start != nullptr) filler->post_cursor = post_start;
  const int64_t pre_redundancy = jpwl_epb_pre_redundancy(epb);
  if (epb->Lepb < pre_redundancy + 11 + jpwl_epb_post_redundancy(epb))
    return fail_with(j2k, "There is no room in EPB data field for writing redundancy data\n");
  if (segment - filler->buffer_start < epb->pre_length || filler->buffer_end - segment < epb->Lepb + 2 ||
      filler->post_cursor < filler->buffer_start || filler->buffer_end - filler->post_cursor < epb->post_length)
    return fail_with(j2k, "JPWL: EPB data lie outside the codestream\n");
  const uint8_t *pre_data = segment - epb->pre_length;
  uint8_t *parity = segment + JPWL_EPB_OWN_BYTES;
  if (!protect_with_rs(filler, pre_data, int64_t{epb->pre_length} + JPWL_EPB_OWN_BYTES, {epb->n_pre, epb->k_pre},
                       parity))
    return 0;
  return protect_post_data(filler, epb, parity) ? 1 : 0;
}

int jpwl_insert_markers(j2k_codec *j2k, tkw_stream *stream, jpwl_marker_plan *plan) {
  const tkw_codestream_info *info = j2k->cstr_info;
  const int64_t before = info->main_header_start, old_end = before + info->codestream_size;
  sort_plan(plan);
  const int64_t protected_length = info->codestream_size + planned_bytes(plan);
  const int64_t spare = std::max<int64_t>(stream->length - old_end, 0);
  if (old_end > stream->length || before + protected_length + spare > INT32_MAX)
    return fail_with(j2k, "JPWL: the protected codestream would not fit in a stream\n");
  auto *buffer = static_cast<uint8_t *>(qrlmem_malloc(static_cast<int32_t>(before + protected_length + spare)));
  if (buffer == nullptr) return fail_with(j2k, "Could not allocate room for JPWL codestream buffer\n");
  tkw_stream out = write_stream_over(j2k->codec, buffer, before + protected_length);
  const bool copied = shift_index(j2k, plan) && (copy_with_segments(j2k, stream->buffer, old_end, &out, plan) ||
                                                 fail_with(j2k, JPWL_INDEX_MISMATCH));
  if (!copied) {
    qrlmem_free(buffer);
    return 0;
  }
  for (int32_t i = 0; i < plan->count; ++i) {
    if (plan->entries[i].code == J2K_MS_EPC)
      fill_epc(plan->entries[i].epc, buffer + plan->entries[i].order, static_cast<uint32_t>(protected_length));
  }
  fill_esds(j2k, plan, buffer);
  jpwl_epb_filler filler{j2k, buffer, buffer + before + protected_length, nullptr, {}};
  const bool filled = fill_epbs(&filler, plan, buffer);
  hand_over(stream, buffer, before + protected_length + spare, before + protected_length);
  return filled ? 1 : 0;
}

int jpwl_protect_codestream(j2k_codec *j2k, tkw_stream *stream) {
  if (j2k->cstr_info == nullptr) {
    event_message(j2k->codec, TKW_EVENT_WARNING, "JPWL: no codestream index, the codestream is left unprotected\n");
    return 1;
  }
  auto *plan = static_cast<jpwl_marker_plan *>(qrlmem_calloc(1, sizeof(jpwl_marker_plan)));
  if (plan == nullptr) return fail_with(j2k, "Out of memory\n");
  const int done = jpwl_plan_markers(j2k, stream, plan) && jpwl_insert_markers(j2k, stream, plan);
  jpwl_release_plan(plan);
  qrlmem_free(plan);
  return done;
}

// The JP2 colour boxes: reading the palette, component-mapping and
// channel-definition boxes, and applying them with the colr box
// to the decoded image.
//
// Every reader checks the box's contents against what its fields need before
// reading them, and every index a box gives is checked before it is used: a
// box that does not hold together fails the decode with its reason.
#include "jp2_color.h"

#include <cstring>

#include "cio.h"
#include "event.h"

namespace {

// The EnumCS numbers that color_space_of translates; any other number becomes
// TKW_COLOR_SPACE_UNKNOWN.
constexpr uint32_t ENUMCS_SRGB = 16;
constexpr uint32_t ENUMCS_GRAY = 17;
constexpr uint32_t ENUMCS_SYCC = 18;
constexpr uint16_t CHANNEL_TYPE_COLOUR = 0;
constexpr int MTYP_DIRECT = 0;
constexpr int MTYP_PALETTE = 1;

// Bytes between the stream position and the end of the box, so it shrinks as a reader consumes
// fields. The sum is made in 64 bits because init_pos plus a 32-bit length can exceed int32_t. A
// position behind the box gives a negative count, which the readers' size checks refuse as too
// small.
int64_t contents_left(tkw_stream *stream, const jp2_box *box) {
  return static_cast<int64_t>(box->init_pos) + box->length - tkw_get_stream_position(stream);
}

// Reports the reason and gives the readers' code for a broken box, -1, so that a reader can do
// both in one return. The text goes through "%s" and is not itself read as a format.
int broken(jp2_codec *jp2, const char *text) {
  event_message(jp2->codec, TKW_EVENT_ERROR, "%s", text);
  return -1;
}

// Frees the mapping along with the palette: once jp2_attach_cmap has hung it on pclr->cmap, the
// palette owns it.
void release_pclr(jp2_pclr *pclr) {
  if (pclr == nullptr) return;
  qrlmem_free(pclr->entries);
  qrlmem_free(pclr->channel_sign);
  qrlmem_free(pclr->channel_size);
  qrlmem_free(pclr->cmap);
  qrlmem_free(pclr);
}

void release_cdef(jp2_cdef *cdef) {
  if (cdef == nullptr) return;
  qrlmem_free(cdef->info);
  qrlmem_free(cdef);
}

// A palette column holds values of 1 to 32 bits; an unsigned one must also
// fit a signed 32-bit sample.
bool column_depth_fits(int depth, int is_signed) { return depth < 32 || (depth == 32 && is_signed); }

// Reads NPC column descriptions; false when a column is deeper than a sample.
bool read_pclr_columns(tkw_stream *stream, jp2_pclr *pclr, int64_t *row_bytes) {
  *row_bytes = 0;
  for (int j = 0; j < pclr->nr_channels; ++j) {
    const uint8_t b = stream_read_byte(stream);
    // The low seven bits hold the depth minus 1 and the top bit the sign: 0x07 is an unsigned
    // 8-bit column, 0x87 a signed one. Depths up to 128 can be expressed, hence the check below.
    pclr->channel_size[j] = static_cast<uint8_t>((b & 0x7f) + 1);
    pclr->channel_sign[j] = static_cast<uint8_t>(b >> 7);
    if (!column_depth_fits(pclr->channel_size[j], pclr->channel_sign[j])) return false;
    *row_bytes += (pclr->channel_size[j] + 7) / 8;
  }
  return true;
}

// Each value takes whole bytes, so a 12-bit column uses two. The caller must have checked that all
// the rows lie in the box, since nothing is checked here.
void read_pclr_entries(tkw_stream *stream, jp2_pclr *pclr) {
  for (int64_t e = 0; e < pclr->nr_entries; ++e)
    for (int j = 0; j < pclr->nr_channels; ++j)
      pclr->entries[e * pclr->nr_channels + j] = stream_read_value(stream, (pclr->channel_size[j] + 7) / 8);
}

// Gives a complete palette or null. The zeroed record matters: when an allocation fails,
// release_pclr finds either a valid pointer or null in every array field.
jp2_pclr *make_pclr(uint16_t nr_entries, uint16_t nr_channels) {
  auto *pclr = jp2_calloc<jp2_pclr>(1);
  if (pclr == nullptr) return nullptr;
  pclr->nr_entries = nr_entries;
  pclr->nr_channels = nr_channels;
  // Widened before multiplying, as two uint16_t values are promoted to int and their product could
  // overflow it.
  pclr->entries = jp2_calloc<uint32_t>(int64_t{nr_entries} * nr_channels);
  pclr->channel_sign = jp2_calloc<uint8_t>(nr_channels);
  pclr->channel_size = jp2_calloc<uint8_t>(nr_channels);
  if (pclr->entries == nullptr || pclr->channel_sign == nullptr || pclr->channel_size == nullptr) {
    release_pclr(pclr);
    return nullptr;
  }
  return pclr;
}

// A palette value of the column: its depth's bits, sign-extended when the
// column is signed.
int32_t palette_value(const jp2_pclr *pclr, int64_t entry, int column) {
  const int depth = pclr->channel_size[column];
  const uint32_t raw = pclr->entries[entry * pclr->nr_channels + column];
  // Full depth needs no masking, and the shift below would be undefined for 32.
  if (depth == 32) return static_cast<int32_t>(raw);
  const uint32_t value = raw & ((uint32_t{1} << depth) - 1);
  if (!pclr->channel_sign[column]) return static_cast<int32_t>(value);
  // Flipping the sign bit and subtracting its weight extends the sign. For depth 8, raw 0xF0 is
  // 240, becomes 112 after the flip and -16 after subtracting 128; 0x70 becomes 240 and then 112
  // again.
  const uint32_t sign_bit = uint32_t{1} << (depth - 1);
  return static_cast<int32_t>(value ^ sign_bit) - static_cast<int32_t>(sign_bit);
}

int64_t sample_count(const tkw_image_comp &comp) { return static_cast<int64_t>(comp.width) * comp.height; }

// Fills channel i of the new components from its mapping entry. A component
// decoded without planes (header only) gives a channel without a plane.
bool fill_channel(const jp2_pclr *pclr, const jp2_cmap_entry &entry, const tkw_image_comp &source,
                  tkw_image_comp *channel) {
  *channel = source;
  // The struct copy also copied the plane pointer. The channel must own its own plane, or
  // releasing it would free the source's samples too.
  channel->samples = nullptr;
  // A palette channel takes depth and sign from its column; a direct channel keeps those of the
  // source component.
  if (entry.mtyp == MTYP_PALETTE) {
    channel->precision = pclr->channel_size[entry.pcol];
    channel->bits_per_pixel = channel->precision;
    channel->is_signed = pclr->channel_sign[entry.pcol];
  }
  if (source.samples == nullptr) return true;
  const int64_t count = sample_count(source);
  // The allocator takes its size as int32_t, so a plane of more than 536870911 samples is refused
  // here; the caller reports it as out of memory.
  if (count * static_cast<int64_t>(sizeof(int32_t)) > INT32_MAX) return false;
  channel->samples = static_cast<int32_t *>(qrlmem_malloc(static_cast<int32_t>(count * sizeof(int32_t))));
  if (channel->samples == nullptr) return false;
  if (entry.mtyp == MTYP_DIRECT) {
    std::memcpy(channel->samples, source.samples, static_cast<size_t>(count) * sizeof(int32_t));
    return true;
  }
  // Samples outside the palette are clamped to its ends: with 256 entries, 300 reads entry 255 and
  // -5 reads entry 0.
  const int64_t last = pclr->nr_entries - 1;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t index = source.samples[i] < 0 ? 0 : (source.samples[i] > last ? last : source.samples[i]);
    channel->samples[i] = palette_value(pclr, index, entry.pcol);
  }
  return true;
}

// Also used on a partly filled array, so channels not yet filled must still be zero.
void release_components(tkw_image_comp *comps, int32_t count) {
  for (int32_t i = 0; i < count; ++i) qrlmem_free(comps[i].samples);
  qrlmem_free(comps);
}

// Frees the old planes as well as the old array, so the new components must not share a plane with
// them.
void replace_components(tkw_image *image, tkw_image_comp *comps, int32_t count) {
  release_components(image->components, image->numcomps);
  image->components = comps;
  image->numcomps = count;
}

tkw_color_space color_space_of(uint32_t enumcs) {
  switch (enumcs) {
    case ENUMCS_SRGB: return TKW_COLOR_SPACE_SRGB;
    case ENUMCS_GRAY: return TKW_COLOR_SPACE_GRAY;
    case ENUMCS_SYCC: return TKW_COLOR_SPACE_SYCC;
    default: return TKW_COLOR_SPACE_UNKNOWN;
  }
}

// The place of each channel after the channel definitions: colour channels
// at their colour number, every other channel behind them in channel order.
// 0 after the message when the definitions are no permutation of the image's
// channels.
int cdef_places(tkw_codec *codec, const jp2_cdef *cdef, int32_t numcomps, int32_t *place, uint8_t *taken) {
  // -1 marks a channel that no colour definition has placed yet; the last loop looks for it.
  for (int32_t c = 0; c < numcomps; ++c) place[c] = -1;
  for (int i = 0; i < cdef->n; ++i) {
    const jp2_cdef_entry &entry = cdef->info[i];
    if (entry.cn >= numcomps) {
      event_message(codec, TKW_EVENT_ERROR, "Error with CDEF box: channel %d is not in the image\n", entry.cn);
      return 0;
    }
    // Association 0, or one above the number of components, names no colour position here. Such a
    // channel is left to the last loop, like one without a definition.
    const bool colour = entry.typ == CHANNEL_TYPE_COLOUR && entry.asoc >= 1 && entry.asoc <= numcomps;
    if (!colour) continue;
    // Both directions are checked: one channel given two colours, and one colour given to two
    // channels. Either would leave two components in one place or a place empty.
    if (place[entry.cn] != -1 || taken[entry.asoc - 1]) {
      event_message(codec, TKW_EVENT_ERROR, "Error with CDEF box: channel %d or colour %d is defined twice\n",
                    entry.cn, entry.asoc);
      return 0;
    }
    place[entry.cn] = entry.asoc - 1;
    taken[entry.asoc - 1] = 1;
  }
  // The remaining channels take the lowest free places. With four channels where 1, 2 and 3 are
  // colours 3, 2 and 1, the places are 2, 1 and 0, and channel 0 gets place 3. The search cannot
  // run off the end, because each unplaced channel leaves one place free.
  int32_t free_place = 0;
  for (int32_t c = 0; c < numcomps; ++c) {
    if (place[c] != -1) continue;
    while (taken[free_place]) ++free_place;
    place[c] = free_place;
    taken[free_place] = 1;
  }
  return 1;
}

// Returns 0, the failure code of the attach and apply functions; the box readers use broken and
// its -1 instead.
int out_of_memory(tkw_codec *codec) {
  event_message(codec, TKW_EVENT_ERROR, "Out of memory\n");
  return 0;
}

}  // namespace

int jp2_read_pclr(jp2_codec *jp2, tkw_stream *stream, const jp2_box *box, jp2_color *color) {
  // The first palette counts; a further one is declined.
  if (color->pclr != nullptr) return 0;
  if (contents_left(stream, box) < 3) return broken(jp2, "Error with PCLR box size\n");
  const auto nr_entries = static_cast<uint16_t>(stream_read_value(stream, 2));
  const auto nr_channels = static_cast<uint16_t>(stream_read_value(stream, 1));
  if (nr_entries < 1 || nr_channels < 1) return broken(jp2, "Error with PCLR box: no entries or no columns\n");
  // Each column description is one byte, so this check covers the whole loop in read_pclr_columns.
  if (contents_left(stream, box) < nr_channels) return broken(jp2, "Error with PCLR box size\n");
  jp2_pclr *pclr = make_pclr(nr_entries, nr_channels);
  if (pclr == nullptr) return broken(jp2, "Out of memory\n");
  int64_t row_bytes = 0;
  if (!read_pclr_columns(stream, pclr, &row_bytes)) {
    release_pclr(pclr);
    return broken(jp2, "Error with PCLR box: a column is deeper than 32 bits\n");
  }
  // The row size is known only once the depths are read: 256 entries of three 8-bit columns need
  // 768 bytes.
  if (contents_left(stream, box) < row_bytes * nr_entries) {
    release_pclr(pclr);
    return broken(jp2, "Error with PCLR box size\n");
  }
  read_pclr_entries(stream, pclr);
  // Handed over only when complete, so a failed read leaves no half-built palette in the colour
  // data.
  color->pclr = pclr;
  return 1;
}

int jp2_read_cmap(jp2_codec *jp2, tkw_stream *stream, const jp2_box *box, jp2_color *color) {
  if (color->cmap != nullptr) return 0;
  const int64_t bytes = contents_left(stream, box);
  // An entry is four bytes, so 12 bytes make three channels. The upper bound keeps the count
  // within cmap_channels.
  if (bytes < 4 || bytes % 4 != 0 || bytes / 4 > UINT16_MAX) return broken(jp2, "Error with CMAP box size\n");
  const auto channels = static_cast<uint16_t>(bytes / 4);
  color->cmap = jp2_calloc<jp2_cmap_entry>(channels);
  if (color->cmap == nullptr) return broken(jp2, "Out of memory\n");
  color->cmap_channels = channels;
  // The entries are stored unchecked, as the palette may not have been read yet; jp2_attach_cmap
  // checks them.
  for (int i = 0; i < channels; ++i) {
    jp2_cmap_entry &entry = color->cmap[i];
    entry.cmp = static_cast<uint16_t>(stream_read_value(stream, 2));
    entry.mtyp = static_cast<uint8_t>(stream_read_value(stream, 1));
    entry.pcol = static_cast<uint8_t>(stream_read_value(stream, 1));
  }
  return 1;
}

int jp2_read_cdef(jp2_codec *jp2, tkw_stream *stream, const jp2_box *box, jp2_color *color) {
  if (color->cdef != nullptr) return 0;
  if (contents_left(stream, box) < 2) return broken(jp2, "Error with CDEF box size\n");
  const auto n = static_cast<uint16_t>(stream_read_value(stream, 2));
  // An empty definition list is declined rather than broken, and jp2_calloc would give null for a
  // count of 0.
  if (n == 0) return 0;
  if (contents_left(stream, box) < 6 * int64_t{n}) return broken(jp2, "Error with CDEF box size\n");
  auto *cdef = jp2_calloc<jp2_cdef>(1);
  if (cdef == nullptr || (cdef->info = jp2_calloc<jp2_cdef_entry>(n)) == nullptr) {
    release_cdef(cdef);
    return broken(jp2, "Out of memory\n");
  }
  cdef->n = n;
  for (int i = 0; i < n; ++i) {
    jp2_cdef_entry &entry = cdef->info[i];
    // Only the box size has been checked so far; cdef_places checks the channel numbers against
    // the image.
    entry.cn = static_cast<uint16_t>(stream_read_value(stream, 2));
    entry.typ = static_cast<uint16_t>(stream_read_value(stream, 2));
    entry.asoc = static_cast<uint16_t>(stream_read_value(stream, 2));
  }
  color->cdef = cdef;
  return 1;
}

// A mapping without a palette has nothing to map and is dropped; a palette
// without a mapping stays unused.
int jp2_attach_cmap(jp2_codec *jp2, jp2_color *color) {
  if (color->cmap == nullptr) return 1;
  if (color->pclr == nullptr) {
    qrlmem_free(color->cmap);
    color->cmap = nullptr;
    return 1;
  }
  // Counts the direct uses of each header component. The loop stops at the first repeat, so a
  // counter cannot wrap.
  uint8_t *direct = jp2_calloc<uint8_t>(jp2->numcomps);
  if (direct == nullptr) return out_of_memory(jp2->codec);
  int attached = 1;
  for (int i = 0; attached && i < color->cmap_channels; ++i) {
    const jp2_cmap_entry &entry = color->cmap[i];
    // This test must come first: the last branch indexes direct with entry.cmp.
    if (entry.mtyp > MTYP_PALETTE || entry.cmp >= jp2->numcomps) {
      event_message(jp2->codec, TKW_EVENT_ERROR, "Error with CMAP box: channel %d maps component %d with type %d\n",
                    i, entry.cmp, entry.mtyp);
      attached = 0;
    } else if (entry.mtyp == MTYP_PALETTE && entry.pcol >= color->pclr->nr_channels) {
      event_message(jp2->codec, TKW_EVENT_ERROR, "Error with pcol value %d (max: %d). skipping\n", entry.pcol,
                    color->pclr->nr_channels);
      attached = 0;
    } else if (entry.mtyp == MTYP_DIRECT && direct[entry.cmp]++ != 0) {
      event_message(jp2->codec, TKW_EVENT_ERROR, "Error with CMAP box: component %d is used directly twice\n",
                    entry.cmp);
      attached = 0;
    }
  }
  qrlmem_free(direct);
  // Moves the mapping to the palette and clears the old pointer, so that it is freed once. After a
  // failure it stays in color for jp2_release_color. The channel count remains in color, where
  // jp2_apply_pclr reads it.
  if (attached) {
    color->pclr->cmap = color->cmap;
    color->cmap = nullptr;
  }
  return attached;
}

int jp2_apply_pclr(jp2_color *color, tkw_image *image, tkw_codec *codec) {
  const jp2_pclr *pclr = color->pclr;
  const int32_t channels = color->cmap_channels;
  // jp2_attach_cmap checked against the image header's count; the decoded image has its own, so
  // the components are checked again before indexing.
  for (int32_t i = 0; i < channels; ++i) {
    if (pclr->cmap[i].cmp >= image->numcomps) {
      event_message(codec, TKW_EVENT_ERROR, "Error with CMAP box: component %d is not in the codestream\n",
                    pclr->cmap[i].cmp);
      return 0;
    }
  }
  tkw_image_comp *comps = jp2_calloc<tkw_image_comp>(channels);
  if (comps == nullptr) return out_of_memory(codec);
  // All channels are built before the old components go, because several may read the same one:
  // three palette columns over component 0 turn one component into three.
  for (int32_t i = 0; i < channels; ++i) {
    if (!fill_channel(pclr, pclr->cmap[i], image->components[pclr->cmap[i].cmp], &comps[i])) {
      release_components(comps, channels);
      return out_of_memory(codec);
    }
  }
  replace_components(image, comps, channels);
  return 1;
}

int jp2_apply_cdef(tkw_image *image, jp2_color *color, tkw_codec *codec) {
  const int32_t n = image->numcomps;
  auto *place = jp2_calloc<int32_t>(n);
  auto *taken = jp2_calloc<uint8_t>(n);
  auto *comps = jp2_calloc<tkw_image_comp>(n);
  int applied = place != nullptr && taken != nullptr && comps != nullptr ? 1 : out_of_memory(codec);
  if (applied) applied = cdef_places(codec, color->cdef, n, place, taken);
  if (applied) {
    // The structs move with their plane pointers, so only the old array is freed below;
    // release_components would free planes that are still in use.
    for (int32_t c = 0; c < n; ++c) comps[place[c]] = image->components[c];
    qrlmem_free(image->components);
    image->components = comps;
    // Cleared so that the shared cleanup frees the new array only when it was not handed to the
    // image.
    comps = nullptr;
  }
  qrlmem_free(comps);
  qrlmem_free(taken);
  qrlmem_free(place);
  return applied;
}

int jp2_apply_color(jp2_codec *jp2, tkw_image *image, jp2_color *color) {
  // This also leaves the image's colour space and ICC profile untouched, not just its channels.
  if (jp2->ignore_pclr_cmap_cdef) {
    jp2_release_color(color);
    return 1;
  }
  // Only method 1 uses the enumerated number; any other method passes 0, which gives the unknown
  // colour space.
  image->color_space = color_space_of(jp2->colr_method == 1 ? jp2->enumcs : 0);
  int applied = 1;
  // The palette comes before the channel definitions, which number the expanded channels: with one
  // component expanded to three, channel 2 exists only after this step.
  if (color->pclr != nullptr && color->pclr->cmap != nullptr) applied = jp2_apply_pclr(color, image, jp2->codec);
  if (applied && color->cdef != nullptr) applied = jp2_apply_cdef(image, color, jp2->codec);
  if (applied && color->icc_profile != nullptr) {
    // The image takes over the profile bytes; clearing the pointer keeps the release below from
    // freeing them.
    image->icc_profile = color->icc_profile;
    image->icc_profile_length = color->icc_profile_length;
    color->icc_profile = nullptr;
  }
  jp2_release_color(color);
  return applied;
}

void jp2_release_color(jp2_color *color) {
  release_pclr(color->pclr);
  release_cdef(color->cdef);
  qrlmem_free(color->cmap);
  qrlmem_free(color->icc_profile);
  // Zeroing leaves no stale pointers, and the readers then see no box as already read.
  std::memset(color, 0, sizeof *color);
}

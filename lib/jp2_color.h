// The JP2 colour boxes: the palette, component-mapping and channel-definition
// boxes and the ICC profile of the colr box, read while the JP2
// header box is walked and applied to the decoded image.
#ifndef TARNWICK_JP2_COLOR_H
#define TARNWICK_JP2_COLOR_H

#include <cstdint>

#include "jp2.h"

// One channel of the component mapping: the codestream component it comes
// from, used directly (mtyp 0) or through palette column pcol (mtyp 1).
struct jp2_cmap_entry {
  uint16_t cmp;
  uint8_t mtyp;
  uint8_t pcol;
};

// A palette: nr_entries rows of nr_channels values (column j of entry e at
// e x nr_channels + j), each column with its depth and sign.
struct jp2_pclr {
  uint32_t *entries;
  uint8_t *channel_sign;
  uint8_t *channel_size;
  jp2_cmap_entry *cmap;
  uint16_t nr_entries;
  uint16_t nr_channels;
};

// One channel definition: channel cn of type typ belongs to colour asoc
// (counted from 1; 0 the whole image, 65535 none).
struct jp2_cdef_entry {
  uint16_t cn;
  uint16_t typ;
  uint16_t asoc;
};

struct jp2_cdef {
  jp2_cdef_entry *info;
  uint16_t n;
};

// The colour data of one decode. The component mapping is kept apart from
// the palette until the header box is done, since the two boxes may come in
// either order.
struct jp2_color {
  uint8_t *icc_profile;
  int32_t icc_profile_length;
  jp2_cdef *cdef;
  jp2_pclr *pclr;
  jp2_cmap_entry *cmap;
  uint16_t cmap_channels;
  uint8_t has_colr;
};

// Readers of one box whose header was read: 1 accepted, 0 declined (the box
// is then skipped), -1 broken (the header box fails, after the message).
int jp2_read_pclr(jp2_codec *jp2, tkw_stream *stream, const jp2_box *box, jp2_color *color);
int jp2_read_cmap(jp2_codec *jp2, tkw_stream *stream, const jp2_box *box, jp2_color *color);
int jp2_read_cdef(jp2_codec *jp2, tkw_stream *stream, const jp2_box *box, jp2_color *color);

// Once the header box is read: attaches the mapping to the palette after
// checking every entry against the palette and the NC components of the
// image header. 0 after the message when an entry is out of range.
int jp2_attach_cmap(jp2_codec *jp2, jp2_color *color);

// Replaces the image's components by the channels of the mapping: palette
// values for palette-mapped channels (indices clamped to the palette), copies
// for direct ones. 0 after the message when a mapped component is missing or
// memory runs out.
int jp2_apply_pclr(jp2_color *color, tkw_image *image, tkw_codec *codec);

// Reorders the image's components by the channel definitions: each colour
// channel to its colour number, the other channels behind them in channel
// order. 0 after the message when the definitions are no permutation.
int jp2_apply_cdef(tkw_image *image, jp2_color *color, tkw_codec *codec);

// Turns the colour data into properties of the decoded image: colour space,
// palette expansion, channel order and ICC profile. The colour data is
// released either way; 0 after the message when the boxes do not fit the
// image (the image is then the caller's to release).
int jp2_apply_color(jp2_codec *jp2, tkw_image *image, jp2_color *color);

// Releases the palette, the mapping, the channel definitions and the ICC bytes.
void jp2_release_color(jp2_color *color);

#endif

// The tests' own JP2 box writer and reader, independent of the library: they
// build JP2 files around codestreams and walk the boxes of written files.
#ifndef TARNWICK_JP2_BOXES_H
#define TARNWICK_JP2_BOXES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using bytes_t = std::vector<uint8_t>;

// Appends a big-endian value of n bytes.
inline void put_be(bytes_t &out, uint64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline bytes_t concat(std::initializer_list<bytes_t> parts) {
  bytes_t out;
  for (const bytes_t &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A box whose LBox field is given as it stands (0, 1 with an XLBox, a lie).
inline bytes_t box_with_lbox(const char (&type)[5], uint32_t lbox, const bytes_t &after_type) {
  bytes_t out(8 + after_type.size());
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(lbox >> (24 - 8 * i));
    out[4 + i] = static_cast<uint8_t>(type[i]);
  }
  for (size_t i = 0; i < after_type.size(); ++i) out[8 + i] = after_type[i];
  return out;
}

// A box with LBox = 8 + contents.
inline bytes_t box(const char (&type)[5], const bytes_t &contents) {
  return box_with_lbox(type, static_cast<uint32_t>(8 + contents.size()), contents);
}

inline bytes_t signature_box() { return box("jP  ", {0x0d, 0x0a, 0x87, 0x0a}); }

inline bytes_t ftyp_box() { return box("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '}); }

inline bytes_t ihdr_box(uint32_t height, uint32_t width, uint16_t numcomps, uint8_t bpc) {
  bytes_t c;
  put_be(c, height, 4);
  put_be(c, width, 4);
  put_be(c, numcomps, 2);
  c.insert(c.end(), {bpc, 7, 0, 0});
  return box("ihdr", c);
}

inline bytes_t colr_enumerated(uint32_t enumcs) {
  bytes_t c{1, 0, 0};
  put_be(c, enumcs, 4);
  return box("colr", c);
}

inline bytes_t colr_icc(const bytes_t &profile) { return box("colr", concat({{2, 0, 0}, profile})); }

struct palette_column {
  int depth;
  bool is_signed;
};

// A palette: rows of one value per column.
inline bytes_t pclr_box(const std::vector<palette_column> &columns, const std::vector<std::vector<uint32_t>> &rows) {
  bytes_t c;
  put_be(c, rows.size(), 2);
  put_be(c, columns.size(), 1);
  for (const palette_column &col : columns) put_be(c, (col.depth - 1) | (col.is_signed ? 0x80 : 0), 1);
  for (const auto &row : rows)
    for (size_t j = 0; j < columns.size(); ++j) put_be(c, row[j], (columns[j].depth + 7) / 8);
  return box("pclr", c);
}

struct cmap_entry {
  uint16_t cmp;
  uint8_t mtyp, pcol;
};

inline bytes_t cmap_box(const std::vector<cmap_entry> &entries) {
  bytes_t c;
  for (const cmap_entry &e : entries) {
    put_be(c, e.cmp, 2);
    c.push_back(e.mtyp);
    c.push_back(e.pcol);
  }
  return box("cmap", c);
}

struct cdef_entry {
  uint16_t cn, typ, asoc;
};

inline bytes_t cdef_box(const std::vector<cdef_entry> &entries) {
  bytes_t c;
  put_be(c, entries.size(), 2);
  for (const cdef_entry &e : entries) {
    put_be(c, e.cn, 2);
    put_be(c, e.typ, 2);
    put_be(c, e.asoc, 2);
  }
  return box("cdef", c);
}

// A JP2 file of the signature, file-type and header boxes (the image header
// first, then the boxes given) and the codestream box.
inline bytes_t jp2_file(const bytes_t &ihdr, const std::vector<bytes_t> &header_boxes, const bytes_t &codestream) {
  bytes_t header = ihdr;
  for (const bytes_t &b : header_boxes) header.insert(header.end(), b.begin(), b.end());
  return concat({signature_box(), ftyp_box(), box("jp2h", header), box("jp2c", codestream)});
}

// One box found by the walk: its type, where it starts, where its contents
// start and where it ends.
struct walked_box {
  std::string type;
  size_t start = 0, contents = 0, end = 0;
};

inline uint64_t be_at(const bytes_t &bytes, size_t at, int n) {
  uint64_t value = 0;
  for (int i = 0; i < n; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

// The boxes between from and to; empty when a box does not fit.
inline std::vector<walked_box> walk_boxes(const bytes_t &bytes, size_t from, size_t to) {
  std::vector<walked_box> boxes;
  for (size_t at = from; at < to;) {
    if (to - at < 8) return {};
    uint64_t length = be_at(bytes, at, 4);
    size_t header = 8;
    if (length == 1) {
      if (to - at < 16) return {};
      length = be_at(bytes, at + 8, 8);
      header = 16;
    }
    if (length == 0) length = to - at;
    if (length < header || length > to - at) return {};
    boxes.push_back({std::string(bytes.begin() + static_cast<long>(at + 4), bytes.begin() + static_cast<long>(at + 8)),
                     at, at + header, at + static_cast<size_t>(length)});
    at += static_cast<size_t>(length);
  }
  return boxes;
}

inline std::vector<walked_box> walk_boxes(const bytes_t &bytes) { return walk_boxes(bytes, 0, bytes.size()); }

inline std::string box_types(const std::vector<walked_box> &boxes) {
  std::string types;
  for (const walked_box &b : boxes) types += (types.empty() ? "" : " ") + b.type;
  return types;
}

// The first box of the type, or a box with an empty type.
inline walked_box find_box(const std::vector<walked_box> &boxes, const std::string &type) {
  for (const walked_box &b : boxes)
    if (b.type == type) return b;
  return {};
}

inline bytes_t contents_of(const bytes_t &bytes, const walked_box &b) {
  return bytes_t(bytes.begin() + static_cast<long>(b.contents), bytes.begin() + static_cast<long>(b.end));
}

#endif

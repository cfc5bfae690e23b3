// Discrete wavelet transform of a tile-component: the reversible 5-3 filter by
// integer lifting, the irreversible 9-7 filter in 13-bit fixed point forward
// and in single precision inverse.
//
// A level transforms the top-left corner that holds one resolution. The
// vertical pass lifts whole rows at once (every column is a lane), then moves
// the low-pass rows up and the high-pass rows below them, a strip of columns
// at a time; the horizontal pass lifts groups of rows side by side and stores
// each row split the same way. One work buffer per call holds the moved cells.
#include "dwt.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "tarnwick.h"

namespace {

// One line of a level: sn low-pass values L(i) at positions 2i + parity and
// dn high-pass values H(i) at positions 2i + 1 - parity.
struct LineShape {
  int sn, dn, parity;
};

// Lines lifted together: position k of the line is `lanes` adjacent cells at
// base + k x stride, one per line.
template <typename Cell>
struct Lines {
  Cell *base;
  ptrdiff_t stride;
  int lanes;

  Cell *at(int position) const { return base + position * stride; }
};

int clamp_index(int i, int count) { return i < 0 ? 0 : (i >= count ? count - 1 : i); }

// Updates the count values at positions first + 2i from their neighbours of
// the other kind, (i + lo) and (i + lo + 1) clamped to 0..nb_count - 1, the
// neighbours lying at positions nb_first + 2j. Where the upper neighbour would
// lie past the end both neighbours are the last one, and step.edge is used.
template <typename Cell, typename Step>
void lift(const Lines<Cell> &lines, int first, int count, int nb_first, int nb_count, int lo, const Step &step) {
  const int hi = lo + 1;
  const int regular = clamp_index(nb_count - hi, count + 1);
  const int lanes = lines.lanes;
  for (int i = 0; i < count; ++i) {
    Cell *__restrict x = lines.at(first + 2 * i);
    if (i < regular) {
      const Cell *__restrict a = lines.at(nb_first + 2 * clamp_index(i + lo, nb_count));
      const Cell *__restrict b = lines.at(nb_first + 2 * (i + hi));
      for (int k = 0; k < lanes; ++k) step.regular(x[k], a[k], b[k]);
    } else {
      const Cell *__restrict y = lines.at(nb_first + 2 * (nb_count - 1));
      for (int k = 0; k < lanes; ++k) step.edge(x[k], y[k]);
    }
  }
}

// Applies op to every value of one kind (count values at positions first + 2i).
template <typename Cell, typename Op>
void scale(const Lines<Cell> &lines, int first, int count, const Op &op) {
  const int lanes = lines.lanes;
  for (int i = 0; i < count; ++i) {
    Cell *__restrict x = lines.at(first + 2 * i);
    for (int k = 0; k < lanes; ++k) op(x[k]);
  }
}

// The two kinds of update of a line: H from its L neighbours, L from its H neighbours.
template <typename Cell, typename Step>
void lift_high(const Lines<Cell> &lines, const LineShape &s, const Step &step) {
  lift(lines, 1 - s.parity, s.dn, s.parity, s.sn, -s.parity, step);
}

template <typename Cell, typename Step>
void lift_low(const Lines<Cell> &lines, const LineShape &s, const Step &step) {
  lift(lines, s.parity, s.sn, 1 - s.parity, s.dn, s.parity - 1, step);
}

template <typename Cell, typename Op>
void scale_high(const Lines<Cell> &lines, const LineShape &s, const Op &op) {
  scale(lines, 1 - s.parity, s.dn, op);
}

template <typename Cell, typename Op>
void scale_low(const Lines<Cell> &lines, const LineShape &s, const Op &op) {
  scale(lines, s.parity, s.sn, op);
}

int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// An integer update x = f(x, a + b), formed in 64 bits so that hostile
// coefficients cannot overflow; the result is kept modulo 2^32.
template <typename F>
struct IntegerStep {
  F f;
  void regular(int32_t &x, int32_t a, int32_t b) const { x = wrap(f(int64_t{x}, int64_t{a} + b)); }
  void edge(int32_t &x, int32_t y) const { regular(x, y, y); }
};

template <typename F>
IntegerStep<F> integer_step(F f) {
  return IntegerStep<F>{f};
}

// The 5-3 updates in 32 bits, exact for any coefficients: floor((a + b) / 2)
// and floor((a + b + 2) / 4) formed from the halves, so that the sum is never
// made, and the update kept modulo 2^32.
int32_t half_sum(int32_t a, int32_t b) { return (a >> 1) + (b >> 1) + (a & b & 1); }
int32_t rounded_quarter_sum(int32_t a, int32_t b) {
  const int32_t half = half_sum(a, b);
  return (half >> 1) + (half & 1);
}
int32_t wrapped_add(int32_t x, int32_t y) { return static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y)); }
int32_t wrapped_sub(int32_t x, int32_t y) { return static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y)); }

template <typename F>
struct Step53 {
  F f;
  void regular(int32_t &x, int32_t a, int32_t b) const { x = f(x, a, b); }
  void edge(int32_t &x, int32_t y) const { regular(x, y, y); }
};

template <typename F>
Step53<F> step_53(F f) {
  return Step53<F>{f};
}

// 13-bit fixed-point product, halves rounded upwards.
int64_t fix(int64_t v, int64_t k) { return (v * k + 4096) >> 13; }

// A single-precision update x += c (a + b), computed in double and stored
// rounded; at the end of a line the doubled coefficient and its product are
// rounded to single precision first.
struct FloatStep {
  float c;
  void regular(float &x, float a, float b) const {
    x = static_cast<float>(double{x} + double{c} * (double{a} + double{b}));
  }
  void edge(float &x, float y) const {
    const float twice = static_cast<float>(2.0 * c);
    x = static_cast<float>(double{x} + double{static_cast<float>(double{twice} * double{y})});
  }
};

// The single-precision values of the inverse 9-7 constants.
constexpr float kLowGain = 1.2301740646362305f;
constexpr float kHighGain = 1.625732421875f;
constexpr float kLift1 = -0.4435068666934967f;
constexpr float kLift2 = -0.8829110860824585f;
constexpr float kLift3 = 0.05298011749982834f;
constexpr float kLift4 = 1.5861343145370483f;

// ---------------------------------------------------------------- one-line kernels

struct Forward53 {
  using Cell = int32_t;
  static constexpr bool kScalesLoneHigh = true;
  static void lone(int32_t &x) { x = wrap(int64_t{x} * 2); }
  static void lines(const Lines<int32_t> &l, const LineShape &s) {
    lift_high(l, s, step_53([](int32_t x, int32_t a, int32_t b) { return wrapped_sub(x, half_sum(a, b)); }));
    lift_low(l, s, step_53([](int32_t x, int32_t a, int32_t b) { return wrapped_add(x, rounded_quarter_sum(a, b)); }));
  }
};

struct Inverse53 {
  using Cell = int32_t;
  static constexpr bool kScalesLoneHigh = true;
  static void lone(int32_t &x) { x /= 2; }
  static void lines(const Lines<int32_t> &l, const LineShape &s) {
    lift_low(l, s, step_53([](int32_t x, int32_t a, int32_t b) { return wrapped_sub(x, rounded_quarter_sum(a, b)); }));
    lift_high(l, s, step_53([](int32_t x, int32_t a, int32_t b) { return wrapped_add(x, half_sum(a, b)); }));
  }
};

struct Forward97 {
  using Cell = int32_t;
  static constexpr bool kScalesLoneHigh = false;
  static void lines(const Lines<int32_t> &l, const LineShape &s) {
    lift_high(l, s, integer_step([](int64_t x, int64_t sum) { return x - fix(sum, 12993); }));
    lift_low(l, s, integer_step([](int64_t x, int64_t sum) { return x - fix(sum, 434); }));
    lift_high(l, s, integer_step([](int64_t x, int64_t sum) { return x + fix(sum, 7233); }));
    lift_low(l, s, integer_step([](int64_t x, int64_t sum) { return x + fix(sum, 3633); }));
    scale_high(l, s, [](int32_t &x) { x = wrap(fix(x, 5038)); });
    scale_low(l, s, [](int32_t &x) { x = wrap(fix(x, 6659)); });
  }
};

struct Inverse97 {
  using Cell = float;
  static constexpr bool kScalesLoneHigh = false;
  static void lines(const Lines<float> &l, const LineShape &s) {
    scale_low(l, s, [](float &x) { x = static_cast<float>(double{x} * double{kLowGain}); });
    scale_high(l, s, [](float &x) { x = static_cast<float>(double{x} * double{kHighGain}); });
    lift_low(l, s, FloatStep{kLift1});
    lift_high(l, s, FloatStep{kLift2});
    lift_low(l, s, FloatStep{kLift3});
    lift_high(l, s, FloatStep{kLift4});
  }
};

// Transforms a set of lines of one shape: two or more samples are lifted. A
// lone sample at an odd coordinate is a high-pass value, which the 5-3 doubles
// forward and halves inverse; the 9-7 leaves it as it is, as decoders of that
// filter do. A lone sample at an even coordinate stays as it is.
template <typename Kernel>
void transform_lines(const Lines<typename Kernel::Cell> &lines, const LineShape &s) {
  if (s.sn + s.dn >= 2) {
    Kernel::lines(lines, s);
  } else if constexpr (Kernel::kScalesLoneHigh) {
    if (s.dn == 1 && s.parity == 1) {
      for (int k = 0; k < lines.lanes; ++k) Kernel::lone(lines.base[k]);
    }
  }
}

// ---------------------------------------------------------------- moving rows and samples

// Rows of width cells at data + row x stride: from interleaved order to the
// low rows first, then the high rows (forward), using work for the high rows.
template <typename Cell>
void split_rows(Cell *data, ptrdiff_t stride, int width, const LineShape &s, Cell *work) {
  const size_t bytes = sizeof(Cell) * width;
  auto row = [data, stride](int i) { return data + i * stride; };
  auto saved = [work, width](int i) { return work + static_cast<ptrdiff_t>(i) * width; };
  for (int i = 0; i < s.dn; ++i) std::memcpy(saved(i), row(2 * i + 1 - s.parity), bytes);
  for (int i = 0; i < s.sn; ++i) {
    if (2 * i + s.parity != i) std::memcpy(row(i), row(2 * i + s.parity), bytes);
  }
  for (int i = 0; i < s.dn; ++i) std::memcpy(row(s.sn + i), saved(i), bytes);
}

// The reverse of split_rows: low rows and high rows back into interleaved order.
template <typename Cell>
void interleave_rows(Cell *data, ptrdiff_t stride, int width, const LineShape &s, Cell *work) {
  const size_t bytes = sizeof(Cell) * width;
  auto row = [data, stride](int i) { return data + i * stride; };
  auto saved = [work, width](int i) { return work + static_cast<ptrdiff_t>(i) * width; };
  for (int i = 0; i < s.dn; ++i) std::memcpy(saved(i), row(s.sn + i), bytes);
  for (int i = s.sn - 1; i >= 0; --i) {
    if (2 * i + s.parity != i) std::memcpy(row(2 * i + s.parity), row(i), bytes);
  }
  for (int i = 0; i < s.dn; ++i) std::memcpy(row(2 * i + 1 - s.parity), saved(i), bytes);
}

// ---------------------------------------------------------------- two-dimensional drivers

// Rows lifted together by the horizontal pass, columns by the vertical pass.
constexpr int kRowGroup = 8;
constexpr int kColumnStrip = 512;

struct Level {
  int rw, rh;        // size of the resolution being transformed
  int low_w, low_h;  // size of the resolution below it
  int px, py;        // parities of its origin
};

Level level_of(const tcd_tilec *tilec, int resno) {
  const tcd_res &res = tilec->resolutions[resno];
  const tcd_res &low = tilec->resolutions[resno - 1];
  return {res.x1 - res.x0, res.y1 - res.y0, low.x1 - low.x0, low.y1 - low.y0, res.x0 & 1, res.y0 & 1};
}

LineShape column_shape(const Level &l) { return {l.low_h, l.rh - l.low_h, l.py}; }
LineShape row_shape(const Level &l) { return {l.low_w, l.rw - l.low_w, l.px}; }

// Work cells for resolutions 1 to top: the high rows of one strip of columns,
// or one group of rows.
void *allocate_work(const tcd_tilec *tilec, int top, size_t cell_size) {
  int64_t cells = 1;
  for (int r = 1; r <= top; ++r) {
    const Level l = level_of(tilec, r);
    const int64_t strip = l.rw < kColumnStrip ? l.rw : kColumnStrip;
    cells = std::max({cells, int64_t{l.rh - l.low_h} * strip, int64_t{kRowGroup} * l.rw});
  }
  if (cells > INT32_MAX / static_cast<int64_t>(cell_size)) return nullptr;
  return qrlmem_malloc(static_cast<int32_t>(cells * static_cast<int64_t>(cell_size)));
}

// The vertical pass works on strips of columns, so that the work buffer holds
// only the high rows of one strip.
template <typename Kernel, typename Cell>
void forward_columns(Cell *data, ptrdiff_t stride, const Level &l, Cell *work) {
  const LineShape s = column_shape(l);
  for (int j = 0; j < l.rw; j += kColumnStrip) {
    const int lanes = l.rw - j < kColumnStrip ? l.rw - j : kColumnStrip;
    transform_lines<Kernel>({data + j, stride, lanes}, s);
    split_rows(data + j, stride, lanes, s, work);
  }
}

template <typename Kernel, typename Cell>
void inverse_columns(Cell *data, ptrdiff_t stride, const Level &l, Cell *work) {
  const LineShape s = column_shape(l);
  for (int j = 0; j < l.rw; j += kColumnStrip) {
    const int lanes = l.rw - j < kColumnStrip ? l.rw - j : kColumnStrip;
    interleave_rows(data + j, stride, lanes, s, work);
    transform_lines<Kernel>({data + j, stride, lanes}, s);
  }
}

// Rows are lifted in groups: a group is gathered so that each position holds
// one cell of every row of the group side by side, and lifted like columns.
template <typename Kernel, typename Cell>
void forward_rows(Cell *data, ptrdiff_t stride, const Level &l, Cell *work) {
  const LineShape s = row_shape(l);
  for (int j = 0; j < l.rh; j += kRowGroup) {
    const int lanes = l.rh - j < kRowGroup ? l.rh - j : kRowGroup;
    Cell *rows = data + j * stride;
    for (int k = 0; k < lanes; ++k) {
      for (int x = 0; x < l.rw; ++x) work[x * kRowGroup + k] = rows[k * stride + x];
    }
    transform_lines<Kernel>({work, kRowGroup, lanes}, s);
    for (int k = 0; k < lanes; ++k) {
      Cell *row = rows + k * stride;
      for (int i = 0; i < s.sn; ++i) row[i] = work[(2 * i + s.parity) * kRowGroup + k];
      for (int i = 0; i < s.dn; ++i) row[s.sn + i] = work[(2 * i + 1 - s.parity) * kRowGroup + k];
    }
  }
}

template <typename Kernel, typename Cell>
void inverse_rows(Cell *data, ptrdiff_t stride, const Level &l, Cell *work) {
  const LineShape s = row_shape(l);
  for (int j = 0; j < l.rh; j += kRowGroup) {
    const int lanes = l.rh - j < kRowGroup ? l.rh - j : kRowGroup;
    Cell *rows = data + j * stride;
    for (int k = 0; k < lanes; ++k) {
      const Cell *row = rows + k * stride;
      for (int i = 0; i < s.sn; ++i) work[(2 * i + s.parity) * kRowGroup + k] = row[i];
      for (int i = 0; i < s.dn; ++i) work[(2 * i + 1 - s.parity) * kRowGroup + k] = row[s.sn + i];
    }
    transform_lines<Kernel>({work, kRowGroup, lanes}, s);
    for (int k = 0; k < lanes; ++k) {
      for (int x = 0; x < l.rw; ++x) rows[k * stride + x] = work[x * kRowGroup + k];
    }
  }
}

template <typename Kernel>
void forward_level(int32_t *data, ptrdiff_t stride, const Level &l, int32_t *work) {
  forward_columns<Kernel>(data, stride, l, work);
  forward_rows<Kernel>(data, stride, l, work);
}

template <typename Kernel>
void inverse_level(typename Kernel::Cell *data, ptrdiff_t stride, const Level &l, typename Kernel::Cell *work) {
  inverse_rows<Kernel>(data, stride, l, work);
  inverse_columns<Kernel>(data, stride, l, work);
}

bool has_cells(const tcd_tilec *tilec) { return tilec->x1 > tilec->x0 && tilec->y1 > tilec->y0; }

template <typename Kernel>
int forward(tcd_tilec *tilec) {
  const int top = tilec->numresolutions - 1;
  if (top < 1 || !has_cells(tilec)) return 1;
  auto *work = static_cast<int32_t *>(allocate_work(tilec, top, sizeof(int32_t)));
  if (!work) return 0;
  const ptrdiff_t stride = tilec->x1 - tilec->x0;
  for (int r = top; r >= 1; --r) forward_level<Kernel>(tilec->data, stride, level_of(tilec, r), work);
  qrlmem_free(work);
  return 1;
}

template <typename Kernel>
int inverse(tcd_tilec *tilec, int numres) {
  using Cell = typename Kernel::Cell;
  const int top = (numres < tilec->numresolutions ? numres : tilec->numresolutions) - 1;
  if (top < 1 || !has_cells(tilec)) return 1;
  auto *work = static_cast<Cell *>(allocate_work(tilec, top, sizeof(Cell)));
  if (!work) return 0;
  Cell *data = reinterpret_cast<Cell *>(tilec->data);
  const ptrdiff_t stride = tilec->x1 - tilec->x0;
  for (int r = 1; r <= top; ++r) inverse_level<Kernel>(data, stride, level_of(tilec, r), work);
  qrlmem_free(work);
  return 1;
}

}  // namespace

// Each transform is compiled whole (flatten) for the baseline processor and
// for AVX2, and the loader picks the version the processor runs; both give
// the same bits, the AVX2 one only lifts more lanes per instruction. Clang
// (as used by the fuzzing build) emits no resolver for these clones, so there
// each transform is compiled once for the baseline processor.
#if defined(__clang__)
#define TARNWICK_DWT_ENTRY __attribute__((flatten))
#else
#define TARNWICK_DWT_ENTRY __attribute__((flatten, target_clones("avx2", "default")))
#endif

TARNWICK_DWT_ENTRY int dwt_forward_53(tcd_tilec *tilec) { return forward<Forward53>(tilec); }
TARNWICK_DWT_ENTRY int dwt_forward_97(tcd_tilec *tilec) { return forward<Forward97>(tilec); }
TARNWICK_DWT_ENTRY int dwt_inverse_53(tcd_tilec *tilec, int numres) { return inverse<Inverse53>(tilec, numres); }
TARNWICK_DWT_ENTRY int dwt_inverse_97(tcd_tilec *tilec, int numres) { return inverse<Inverse97>(tilec, numres); }

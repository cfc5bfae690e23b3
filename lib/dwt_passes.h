// The passes of the wavelet transform, written once and compiled once per
// processor level: the including file opens a namespace (and a target
// region) around each inclusion, so this file has no include guard. It
// needs <algorithm>, <cstring>, <type_traits>, dwt.h and fixed_point.h
// included before.
//
// A level transforms the top-left corner that holds one resolution. The
// vertical pass lifts whole rows of a strip of columns at once (every column
// is a lane) and the horizontal pass lifts groups of rows side by side in a
// work area. Either way all the lifting steps run in one sweep along the
// lines, each step a few positions behind the one before it, so that every
// value passes through all the steps, and is moved to its place, while it is
// in the cache.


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

// A work position of a full group of rows, eight cells, as vectors: one of
// eight integers, or two of four floats, each widened to four doubles. The
// steps and scales below work on single cells and on such vectors alike,
// with the same operations on every lane.
using Int8 = int32_t __attribute__((vector_size(32)));
using Uint8 = uint32_t __attribute__((vector_size(32)));
using Float4 = float __attribute__((vector_size(16)));
using Double4 = double __attribute__((vector_size(32)));

template <typename Cell>
using VectorOf = std::conditional_t<std::is_same_v<Cell, float>, Float4, Int8>;
template <typename Cell>
constexpr int kVectorLanes = sizeof(VectorOf<Cell>) / sizeof(Cell);

// The unsigned lanes of the same width, in which sums wrap modulo 2^32.
template <typename Int>
using UnsignedOf = std::conditional_t<std::is_same_v<Int, Int8>, Uint8, uint32_t>;

// Vectors read from and written to cells, in registers (never staged in
// memory in halves).
template <typename Vector, typename Cell>
[[gnu::always_inline]] inline Vector load_as(const Cell *cells) {
  Vector v;
  std::memcpy(&v, cells, sizeof v);
  return v;
}

template <typename Cell>
[[gnu::always_inline]] inline VectorOf<Cell> load_vector(const Cell *cells) {
  return load_as<VectorOf<Cell>>(cells);
}

template <typename Vector, typename Cell>
[[gnu::always_inline]] inline void store_vector(Cell *cells, const Vector &v) {
  std::memcpy(cells, &v, sizeof v);
}

// Four floats widened to double, and four doubles rounded to single
// precision. The widening is written lane by lane, which the compiler turns
// into one conversion of the four (its conversion of the whole vector takes
// two halves).
[[gnu::always_inline]] inline Double4 widened(const Float4 &v) { return Double4{v[0], v[1], v[2], v[3]}; }
[[gnu::always_inline]] inline Float4 narrowed(const Double4 &v) { return __builtin_convertvector(v, Float4); }

// The values i = begin to end - 1 of a kind, at positions first + 2i.
struct LiftRange {
  int first, begin, end;
};

// Updates a range of values from their neighbours of the other kind,
// (i + lo) and (i + lo + 1) clamped to 0..nb_count - 1, the neighbours lying
// at positions nb_first + 2j. Where the upper neighbour would lie past the
// end both neighbours are the last one, and step.edge is used. Whole: the
// lines are a full group of rows, each position one vector. The arguments
// come by value, so that they stay in registers while the cells are stored.
template <bool Whole, typename Cell, typename Step>
void lift_lanes(const Lines<Cell> lines, const LiftRange r, int nb_first, int nb_count, int lo, const Step step) {
  const int hi = lo + 1;
  const int regular = std::min(r.end, std::max(r.begin, nb_count - hi));
  const int lanes = lines.lanes;
  // Only the lower neighbour is ever clamped: below the first it is the
  // first, which is then the upper one.
  for (int i = r.begin; i < regular; ++i) {
    Cell *__restrict x = lines.at(r.first + 2 * i);
    const Cell *__restrict b = lines.at(nb_first + 2 * (i + hi));
    const Cell *__restrict a = i + lo < 0 ? b : lines.at(nb_first + 2 * (i + lo));
    if constexpr (Whole) {
      for (int k = 0; k < DWT_ROW_GROUP; k += kVectorLanes<Cell>) {
        VectorOf<Cell> v = load_vector(x + k);
        step.regular(v, load_vector(a + k), load_vector(b + k));
        store_vector(x + k, v);
      }
    } else {
      for (int k = 0; k < lanes; ++k) step.regular(x[k], a[k], b[k]);
    }
  }
  const Cell *__restrict y = lines.at(nb_first + 2 * (nb_count - 1));
  for (int i = regular; i < r.end; ++i) {
    Cell *__restrict x = lines.at(r.first + 2 * i);
    if constexpr (Whole) {
      for (int k = 0; k < DWT_ROW_GROUP; k += kVectorLanes<Cell>) {
        VectorOf<Cell> v = load_vector(x + k);
        step.edge(v, load_vector(y + k));
        store_vector(x + k, v);
      }
    } else {
      for (int k = 0; k < lanes; ++k) step.edge(x[k], y[k]);
    }
  }
}

template <typename Cell, typename Step>
void lift(const Lines<Cell> &lines, const LiftRange &r, int nb_first, int nb_count, int lo, const Step &step) {
  static_assert(DWT_ROW_GROUP % kVectorLanes<Cell> == 0, "a full group of rows is whole vectors");
  if (lines.lanes == DWT_ROW_GROUP) {
    lift_lanes<true>(lines, r, nb_first, nb_count, lo, step);
  } else {
    lift_lanes<false>(lines, r, nb_first, nb_count, lo, step);
  }
}

// The values of a kind, first at position first and every second one after,
// that lie below position limit.
int values_below(int limit, int first, int count) { return clamp_index((limit - first + 1) / 2, count + 1); }

// The two kinds of update of the values at positions from to to - 1: H from
// its L neighbours, L from its H neighbours.
template <typename Cell, typename Step>
void lift_high(const Lines<Cell> &lines, const LineShape &s, int from, int to, const Step &step) {
  const int first = 1 - s.parity;
  lift(lines, {first, values_below(from, first, s.dn), values_below(to, first, s.dn)}, s.parity, s.sn, -s.parity,
       step);
}

template <typename Cell, typename Step>
void lift_low(const Lines<Cell> &lines, const LineShape &s, int from, int to, const Step &step) {
  const int first = s.parity;
  lift(lines, {first, values_below(from, first, s.sn), values_below(to, first, s.sn)}, 1 - s.parity, s.dn,
       s.parity - 1, step);
}

// The 5-3 updates in 32 bits, exact for any coefficients: floor((a + b) / 2)
// and floor((a + b + 2) / 4) formed from the halves, so that the sum is never
// made, and the update kept modulo 2^32.
template <typename Int>
Int half_sum(const Int &a, const Int &b) {
  return (a >> 1) + (b >> 1) + (a & b & 1);
}
template <typename Int>
Int rounded_quarter_sum(const Int &a, const Int &b) {
  const Int half = half_sum(a, b);
  return (half >> 1) + (half & 1);
}
template <typename Int>
Int wrapped_add(const Int &x, const Int &y) {
  using U = UnsignedOf<Int>;
  return __builtin_bit_cast(Int, __builtin_bit_cast(U, x) + __builtin_bit_cast(U, y));
}
template <typename Int>
Int wrapped_sub(const Int &x, const Int &y) {
  using U = UnsignedOf<Int>;
  return __builtin_bit_cast(Int, __builtin_bit_cast(U, x) - __builtin_bit_cast(U, y));
}

template <typename F>
struct Step53 {
  F f;
  template <typename Int>
  void regular(Int &x, const Int &a, const Int &b) const {
    x = f(x, a, b);
  }
  template <typename Int>
  void edge(Int &x, const Int &y) const {
    regular(x, y, y);
  }
};

template <typename F>
Step53<F> step_53(F f) {
  return Step53<F>{f};
}

// The forward 9-7 updates x -= or += (a + b) x k / 8192, modulo 2^32.
template <int Sign, uint32_t K>
struct FixedStep {
  template <typename Int>
  void regular(Int &x, const Int &a, const Int &b) const {
    using U = UnsignedOf<Int>;
    U product;
    fixed_product_to(product, a, b, K);
    const U before = __builtin_bit_cast(U, x);
    x = __builtin_bit_cast(Int, Sign > 0 ? before + product : before - product);
  }
  template <typename Int>
  void edge(Int &x, const Int &y) const {
    regular(x, y, y);
  }
};

template <uint32_t K, typename Int>
Int fixed_scale(const Int &x) {
  UnsignedOf<Int> product;
  fixed_product_to(product, x, Int{}, K);
  return __builtin_bit_cast(Int, product);
}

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
  void regular(Float4 &x, Float4 a, Float4 b) const {
    x = narrowed(widened(x) + double{c} * (widened(a) + widened(b)));
  }
  void edge(Float4 &x, Float4 y) const {
    const double twice = static_cast<float>(2.0 * c);
    x = narrowed(widened(x) + widened(narrowed(twice * widened(y))));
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

// The lifting steps of each kernel, step k lifting the values at positions
// from to to - 1 of its kind; the 9-7 also scales every value, low and high
// by their own factor, which the passes apply as they move the values (after
// the lifting forward, before it inverse), so that the scaling costs no pass
// of its own.
struct Unscaled {
  template <typename Cell>
  Cell operator()(Cell x) const {
    return x;
  }
};

struct Forward53 {
  using Cell = int32_t;
  using ScaleLow = Unscaled;
  using ScaleHigh = Unscaled;
  static constexpr bool kScalesLoneHigh = true;
  static void lone(int32_t &x) { x = static_cast<int32_t>(static_cast<uint32_t>(x) * 2); }
  static constexpr int kSteps = 2;
  static void step(int k, const Lines<int32_t> &l, const LineShape &s, int from, int to) {
    if (k == 0) {
      lift_high(l, s, from, to,
                step_53([](const auto &x, const auto &a, const auto &b) { return wrapped_sub(x, half_sum(a, b)); }));
    } else {
      lift_low(l, s, from, to, step_53([](const auto &x, const auto &a, const auto &b) {
                 return wrapped_add(x, rounded_quarter_sum(a, b));
               }));
    }
  }
};

struct Inverse53 {
  using Cell = int32_t;
  using ScaleLow = Unscaled;
  using ScaleHigh = Unscaled;
  static constexpr bool kScalesLoneHigh = true;
  static void lone(int32_t &x) { x /= 2; }
  static constexpr int kSteps = 2;
  static void step(int k, const Lines<int32_t> &l, const LineShape &s, int from, int to) {
    if (k == 0) {
      lift_low(l, s, from, to, step_53([](const auto &x, const auto &a, const auto &b) {
                 return wrapped_sub(x, rounded_quarter_sum(a, b));
               }));
    } else {
      lift_high(l, s, from, to,
                step_53([](const auto &x, const auto &a, const auto &b) { return wrapped_add(x, half_sum(a, b)); }));
    }
  }
};

struct Forward97 {
  using Cell = int32_t;
  struct ScaleLow {
    template <typename Int>
    Int operator()(const Int &x) const {
      return fixed_scale<6659>(x);
    }
  };
  struct ScaleHigh {
    template <typename Int>
    Int operator()(const Int &x) const {
      return fixed_scale<5038>(x);
    }
  };
  static constexpr bool kScalesLoneHigh = false;
  static constexpr int kSteps = 4;
  static void step(int k, const Lines<int32_t> &l, const LineShape &s, int from, int to) {
    switch (k) {
      case 0:
        return lift_high(l, s, from, to, FixedStep<-1, 12993>{});
      case 1:
        return lift_low(l, s, from, to, FixedStep<-1, 434>{});
      case 2:
        return lift_high(l, s, from, to, FixedStep<1, 7233>{});
      default:
        return lift_low(l, s, from, to, FixedStep<1, 3633>{});
    }
  }
};

struct Inverse97 {
  using Cell = float;
  template <const float &Gain>
  struct Scale {
    float operator()(float x) const { return static_cast<float>(double{x} * double{Gain}); }
    Float4 operator()(Float4 x) const { return narrowed(widened(x) * double{Gain}); }
  };
  using ScaleLow = Scale<kLowGain>;
  using ScaleHigh = Scale<kHighGain>;
  static constexpr bool kScalesLoneHigh = false;
  static constexpr int kSteps = 4;
  static void step(int k, const Lines<float> &l, const LineShape &s, int from, int to) {
    switch (k) {
      case 0:
        return lift_low(l, s, from, to, FloatStep{kLift1});
      case 1:
        return lift_high(l, s, from, to, FloatStep{kLift2});
      case 2:
        return lift_low(l, s, from, to, FloatStep{kLift3});
      default:
        return lift_high(l, s, from, to, FloatStep{kLift4});
    }
  }
};

// Lines of fewer than two samples are not lifted. A lone sample at an odd
// coordinate is a high-pass value, which the 5-3 doubles forward and halves
// inverse; the 9-7 leaves it as it is, as decoders of that filter do. A lone
// sample at an even coordinate stays as it is.
template <typename Kernel>
void transform_lone(const Lines<typename Kernel::Cell> &lines, const LineShape &s) {
  if constexpr (Kernel::kScalesLoneHigh) {
    if (s.dn == 1 && s.parity == 1) {
      for (int k = 0; k < lines.lanes; ++k) Kernel::lone(lines.base[k]);
    }
  }
}

bool is_lifted(const LineShape &s) { return s.sn + s.dn >= 2; }

// Lifts lines of two or more samples in one sweep along them. The caller
// brings positions into place (Downward: from the first on, upward: from the
// last back) and calls advance with the front, the first position not in
// place; step k then lifts every position of its kind at least 2k + 2 before
// the front: its neighbours, one position either side, have passed through
// step k - 1, and step k + 1 has not reached them yet. Every step ends on
// every position once all are in place.
template <typename Kernel, bool Downward>
class Sweep {
 public:
  using Cell = typename Kernel::Cell;
  Sweep(const Lines<Cell> &lines, const LineShape &s) : lines_(lines), shape_(s), count_(s.sn + s.dn) {
    std::fill(std::begin(lifted_), std::end(lifted_), Downward ? 0 : count_);
  }

  void advance(int front) {
    for (int k = 0; k < Kernel::kSteps; ++k) {
      if (Downward) {
        const int reach = front >= count_ ? count_ : std::max(0, front - 1 - 2 * k);
        if (reach > lifted_[k]) Kernel::step(k, lines_, shape_, lifted_[k], reach);
        lifted_[k] = std::max(lifted_[k], reach);
      } else {
        const int reach = front <= 0 ? 0 : std::min(count_, front + 1 + 2 * k);
        if (reach < lifted_[k]) Kernel::step(k, lines_, shape_, reach, lifted_[k]);
        lifted_[k] = std::min(lifted_[k], reach);
      }
    }
  }

  // The front of the positions that have passed through every step.
  int finished() const { return lifted_[Kernel::kSteps - 1]; }

 private:
  Lines<Cell> lines_;
  LineShape shape_;
  int count_;
  int lifted_[Kernel::kSteps];
};

// Positions brought into place between two advances of a sweep: rows of a
// strip of columns, about 2048 cells' worth, or positions of a group of rows,
// a multiple of 16, so that a full group moves its low and its high values in
// whole blocks of eight.
int column_chunk(int width) { return std::max(2, 2048 / width); }
constexpr int kRowChunk = 256;

// ---------------------------------------------------------------- moving rows and samples

// Copies width cells through op; a plain copy when there is nothing to apply.
template <typename Op, typename Cell>
void copy_cells(Cell *to, const Cell *from, int width, const Op &op) {
  if constexpr (std::is_same_v<Op, Unscaled>) {
    if (to != from) std::memcpy(to, from, sizeof(Cell) * width);
  } else {
    for (int k = 0; k < width; ++k) to[k] = op(from[k]);
  }
}

// Rows of width cells at data + row x stride, a line of a shape down every
// column, and the work area of the columns pass, which holds the high rows
// width cells apart while the rows are reordered.
template <typename Cell>
struct ColumnRows {
  Cell *data;
  ptrdiff_t stride;
  int width;
  Cell *work;

  Cell *row(int i) const { return data + i * stride; }
  Cell *saved(int i) const { return work + static_cast<ptrdiff_t>(i) * width; }
};

// Asks for rows from to to - 1 ahead of their lifting: the rows of a strip
// lie a whole row of the tile-component apart, each on pages of its own,
// where the processor's own prefetching starts again on every row.
template <typename Cell>
void ask_for_rows(const ColumnRows<Cell> &c, int from, int to) {
  constexpr int kCellsPerLine = 64 / sizeof(Cell);
  for (int i = from; i < to; ++i) {
    for (int k = 0; k < c.width; k += kCellsPerLine) __builtin_prefetch(c.row(i) + k);
  }
}

// Whether the value at a position is a low-pass one, and its index among
// the values of its kind (2i + parity for the low, 2i + 1 - parity for the
// high values).
bool is_low(int position, const LineShape &s) { return ((position ^ s.parity) & 1) == 0; }
int index_of(int position) { return position >> 1; }

// Forward, the columns are lifted in one sweep down the rows, and each row
// that has passed through every step moves at once: a low row up to its
// place (never below the row being lifted, and never one the last step still
// reads: that step updates low rows from high ones), a high row, scaled, to
// the work area, from which the high rows finally go below the low ones.
template <typename Kernel>
void lift_split_rows(const ColumnRows<typename Kernel::Cell> &c, const LineShape &s) {
  const typename Kernel::ScaleLow low;
  const typename Kernel::ScaleHigh high;
  const int n = s.sn + s.dn;
  Sweep<Kernel, true> sweep({c.data, c.stride, c.width}, s);
  const int chunk = column_chunk(c.width);
  int moved = 0;
  for (int front = 0; front < n;) {
    front = std::min(n, front + chunk);
    ask_for_rows(c, front, std::min(n, front + chunk));
    sweep.advance(front);
    for (; moved < sweep.finished(); ++moved) {
      const int i = index_of(moved);
      if (is_low(moved, s)) {
        copy_cells(c.row(i), c.row(moved), c.width, low);
      } else {
        copy_cells(c.saved(i), c.row(moved), c.width, high);
      }
    }
  }
  for (int i = 0; i < s.dn; ++i) copy_cells(c.row(s.sn + i), c.saved(i), c.width, Unscaled{});
}

// Inverse, the high rows go, scaled, to the work area first; then a sweep up
// the rows brings each row into its interleaved place, from the work area or,
// scaled, from its low row (never below its place, so still unmoved), and
// lifts the columns a few rows behind.
template <typename Kernel>
void interleave_lift_rows(const ColumnRows<typename Kernel::Cell> &c, const LineShape &s) {
  const typename Kernel::ScaleLow low;
  const typename Kernel::ScaleHigh high;
  for (int i = 0; i < s.dn; ++i) copy_cells(c.saved(i), c.row(s.sn + i), c.width, high);
  Sweep<Kernel, false> sweep({c.data, c.stride, c.width}, s);
  for (int front = s.sn + s.dn; front > 0;) {
    const int next = std::max(0, front - column_chunk(c.width));
    for (; front > next; --front) {
      const int position = front - 1, i = index_of(position);
      if (is_low(position, s)) {
        copy_cells(c.row(position), c.row(i), c.width, low);
      } else {
        copy_cells(c.row(position), c.saved(i), c.width, Unscaled{});
      }
    }
    sweep.advance(front);
  }
}

// ---------------------------------------------------------------- one pass over a rectangle

// The shape of the lines a pass lifts: height cells per column for the
// columns pass, width cells per row for the rows pass. The low-pass values
// sit at the even coordinates, so with the first line at parity p they are
// ceil((n - p) / 2) of n.
LineShape line_shape(int n, int parity) {
  const int sn = (n + 1 - parity) / 2;
  return {sn, n - sn, parity};
}

// The columns pass: lifted and split forward, interleaved and lifted inverse.
template <typename Kernel, bool Forward, typename Cell>
void lift_columns(const dwt_pass &p, Cell *data, Cell *work) {
  const LineShape s = line_shape(p.height, p.parity);
  const ColumnRows<Cell> c{data, p.stride, p.width, work};
  if (!is_lifted(s)) {
    transform_lone<Kernel>({data, p.stride, p.width}, s);
  } else if (Forward) {
    lift_split_rows<Kernel>(c, s);
  } else {
    interleave_lift_rows<Kernel>(c, s);
  }
}

// A group of rows and the work area of the rows pass, where position x of
// the lines holds one cell of every row of the group side by side: each cell
// moves to the work area (ToWork) or back.
template <bool ToWork, typename Cell>
[[gnu::always_inline]] inline void move_cell(Cell &cell, Cell &slot) {
  if (ToWork) {
    slot = cell;
  } else {
    cell = slot;
  }
}

// Eight rows of eight cells, as their bits, transposed in registers by
// shuffles that every processor level has (the plain level pairs its
// 128-bit registers).
[[gnu::always_inline]] inline void transpose_8x8(Uint8 v[8]) {
  Uint8 b[8], c[8];
  for (int k = 0; k < 8; k += 2) {
    b[k] = __builtin_shufflevector(v[k], v[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    b[k + 1] = __builtin_shufflevector(v[k], v[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int k = 0; k < 8; k += 4) {
    for (int h = 0; h < 2; ++h) {
      c[k + 2 * h] = __builtin_shufflevector(b[k + h], b[k + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      c[k + 2 * h + 1] = __builtin_shufflevector(b[k + h], b[k + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
  }
  for (int j = 0; j < 4; ++j) {
    v[j] = __builtin_shufflevector(c[j], c[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    v[j + 4] = __builtin_shufflevector(c[j], c[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Cells 0 to 7 of the group's eight rows and eight work positions
// work_step cells apart, moved by one transposition in registers.
template <bool ToWork, typename Cell>
[[gnu::always_inline]] inline void move_block(Cell *rows, ptrdiff_t stride, Cell *work, ptrdiff_t work_step) {
  static_assert(sizeof(Cell) == 4 && DWT_ROW_GROUP == 8, "a block is eight rows of eight 32-bit cells");
  Cell *from = ToWork ? rows : work;
  Cell *to = ToWork ? work : rows;
  const ptrdiff_t from_step = ToWork ? stride : work_step, to_step = ToWork ? work_step : stride;
  Uint8 v[8];
  for (int k = 0; k < 8; ++k) v[k] = load_as<Uint8>(from + k * from_step);
  transpose_8x8(v);
  for (int k = 0; k < 8; ++k) store_vector(to + k * to_step, v[k]);
}

// Cells 0 to count - 1 of every row of the group and the work positions
// first + step x i: whole blocks of eight by transposition when the group is
// full, the rest cell by cell.
template <bool ToWork, typename Cell>
void move_run(Cell *rows, ptrdiff_t stride, int lanes, int count, Cell *work, int first, int step) {
  int i = 0;
  if (lanes == DWT_ROW_GROUP) {
    for (; i + 8 <= count; i += 8)
      move_block<ToWork>(rows + i, stride, work + (first + step * i) * DWT_ROW_GROUP, step * DWT_ROW_GROUP);
  }
  for (int k = 0; k < lanes; ++k) {
    for (int j = i; j < count; ++j)
      move_cell<ToWork>(rows[k * stride + j], work[(first + step * j) * DWT_ROW_GROUP + k]);
  }
}

// Positions from to to - 1 of rows in interleaved order.
template <bool ToWork, typename Cell>
void move_interleaved(Cell *rows, ptrdiff_t stride, int lanes, int from, int to, Cell *work) {
  move_run<ToWork>(rows + from, stride, lanes, to - from, work, from, 1);
}

// Positions from to to - 1 of rows split into their low values, then their
// high values.
template <bool ToWork, typename Cell>
void move_split(Cell *rows, ptrdiff_t stride, int lanes, const LineShape &s, int from, int to, Cell *work) {
  const int low = values_below(from, s.parity, s.sn), high = values_below(from, 1 - s.parity, s.dn);
  move_run<ToWork>(rows + low, stride, lanes, values_below(to, s.parity, s.sn) - low, work, s.parity + 2 * low, 2);
  move_run<ToWork>(rows + s.sn + high, stride, lanes, values_below(to, 1 - s.parity, s.dn) - high, work,
                   1 - s.parity + 2 * high, 2);
}

// Scales positions from to to - 1 of lifted lines in place, low and high
// values each by the kernel's factor.
template <typename Cell, typename Op>
void scale_position(Cell *cells, int lanes, const Op &op) {
  if (lanes == DWT_ROW_GROUP) {
    for (int k = 0; k < DWT_ROW_GROUP; k += kVectorLanes<Cell>) store_vector(cells + k, op(load_vector(cells + k)));
  } else {
    copy_cells(cells, cells, lanes, op);
  }
}

template <typename Kernel>
void scale_positions(const Lines<typename Kernel::Cell> &lines, const LineShape &s, int from, int to) {
  if constexpr (!std::is_same_v<typename Kernel::ScaleLow, Unscaled>) {
    const typename Kernel::ScaleLow low;
    const typename Kernel::ScaleHigh high;
    for (int x = from; x < to; ++x) {
      if (is_low(x, s)) {
        scale_position(lines.at(x), lines.lanes, low);
      } else {
        scale_position(lines.at(x), lines.lanes, high);
      }
    }
  }
}

// A group of rows is lifted in the work area: its positions are brought
// there a chunk at a time (interleaved forward, from the split rows inverse,
// then scaled), each chunk lifted behind as the sweep advances (and scaled
// forward once through every step), and finally stored back, split forward
// and interleaved inverse.
template <typename Kernel, bool Forward, typename Cell>
void lift_row_group(Cell *rows, ptrdiff_t stride, int lanes, const LineShape &s, Cell *work) {
  const int n = s.sn + s.dn;
  const Lines<Cell> lines{work, DWT_ROW_GROUP, lanes};
  auto bring = [&](int from, int to) {
    if constexpr (Forward) {
      move_interleaved<true>(rows, stride, lanes, from, to, work);
    } else {
      move_split<true>(rows, stride, lanes, s, from, to, work);
    }
  };
  if (is_lifted(s)) {
    Sweep<Kernel, true> sweep(lines, s);
    for (int front = 0, scaled = 0; front < n;) {
      const int next = std::min(n, front + kRowChunk);
      bring(front, next);
      if (!Forward) scale_positions<Kernel>(lines, s, front, next);
      sweep.advance(next);
      front = next;
      // The last step still reads the value just before its front.
      const int final_values = sweep.finished() == n ? n : std::max(scaled, sweep.finished() - 1);
      if (Forward) scale_positions<Kernel>(lines, s, scaled, final_values);
      scaled = final_values;
    }
  } else {
    bring(0, n);
    transform_lone<Kernel>(lines, s);
  }
  if (Forward) {
    move_split<false>(rows, stride, lanes, s, 0, n, work);
  } else {
    move_interleaved<false>(rows, stride, lanes, 0, n, work);
  }
}

template <typename Kernel, bool Forward, typename Cell>
void lift_rows(const dwt_pass &p, Cell *data, Cell *work) {
  const LineShape s = line_shape(p.width, p.parity);
  for (int j = 0; j < p.height; j += DWT_ROW_GROUP) {
    const int lanes = p.height - j < DWT_ROW_GROUP ? p.height - j : DWT_ROW_GROUP;
    lift_row_group<Kernel, Forward>(data + j * p.stride, p.stride, lanes, s, work);
  }
}

// The cells of a pass in the kernel's own type: floats for the inverse 9-7.
template <typename Kernel>
typename Kernel::Cell *cells_of(int32_t *cells) {
  return reinterpret_cast<typename Kernel::Cell *>(cells);
}

// The pass is taken by value: a copy whose address never escapes cannot be
// reached by the stores to the cells, so its fields stay in registers.
template <typename Kernel, bool Forward>
[[gnu::always_inline]] inline void run_kernel(const dwt_pass p) {
  auto *data = cells_of<Kernel>(p.data);
  auto *work = cells_of<Kernel>(p.work);
  if (p.direction == DWT_COLUMNS) {
    lift_columns<Kernel, Forward>(p, data, work);
  } else {
    lift_rows<Kernel, Forward>(p, data, work);
  }
}

// One pass of a level, any kind, any direction.
void run_pass(const dwt_pass *p) {
  switch (p->kind) {
    case DWT_FORWARD_53:
      return run_kernel<Forward53, true>(*p);
    case DWT_FORWARD_97:
      return run_kernel<Forward97, true>(*p);
    case DWT_INVERSE_53:
      return run_kernel<Inverse53, false>(*p);
    case DWT_INVERSE_97:
      return run_kernel<Inverse97, false>(*p);
  }
}

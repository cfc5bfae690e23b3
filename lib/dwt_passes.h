// The passes of the wavelet transform, written once and compiled once per
// processor level: the including file opens a namespace (and a target
// region) around each inclusion, so this file has no include guard. It
// needs <algorithm>, <cstring>, <type_traits>, dwt.h and fixed_point.h
// included before.
//
// A level transforms the top-left corner that holds one resolution. The
// vertical pass lifts whole rows at once (every column is a lane), then moves
// the low-pass rows up and the high-pass rows below them, a strip of columns
// at a time; the horizontal pass lifts groups of rows side by side and stores
// each row split the same way.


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

// The two kinds of update of a line: H from its L neighbours, L from its H neighbours.
template <typename Cell, typename Step>
void lift_high(const Lines<Cell> &lines, const LineShape &s, const Step &step) {
  lift(lines, 1 - s.parity, s.dn, s.parity, s.sn, -s.parity, step);
}

template <typename Cell, typename Step>
void lift_low(const Lines<Cell> &lines, const LineShape &s, const Step &step) {
  lift(lines, s.parity, s.sn, 1 - s.parity, s.dn, s.parity - 1, step);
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

// The forward 9-7 updates x -= or += (a + b) x k / 8192, modulo 2^32.
template <int Sign, uint32_t K>
struct FixedStep {
  void regular(int32_t &x, int32_t a, int32_t b) const {
    const uint32_t product = fixed_product(a, b, K);
    x = static_cast<int32_t>(Sign > 0 ? static_cast<uint32_t>(x) + product : static_cast<uint32_t>(x) - product);
  }
  void edge(int32_t &x, int32_t y) const { regular(x, y, y); }
};

template <uint32_t K>
int32_t fixed_scale(int32_t x) {
  return static_cast<int32_t>(fixed_product(x, 0, K));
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
};

// The single-precision values of the inverse 9-7 constants.
constexpr float kLowGain = 1.2301740646362305f;
constexpr float kHighGain = 1.625732421875f;
constexpr float kLift1 = -0.4435068666934967f;
constexpr float kLift2 = -0.8829110860824585f;
constexpr float kLift3 = 0.05298011749982834f;
constexpr float kLift4 = 1.5861343145370483f;

// ---------------------------------------------------------------- one-line kernels

// The lifting steps of each kernel; the 9-7 also scales every value, low
// and high by their own factor, which the passes apply as they move the
// values (after the lifting forward, before it inverse), so that the scaling
// costs no pass of its own.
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
  static void lines(const Lines<int32_t> &l, const LineShape &s) {
    lift_high(l, s, step_53([](int32_t x, int32_t a, int32_t b) { return wrapped_sub(x, half_sum(a, b)); }));
    lift_low(l, s, step_53([](int32_t x, int32_t a, int32_t b) { return wrapped_add(x, rounded_quarter_sum(a, b)); }));
  }
};

struct Inverse53 {
  using Cell = int32_t;
  using ScaleLow = Unscaled;
  using ScaleHigh = Unscaled;
  static constexpr bool kScalesLoneHigh = true;
  static void lone(int32_t &x) { x /= 2; }
  static void lines(const Lines<int32_t> &l, const LineShape &s) {
    lift_low(l, s, step_53([](int32_t x, int32_t a, int32_t b) { return wrapped_sub(x, rounded_quarter_sum(a, b)); }));
    lift_high(l, s, step_53([](int32_t x, int32_t a, int32_t b) { return wrapped_add(x, half_sum(a, b)); }));
  }
};

struct Forward97 {
  using Cell = int32_t;
  struct ScaleLow {
    int32_t operator()(int32_t x) const { return fixed_scale<6659>(x); }
  };
  struct ScaleHigh {
    int32_t operator()(int32_t x) const { return fixed_scale<5038>(x); }
  };
  static constexpr bool kScalesLoneHigh = false;
  static void lines(const Lines<int32_t> &l, const LineShape &s) {
    lift_high(l, s, FixedStep<-1, 12993>{});
    lift_low(l, s, FixedStep<-1, 434>{});
    lift_high(l, s, FixedStep<1, 7233>{});
    lift_low(l, s, FixedStep<1, 3633>{});
  }
};

struct Inverse97 {
  using Cell = float;
  struct ScaleLow {
    float operator()(float x) const { return static_cast<float>(double{x} * double{kLowGain}); }
  };
  struct ScaleHigh {
    float operator()(float x) const { return static_cast<float>(double{x} * double{kHighGain}); }
  };
  static constexpr bool kScalesLoneHigh = false;
  static void lines(const Lines<float> &l, const LineShape &s) {
    lift_low(l, s, FloatStep{kLift1});
    lift_high(l, s, FloatStep{kLift2});
    lift_low(l, s, FloatStep{kLift3});
    lift_high(l, s, FloatStep{kLift4});
  }
};

// The scaling of the low and of the high values as a line of a shape is
// moved: the kernel's, or none for a line of fewer than two values, which is
// not lifted either.
template <typename Low, typename High>
struct Scales {
  Low low;
  High high;
};

template <typename Kernel, typename Move>
void with_scales(const LineShape &s, const Move &move) {
  if (s.sn + s.dn >= 2) {
    move(Scales<typename Kernel::ScaleLow, typename Kernel::ScaleHigh>{});
  } else {
    move(Scales<Unscaled, Unscaled>{});
  }
}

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

// Copies width cells through op; a plain copy when there is nothing to apply.
template <typename Op, typename Cell>
void copy_cells(Cell *to, const Cell *from, int width, const Op &op) {
  if constexpr (std::is_same_v<Op, Unscaled>) {
    if (to != from) std::memcpy(to, from, sizeof(Cell) * width);
  } else {
    for (int k = 0; k < width; ++k) to[k] = op(from[k]);
  }
}

// Rows of width cells at data + row x stride: from interleaved order to the
// low rows first, then the high rows (forward), using work for the high rows,
// each row scaled as it moves.
template <typename Cell, typename Scale>
void split_rows(Cell *data, ptrdiff_t stride, int width, const LineShape &s, Cell *work, const Scale &scale) {
  auto row = [data, stride](int i) { return data + i * stride; };
  auto saved = [work, width](int i) { return work + static_cast<ptrdiff_t>(i) * width; };
  for (int i = 0; i < s.dn; ++i) copy_cells(saved(i), row(2 * i + 1 - s.parity), width, scale.high);
  for (int i = 0; i < s.sn; ++i) copy_cells(row(i), row(2 * i + s.parity), width, scale.low);
  for (int i = 0; i < s.dn; ++i) copy_cells(row(s.sn + i), saved(i), width, Unscaled{});
}

// The reverse of split_rows: low rows and high rows back into interleaved
// order, each row scaled as it moves.
template <typename Cell, typename Scale>
void interleave_rows(Cell *data, ptrdiff_t stride, int width, const LineShape &s, Cell *work, const Scale &scale) {
  auto row = [data, stride](int i) { return data + i * stride; };
  auto saved = [work, width](int i) { return work + static_cast<ptrdiff_t>(i) * width; };
  for (int i = 0; i < s.dn; ++i) copy_cells(saved(i), row(s.sn + i), width, scale.high);
  for (int i = s.sn - 1; i >= 0; --i) copy_cells(row(2 * i + s.parity), row(i), width, scale.low);
  for (int i = 0; i < s.dn; ++i) copy_cells(row(2 * i + 1 - s.parity), saved(i), width, Unscaled{});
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

template <typename Kernel, typename Cell>
void forward_columns(const dwt_pass &p, Cell *data, Cell *work) {
  const LineShape s = line_shape(p.height, p.parity);
  transform_lines<Kernel>({data, p.stride, p.width}, s);
  with_scales<Kernel>(s, [&](const auto &scale) { split_rows(data, p.stride, p.width, s, work, scale); });
}

template <typename Kernel, typename Cell>
void inverse_columns(const dwt_pass &p, Cell *data, Cell *work) {
  const LineShape s = line_shape(p.height, p.parity);
  with_scales<Kernel>(s, [&](const auto &scale) { interleave_rows(data, p.stride, p.width, s, work, scale); });
  transform_lines<Kernel>({data, p.stride, p.width}, s);
}

// A group of rows and the work area of the rows pass, where position x of
// the lines holds one cell of every row of the group side by side: each cell
// moves to the work area (ToWork) or back, through op.
template <bool ToWork, typename Cell, typename Op>
[[gnu::always_inline]] inline void move_cell(Cell &cell, Cell &slot, const Op &op) {
  if (ToWork) {
    slot = op(cell);
  } else {
    cell = op(slot);
  }
}

// Eight rows of eight cells, as their bits, transposed in registers by
// shuffles that every processor level has (the plain level pairs its
// 128-bit registers).
using CellBits8 = uint32_t __attribute__((vector_size(32)));

void transpose_8x8(CellBits8 v[8]) {
  CellBits8 b[8], c[8];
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

// Applies op to the eight cells of one work position.
template <typename Cell, typename Op>
[[gnu::always_inline]] inline void apply_to_bits(CellBits8 &bits, const Op &op) {
  if constexpr (!std::is_same_v<Op, Unscaled>) {
    Cell cells[8];
    std::memcpy(cells, &bits, sizeof bits);
    for (Cell &cell : cells) cell = op(cell);
    std::memcpy(&bits, cells, sizeof bits);
  }
}

// Cells 0 to 7 of the group's eight rows and eight work positions
// work_step cells apart, moved through op by one transposition.
template <bool ToWork, typename Cell, typename Op>
void move_block(Cell *rows, ptrdiff_t stride, Cell *work, ptrdiff_t work_step, const Op &op) {
  static_assert(sizeof(Cell) == 4 && DWT_ROW_GROUP == 8, "a block is eight rows of eight 32-bit cells");
  CellBits8 v[8];
  for (int k = 0; k < 8; ++k) {
    if (ToWork) {
      std::memcpy(&v[k], rows + k * stride, sizeof v[k]);
    } else {
      std::memcpy(&v[k], work + k * work_step, sizeof v[k]);
      apply_to_bits<Cell>(v[k], op);
    }
  }
  transpose_8x8(v);
  for (int k = 0; k < 8; ++k) {
    if (ToWork) {
      apply_to_bits<Cell>(v[k], op);
      std::memcpy(work + k * work_step, &v[k], sizeof v[k]);
    } else {
      std::memcpy(rows + k * stride, &v[k], sizeof v[k]);
    }
  }
}

// Cells 0 to count - 1 of every row of the group and the work positions
// first + step x i, moved through op: whole blocks of eight by transposition
// when the group is full, the rest cell by cell.
template <bool ToWork, typename Cell, typename Op>
void move_run(Cell *rows, ptrdiff_t stride, int lanes, int count, Cell *work, int first, int step, const Op &op) {
  int i = 0;
  if (lanes == DWT_ROW_GROUP) {
    for (; i + 8 <= count; i += 8)
      move_block<ToWork>(rows + i, stride, work + (first + step * i) * DWT_ROW_GROUP, step * DWT_ROW_GROUP, op);
  }
  for (int k = 0; k < lanes; ++k) {
    for (int j = i; j < count; ++j)
      move_cell<ToWork>(rows[k * stride + j], work[(first + step * j) * DWT_ROW_GROUP + k], op);
  }
}

// Rows in interleaved order.
template <bool ToWork, typename Cell>
void move_interleaved(Cell *rows, ptrdiff_t stride, int lanes, int width, Cell *work) {
  move_run<ToWork>(rows, stride, lanes, width, work, 0, 1, Unscaled{});
}

// Rows split into their low values, then their high values, each kind scaled as it moves.
template <bool ToWork, typename Cell, typename Scale>
void move_split(Cell *rows, ptrdiff_t stride, int lanes, const LineShape &s, Cell *work, const Scale &scale) {
  move_run<ToWork>(rows, stride, lanes, s.sn, work, s.parity, 2, scale.low);
  move_run<ToWork>(rows + s.sn, stride, lanes, s.dn, work, 1 - s.parity, 2, scale.high);
}

// Rows are lifted in groups: a group is gathered into the work area, lifted
// like columns there and stored back, split forward and interleaved inverse.
template <typename Kernel, bool Forward, typename Cell>
void lift_rows(const dwt_pass &p, Cell *data, Cell *work) {
  const LineShape s = line_shape(p.width, p.parity);
  for (int j = 0; j < p.height; j += DWT_ROW_GROUP) {
    const int lanes = p.height - j < DWT_ROW_GROUP ? p.height - j : DWT_ROW_GROUP;
    Cell *rows = data + j * p.stride;
    if (Forward) {
      move_interleaved<true>(rows, p.stride, lanes, p.width, work);
    } else {
      with_scales<Kernel>(s, [&](const auto &scale) { move_split<true>(rows, p.stride, lanes, s, work, scale); });
    }
    transform_lines<Kernel>({work, DWT_ROW_GROUP, lanes}, s);
    if (Forward) {
      with_scales<Kernel>(s, [&](const auto &scale) { move_split<false>(rows, p.stride, lanes, s, work, scale); });
    } else {
      move_interleaved<false>(rows, p.stride, lanes, p.width, work);
    }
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
    Forward ? forward_columns<Kernel>(p, data, work) : inverse_columns<Kernel>(p, data, work);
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

// Discrete wavelet transform of a tile-component: the reversible 5-3 filter by
// integer lifting, the irreversible 9-7 filter in 13-bit fixed point forward
// and in single precision inverse. The passes (dwt_passes.h) are compiled for
// the baseline processor and for AVX2; the levels' strips of columns and
// groups of rows are spread over the threads, each with its own work area.
#include "dwt.h"

// The passes hand vectors of eight cells only between their own functions,
// all in this unit, so the way the baseline passes them matters to no caller
// (the compiler's note on it is silenced for the whole unit, where the
// templates are instantiated).
#pragma GCC diagnostic ignored "-Wpsabi"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "fixed_point.h"
#include "tarnwick.h"
#include "threads.h"
#include "variants.h"

namespace {
namespace plain {
#include "dwt_passes.h"
}  // namespace plain

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
#include "dwt_passes.h"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Each variant gives the same bits; the wider ones only lift more lanes per
// instruction.
constexpr dwt_variant kVariants[] = {
    {"plain", variant_always_supported, plain::run_pass},
    {"avx2", variant_avx2_supported, avx2::run_pass},
};
constexpr int kVariantCount = static_cast<int>(sizeof kVariants / sizeof kVariants[0]);

// The widest variant the processor runs, chosen once.
const dwt_variant &fastest_variant() {
  static const dwt_variant &chosen = widest_supported(kVariants);
  return chosen;
}

// ---------------------------------------------------------------- two-dimensional drivers

// Columns lifted together by one task of the columns pass: wide strips copy
// their rows in long runs, narrow ones spread the level over the threads and
// keep each thread's work area small. A strip holds a multiple of 16 columns,
// from 32 to 512, about a third of a thread's share of the level, so that
// components transformed side by side still give each thread a few strips.
int column_strip(int width, int threads) {
  const int share = (width + threads - 1) / threads;
  return std::min(512, std::max(32, (share / 3 + 15) / 16 * 16));
}

struct Level {
  int rw, rh;  // size of the resolution being transformed
  int px, py;  // parities of its origin
};

Level level_of(const tcd_tilec *tilec, int resno) {
  const tcd_res &res = tilec->resolutions[resno];
  return {res.x1 - res.x0, res.y1 - res.y0, res.x0 & 1, res.y0 & 1};
}

// Threads a transform of the tile-component spreads its passes over: one
// when it has too few cells to be worth spreading.
int transform_threads(int64_t cells) {
  return cells >= CELLS_WORTH_THREADS ? tbb::this_task_arena::max_concurrency() : 1;
}

// Work cells one task needs for resolutions 1 to top: the high rows of one
// strip of columns, or one group of rows.
int64_t work_cells_per_task(const tcd_tilec *tilec, int top, int threads) {
  int64_t cells = 1;
  for (int r = 1; r <= top; ++r) {
    const Level l = level_of(tilec, r);
    cells = std::max({cells, dwt_work_cells(DWT_COLUMNS, std::min(l.rw, column_strip(l.rw, threads)), l.rh),
                      dwt_work_cells(DWT_ROWS, l.rw, DWT_ROW_GROUP)});
  }
  return cells;
}

// One work area per thread that may run a task, all allocated before any
// cell changes so that a failure leaves the data untouched. A transform on
// one thread whose area is small keeps it inside the object, on the stack.
class WorkAreas {
 public:
  WorkAreas(const tcd_tilec *tilec, int top, int threads)
      : per_task_(work_cells_per_task(tilec, top, threads)), count_(threads) {
    const int64_t cells = per_task_ * count_;
    if (cells <= kLocalCells) {
      cells_ = local_;
    } else if (cells <= TCD_MAX_CELLS) {
      cells_ = static_cast<int32_t *>(qrlmem_malloc(static_cast<int32_t>(cells * 4)));
    }
  }
  ~WorkAreas() {
    if (cells_ != local_) qrlmem_free(cells_);
  }
  WorkAreas(const WorkAreas &) = delete;
  WorkAreas &operator=(const WorkAreas &) = delete;

  bool ready() const { return cells_ != nullptr; }
  int threads() const { return count_; }
  // The area of the thread that runs the calling task. A thread outside any
  // arena runs a transform's passes only on its own, and takes the first area;
  // so does a transform kept on one thread.
  int32_t *of_this_thread() const {
    if (count_ == 1) return cells_;
    const int index = tbb::this_task_arena::current_thread_index();
    return cells_ + per_task_ * (index < 0 ? 0 : index);
  }

 private:
  static constexpr int64_t kLocalCells = 2048;
  int64_t per_task_;
  int count_;
  int32_t *cells_ = nullptr;
  alignas(64) int32_t local_[kLocalCells];
};

// The columns pass of a level, its strips of columns spread over the threads
// when the tile-component has `cells` enough.
void columns_pass(dwt_kind kind, int32_t *data, ptrdiff_t stride, int64_t cells, const Level &l,
                  const WorkAreas &work) {
  const int strip = column_strip(l.rw, work.threads());
  const int strips = (l.rw + strip - 1) / strip;
  threads_for_each_of_cells(cells, 0, strips, 1, [&](int64_t k) {
    const int first = static_cast<int>(k) * strip;
    const dwt_pass pass{kind, DWT_COLUMNS, data + first, stride, std::min(strip, l.rw - first), l.rh, l.py,
                        work.of_this_thread()};
    fastest_variant().run(&pass);
  });
}

// The rows pass of a level, its groups of rows spread over the threads as the
// columns pass's strips are.
void rows_pass(dwt_kind kind, int32_t *data, ptrdiff_t stride, int64_t cells, const Level &l, const WorkAreas &work) {
  // The row of a level of one cell is that cell alone, which the columns pass
  // transforms alike as a column of one cell, without a row group's set-up.
  if (l.rw == 1 && l.rh == 1) return columns_pass(kind, data, stride, cells, Level{1, 1, l.px, l.px}, work);
  const int groups = (l.rh + DWT_ROW_GROUP - 1) / DWT_ROW_GROUP;
  threads_for_each_of_cells(cells, 0, groups, 1, [&](int64_t k) {
    const int first = static_cast<int>(k) * DWT_ROW_GROUP;
    const dwt_pass pass{kind, DWT_ROWS, data + first * stride, stride, l.rw, std::min(DWT_ROW_GROUP, l.rh - first), l.px,
                        work.of_this_thread()};
    fastest_variant().run(&pass);
  });
}

bool has_cells(const tcd_tilec *tilec) { return tilec->x1 > tilec->x0 && tilec->y1 > tilec->y0; }

// Whether a pass over lines of n samples whose first lies at parity changes
// them: no line at all, or one low-pass sample alone, stays as it is. A grid
// of small tiles meets such levels at most resolutions.
bool lines_change(int n, int parity) { return n >= 2 || (n == 1 && parity == 1); }
bool columns_change(const Level &l) { return l.rw > 0 && lines_change(l.rh, l.py); }
bool rows_change(const Level &l) { return l.rh > 0 && lines_change(l.rw, l.px); }

// Calls pass(direction, level) for every pass that changes the cells, level
// by level: the forward transform from the top resolution down, columns
// first; the inverse from resolution 1 up to top, rows first.
template <class Pass>
void for_each_changing_pass(const tcd_tilec *tilec, int top, bool forward, Pass pass) {
  for (int k = 0; k < top; ++k) {
    const Level l = level_of(tilec, forward ? top - k : k + 1);
    const bool columns = columns_change(l), rows = rows_change(l);
    if (forward && columns) pass(DWT_COLUMNS, l);
    if (rows) pass(DWT_ROWS, l);
    if (!forward && columns) pass(DWT_COLUMNS, l);
  }
}

// Transforms a tile-component of cells with resolutions 1 to top. One of a
// single cell (a grid of one-sample tiles has millions) lifts that cell as a
// column of one at each level that changes it, as the passes below would,
// without their work areas and threads, with a work area on the stack.
int transform(tcd_tilec *tilec, int top, dwt_kind kind, bool forward) {
  if (top < 1 || !has_cells(tilec)) return 1;
  const int64_t cells = tcd_cell_count(*tilec);
  if (cells == 1) {
    alignas(64) int32_t work[DWT_ROW_GROUP];
    for_each_changing_pass(tilec, top, forward, [&](dwt_direction direction, const Level &l) {
      const dwt_pass pass{kind, DWT_COLUMNS, tilec->data, 1, 1, 1, direction == DWT_COLUMNS ? l.py : l.px, work};
      fastest_variant().run(&pass);
    });
    return 1;
  }
  const WorkAreas work(tilec, top, transform_threads(cells));
  if (!work.ready()) return 0;
  const ptrdiff_t stride = tilec->x1 - tilec->x0;
  for_each_changing_pass(tilec, top, forward, [&](dwt_direction direction, const Level &l) {
    if (direction == DWT_COLUMNS) {
      columns_pass(kind, tilec->data, stride, cells, l, work);
    } else {
      rows_pass(kind, tilec->data, stride, cells, l, work);
    }
  });
  return 1;
}

int forward(tcd_tilec *tilec, dwt_kind kind) { return transform(tilec, tilec->numresolutions - 1, kind, true); }

int inverse(tcd_tilec *tilec, int numres, dwt_kind kind) {
  return transform(tilec, (numres < tilec->numresolutions ? numres : tilec->numresolutions) - 1, kind, false);
}

}  // namespace

int64_t dwt_work_cells(dwt_direction direction, int width, int height) {
  return direction == DWT_COLUMNS ? int64_t{height / 2 + 1} * width : int64_t{DWT_ROW_GROUP} * width;
}

int dwt_variant_count(void) { return kVariantCount; }
const dwt_variant *dwt_variant_at(int index) { return index >= 0 && index < kVariantCount ? &kVariants[index] : nullptr; }

int dwt_forward_53(tcd_tilec *tilec) { return forward(tilec, DWT_FORWARD_53); }
int dwt_forward_97(tcd_tilec *tilec) { return forward(tilec, DWT_FORWARD_97); }
int dwt_inverse_53(tcd_tilec *tilec, int numres) { return inverse(tilec, numres, DWT_INVERSE_53); }
int dwt_inverse_97(tcd_tilec *tilec, int numres) { return inverse(tilec, numres, DWT_INVERSE_97); }

// Loops spread over the threads of the calling arena by oneTBB; every index
// does the same work whichever thread runs it, so results never depend on
// the thread count.
#ifndef TARNWICK_THREADS_H
#define TARNWICK_THREADS_H

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdint>

// Calls body(i) for every i in [first, last), in runs of at least grain
// indices, each run a task.
template <class Body>
void threads_for_each(int64_t first, int64_t last, int64_t grain, Body body) {
  if (last <= first) return;
  tbb::parallel_for(tbb::blocked_range<int64_t>(first, last, grain), [&](const tbb::blocked_range<int64_t> &run) {
    for (int64_t i = run.begin(); i < run.end(); ++i) body(i);
  });
}

// Work on fewer cells of a tile or tile-component than this is done on the
// calling thread: waking other threads would cost more than it saves.
constexpr int64_t CELLS_WORTH_THREADS = 64 * 64 * 4;

// threads_for_each for work on `cells` cells: when they are few, every index
// runs in order on the calling thread.
template <class Body>
void threads_for_each_of_cells(int64_t cells, int64_t first, int64_t last, int64_t grain, Body body) {
  if (cells >= CELLS_WORTH_THREADS) {
    threads_for_each(first, last, grain, body);
    return;
  }
  for (int64_t i = first; i < last; ++i) body(i);
}

#endif

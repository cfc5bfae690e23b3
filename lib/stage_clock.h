// The time one encode or decode spends in each coding stage, kept by the
// codestream coder so that the benchmarks can report each stage's share.
#ifndef TARNWICK_STAGE_CLOCK_H
#define TARNWICK_STAGE_CLOCK_H

enum coding_stage {
  STAGE_COMPONENT_TRANSFORM,  // level shift, component transform and the copy to or from the image
  STAGE_WAVELET,
  STAGE_TIER1,
  STAGE_RATE_ALLOCATION,
  STAGE_TIER2,
  STAGE_COUNT
};

struct stage_clock {
  double seconds[STAGE_COUNT];
};

// A monotonic clock in seconds.
double stage_clock_now(void);
// Adds the time since start to the stage (nothing when clock is null) and
// returns the current time, the start of the next stage.
double stage_clock_lap(stage_clock *clock, coding_stage stage, double start);

#endif

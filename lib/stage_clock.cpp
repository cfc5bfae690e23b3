/*
 * Charges elapsed monotonic time to coding stages, lap by lap.
 */
#include "stage_clock.h"

#include <ctime>

double stage_clock_now(void) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double stage_clock_lap(stage_clock *clock, coding_stage stage, double start) {
  const double now = stage_clock_now();
  // Laps accumulate, so the seconds must start at zero.
  if (clock != nullptr) clock->seconds[stage] += now - start;
  return now;
}

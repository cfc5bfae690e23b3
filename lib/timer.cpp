/*
 * Gives the system's wall-clock time of day as seconds since midnight.
 */
#include "timer.h"

#include "platform/os2.h"

double timer_seconds(void) {
  DATETIME now{};
  DosGetDateTime(&now);
  return now.hours * 3600 + now.minutes * 60 + now.seconds + now.hundredths * 0.01;
}

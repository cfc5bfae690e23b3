// Library messages: formatted here, delivered to the program's handlers.
#ifndef TARNWICK_EVENT_H
#define TARNWICK_EVENT_H

#include "tarnwick.h"

// Formats the message (at most 511 characters; longer ones are dropped) and
// hands it to the handler of its level. 1 when delivered, 0 when dropped.
int event_message(tkw_codec *codec, int event_type, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A value as "%f" writes it, six decimals rounded to nearest (ties to
// even) from its exact binary value, made without the C library's
// floating-point formatting, which dominated the per-tile timing lines.
struct event_fixed_text {
  char text[320];  // room for any double: "%f" of the largest takes 317 characters
};
event_fixed_text event_fixed_six(double value);

#endif

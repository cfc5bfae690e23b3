// Library messages: formatted here, delivered to the program's handlers.
#ifndef TARNWICK_EVENT_H
#define TARNWICK_EVENT_H

#include "tarnwick.h"

// Formats the message (at most 511 characters; longer ones are dropped) and
// hands it to the handler of its level. 1 when delivered, 0 when dropped.
int event_message(tkw_codec *codec, int event_type, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif

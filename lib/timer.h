// Coding timer: the time of day in seconds, for elapsed-time messages.
#ifndef TARNWICK_TIMER_H
#define TARNWICK_TIMER_H

double timer_seconds(void);

#endif

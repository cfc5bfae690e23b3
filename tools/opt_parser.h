// Command-line scanner shared by both programs.
//
// Options are whole words with a single dash: one-letter options described by
// a classic option string ("i:o:" -- a ':' after a letter means it takes an
// argument) and long options described by a table of rows. An option's
// argument is always the next word. Scanning stops at the first word that is
// not an option. The state is process-wide; opt_reset restores it completely.
#ifndef TARNWICK_OPT_PARSER_H
#define TARNWICK_OPT_PARSER_H

#include <cstdint>

struct opt_long_option {
  const char *name;  // without the dash, compared whole and with case
  int32_t has_arg;   // 0 none, 1 required, other non-zero: the next word, may be absent
  int32_t *flag;     // when set, the value is stored here and the scan returns 0
  int32_t value;     // returned for the option
};

extern int32_t opt_index;         // next argument word to examine (starts at 1)
extern char *opt_arg;             // argument of the option last returned that takes one
extern int32_t opt_char;          // option letter last examined
extern int32_t opt_print_errors;  // 0 skips the missing-argument messages
extern int32_t opt_word_index;    // word whose letter opt_parse_long is reading
extern int32_t opt_letter_pos;    // position of that letter after the dash

// Returns the option's value (or letter), 0 for a row with a flag pointer,
// -1 when no options are left, '?' for a rejected word (after its message on
// the standard error stream; opt_index has then moved past the word).
int opt_parse_long(int argc, char *const argv[], const char *optstring, const opt_long_option *table, int rows);

// One-letter options only; same results.
int opt_parse(int argc, char *const argv[], const char *optstring);

// Restores every part of the scanner's state to its starting value; returns 1.
int opt_reset();

// What opt_scan_numbers read of an option's value.
struct opt_scan {
  int32_t count;    // numbers read before the first mismatch
  bool held;        // a number read lay beyond 32 bits and was held at the nearest limit
  const char *end;  // the text after the whole pattern when all of it matched, else null
};

// Reads text against a pattern of literal characters and "%d" numbers as
// formatted input does: white space and a sign may lead a number, and a
// literal must match exactly. Each number goes to the next entry of values;
// entries after the first mismatch keep what they held. A number beyond 32
// bits is held at the nearest limit instead of overflowing, so that every
// bounded range refuses it, and the result says so.
opt_scan opt_scan_numbers(const char *text, const char *pattern, int32_t *values);

#endif

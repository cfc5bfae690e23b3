/*
 * Turns argv words into options in two styles and reads numbers out of option values.
 * opt_parse_long takes one option per word, passing a two-character word to parse_letter and a
 * longer word, or the word after a lone dash, to parse_long_name. opt_parse instead walks
 * clustered letters through short_next_letter. Both advance the shared opt_index and leave
 * arguments in opt_arg as pointers into argv, so scanning another argument vector needs opt_reset
 * first. opt_scan_numbers uses none of that state.
 */
#include "opt_parser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

int32_t opt_index = 1;
char *opt_arg = nullptr;
int32_t opt_char = 0;
int32_t opt_print_errors = 1;
int32_t opt_word_index = 0;
int32_t opt_letter_pos = 0;

namespace {

char no_letters[1] = "";
// opt_parse's next unread letter of the current word.
char *short_next_letter = no_letters;

// The word at index, or null when the vector holds no such word.
char *word_at(int argc, char *const argv[], int index) {
  return index >= 0 && index < argc ? argv[index] : nullptr;
}

bool is_option_word(const char *word) { return word != nullptr && word[0] == '-'; }

const char *program_name(char *const argv[]) { return argv[0] != nullptr ? argv[0] : ""; }

// Prints whatever opt_print_errors says, and steps over one word so that the scan can go on.
int reject_invalid(const char *name) {
  std::fprintf(stderr, "Invalid option %s\n", name);
  ++opt_index;
  return '?';
}

const opt_long_option *find_long_option(const char *name, const opt_long_option *table, int rows) {
  for (int i = 0; i < rows; ++i) {
    if (std::strcmp(table[i].name, name) == 0) return &table[i];
  }
  return nullptr;
}

// A long option whose name word stands at opt_index.
int parse_long_name(int argc, char *const argv[], const char *name, const opt_long_option *table, int rows) {
  const opt_long_option *row = find_long_option(name, table, rows);
  if (row == nullptr) return reject_invalid(name);
  char *next = word_at(argc, argv, opt_index + 1);
  if (row->has_arg != 0) {
    opt_arg = next;
    // With opt_print_errors set, a dash word is refused even for an optional argument; only the
    // option is stepped over, so that word is scanned next.
    if (next != nullptr && next[0] == '-' && opt_print_errors) {
      std::fprintf(stderr, "%s: option requires an argument\n", name);
      ++opt_index;
      return '?';
    }
    if (next == nullptr && row->has_arg == 1 && opt_print_errors) {
      std::fprintf(stderr, "%s: option requires an argument \n", name);
      ++opt_index;
      return '?';
    }
    opt_index += next != nullptr ? 2 : 1;
  } else if (next != nullptr && next[0] != '-') {
    // The stray word is skipped with the option; left in place, it would end the scan as a
    // non-option.
    std::fprintf(stderr, "%s: option does not require an argument. Ignoring %s\n", name, next);
    opt_index += 2;
  } else {
    ++opt_index;
  }
  if (row->flag != nullptr) {
    *row->flag = row->value;
    return 0;
  }
  return row->value;
}

// Differs from -1 and from the letters' 0 to 255, so the loop in opt_parse_long can tell it from a
// result.
constexpr int LETTERS_USED_UP = -2;

// The one-letter option word "-X" at opt_index. A flag letter leaves the word
// in place; the following call finds it used up and moves on.
int parse_letter(int argc, char *const argv[], char *word, const char *optstring) {
  // A changed opt_index means a new word, so reading restarts at its first letter.
  if (opt_index != opt_word_index) {
    opt_word_index = opt_index;
    opt_letter_pos = 0;
  }
  char *letters = word + 1;
  if (opt_letter_pos < 0 || static_cast<size_t>(opt_letter_pos) >= std::strlen(letters)) {
    ++opt_index;
    return LETTERS_USED_UP;
  }
  const int c = static_cast<unsigned char>(letters[opt_letter_pos]);
  opt_char = c;
  // A ':' in optstring marks an argument, so it must not match as a letter.
  const char *entry = c == ':' ? nullptr : std::strchr(optstring, c);
  if (entry == nullptr) return reject_invalid(letters);
  if (entry[1] != ':') {
    ++opt_letter_pos;
    return c;
  }
  char *rest = letters + opt_letter_pos + 1;
  // A double colon, as in "o::", accepts only text attached to the letter and otherwise leaves
  // opt_arg null.
  if (entry[2] == ':' || rest[0] != '\0') {
    opt_arg = rest[0] != '\0' ? rest : nullptr;
    ++opt_index;
    return c;
  }
  char *next = word_at(argc, argv, opt_index + 1);
  opt_arg = next;
  if ((next == nullptr || next[0] == '-') && opt_print_errors) {
    std::fprintf(stderr, "%s: option requires an argument\n", letters);
    ++opt_index;
    return '?';
  }
  opt_index += next != nullptr ? 2 : 1;
  return c;
}

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Reads one "%d" number at text into *value and moves text past it; false
// when no digit follows the white space and sign.
bool scan_number(const char *&text, int32_t *value, bool *held) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (!is_digit(*text)) return false;
  // The magnitude stops growing just past the largest it may have.
  constexpr int64_t past_any_limit = int64_t{INT32_MAX} + 2;
  int64_t magnitude = 0;
  // Capping at 2147483649 after each digit keeps the next multiplication by ten within 64 bits,
  // yet still exceeds either limit.
  for (; is_digit(*text); ++text) magnitude = std::min(magnitude * 10 + (*text - '0'), past_any_limit);
  const int64_t limit = negative ? int64_t{INT32_MAX} + 1 : INT32_MAX;
  // The negative side reaches one further: -2147483648 is kept exactly, while 2147483648 becomes
  // 2147483647 with held set.
  if (magnitude > limit) *held = true;
  const int64_t kept = std::min(magnitude, limit);
  *value = static_cast<int32_t>(negative ? -kept : kept);
  return true;
}

}  // namespace

// With the pattern "%d,%d", "3,4x" gives count 2 and end at "x", while "3;4" gives count 1 and a
// null end.
opt_scan opt_scan_numbers(const char *text, const char *pattern, int32_t *values) {
  opt_scan scan{0, false, nullptr};
  while (*pattern != '\0') {
    if (pattern[0] == '%' && pattern[1] == 'd') {
      if (!scan_number(text, &values[scan.count], &scan.held)) return scan;
      ++scan.count;
      pattern += 2;
    } else if (*text++ != *pattern++) {
      return scan;
    }
  }
  scan.end = text;
  return scan;
}

int opt_parse_long(int argc, char *const argv[], const char *optstring, const opt_long_option *table, int rows) {
  for (;;) {
    char *word = word_at(argc, argv, opt_index);
    if (!is_option_word(word)) return -1;
    if (word[1] == '\0') {
      // A lone dash: the option's name is the whole next word.
      char *next = word_at(argc, argv, opt_index + 1);
      ++opt_index;
      if (next == nullptr || next[0] == '-') return '?';
      if (next[0] == '\0' || next[1] == '\0') return reject_invalid(next);
      // opt_index now stands on the name itself, so the argument is looked up one word further.
      return parse_long_name(argc, argv, next, table, rows);
    }
    if (word[2] != '\0') return parse_long_name(argc, argv, word + 1, table, rows);
    const int result = parse_letter(argc, argv, word, optstring);
    if (result != LETTERS_USED_UP) return result;
  }
}

int opt_parse(int argc, char *const argv[], const char *optstring) {
  if (*short_next_letter == '\0') {
    char *word = word_at(argc, argv, opt_index);
    if (!is_option_word(word)) return -1;
    if (word[1] == '-') {
      ++opt_index;
      return -1;
    }
    // A lone dash is read as the letter '-'.
    short_next_letter = word[1] != '\0' ? word + 1 : word;
  }
  const int c = static_cast<unsigned char>(*short_next_letter++);
  opt_char = c;
  const char *entry = c == ':' ? nullptr : std::strchr(optstring, c);
  if (entry == nullptr) {
    if (c == '-') return -1;
    // opt_index moves only after a word's last letter: for flags "-ab", the first call returns a
    // in place and the second returns b and moves on.
    if (*short_next_letter == '\0') ++opt_index;
    if (opt_print_errors && optstring[0] != ':') {
      std::fprintf(stderr, "%s: illegal option -- %c\n", program_name(argv), c);
    }
    return '?';
  }
  if (entry[1] != ':') {
    opt_arg = nullptr;
    if (*short_next_letter == '\0') ++opt_index;
    return c;
  }
  // Attached text is the argument, so "-ofile" gives "file"; otherwise the next word is taken,
  // even one starting with a dash.
  if (*short_next_letter != '\0') {
    opt_arg = short_next_letter;
  } else if (++opt_index >= argc) {
    short_next_letter = no_letters;
    // A leading ':' in optstring reports a missing argument as ':' without a message.
    if (optstring[0] == ':') return ':';
    if (opt_print_errors) std::fprintf(stderr, "%s: option requires an argument -- %c\n", program_name(argv), c);
    return '?';
  } else {
    opt_arg = argv[opt_index];
  }
  short_next_letter = no_letters;
  ++opt_index;
  return c;
}

int opt_reset() {
  opt_index = 1;
  opt_arg = nullptr;
  opt_char = 0;
  opt_print_errors = 1;
  opt_word_index = 0;
  opt_letter_pos = 0;
  // The pointer may still be inside an old word, whose remaining letters would otherwise be read
  // first.
  short_next_letter = no_letters;
  return 1;
}

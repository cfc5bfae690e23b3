#include "event.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int MESSAGE_SIZE = 512;

// Whether fmt converts only plain %d and %s (and writes %%): the formats of
// the per-tile lines, which are then written here instead of through the C
// library's format parser.
bool plain_conversions(const char *fmt) {
  for (const char *at = std::strchr(fmt, '%'); at != nullptr; at = std::strchr(at + 2, '%'))
    if (at[1] != 'd' && at[1] != 's' && at[1] != '%') return false;
  return true;
}

// A message under construction in a buffer of MESSAGE_SIZE bytes; `length`
// counts every character asked for, as vsnprintf's result does, also those
// past the end.
struct message_text {
  char *out;
  int64_t length = 0;
  void put(const char *text, size_t count) {
    const int64_t room = MESSAGE_SIZE - 1 - length;
    if (room > 0) std::memcpy(out + length, text, std::min(count, static_cast<size_t>(room)));
    length += static_cast<int64_t>(count);
  }
  void put(int value) {
    char digits[12];
    int at = sizeof digits;
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
      digits[--at] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[--at] = '-';
    put(digits + at, sizeof digits - at);
  }
};

// Writes a format of plain conversions as vsnprintf would (a null string as
// "(null)", as the C library prints it); the characters asked for, or
// MESSAGE_SIZE when there are more.
int format_plain(char *message, const char *fmt, va_list args) {
  message_text text{message};
  for (const char *at = fmt; *at != '\0' && text.length < MESSAGE_SIZE; at += 2) {
    const char *mark = std::strchr(at, '%');
    const size_t literal = mark != nullptr ? static_cast<size_t>(mark - at) : std::strlen(at);
    text.put(at, literal);
    if (mark == nullptr) break;
    at = mark;
    if (at[1] == 'd') {
      text.put(va_arg(args, int));
    } else if (at[1] == 's') {
      const char *string = va_arg(args, const char *);
      if (string == nullptr) string = "(null)";
      text.put(string, std::strlen(string));
    } else {
      text.put("%", 1);
    }
  }
  message[std::min<int64_t>(text.length, MESSAGE_SIZE - 1)] = '\0';
  return static_cast<int>(std::min<int64_t>(text.length, MESSAGE_SIZE));
}

}  // namespace

int event_message(tkw_codec *codec, int event_type, const char *fmt, ...) {
  if (codec == nullptr || codec->event_handlers == nullptr) return 0;
  tkw_message_handler handler = nullptr;
  switch (event_type) {
    case TKW_EVENT_ERROR: handler = codec->event_handlers->error_handler; break;
    case TKW_EVENT_WARNING: handler = codec->event_handlers->warning_handler; break;
    case TKW_EVENT_INFO: handler = codec->event_handlers->info_handler; break;
    default: return 0;
  }
  if (handler == nullptr) return 0;
  if (fmt == nullptr) return 1;
  char message[MESSAGE_SIZE];
  va_list args;
  va_start(args, fmt);
  const int needed = plain_conversions(fmt) ? format_plain(message, fmt, args)
                                            : std::vsnprintf(message, MESSAGE_SIZE, fmt, args);
  va_end(args);
  // A message that does not fit is dropped whole, never cut.
  if (needed < 0 || needed >= MESSAGE_SIZE) return 0;
  handler(message, codec->client_data);
  return 1;
}

tkw_event_handlers *tkw_set_event_handlers(tkw_codec *codec, tkw_event_handlers *handlers, void *client_data) {
  if (codec == nullptr) return nullptr;
  tkw_event_handlers *previous = codec->event_handlers;
  codec->event_handlers = handlers;
  codec->client_data = client_data;
  return previous;
}

namespace {

constexpr uint64_t kMillionth = 1000000;

// value x 10^6 rounded to nearest, ties to even, for 0 <= value < 10^12:
// the value is mantissa x 2^exponent exactly, so the product and its
// remainder are exact in 128 bits.
uint64_t rounded_millionths(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>(bits >> 52);
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  if (biased != 0) mantissa |= uint64_t{1} << 52;
  const int exponent = (biased == 0 ? 1 : biased) - 1075;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * kMillionth;  // below 2^73
  if (exponent >= 0) return static_cast<uint64_t>(scaled << exponent);
  const int shift = -exponent;
  if (shift > 80) return 0;  // below a half millionth
  const unsigned __int128 whole = scaled >> shift;
  const unsigned __int128 rest = scaled - (whole << shift);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  const bool up = rest > half || (rest == half && (whole & 1) != 0);
  return static_cast<uint64_t>(whole) + (up ? 1 : 0);
}

// Writes the decimal digits of v at out, returning the end.
char *put_digits(char *out, uint64_t v, int at_least) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 || n < at_least);
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

event_fixed_text event_fixed_six(double value) {
  event_fixed_text out{};
  if (std::signbit(value) || !(value < 1e12)) {
    std::snprintf(out.text, sizeof out.text, "%f", value);
    return out;
  }
  // Most timings of small tiles read 0: the clock counts in hundredths.
  if (value == 0.0) {
    std::memcpy(out.text, "0.000000", sizeof "0.000000");
    return out;
  }
  const uint64_t millionths = rounded_millionths(value);
  char *end = put_digits(out.text, millionths / kMillionth, 1);
  *end++ = '.';
  end = put_digits(end, millionths % kMillionth, 6);
  *end = '\0';
  return out;
}

#include "event.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

int event_message(tkw_codec *codec, int event_type, const char *fmt, ...) {
  constexpr int MESSAGE_SIZE = 512;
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
  const int needed = std::vsnprintf(message, MESSAGE_SIZE, fmt, args);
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
  const uint64_t millionths = rounded_millionths(value);
  char *end = put_digits(out.text, millionths / kMillionth, 1);
  *end++ = '.';
  end = put_digits(end, millionths % kMillionth, 6);
  *end = '\0';
  return out;
}

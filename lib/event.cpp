#include "event.h"

#include <cstdarg>
#include <cstdio>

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

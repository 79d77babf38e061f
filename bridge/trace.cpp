// The bridge's diagnostic line. It is formatted in full, so a faulty format shows up under the
// sanitizers wherever a trace point is reached, and then dropped: moonbridge writes no log.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "bridge/bridge.h"

namespace {

// Formats into a buffer of exactly the message's length plus its terminating zero. Raises no
// Lua error and changes no state; a message that cannot be formatted or stored is dropped.
void FormatAndDrop(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return;
  char* line = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (line == nullptr) return;
  std::vsnprintf(line, static_cast<size_t>(length) + 1, format, args);
  std::free(line);
}

}  // namespace

void Trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndDrop(format, args);
  va_end(args);
}

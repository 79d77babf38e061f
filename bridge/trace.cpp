// The diagnostic build's trace line: "moonbridge: " and the formatted message, cut to the
// buffer, with a line feed. Writing it raises no Lua error and changes no state.
#ifdef MOONBRIDGE_TRACE
#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "bridge/trace.h"

namespace {

const char kPrefix[] = "moonbridge: ";

void Write(const char* line) {
#if defined(_WIN32)
  OutputDebugStringA(line);
#else
  std::fputs(line, stderr);
#endif
}

}  // namespace

void Trace(const char* format, ...) {
  char line[1024];
  const size_t start = sizeof kPrefix - 1, room = sizeof line - start - 1;
  std::memcpy(line, kPrefix, start);
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(line + start, room, format, args);
  va_end(args);
  if (length < 0) return;
  size_t written = static_cast<size_t>(length) < room ? static_cast<size_t>(length) : room - 1;
  size_t end = start + written;
  line[end] = '\n';
  line[end + 1] = '\0';
  Write(line);
}
#endif

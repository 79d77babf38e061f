// The bridge's diagnostic line, one per trace point reached. Only the diagnostic build (the
// build option MOONBRIDGE_TRACE) defines Trace; it writes to the debugger's output on Windows
// and to stderr elsewhere. The shipped build writes no log.
#ifndef MOONBRIDGE_BRIDGE_TRACE_H
#define MOONBRIDGE_BRIDGE_TRACE_H

#if defined(__GNUC__)
#define MB_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define MB_PRINTF_FORMAT(fmt, first)
#endif

void Trace(const char* format, ...) MB_PRINTF_FORMAT(1, 2);

// A trace point: MB_TRACE("format", arguments...). The shipped build evaluates nothing of it,
// not even its arguments, yet every build checks the format against the arguments.
#ifdef MOONBRIDGE_TRACE
#define MB_TRACE(...) Trace(__VA_ARGS__)
const bool kTracing = true;
#else
#define MB_TRACE(...) static_cast<void>(sizeof(Trace(__VA_ARGS__), 0))
const bool kTracing = false;
#endif

#endif

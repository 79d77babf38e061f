// Failures of the application as Lua errors. After each invocation the bridge makes (a routine,
// a new object's constructor, a window's "open" or "close"), a result code other than success,
// or an exception that the routine threw and nobody cleared, ends the operation in a Lua error
// that names the routine and says what happened:
//   "f_boom: exception my_error: order 7 is locked"   (the class and getmessage() of the exception)
//   "f_boom: invocation failed (PBX_E_INVOKE_FAILURE)"  (the result code by its name)
// The exception is cleared before anything else happens, so the session holds none once the
// error travels.
#ifndef MOONBRIDGE_BRIDGE_FAILURE_H
#define MOONBRIDGE_BRIDGE_FAILURE_H

#include <lua.hpp>

#include "host/pbni.h"

namespace failure {

// How an invocation ended: its result code, and whether the session holds an exception.
struct Outcome {
  PBXRESULT code;
  bool thrown;
};

// Asks the session once, right after the invocation.
inline Outcome Examine(IPB_Session* s, PBXRESULT code) {
  return Outcome{code, s->HasExceptionThrown() != 0};
}

inline bool Failed(const Outcome& o) { return o.thrown || o.code != PBX_OK; }

// The routine as the error names it: `name` as it stands, or else the name of `cls` (asked
// only on this path), after `verb` when there is one ("create u_counter", "open w_main");
// `level`, as LevelAsked answers it, where the error points.
struct Routine {
  const char* verb;
  const char* name;
  pbclass cls;
  int level;
};

// Clears the exception and raises the failure's error. The caller holds nothing of the host's
// any more; pbcall's values are discarded (the error replaces them), so the message is made
// in room the frame always has. Never returns.
[[noreturn]] void Raise(lua_State* L, IPB_Session* s, const Routine& routine, const Outcome& o);

// Raises Lua's own error for memory that ran out. Its message is made with the state, so
// pushing it allocates nothing; emptying the stack makes room for it. Never returns.
[[noreturn]] void RaiseOutOfMemory(lua_State* L);

// The name of a result code ("PBX_E_INVOKE_FAILURE"); null for a code without one.
const char* CodeName(PBXRESULT code);

// Where the errors of a shaped operation point. An operation descriptor whose `_level` is an
// integer n >= 1 has them begin with a position, as Lua's error(message, n) would in the
// function that called pbcall: 1 that function's line, 2 its caller's, and so on (nothing
// when that level is no Lua function). Asked only on the way to an error, in pbcall's frame
// or a body that pbcall runs with its positions, where position 3 is the operation
// descriptor, read raw. Answers n, 0 for none.
int LevelAsked(lua_State* L);

// Raises the message on top, after the position n levels above the innermost pbcall running
// (0: none). Never returns.
[[noreturn]] void RaiseAtLevel(lua_State* L, int n);

// A shaped operation that found nothing to act on or give (a routine or a variable that is not
// there): nothing pushed, so Lua receives the last argument; or, when the operation
// descriptor's `_missing` is a string (read raw), that text raised where `_level` says. In
// pbcall's frame; returns pbcall's result count.
int EndMissing(lua_State* L);

}  // namespace failure

#endif

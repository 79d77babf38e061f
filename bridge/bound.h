// Bound functions (bound.cpp): C functions that pbcall makes, each standing for a Lua function
// that calls pbcall with the operations its arguments choose.
#ifndef MOONBRIDGE_BRIDGE_BOUND_H
#define MOONBRIDGE_BRIDGE_BOUND_H

#include <lua.hpp>

#include "bridge/descriptor.h"
#include "bridge/operations.h"
#include "host/pbni.h"

// Operation 20: with `_bind` in the operation descriptor, pushes a bound function over the
// session (one that pbcall knows) and returns 1; returns 0, with nothing pushed, without
// `_bind`. The bound target is the table at position 2 where `target` says the call has one.
// Runs in pbcall's frame, or a bound function's.
int MakeBoundFunction(lua_State* L, IPB_Session* session, bool target);

// Whether f is the C function of a bound function: failure.cpp counts its frame as the
// function that calls pbcall, and skips it between the functions above.
bool IsBoundFunction(lua_CFunction f);

// The number of pbcall's upvalues (the key strings, then pbcall itself, through which the
// bodies run), which every function that runs its operations shares.
const int kPbCallUpvalues = descriptor::kKeyCount + 1;

// What a bound function's call has in pbcall's places, beyond what pbcall checks itself.
enum class Places {
  kChecked,         // pbcall's own call: both descriptors' types are asked
  kKnownOperation,  // the operation at 3 is a table; the target at 2 is asked
  kNoTarget,        // the operation at 3 is a table, and the call has no target, whatever
                    // position 2 holds: a bound function without one need not clear it
};

// pbcall.cpp: pbcall with its session taken, one that the state knows (pbcall's own check, or
// the one a bound function holds); it reads nothing at position 1 but for the result rule,
// whose last argument a bound function never leaves there.
int RunPbCall(lua_State* L, IPB_Session* session, Places places);

#endif

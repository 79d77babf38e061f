// The Lua-to-PowerBuilder bridge: the Lua global `pbcall`, as the n_lua object installs it.
#ifndef MOONBRIDGE_BRIDGE_BRIDGE_H
#define MOONBRIDGE_BRIDGE_BRIDGE_H

#include <lua.hpp>

#include "bridge/sessions.h"

// The Lua C function registered as the global `pbcall`. Returns on every path that returns
// the number of pbcall's results.
int LuaPbCall(lua_State* L);

// Registers LuaPbCall as the global `pbcall`: a C closure over the descriptor key strings and
// itself, through which the protected bodies (operations.h) run, made here once for the state.
void RegisterPbCall(lua_State* L);

#endif

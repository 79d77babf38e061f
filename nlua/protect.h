// Running Lua work protected, and telling which stack indices are safe to hand to Lua.
//
// The Lua C API checks neither its indices nor its stack room, and an error raised outside a
// protected call ends in Lua's panic function, which aborts the whole application. Handlers
// therefore check indices and room first and run every operation that can raise (metamethods,
// allocation, which may also run finalizers) through RunProtected.
#ifndef MOONBRIDGE_NLUA_PROTECT_H
#define MOONBRIDGE_NLUA_PROTECT_H

#include <lua.hpp>

namespace nlua {

// True for an index that names a stack slot: 1..top or -top..-1.
bool IsStackSlot(lua_State* L, int idx);

// True for an index that names a value: a stack slot or the registry.
bool IsValueIndex(lua_State* L, int idx);

// True for a positive index above the top: Lua reads it as no value (LUA_TNONE).
bool IsAboveTop(lua_State* L, int idx);

// Makes room for n more values; false when the stack cannot grow.
bool Room(lua_State* L, int n);

// Calls fn protected. fn receives ud as a light userdata at index 1, then the copy of the
// value at `with` (an absolute value index, or 0 for none), then the `nops` values that were
// on top of the stack. Those values are consumed; fn's results (nres of them, or all with
// LUA_MULTRET) or, on failure, the error object take their place. Returns Lua's status.
// Needs three free slots, which it checks: without them it returns LUA_ERRMEM having changed
// nothing.
int RunProtected(lua_State* L, lua_CFunction fn, void* ud, int with, int nops, int nres);

// RunProtected for a run of code from the application (contain::Call): with the traceback
// and a tripped limit's error.
int RunCode(lua_State* L, lua_CFunction fn, void* ud, int with, int nops, int nres);

// Both refuse to enter Lua when the Lua work in progress has used the C stack it may use:
// they then consume the `nops` values and leave the error of a used-up C stack.

// Calls fn() protected with nothing on the stack; true when it returned normally. What fn left
// or raised is removed.
bool CallProtected(lua_State* L, lua_CFunction fn);

}  // namespace nlua

#endif

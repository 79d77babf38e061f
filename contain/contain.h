// Containment of the Lua code that a state runs: the face that n_lua and the bridge see.
#ifndef MOONBRIDGE_CONTAIN_CONTAIN_H
#define MOONBRIDGE_CONTAIN_CONTAIN_H

#include <lua.hpp>

#include "contain/guard.h"

namespace contain {

// Sets up a state whose extra space leads to its guard: the module `moonbridge` in
// package.preload, the hook-aware debug.sethook/gethook and coroutine.resume/wrap, and the
// C stack checks of the library functions that build a string in a C buffer while they call
// back into Lua. Raises on failure (run it protected).
void Open(lua_State* L);

// lua_pcall for a run of code from the application: with Lua's traceback after a string
// message when the module's `traceback` is on, and, when a limit tripped, the limit's error
// as the error object. Without three free stack slots beyond the function and its arguments
// it runs without the message handler.
int Call(lua_State* L, int nargs, int nresults);

// Leaves the error of a C stack that is used up on top, made in a protected call of its own
// (when that fails, memory's error). Needs two free stack slots.
void PushStackError(lua_State* L);
// Raises that error unless the Lua work in progress may use more C stack.
void CheckStack(lua_State* L);

// --- Lua's own tables that its finalizers trust (internals.cpp) ---
// The package library's table of loaded C libraries, which nothing may write into.
bool IsLibraryTable(lua_State* L, int idx);
// The auxiliary library's box metatable, the libraries table's metatable, or a table whose
// __gc is the box finalizer: never set on a value. Both need four free stack slots, and run
// protected calls of their own.
bool IsInternalMetatable(lua_State* L, int idx);
// The auxiliary library's box finalizer (the LUABOX metatable's __gc), which frees what it
// finalizes as a box: n_lua stores it nowhere, so that it finalizes nothing else.
bool IsBoxFinalizer(lua_State* L, int idx);
// Learns the box finalizer, making a box once per process (run protected: it allocates).
void LearnBoxFinalizer(lua_State* L);
// The registry itself (at its pseudo-index or copied onto the stack); needs one free slot.
bool IsRegistry(lua_State* L, int idx);
// A registry name whose value Lua's libraries set as a metatable without looking at it
// (LUABOX, FILE*): replaced by anything else, the next box or file crashes the process. So
// no write goes under these names, and the registry takes no metatable (its __index would
// answer for them).
bool NamesLibraryMetatable(const char* key);

// --- The script's own hooks (hooks.cpp) ---
// The mask and count that the script set with debug.sethook on thread T; false for none.
bool ScriptHookOf(lua_State* T, int* mask, int* count);
// Passes a hook event on to the script's hook of thread T, if it asked for it; `step` is the
// count of instructions since the last count event.
void CallScriptHook(lua_State* T, lua_Debug* ar, int step);
// Replaces debug.sethook/gethook and coroutine.resume/wrap.
void OpenHooks(lua_State* L);
// Before an error is raised on thread T with hooks off (a tripped limit, a script's hook
// failing): the innermost xpcall of T then calls its handler through the guard, which skips it
// for a tripped limit and runs it bounded otherwise. Needs one free stack slot.
void DivertHandler(lua_State* T);

// --- The module (module.cpp) ---
void OpenModule(lua_State* L);
// Whether the module's `traceback` is on. Needs two free stack slots; allocates nothing.
bool TracebackOn(lua_State* L);

}  // namespace contain

#endif

// The sandbox: environments for code that the application does not trust, made by the Lua
// function that contain/sandbox.lua returns (embedded in the extension at build time).
#ifndef MOONBRIDGE_CONTAIN_SANDBOX_H
#define MOONBRIDGE_CONTAIN_SANDBOX_H

#include <lua.hpp>

namespace contain {

// Puts string.dump under a check that refuses it ("not allowed: string.dump") while code of a
// sandbox runs, and gives it to everyone else as it was. Raises only memory errors.
void OpenSandbox(lua_State* L);

// Before mb.run runs a chunk with the value at env as its environment: true when that is a
// sandbox's environment, and then the run counts as sandboxed until LeaveSandboxRun. Needs
// two free stack slots; allocates nothing.
bool EnterSandboxRun(lua_State* L, int env);
void LeaveSandboxRun(lua_State* L);

// Pushes sandbox(opts), the function that makes a sandbox environment, and returns 1. Loads the
// embedded chunk as text and runs it over the state's table of loaded modules, its globals
// table (both taken from the registry) and the registry's set of what belongs to a sandbox
// (made here the first time). Raises when the chunk cannot be loaded or run (memory): call it
// protected.
int PushSandbox(lua_State* L);

}  // namespace contain

#endif

// The sandbox: environments for code that the application does not trust, made by the Lua
// function that contain/sandbox.lua returns (embedded in the extension at build time).
#ifndef MOONBRIDGE_CONTAIN_SANDBOX_H
#define MOONBRIDGE_CONTAIN_SANDBOX_H

#include <lua.hpp>

namespace contain {

// Pushes sandbox(opts), the function that makes a sandbox environment, and returns 1. Loads the
// embedded chunk as text and runs it over the state's table of loaded modules and its globals
// table, both taken from the registry. Raises when the chunk cannot be loaded or run (memory):
// call it protected.
int PushSandbox(lua_State* L);

}  // namespace contain

#endif

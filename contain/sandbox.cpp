#include "contain/sandbox.h"

#include "contain/sandbox.lua.h"

namespace contain {

int PushSandbox(lua_State* L) {
  luaL_checkstack(L, 3, "making the sandbox");
  if (luaL_loadbufferx(L, kSandboxLua, sizeof kSandboxLua - 1, "=moonbridge.sandbox", "t") !=
      LUA_OK) {
    lua_error(L);
  }
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_call(L, 2, 1);
  return 1;
}

}  // namespace contain

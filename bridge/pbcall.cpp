// Placeholder until the bridge protocol lands.
#include "bridge/bridge.h"

int LuaPbCall(lua_State* L) {
  luaL_checktype(L, 1, LUA_TLIGHTUSERDATA);
  return 1;
}

void RegisterPbCall(lua_State* L) {
  lua_pushcfunction(L, LuaPbCall);
  lua_setglobal(L, "pbcall");
}

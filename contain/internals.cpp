// Two tables that Lua 5.3's own finalizers trust, kept out of reach of n_lua's writes.
//
// The auxiliary library's LUABOX metatable (registry.LUABOX) frees the buffer of whatever it
// finalizes as a box of its own; the package library's table of loaded C libraries (under a
// light userdata key of the registry) unloads every integer entry as a library handle when it
// is finalized. Set on another value, or written into, either crashes the process when the
// value is collected or the state closed.
#include "contain/contain.h"

namespace contain {

namespace {

char kLibraries;  // registry key: the package library's table of loaded C libraries
char kBoxName;    // registry key: the string "LUABOX", so that looking it up allocates nothing

// The registry's table under a light userdata key with a finalizer in its metatable.
bool FindLibraries(lua_State* L) {
  lua_pushnil(L);
  while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
    if (lua_type(L, -2) == LUA_TLIGHTUSERDATA && lua_type(L, -1) == LUA_TTABLE &&
        luaL_getmetafield(L, -1, "__gc") != LUA_TNIL) {
      lua_pop(L, 1);
      lua_remove(L, -2);
      return true;
    }
    lua_pop(L, 1);
  }
  return false;
}

}  // namespace

void AnchorInternals(lua_State* L) {
  lua_pushliteral(L, "LUABOX");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kBoxName);
  // Anchored here too, the libraries stay loaded while their functions may run, even when
  // the registry's entry is replaced.
  if (FindLibraries(L)) lua_rawsetp(L, LUA_REGISTRYINDEX, &kLibraries);
}

bool IsLibraryTable(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLibraries);
  bool same = lua_type(L, -1) == LUA_TTABLE && lua_rawequal(L, -1, idx);
  lua_pop(L, 1);
  return same;
}

bool IsInternalMetatable(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TTABLE) return false;
  idx = lua_absindex(L, idx);
  int top = lua_gettop(L);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kBoxName);
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool internal = lua_rawequal(L, -1, idx);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLibraries);
  if (!internal && lua_getmetatable(L, -1)) internal = lua_rawequal(L, -1, idx);
  lua_settop(L, top);
  return internal;
}

}  // namespace contain

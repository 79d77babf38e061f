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

char kAnchors;  // registry key: the table of anchors (contain.h)

// The registry's table under a light userdata key with a finalizer in its metatable. Pushes
// nothing when there is none. Allocates nothing ("__gc" is one of Lua's own fixed names).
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

void SetAnchorTrue(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kAnchors);
  lua_pushboolean(L, 1);
  lua_rawseti(L, -2, kLibrariesAnchor);
  lua_pop(L, 1);
}

// Pushes the libraries table, found the first time n_lua asks (before any write of its
// methods can have replaced the registry's entry), then anchored here too: the libraries stay
// loaded while their functions may run, whatever happens to the registry's entry. Pushes nil
// when there is none.
// Its slot holds false until it is looked for, then the table, or true when there is none;
// the slot exists from setup, so that filling it allocates nothing.
void PushLibraries(lua_State* L) {
  PushAnchor(L, kLibrariesAnchor);
  if (lua_type(L, -1) == LUA_TTABLE) return;
  bool looked = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  if (looked || !FindLibraries(L)) {
    lua_pushnil(L);
    if (!looked) SetAnchorTrue(L);
    return;
  }
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kAnchors);
  lua_pushvalue(L, -2);
  lua_rawseti(L, -2, kLibrariesAnchor);
  lua_pop(L, 1);
}

}  // namespace

void OpenAnchors(lua_State* L) {
  lua_createtable(L, kAnchorCount, 0);
  lua_pushliteral(L, "C stack overflow");
  lua_rawseti(L, -2, kStackErrorAnchor);
  lua_pushliteral(L, "LUABOX");
  lua_rawseti(L, -2, kBoxNameAnchor);
  lua_pushboolean(L, 0);
  lua_rawseti(L, -2, kLibrariesAnchor);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kAnchors);
}

void PushAnchor(lua_State* L, Anchor a) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kAnchors);
  lua_rawgeti(L, -1, a);
  lua_remove(L, -2);
}

bool IsLibraryTable(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  PushLibraries(L);
  bool same = lua_type(L, -1) == LUA_TTABLE && lua_rawequal(L, -1, idx);
  lua_pop(L, 1);
  return same;
}

bool IsInternalMetatable(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TTABLE) return false;
  idx = lua_absindex(L, idx);
  int top = lua_gettop(L);
  PushAnchor(L, kBoxNameAnchor);
  lua_rawget(L, LUA_REGISTRYINDEX);
  bool internal = lua_rawequal(L, -1, idx);
  PushLibraries(L);
  if (!internal && lua_type(L, -1) == LUA_TTABLE && lua_getmetatable(L, -1))
    internal = lua_rawequal(L, -1, idx);
  lua_settop(L, top);
  return internal;
}

}  // namespace contain

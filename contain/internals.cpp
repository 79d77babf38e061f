// What Lua 5.3's own finalizers and libraries trust, kept out of reach of n_lua's writes.
//
// The auxiliary library's LUABOX metatable (registry.LUABOX) frees the buffer of whatever it
// finalizes as a box of its own; the package library's table of loaded C libraries (under a
// light userdata key of the registry) unloads every integer entry as a library handle when it
// is finalized. Set on another value, or written into, either crashes the process when the
// value is collected or the state closed; so does the box finalizer as the __gc of any other
// metatable. The registry's names of the metatables that the libraries set unchecked (LUABOX,
// FILE*) keep their values too.
//
// The checks run where n_lua's methods have not entered Lua: what may allocate (a lookup by
// name, an anchor) runs in a protected call of its own.
#include "contain/contain.h"

#include <atomic>
#include <cstring>

namespace contain {

namespace {

char kLibraries;  // registry key: this system's anchor of the libraries table

// Pushes the registry's table under a light userdata key with a finalizer in its metatable,
// and that metatable; false (nothing pushed) when there is none.
bool FindLibraries(lua_State* L) {
  lua_pushnil(L);
  while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
    if (lua_type(L, -2) == LUA_TLIGHTUSERDATA && lua_type(L, -1) == LUA_TTABLE &&
        lua_getmetatable(L, -1)) {
      lua_pushliteral(L, "__gc");
      bool finalized = lua_rawget(L, -2) != LUA_TNIL;
      lua_pop(L, 1);
      if (finalized) {
        lua_remove(L, -3);
        return true;
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  return false;
}

// Finds the libraries table and anchors it, so that the libraries stay loaded while their
// functions may run, whatever happens to the registry's entry. Run protected, the first time
// n_lua asks (before any write of its methods can have replaced the registry's entry).
int Anchor(lua_State* L) {
  if (!FindLibraries(L)) return 0;
  lua_pop(L, 1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kLibraries);
  return 0;
}

// Pushes the anchored libraries table (nil when there is none), looking for it first the
// first time.
void PushLibraries(lua_State* L) {
  Guard* g = Guard::Of(L);
  if (!g->libraries_sought) {
    lua_pushcfunction(L, Anchor);
    if (lua_pcall(L, 0, 0, 0) == LUA_OK)
      g->libraries_sought = true;
    else
      lua_pop(L, 1);
  }
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kLibraries);
}

// Lua's box finalizer; every state of the process has the same one.
std::atomic<lua_CFunction> box_finalizer{nullptr};

// Whether the table at 1 is the registry's LUABOX value, or has the box finalizer as its __gc.
// Run protected: the names may have to be made.
int IsBox(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "LUABOX");
  bool box = lua_rawequal(L, -1, 1);
  lua_pushliteral(L, "__gc");
  lua_rawget(L, 1);
  lua_pushboolean(L, box || IsBoxFinalizer(L, -1));
  return 1;
}

}  // namespace

bool IsLibraryTable(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TTABLE) return false;
  idx = lua_absindex(L, idx);
  PushLibraries(L);
  bool same = lua_rawequal(L, -1, idx);
  lua_pop(L, 1);
  return same;
}

bool IsBoxFinalizer(lua_State* L, int idx) {
  lua_CFunction f = lua_tocfunction(L, idx);
  return f != nullptr && f == box_finalizer.load(std::memory_order_relaxed);
}

// A buffer of more than its first piece is built in a box, under the LUABOX metatable. The
// result gives the box's block back at once: the allocator that frees it is the one that
// allocated it.
void LearnBoxFinalizer(lua_State* L) {
  if (box_finalizer.load(std::memory_order_relaxed) != nullptr) return;
  int top = lua_gettop(L);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  luaL_prepbuffsize(&b, LUAL_BUFFERSIZE + 1);
  luaL_pushresult(&b);
  if (lua_getfield(L, LUA_REGISTRYINDEX, "LUABOX") == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    lua_rawget(L, -2);
    lua_CFunction f = lua_tocfunction(L, -1);
    if (f != nullptr) box_finalizer.store(f, std::memory_order_relaxed);
  }
  lua_settop(L, top);
}

bool IsRegistry(lua_State* L, int idx) {
  if (idx == LUA_REGISTRYINDEX) return true;
  if (lua_type(L, idx) != LUA_TTABLE) return false;
  lua_pushvalue(L, LUA_REGISTRYINDEX);
  bool same = lua_rawequal(L, -1, idx < 0 ? idx - 1 : idx);
  lua_pop(L, 1);
  return same;
}

bool NamesLibraryMetatable(const char* key) {
  return key != nullptr && (std::strcmp(key, "LUABOX") == 0 || std::strcmp(key, LUA_FILEHANDLE) == 0);
}

bool IsInternalMetatable(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TTABLE) return false;
  idx = lua_absindex(L, idx);
  int top = lua_gettop(L);
  PushLibraries(L);
  bool finalizing = lua_type(L, -1) == LUA_TTABLE && lua_getmetatable(L, -1) &&
                    lua_rawequal(L, -1, idx);
  lua_settop(L, top);
  if (finalizing) return true;
  lua_pushcfunction(L, IsBox);
  lua_pushvalue(L, idx);
  // A failure (memory) refuses too: the call cannot be shown safe.
  bool box = lua_pcall(L, 1, 1, 0) != LUA_OK || lua_toboolean(L, -1);
  lua_pop(L, 1);
  return box;
}

}  // namespace contain

// pbcall's argument positions, and the reading and writing of descriptor keys. Every key goes
// through lua_gettable / lua_settable on the descriptor's absolute position, so a descriptor's
// metamethods take part (and may raise).
#ifndef MOONBRIDGE_BRIDGE_DESCRIPTOR_H
#define MOONBRIDGE_BRIDGE_DESCRIPTOR_H

#include <lua.hpp>

namespace descriptor {

const int kSessionPos = 1;
const int kTargetPos = 2;
const int kOperationPos = 3;
const int kFirstValuePos = 4;  // the first call value

// Stands in for a name in a trace line when there is none to show.
const char kNoName[] = "?";

// Pushes descriptor[key] of the table at pos; returns the value's type.
inline int PushKey(lua_State* L, int pos, const char* key) {
  lua_pushstring(L, key);
  return lua_gettable(L, pos);
}

// A handle key: the pointer of a light userdata, otherwise empty. A full userdata is Lua's own
// memory, never a host handle, so it counts as empty too.
inline void* ReadHandleKey(lua_State* L, int pos, const char* key) {
  void* handle = PushKey(L, pos, key) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, -1) : nullptr;
  lua_settop(L, -2);
  return handle;
}

inline void SetHandleKey(lua_State* L, int pos, const char* key, void* handle) {
  lua_pushstring(L, key);
  lua_pushlightuserdata(L, handle);
  lua_settable(L, pos);
}

}  // namespace descriptor

#endif

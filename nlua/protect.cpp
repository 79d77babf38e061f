/*
 * Answers questions about indices and room from the current stack top and lua_checkstack, and
 * builds protected calls by sliding the function and its leading arguments beneath operands
 * already pushed.
 */
#include "nlua/protect.h"

namespace nlua {

bool IsStackSlot(lua_State* L, int idx) {
  int top = lua_gettop(L);
  return (idx > 0 && idx <= top) || (idx < 0 && idx >= -top);
}

bool IsValueIndex(lua_State* L, int idx) {
  return idx == LUA_REGISTRYINDEX || IsStackSlot(L, idx);
}

bool IsAboveTop(lua_State* L, int idx) { return idx > lua_gettop(L); }

bool Room(lua_State* L, int n) { return n <= 0 || lua_checkstack(L, n) != 0; }

int RunProtected(lua_State* L, lua_CFunction fn, void* ud, int with, int nops, int nres) {
  if (!Room(L, 3)) return LUA_ERRMEM;
  int extra = with ? 3 : 2;
  lua_pushcfunction(L, fn);
  lua_pushlightuserdata(L, ud);
  if (with) lua_pushvalue(L, with);
  // With two operands and a target, extra is 3: a b fn ud t becomes fn ud t a b, and lua_pcall
  // gets 4 arguments.
  lua_rotate(L, -(nops + extra), extra);
  return lua_pcall(L, nops + extra - 1, nres, 0);
}

bool CallProtected(lua_State* L, lua_CFunction fn) {
  int top = lua_gettop(L);
  int status = RunProtected(L, fn, nullptr, 0, 0, 0);
  lua_settop(L, top);
  return status == LUA_OK;
}

}  // namespace nlua

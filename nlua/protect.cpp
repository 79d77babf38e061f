/*
 * Handlers check indices and stack room here, then enter Lua through one shared routine that
 * slides a C function and its leading arguments beneath the operands already on the stack.
 */
#include "nlua/protect.h"

#include "contain/contain.h"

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

namespace {

int Enter(lua_State* L, lua_CFunction fn, void* ud, int with, int nops, int nres, bool code) {
  if (!Room(L, 3)) return LUA_ERRMEM;
  if (!contain::Guard::Of(L)->StackLeft()) {
    lua_settop(L, -nops - 1);
    contain::PushStackError(L);
    return LUA_ERRRUN;
  }
  int extra = with ? 3 : 2;
  lua_pushcfunction(L, fn);
  lua_pushlightuserdata(L, ud);
  // The index must be absolute, since the two pushes above have shifted relative ones.
  if (with) lua_pushvalue(L, with);
  // With one operand v and a target, v fn ud copy becomes fn ud copy v, called with 1 + 3 - 1 = 3
  // arguments.
  lua_rotate(L, -(nops + extra), extra);
  return code ? contain::Call(L, nops + extra - 1, nres)
              : lua_pcall(L, nops + extra - 1, nres, 0);
}

}  // namespace

int RunProtected(lua_State* L, lua_CFunction fn, void* ud, int with, int nops, int nres) {
  return Enter(L, fn, ud, with, nops, nres, false);
}

int RunCode(lua_State* L, lua_CFunction fn, void* ud, int with, int nops, int nres) {
  return Enter(L, fn, ud, with, nops, nres, true);
}

bool CallProtected(lua_State* L, lua_CFunction fn) {
  int top = lua_gettop(L);
  int status = RunProtected(L, fn, nullptr, 0, 0, 0);
  // After a failure this drops the error object.
  lua_settop(L, top);
  return status == LUA_OK;
}

}  // namespace nlua

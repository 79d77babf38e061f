// Bound functions: operation 20 with `_bind` answers a C function that stands for a Lua
// function calling pbcall. Its first `_keys` arguments choose a route in the table `_bind`,
// one level per argument (`_bind[a1][a2]...`, raw); a route that is a table is a pair
// {target, operation}, which runs as pbcall(session, target, operation, rest...) with the
// session the function was made with and the arguments after the keys; a route of another
// kind is the answer itself; no route calls `_else` with all the arguments. So a metamethod
// (__index, __newindex) or a method (o:call(name, sign, ...)) reaches the host with no Lua
// frame of its own, and a route found makes no garbage.
//
// A bound function is a closure over pbcall's own upvalues (the key strings and the bodies,
// in pbcall's order), then the session, the routes, `_else` and the key count: so the
// operation that a route names runs in the bound function's frame exactly as in pbcall's.
#include "bridge/bound.h"

#include "bridge/bridge.h"
#include "bridge/descriptor.h"

namespace {

using descriptor::kOperationPos;
using descriptor::kSessionPos;

// The most arguments that choose a route.
const lua_Integer kMaxKeys = 8;

// The bound function's own upvalues, after pbcall's.
enum Own { kSession, kRoutes, kElse, kKeys, kOwnCount };

int OwnIndex(Own which) { return lua_upvalueindex(PbCallUpvalueCount() + 1 + which); }

// Reads a key of the operation descriptor raw: making a bound function runs no metamethod of
// the descriptor, as a plain operation 20 does not.
int RawKey(lua_State* L, const char* key) {
  lua_pushstring(L, key);
  return lua_rawget(L, kOperationPos);
}

// Pushes the route that the first `keys` arguments choose; nil when there is none.
void PushRoute(lua_State* L, int keys) {
  lua_pushvalue(L, OwnIndex(kRoutes));
  for (int k = 1; k <= keys; ++k) {
    if (lua_type(L, -1) != LUA_TTABLE) {
      lua_settop(L, -2);
      lua_pushnil(L);
      return;
    }
    lua_pushvalue(L, k);
    lua_rawget(L, -2);
    lua_remove(L, -2);
  }
}

// No route: `_else` with every argument, its results returned; without one, an error.
int RunElse(lua_State* L) {
  if (lua_type(L, OwnIndex(kElse)) == LUA_TNIL)
    return luaL_error(L, "a bound function found no route for its arguments");
  lua_pushvalue(L, OwnIndex(kElse));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// Turns the stack (keys..., rest..., pair) into pbcall's (session, target, operation,
// rest...) and runs the operation with pbcall's room.
int RunPair(lua_State* L, int keys) {
  const int pair = lua_gettop(L);
  lua_pushvalue(L, OwnIndex(kSession));
  lua_rawgeti(L, pair, 1);
  lua_rawgeti(L, pair, 2);
  // Stack: keys..., rest..., pair, session, target, operation: the last four go to the
  // front, then the keys and the pair are dropped.
  lua_rotate(L, 1, 4);
  if (keys > 0) {
    lua_rotate(L, 5, -keys);
    lua_settop(L, lua_gettop(L) - keys);
  }
  lua_remove(L, 1);
  luaL_checkstack(L, LUA_MINSTACK, "a bound function");
  return LuaPbCall(L);
}

}  // namespace

int LuaBoundCall(lua_State* L) {
  const int keys = static_cast<int>(lua_tointegerx(L, OwnIndex(kKeys), nullptr));
  if (lua_gettop(L) < keys) lua_settop(L, keys);
  PushRoute(L, keys);
  const int kind = lua_type(L, -1);
  if (kind == LUA_TTABLE) return RunPair(L, keys);
  if (kind != LUA_TNIL) return 1;
  lua_settop(L, -2);
  return RunElse(L);
}

int MakeBoundFunction(lua_State* L) {
  if (lua_type(L, kOperationPos) != LUA_TTABLE) return 0;
  if (RawKey(L, "_bind") != LUA_TTABLE) {
    lua_settop(L, -2);
    return 0;
  }
  lua_Integer keys = 1;
  if (RawKey(L, "_keys") != LUA_TNIL) {
    int isInteger = 0;
    keys = lua_tointegerx(L, -1, &isInteger);
    if (!isInteger || keys < 0 || keys > kMaxKeys)
      return luaL_error(L, "_keys of a bound function must be an integer from 0 to %d",
                        static_cast<int>(kMaxKeys));
  }
  const int elseType = RawKey(L, "_else");
  if (elseType != LUA_TNIL && elseType != LUA_TFUNCTION)
    return luaL_error(L, "_else of a bound function must be a function, got %s",
                      lua_typename(L, elseType));
  const int routes = lua_gettop(L) - 2;
  const int upvalues = PbCallUpvalueCount();
  luaL_checkstack(L, upvalues + kOwnCount, "making a bound function");
  for (int i = 1; i <= upvalues; ++i) lua_pushvalue(L, lua_upvalueindex(i));
  lua_pushvalue(L, kSessionPos);
  lua_pushvalue(L, routes);
  lua_pushvalue(L, routes + 2);
  lua_pushinteger(L, keys);
  lua_pushcclosure(L, LuaBoundCall, upvalues + kOwnCount);
  return 1;
}

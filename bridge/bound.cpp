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

// The bound function's own upvalues, after pbcall's.
enum Own { kSession, kRoutes, kElse, kOwnCount };

int OwnIndex(Own which) { return lua_upvalueindex(PbCallUpvalueCount() + 1 + which); }

// Reads a key of the operation descriptor raw: making a bound function runs no metamethod of
// the descriptor, as a plain operation 20 does not.
int RawKey(lua_State* L, const char* key) {
  lua_pushstring(L, key);
  return lua_rawget(L, kOperationPos);
}

// Pushes the route that the first K arguments choose, above one value per level (the last is
// the route; the routes themselves for K = 0), and returns its type: nil when there is none.
template <int K>
int PushRoute(lua_State* L) {
  if (K == 0) {
    lua_pushvalue(L, OwnIndex(kRoutes));
    return LUA_TTABLE;
  }
  lua_pushvalue(L, 1);
  int type = lua_rawget(L, OwnIndex(kRoutes));
  for (int k = 2; k <= K; ++k) {
    if (type != LUA_TTABLE) return LUA_TNIL;
    lua_pushvalue(L, k);
    type = lua_rawget(L, -2);
  }
  return type;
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

// From (keys..., rest..., levels..., pair) at `base` = the number of arguments, makes pbcall's
// stack: (session, target, operation, rest...). Two and three keys, those of a metamethod and
// of a method, take no rotation.
template <int K>
void TakePair(lua_State* L, int base) {
  const int rest = base - K;
  if (K == 2 || K >= 3) {
    lua_rawgeti(L, -1, 1);
    lua_rawgeti(L, -2, 2);
    const int first = K == 2 ? 1 : K - 2;  // the session's position
    // With two keys the rest moves up one, into the first level's slot, which is free.
    if (K == 2)
      for (int i = rest; i >= 1; --i) lua_copy(L, K + i, 3 + i);
    lua_copy(L, -1, first + 2);
    lua_copy(L, -2, first + 1);
    lua_copy(L, OwnIndex(kSession), first);
    lua_settop(L, first + 2 + rest);
    if (first > 1) {
      lua_rotate(L, 1, 1 - first);
      lua_settop(L, -first);
    }
    return;
  }
  const int pair = lua_gettop(L);
  lua_pushvalue(L, OwnIndex(kSession));
  lua_rawgeti(L, pair, 1);
  lua_rawgeti(L, pair, 2);
  lua_rotate(L, 1, 3);
  lua_settop(L, 3 + base);  // the levels and the pair dropped
  if (K > 0) {
    lua_rotate(L, 4, -K);
    lua_settop(L, -K - 1);
  }
}

template <int K>
int BoundCall(lua_State* L) {
  if (lua_gettop(L) < K) lua_settop(L, K);
  const int base = lua_gettop(L);
  const int route = PushRoute<K>(L);
  if (route == LUA_TTABLE) {
    TakePair<K>(L, base);
    // Fewer keys than pbcall's three leading values leave less room than pbcall is given.
    if (K < 3) luaL_checkstack(L, LUA_MINSTACK, "a bound function");
    return LuaPbCall(L);
  }
  if (route != LUA_TNIL) return 1;
  lua_settop(L, base);
  return RunElse(L);
}

// By the number of keys.
const lua_CFunction kBoundCalls[] = {BoundCall<0>, BoundCall<1>, BoundCall<2>, BoundCall<3>,
                                     BoundCall<4>, BoundCall<5>, BoundCall<6>, BoundCall<7>,
                                     BoundCall<8>};
const lua_Integer kMaxKeys = sizeof kBoundCalls / sizeof kBoundCalls[0] - 1;

}  // namespace

bool IsBoundFunction(lua_CFunction f) {
  for (lua_CFunction bound : kBoundCalls)
    if (f == bound) return true;
  return false;
}

int MakeBoundFunction(lua_State* L) {
  if (lua_type(L, kOperationPos) != LUA_TTABLE) return 0;
  if (RawKey(L, "_bind") != LUA_TTABLE) {
    lua_settop(L, -2);
    return 0;
  }
  const int routes = lua_gettop(L);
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
  const int fallback = lua_gettop(L);
  const int upvalues = PbCallUpvalueCount();
  luaL_checkstack(L, upvalues + kOwnCount, "making a bound function");
  for (int i = 1; i <= upvalues; ++i) lua_pushvalue(L, lua_upvalueindex(i));
  lua_pushvalue(L, kSessionPos);
  lua_pushvalue(L, routes);
  lua_pushvalue(L, fallback);
  lua_pushcclosure(L, kBoundCalls[keys], upvalues + kOwnCount);
  return 1;
}

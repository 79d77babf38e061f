// Bound functions: operation 20 with `_bind` answers a C function that stands for a Lua
// function calling pbcall. `_keys` of its arguments, from position `_from`, choose a route in
// the table `_bind`, one level per key (`_bind[k1][k2]...`, raw). A route that is a table is
// an operation descriptor, run with the target of the making call, or with `_pairs` a pair
// {target, operation}; it runs as pbcall(session, target, operation, rest...) with the session
// the function was made with and the arguments after the keys. A route of another kind is the
// answer itself; no route calls `_else` with all the arguments. So a metamethod (__index,
// __newindex) or a method (o:call(name, sign, ...)) reaches the host with no Lua frame of its
// own, and a route found makes no garbage.
//
// A bound function is a closure over pbcall's own upvalues (the key strings and pbcall
// itself, in pbcall's order), then the session, the routes, `_else` and the target: so the
// operation that a route names runs in the bound function's frame exactly as in pbcall's, with
// one C function per shape (bound.h says how failure.cpp knows them).
#include "bridge/bound.h"

#include <initializer_list>

#include "bridge/bridge.h"
#include "bridge/descriptor.h"

namespace {

using descriptor::kOperationPos;

// The bound function's own upvalues, after pbcall's.
enum Own { kSession, kRoutes, kElse, kTarget, kOwnCount };

constexpr int OwnIndex(Own which) { return lua_upvalueindex(kPbCallUpvalues + 1 + which); }

// Reads a key of the operation descriptor raw: making a bound function runs no metamethod of
// the descriptor, as a plain operation 20 does not.
int RawKey(lua_State* L, const char* key) {
  lua_pushstring(L, key);
  return lua_rawget(L, kOperationPos);
}

// Pushes the route that K arguments from position F choose, above one value per level (the
// last is the route; the routes themselves for K = 0), and returns its type: nil when there is
// none. An argument that was not passed reads as nil, which no table holds as a key.
template <int F, int K>
int PushRoute(lua_State* L) {
  if (K == 0) {
    lua_pushvalue(L, OwnIndex(kRoutes));
    return LUA_TTABLE;
  }
  lua_pushvalue(L, F);
  int type = lua_rawget(L, OwnIndex(kRoutes));
  for (int k = F + 1; k < F + K; ++k) {
    if (type == LUA_TTABLE) {
      lua_pushvalue(L, k);
      type = lua_rawget(L, -2);
    } else {
      lua_pushnil(L);  // a level still, so that there are K
      type = LUA_TNIL;
    }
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

// Pushes the route's target and operation: a pair's two items, or the bound target and the
// route itself.
template <bool P>
void PushTargetAndOperation(lua_State* L) {
  if (P) {
    lua_rawgeti(L, -1, 1);
    lua_rawgeti(L, -2, 2);
  } else {
    lua_pushvalue(L, OwnIndex(kTarget));
    lua_pushvalue(L, -2);
  }
}

// From (used..., rest..., levels..., route), `used` being the D = F - 1 + K arguments up to
// the last key and `levels` one value per key (the route among them), makes pbcall's
// positions 2 and up: (target, operation, rest...). Position 1 keeps a used argument, or nil:
// pbcall reads nothing there once it has the session. The paths of a metamethod (__index,
// __newindex: F = 2, K = 1, no pairs) and of a method (o:call(name, sign, ...): F = 1, K = 3,
// pairs) take no more than they must; without a bound target (T false) a metamethod leaves
// its key at 2, which pbcall then does not read (RunPbCall).
template <int F, int K, bool P, bool T>
void Arrange(lua_State* L) {
  const int used = F - 1 + K;
  if (F == 2 && K == 1 && !P) {
    if (lua_gettop(L) > 3) lua_rotate(L, 3, 1);  // the operation to 3, the rest after it
    if (T) lua_copy(L, OwnIndex(kTarget), 2);
    return;
  }
  if (used == 3 && P) {
    const int levels = K;
    PushTargetAndOperation<P>(L);
    lua_copy(L, -1, 3);
    lua_copy(L, -2, 2);
    lua_settop(L, -levels - 3);
    return;
  }
  const int levels = K == 0 ? 1 : K;
  lua_pushnil(L);
  lua_rotate(L, -1 - levels, 1);  // below the levels
  PushTargetAndOperation<P>(L);
  lua_rotate(L, -2 - levels, 2);  // (used..., rest..., nil, target, operation, levels...)
  lua_settop(L, -levels - 1);
  // The three go to the front; the used arguments are dropped.
  lua_rotate(L, 1, 3);
  if (used > 0) {
    lua_rotate(L, 4, -used);
    lua_settop(L, -used - 1);
  }
}

// T: the call has a target, the pair's or the bound one; a bound function made without a
// target table runs its operations with none.
template <int F, int K, bool P, bool T>
int BoundCall(lua_State* L) {
  // A route found means every key was passed, and so every argument before them: but for no
  // keys, which find the routes whatever was passed. The arguments before `_from` that were
  // not passed are nil then, so that Arrange has the places it drops.
  if (K == 0 && F > 1 && lua_gettop(L) < F - 1) lua_settop(L, F - 1);
  const int route = PushRoute<F, K>(L);
  if (route == LUA_TTABLE) {
    Arrange<F, K, P, T>(L);
    // Fewer used arguments than pbcall's three leading values leave less room than pbcall
    // is given. One slot less still leaves more than its operations take unchecked (two).
    if (F - 1 + K < 2) luaL_checkstack(L, LUA_MINSTACK, "a bound function");
    // A pair's operation is whatever the pair holds; a route that runs is a table.
    const Places places = P ? Places::kChecked : T ? Places::kKnownOperation : Places::kNoTarget;
    return RunPbCall(L, static_cast<IPB_Session*>(lua_touserdata(L, OwnIndex(kSession))),
                     places);
  }
  if (route != LUA_TNIL) return 1;
  lua_settop(L, -(K == 0 ? 1 : K) - 1);
  return RunElse(L);
}

// By pairs and target, the first key's position (1 or 2) and the number of keys. A pair
// always names its target.
const int kMaxFrom = 2;
const int kMaxKeys = 4;
template <bool P, bool T>
struct Row {
  static constexpr lua_CFunction kCalls[kMaxFrom][kMaxKeys + 1] = {
      {BoundCall<1, 0, P, T>, BoundCall<1, 1, P, T>, BoundCall<1, 2, P, T>,
       BoundCall<1, 3, P, T>, BoundCall<1, 4, P, T>},
      {BoundCall<2, 0, P, T>, BoundCall<2, 1, P, T>, BoundCall<2, 2, P, T>,
       BoundCall<2, 3, P, T>, BoundCall<2, 4, P, T>},
  };
};

lua_CFunction BoundCallOf(bool pairs, bool target, int from, int keys) {
  if (pairs) return Row<true, true>::kCalls[from - 1][keys];
  return target ? Row<false, true>::kCalls[from - 1][keys]
                : Row<false, false>::kCalls[from - 1][keys];
}

// Reads an integer key of the making descriptor: `fallback` when it is nil, else an integer
// from `least` to `most`, or an error.
int IntegerKey(lua_State* L, const char* key, int fallback, int least, int most) {
  lua_Integer n = fallback;
  if (RawKey(L, key) != LUA_TNIL) {
    int isInteger = 0;
    n = lua_tointegerx(L, -1, &isInteger);
    if (!isInteger || n < least || n > most)
      return luaL_error(L, "%s of a bound function must be an integer from %d to %d", key,
                        least, most);
  }
  lua_settop(L, -2);
  return static_cast<int>(n);
}

}  // namespace

bool IsBoundFunction(lua_CFunction f) {
  for (bool pairs : {false, true})
    for (bool target : {false, true})
      for (int from = 1; from <= kMaxFrom; ++from)
        for (int keys = 0; keys <= kMaxKeys; ++keys)
          if (f == BoundCallOf(pairs, target, from, keys)) return true;
  return false;
}

int MakeBoundFunction(lua_State* L, IPB_Session* session, bool target) {
  if (lua_type(L, kOperationPos) != LUA_TTABLE) return 0;
  if (RawKey(L, "_bind") != LUA_TTABLE) {
    lua_settop(L, -2);
    return 0;
  }
  const int routes = lua_gettop(L);
  const int from = IntegerKey(L, "_from", 1, 1, kMaxFrom);
  const int keys = IntegerKey(L, "_keys", 1, 0, kMaxKeys);
  const bool pairs = RawKey(L, "_pairs") != LUA_TNIL && lua_toboolean(L, -1);
  lua_settop(L, -2);
  const int elseType = RawKey(L, "_else");
  if (elseType != LUA_TNIL && elseType != LUA_TFUNCTION)
    return luaL_error(L, "_else of a bound function must be a function, got %s",
                      lua_typename(L, elseType));
  const int fallback = lua_gettop(L);
  const int upvalues = kPbCallUpvalues;
  luaL_checkstack(L, upvalues + kOwnCount, "making a bound function");
  for (int i = 1; i <= upvalues; ++i) lua_pushvalue(L, lua_upvalueindex(i));
  lua_pushlightuserdata(L, session);
  lua_pushvalue(L, routes);
  lua_pushvalue(L, fallback);
  const bool bound = target && lua_type(L, descriptor::kTargetPos) == LUA_TTABLE;
  if (bound)
    lua_pushvalue(L, descriptor::kTargetPos);
  else
    lua_pushnil(L);
  lua_pushcclosure(L, BoundCallOf(pairs, bound, from, keys), upvalues + kOwnCount);
  return 1;
}

// Bridge activation and window attachment: enablecall hands the session to the Lua module
// `pbcall`, attach hands a window to `pb.attach`. Both call Lua code that this system does not
// own, so both run it protected: a failure stores 1 and leaves exactly one value, the error
// object, on top of the stack; success stores 0 and leaves the stack as it was.
#include "bridge/handed_objects.h"
#include "nlua/handlers.h"
#include "nlua/protect.h"

namespace nlua {

namespace {

pblong Status(int status) { return status == LUA_OK ? 0 : 1; }

// Raises unless the value on top can be called (a function, or a value with __call).
void CheckCallable(lua_State* L, const char* what) {
  if (lua_type(L, -1) == LUA_TFUNCTION) return;
  if (luaL_getmetafield(L, -1, "__call") != LUA_TNIL) {
    lua_settop(L, -2);
    return;
  }
  luaL_error(L, "%s is not callable (a %s value)", what, luaL_typename(L, -1));
}

// Requires the module `pbcall` and calls its `session` with the session, the light userdata
// at 1. Its result is dropped.
int HandOverSession(lua_State* L) {
  if (luaL_loadstring(L, "return require('pbcall')") != LUA_OK) return lua_error(L);
  lua_call(L, 0, 1);
  lua_pushstring(L, "session");
  lua_gettable(L, -2);
  CheckCallable(L, "pbcall.session");
  lua_pushvalue(L, 1);
  lua_call(L, 1, 1);
  return 0;
}

struct Attachment {
  const char* name;
  pbobject window;
};

// Calls pb.attach(name, window) for the Attachment at 1; without a `pb`, or a `pb` without
// `attach`, nothing is called. The result is dropped.
int HandOverWindow(lua_State* L) {
  const Attachment* a = static_cast<const Attachment*>(lua_touserdata(L, 1));
  if (lua_getglobal(L, "pb") == LUA_TNIL) return 0;
  lua_pushstring(L, "attach");
  if (lua_gettable(L, -2) == LUA_TNIL) return 0;
  CheckCallable(L, "pb.attach");
  lua_pushstring(L, a->name);
  handed::Remember(L, a->window);
  lua_pushlightuserdata(L, a->window);
  lua_call(L, 2, 1);
  return 0;
}

}  // namespace

pblong attach(Call& c) {
  Attachment a{c.String(0), c.Object(1)};
  if (!Room(c.L, 3)) return kFail;
  return Status(RunCode(c.L, HandOverWindow, &a, 0, 0, 0));
}

pblong enablecall(Call& c) {
  if (c.IsNull(0) || !c.Bool(0)) return 0;
  if (!Room(c.L, 3)) return kFail;
  return Status(RunCode(c.L, HandOverSession, c.session, 0, 0, 0));
}

}  // namespace nlua

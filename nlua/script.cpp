// Running Lua code: docall, dofile, dostring. Each runs protected; a failure leaves exactly
// one value, the error object, where the results would be, and the state stays usable.
#include "nlua/handlers.h"
#include "nlua/protect.h"

namespace nlua {

namespace {

// Result of the code-running methods: 0 when the code ran, 1 when loading or running failed.
pblong Status(int status) { return status == LUA_OK ? 0 : 1; }

// Loads the file named by the light userdata at 1; leaves the chunk, or raises the load error.
int LoadFile(lua_State* L) {
  const char* path = static_cast<const char*>(lua_touserdata(L, 1));
  if (luaL_loadfilex(L, path, nullptr) != LUA_OK) return lua_error(L);
  return 1;
}

int LoadString(lua_State* L) {
  const char* text = static_cast<const char*>(lua_touserdata(L, 1));
  if (luaL_loadstring(L, text) != LUA_OK) return lua_error(L);
  return 1;
}

// Loads a chunk with `load`, then runs it with no arguments, keeping all its results.
pblong LoadAndRun(Call& c, lua_CFunction load, const char* source) {
  lua_State* L = c.L;
  if (!Room(L, 3)) return kFail;
  int status = RunProtected(L, load, const_cast<char*>(source), 0, 0, 1);
  if (status == LUA_OK) status = lua_pcall(L, 0, LUA_MULTRET, 0);
  return Status(status);
}

}  // namespace

pblong docall(Call& c) {
  lua_State* L = c.L;
  pblong args = c.Long(0), results = c.Long(1);
  if (args < 0 || results < LUA_MULTRET || args >= lua_gettop(L)) return kFail;
  if (!Room(L, results - args)) return kFail;
  return Status(lua_pcall(L, args, results, 0));
}

pblong dofile(Call& c) { return LoadAndRun(c, LoadFile, c.String(0)); }

pblong dostring(Call& c) { return LoadAndRun(c, LoadString, c.String(0)); }

}  // namespace nlua

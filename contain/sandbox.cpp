#include "contain/sandbox.h"

#include <atomic>
#include <cstring>

#include "contain/sandbox.lua.h"

namespace contain {

namespace {

// Registry key: the weak-keyed set of what belongs to a sandbox, its environments and the
// coroutines it made. Made with the first sandbox; a state without one has none.
char kSandboxed;
// Registry key: how many runs of mb.run in a sandbox's environment are in progress; made with
// the set, so that counting allocates nothing.
char kSandboxRuns;

// Lua's string.dump, under Dump. Every state of the process has the same one.
std::atomic<lua_CFunction> original_dump{nullptr};

// Whether the value on top is in the set at `set`; pops it.
bool InSet(lua_State* L, int set) {
  bool in = lua_type(L, -1) != LUA_TNIL && lua_rawget(L, set) != LUA_TNIL;
  lua_pop(L, 1);
  return in;
}

// Whether the Lua function on top runs with an environment of the set at `set`; pops it.
bool RunsInSandbox(lua_State* L, int set) {
  for (int i = 1;; ++i) {
    const char* name = lua_getupvalue(L, -1, i);
    if (name == nullptr) break;
    if (std::strcmp(name, "_ENV") == 0) {
      bool in = InSet(L, set);
      lua_pop(L, 1);
      return in;
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return false;
}

lua_Integer SandboxRuns(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kSandboxRuns);
  lua_Integer n = lua_tointegerx(L, -1, nullptr);
  lua_pop(L, 1);
  return n;
}

void CountSandboxRuns(lua_State* L, lua_Integer step) {
  lua_pushinteger(L, SandboxRuns(L) + step);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kSandboxRuns);
}

// Whether code of a sandbox is running on L: mb.run runs a chunk in a sandbox's environment, L
// is a coroutine that a sandbox made, or a Lua function on L's stack has a sandbox's
// environment as its _ENV (that covers a sandboxed chunk that trusted code called itself, as
// long as a frame of the chunk is there: a tail call leaves none). Trusted code that a script
// reaches meanwhile (a metamethod that a library function calls, a function the application
// put in the environment, PowerBuilder code calling back) runs on the script's behalf.
bool SandboxRunning(lua_State* L) {
  luaL_checkstack(L, 4, nullptr);
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kSandboxed) != LUA_TTABLE) {
    lua_pop(L, 1);
    return false;
  }
  int set = lua_gettop(L);
  lua_pushthread(L);
  bool in = InSet(L, set) || SandboxRuns(L) > 0;
  lua_Debug ar;
  for (int level = 1; !in && lua_getstack(L, level, &ar); ++level) {
    lua_getinfo(L, "f", &ar);
    if (lua_iscfunction(L, -1))
      lua_pop(L, 1);
    else
      in = RunsInSandbox(L, set);
  }
  lua_settop(L, set - 1);
  return in;
}

// string.dump, refused to sandboxed code, which reaches the library's string table through the
// methods of strings (("").dump) though its own `string` has no dump.
int Dump(lua_State* L) {
  if (SandboxRunning(L)) return luaL_error(L, "not allowed: string.dump");
  return original_dump.load(std::memory_order_relaxed)(L);
}

}  // namespace

bool EnterSandboxRun(lua_State* L, int env) {
  if (lua_type(L, env) != LUA_TTABLE) return false;
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kSandboxed) != LUA_TTABLE) {
    lua_pop(L, 1);
    return false;
  }
  lua_pushvalue(L, env);
  bool in = InSet(L, lua_gettop(L) - 1);
  lua_pop(L, 1);
  if (in) CountSandboxRuns(L, 1);
  return in;
}

void LeaveSandboxRun(lua_State* L) { CountSandboxRuns(L, -1); }

void OpenSandbox(lua_State* L) {
  int top = lua_gettop(L);
  if (lua_getglobal(L, "string") == LUA_TTABLE && lua_getfield(L, -1, "dump") == LUA_TFUNCTION) {
    lua_CFunction f = lua_tocfunction(L, -1);
    if (f != nullptr && f != Dump) original_dump.store(f, std::memory_order_relaxed);
    if (f != nullptr) {
      lua_pushcfunction(L, Dump);
      lua_setfield(L, top + 1, "dump");
    }
  }
  lua_settop(L, top);
}

int PushSandbox(lua_State* L) {
  luaL_checkstack(L, 4, "making the sandbox");
  if (luaL_loadbufferx(L, kSandboxLua, sizeof kSandboxLua - 1, "=moonbridge.sandbox", "t") !=
      LUA_OK) {
    lua_error(L);
  }
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kSandboxed) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_pushinteger(L, 0);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kSandboxRuns);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kSandboxed);
  }
  lua_call(L, 3, 1);
  return 1;
}

}  // namespace contain

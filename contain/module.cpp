// The Lua module `moonbridge`, in package.preload of every state:
//   limit{seconds =, instructions =, memory =, watch =, every =}   the state's limits
//   limit()                       the limits in force, as a table
//   usage()                       {memory =, peak =, seconds =, instructions =}
//   run(chunk, env, opts)         text run in env under opts too; answers as pcall does
//   traceback                     true: failing runs carry Lua's traceback
//   sandbox(opts)                 an environment for untrusted code
#include <cstring>

#include "contain/contain.h"

#include "contain/sandbox.h"

namespace contain {

namespace {

char kModule;         // registry key: the module table
char kTracebackName;  // registry key: the string "traceback", so that reading it allocates nothing

// The option names; `name` (a chunk name) is run's only.
const char* const kLimitNames[] = {"seconds", "instructions", "memory", "watch", "every", "name",
                                   nullptr};

double PositiveNumber(lua_State* L, int value, const char* name) {
  int isnum;
  lua_Number n = lua_tonumberx(L, value, &isnum);
  if (!isnum || !(n > 0)) luaL_error(L, "limit '%s' must be a positive number", name);
  return n;
}

lua_Integer PositiveInteger(lua_State* L, int value, const char* name) {
  int isint;
  lua_Integer n = lua_tointegerx(L, value, &isint);
  if (!isint || n <= 0) luaL_error(L, "limit '%s' must be a positive integer", name);
  return n;
}

// Reads the limits of the table at idx (nil: none). The watch becomes a registry reference;
// the caller owns it.
Limits ReadLimits(lua_State* L, int idx, bool of_run) {
  Limits l;
  if (lua_isnoneornil(L, idx)) return l;
  luaL_checktype(L, idx, LUA_TTABLE);
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    if (lua_type(L, -2) != LUA_TSTRING) luaL_error(L, "limits are named by strings");
    const char* name = lua_tostring(L, -2);
    int which = 0;
    while (kLimitNames[which] != nullptr && std::strcmp(kLimitNames[which], name) != 0) ++which;
    switch (which) {
      case 0: l.seconds = PositiveNumber(L, -1, name); break;
      case 1: l.instructions = PositiveInteger(L, -1, name); break;
      case 2: l.memory = PositiveInteger(L, -1, name); break;
      case 3:
        if (lua_type(L, -1) != LUA_TFUNCTION) luaL_error(L, "limit 'watch' must be a function");
        break;
      case 4: l.every = PositiveNumber(L, -1, name); break;
      case 5:
        if (of_run && lua_type(L, -1) == LUA_TSTRING) break;
        if (of_run) luaL_error(L, "option 'name' must be a string");
        // fall through
      default: luaL_error(L, "unknown limit '%s'", name);
    }
    lua_pop(L, 1);
  }
  if (lua_getfield(L, idx, "watch") == LUA_TFUNCTION)
    l.watch = luaL_ref(L, LUA_REGISTRYINDEX);
  else
    lua_pop(L, 1);
  return l;
}

void PushLimits(lua_State* L, const Limits& l) {
  lua_createtable(L, 0, 5);
  if (l.seconds > 0) {
    lua_pushnumber(L, l.seconds);
    lua_setfield(L, -2, "seconds");
  }
  if (l.instructions > 0) {
    lua_pushinteger(L, l.instructions);
    lua_setfield(L, -2, "instructions");
  }
  if (l.memory > 0) {
    lua_pushinteger(L, l.memory);
    lua_setfield(L, -2, "memory");
  }
  if (l.watch != LUA_NOREF) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, l.watch);
    lua_setfield(L, -2, "watch");
    lua_pushnumber(L, l.every);
    lua_setfield(L, -2, "every");
  }
}

// limit(): the limits in force. limit(t): t's limits replace them.
int Limit(lua_State* L) {
  Guard* g = Guard::Of(L);
  if (lua_isnone(L, 1)) {
    PushLimits(L, g->limits());
    return 1;
  }
  Limits l = ReadLimits(L, 1, false);
  bool metered = l.memory == 0 || g->Meter(L);
  g->Resync(L);
  bool admissible = !metered || l.memory == 0 || g->Admissible(l.memory);
  if (metered && admissible && g->SetLimits(L, l)) return 0;
  if (l.watch != LUA_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, l.watch);
  if (!admissible)
    return luaL_error(L, "memory limit of %I bytes is not above what the state holds (%I bytes)",
                      l.memory, static_cast<lua_Integer>(g->bytes()));
  return luaL_error(L, "not enough memory");
}

// The memory figure is read last, after every allocation that making the table takes.
int Usage(lua_State* L) {
  Guard* g = Guard::Of(L);
  if (!g->Meter(L)) return luaL_error(L, "not enough memory");
  lua_createtable(L, 0, 4);
  lua_pushnumber(L, g->Seconds());
  lua_setfield(L, -2, "seconds");
  lua_pushinteger(L, static_cast<lua_Integer>(g->Instructions()));
  lua_setfield(L, -2, "instructions");
  lua_pushliteral(L, "peak");
  lua_pushliteral(L, "memory");
  g->Resync(L);
  lua_pushinteger(L, static_cast<lua_Integer>(g->bytes()));
  lua_rawset(L, -4);
  lua_pushinteger(L, static_cast<lua_Integer>(g->peak()));
  lua_rawset(L, -3);
  return 1;
}

// Checks the text at 1 and the environment at 2 (a table or nil), and leaves at 4 the chunk's
// name: opts.name, or nil for its text (as load names it). Everything of run that may raise
// before the chunk is loaded, so that it raises before the watch's reference is taken.
void CheckChunk(lua_State* L) {
  luaL_checkstring(L, 1);
  if (!lua_isnil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
  if (lua_type(L, 3) != LUA_TTABLE || lua_getfield(L, 3, "name") != LUA_TSTRING) {
    lua_settop(L, 3);
    lua_pushnil(L);
  }
}

// Loads the text at 1 as a chunk named by the name at 4, with the table at 2 (when not nil)
// as its environment; leaves the chunk, or false and the message. Raises nothing.
bool LoadChunk(lua_State* L) {
  size_t size;
  const char* text = lua_tolstring(L, 1, &size);
  const char* name = lua_isnil(L, 4) ? text : lua_tostring(L, 4);
  if (luaL_loadbufferx(L, text, size, name, "t") != LUA_OK) {
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return false;
  }
  if (!lua_isnil(L, 2)) {
    lua_pushvalue(L, 2);
    lua_setupvalue(L, -2, 1);
  }
  return true;
}

// Whether a debug hook or a finalizer runs on L's stack. Lua runs both with hooks off on their
// thread, so no limit could stop a chunk run there. (A script's hook that runs on a helper thread
// of its own, as it does while a limit is in force, has hooks on.)
bool HooksOff(lua_State* L) {
  lua_Debug ar;
  for (int level = 1; lua_getstack(L, level, &ar); ++level) {
    lua_getinfo(L, "n", &ar);
    const char* what = ar.namewhat != nullptr ? ar.namewhat : "";
    if (std::strcmp(what, "hook") == 0) return true;
    if (std::strcmp(what, "metamethod") == 0 && ar.name != nullptr &&
        std::strcmp(ar.name, "__gc") == 0)
      return true;
  }
  return false;
}

// run(chunk, env, opts): true and the chunk's results, or false and its error. A limit of
// opts that the chunk exceeds ends it with that limit's error; one of an enclosing run goes
// on to end that run.
int RunChunk(lua_State* L) {
  lua_settop(L, 3);
  int opts = 3;
  if (!lua_isnil(L, opts)) luaL_checktype(L, opts, LUA_TTABLE);
  CheckStack(L);
  if (HooksOff(L)) {
    lua_pushboolean(L, 0);
    lua_pushliteral(L, "cannot run inside a debug hook or a finalizer: no limit stops code there");
    return 2;
  }
  CheckChunk(L);
  Limits own = ReadLimits(L, opts, true);
  // The answer's slot, taken before the chunk runs, as pcall takes it: the chunk's results
  // may fill the stack up to its end.
  lua_pushboolean(L, 1);
  int answer = lua_gettop(L);
  if (!LoadChunk(L)) {
    if (own.watch != LUA_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, own.watch);
    return 2;
  }
  int chunk = answer + 1;
  Guard* g = Guard::Of(L);
  Run run;
  if (!g->Enter(L, run, own)) {
    if (own.watch != LUA_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, own.watch);
    return luaL_error(L, "not enough memory");
  }
  bool sandboxed = EnterSandboxRun(L, 2);
  int status = lua_pcall(L, 0, LUA_MULTRET, 0);
  if (sandboxed) LeaveSandboxRun(L);
  bool room = lua_checkstack(L, 1);  // for a limit's message beside what the chunk left
  if (!room) lua_settop(L, chunk);
  bool mine = g->Leave(L, run);
  if (own.watch != LUA_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, own.watch);
  g->RaiseIfTripped(L);
  if (mine) {
    lua_replace(L, chunk);  // the limit's error for what the chunk left
    lua_settop(L, chunk);
    status = LUA_ERRRUN;
  } else if (!room) {
    return luaL_error(L, "too many results");
  }
  if (status != LUA_OK) {
    lua_pushboolean(L, 0);
    lua_replace(L, answer);
  }
  return lua_gettop(L) - answer + 1;
}

// The module table, made at the first require: a state that never asks for it pays nothing.
int LoadModule(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kModule) == LUA_TTABLE) return 1;
  static const luaL_Reg kFunctions[] = {
      {"limit", Limit}, {"usage", Usage}, {"run", RunChunk}, {nullptr, nullptr}};
  luaL_newlib(L, kFunctions);
  lua_pushliteral(L, "traceback");
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kTracebackName);
  lua_pushboolean(L, 0);
  lua_rawset(L, -3);
  PushSandbox(L);
  lua_setfield(L, -2, "sandbox");
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kModule);
  return 1;
}

}  // namespace

bool TracebackOn(lua_State* L) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kModule) != LUA_TTABLE) {
    lua_pop(L, 1);
    return false;
  }
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kTracebackName);
  lua_rawget(L, -2);
  bool on = lua_toboolean(L, -1) != 0;
  lua_pop(L, 2);
  return on;
}

void OpenModule(lua_State* L) {
  OpenSandbox(L);
  lua_getglobal(L, "package");
  if (lua_type(L, -1) == LUA_TTABLE) {
    lua_getfield(L, -1, "preload");
    if (lua_type(L, -1) == LUA_TTABLE) {
      lua_pushcfunction(L, LoadModule);
      lua_setfield(L, -2, "moonbridge");
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

}  // namespace contain

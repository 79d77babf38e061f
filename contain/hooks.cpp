// The script's own hooks, coroutines and message handlers under the guard's hook, the C stack
// checks of the library functions with large C frames that call back into Lua, and the runs
// of code from the application (Call).
//
// Hooks are per thread, and a thread made with lua_newthread starts with its creator's hook.
// A thread made before a limit came into force has none, so coroutine.resume and the
// functions of coroutine.wrap fit the hook of the thread they resume first, tell the guard
// which thread runs, and raise a tripped limit at once in the resuming thread. debug.sethook
// keeps the script's hook beside the guard's: the guard's one C hook passes each event on
// that the script asked for, and debug.gethook answers what the script set.
//
// Lua runs a hook with hooks off on its thread. While a limit is in force the script's hook
// function therefore runs on a helper thread of its own, which carries the guard's hook; the
// debug functions that take a level (getinfo, getlocal, setlocal, traceback), sethook,
// gethook and coroutine.running answer there as on the hooked thread. Without a limit it runs
// as in Lua. xpcall's message handler is chosen when it is called: an error raised with hooks
// off (by a tripped limit, or passed on from a script's hook) reaches it through
// GuardedHandler, which skips it for a tripped limit and runs it on a helper for the other.
#include <atomic>
#include <cstring>

#include "contain/contain.h"

// The string library's pattern functions are the extension's own, with guards (their C loops
// check the limits, and gsub checks the C stack before each callback).
#include "contain/patterns.h"

namespace contain {

namespace {

char kScriptHooks;  // registry key: thread -> its record (below), weak keys
char kRecordMeta;   // registry key: the records' metatable

// A record: {hook, mask bits, count, counted, mask text, helper thread, live}. A record is
// live while it is its thread's: the guard counts the live ones, so that threads without a
// hook of the script's cost no lookups once the last one is gone.
enum Field { kFunction = 1, kMask, kCount, kCounted, kMaskText, kHelper, kLive };

// Pushes the table of the script's hooks; with `make`, creates it when missing (allocates),
// else pushes nil then.
void PushScriptHooks(lua_State* L, bool make) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kScriptHooks) != LUA_TNIL || !make) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kScriptHooks);
}

// Pushes the script's hook record of thread T onto T; false (nothing pushed) when it has none.
bool PushRecord(lua_State* T) {
  PushScriptHooks(T, false);
  if (lua_type(T, -1) != LUA_TTABLE) {
    lua_pop(T, 1);
    return false;
  }
  lua_pushthread(T);
  if (lua_rawget(T, -2) != LUA_TTABLE) {
    lua_pop(T, 2);
    return false;
  }
  lua_remove(T, -2);
  return true;
}

int MaskOf(const char* text, lua_Integer count) {
  int mask = 0;
  if (std::strchr(text, 'c')) mask |= LUA_MASKCALL;
  if (std::strchr(text, 'r')) mask |= LUA_MASKRET;
  if (std::strchr(text, 'l')) mask |= LUA_MASKLINE;
  if (count > 0) mask |= LUA_MASKCOUNT;
  return mask;
}

lua_Integer IntegerField(lua_State* L, int record, Field f) {
  lua_rawgeti(L, record, f);
  lua_Integer v = lua_tointeger(L, -1);
  lua_pop(L, 1);
  return v;
}

// Whether the script's hook takes this event; a count event when its own count is reached.
bool Wants(lua_State* T, int record, const lua_Debug* ar, int step) {
  int mask = static_cast<int>(IntegerField(T, record, kMask));
  switch (ar->event) {
    case LUA_HOOKCALL:
    case LUA_HOOKTAILCALL:
      return (mask & LUA_MASKCALL) != 0;
    case LUA_HOOKRET:
      return (mask & LUA_MASKRET) != 0;
    case LUA_HOOKLINE:
      return (mask & LUA_MASKLINE) != 0;
    case LUA_HOOKCOUNT: {
      lua_Integer count = IntegerField(T, record, kCount);
      if (count <= 0) return false;
      lua_Integer counted = IntegerField(T, record, kCounted) + step;
      bool due = counted >= count;
      lua_pushinteger(T, due ? counted - count : counted);
      lua_rawseti(T, record, kCounted);
      return due;
    }
  }
  return false;
}

// The finalizer of a record: a thread collected with its hook set counts no more.
int RecordCollected(lua_State* L) {
  lua_rawgeti(L, 1, kLive);
  if (lua_toboolean(L, -1)) --Guard::Of(L)->script_hooks;
  return 0;
}

// Pushes a new record of the hook at argument `arg` + 1 (function, mask text, count).
void PushNewRecord(lua_State* L, int arg, lua_Integer count) {
  const char* text = lua_tostring(L, arg + 2);
  lua_createtable(L, kLive, 0);
  lua_pushvalue(L, arg + 1);
  lua_rawseti(L, -2, kFunction);
  lua_pushinteger(L, MaskOf(text, count));
  lua_rawseti(L, -2, kMask);
  lua_pushinteger(L, count > 0 ? count : 0);
  lua_rawseti(L, -2, kCount);
  lua_pushinteger(L, 0);
  lua_rawseti(L, -2, kCounted);
  lua_pushvalue(L, arg + 2);
  lua_rawseti(L, -2, kMaskText);
  lua_pushboolean(L, 0);  // live once stored: its slot is there, so marking it allocates nothing
  lua_rawseti(L, -2, kLive);
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kRecordMeta) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, RecordCollected);
    lua_setfield(L, -2, "__gc");
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kRecordMeta);
  }
  lua_setmetatable(L, -2);
}

// The thread that the script's code on thread L works for: the hooked thread when L is the
// helper running its hook or handler, else L itself.
lua_State* HookedThread(lua_State* L) {
  for (const Guard::HookedCall* c = Guard::Of(L)->hooked_calls(); c != nullptr; c = c->outer)
    if (c->helper == L) return c->hooked;
  return L;
}

// Pushes thread T onto L; T needs one free slot. Returns whether it is the main thread.
int PushThread(lua_State* L, lua_State* T) {
  int main = lua_pushthread(T);
  if (T != L) lua_xmove(T, L, 1);
  return main;
}

// debug.sethook([thread,] hook, mask [, count]) and debug.sethook([thread]) to turn it off.
int SetHook(lua_State* L) {
  int arg = 0;
  lua_State* T = HookedThread(L);
  if (lua_type(L, 1) == LUA_TTHREAD) {
    T = lua_tothread(L, 1);
    arg = 1;
  }
  bool off = lua_isnoneornil(L, arg + 1);
  if (!off) {
    luaL_checktype(L, arg + 1, LUA_TFUNCTION);
    luaL_checkstring(L, arg + 2);
  }
  lua_Integer count = off ? 0 : luaL_optinteger(L, arg + 3, 0);
  PushScriptHooks(L, true);
  int hooks = lua_gettop(L);
  if (arg) lua_pushvalue(L, 1); else PushThread(L, T);
  if (off) lua_pushnil(L); else PushNewRecord(L, arg, count);
  lua_pushvalue(L, -2);
  bool had = lua_rawget(L, hooks) == LUA_TTABLE;
  lua_pushvalue(L, -3);
  lua_pushvalue(L, -3);
  lua_rawset(L, hooks);  // may raise (a new key): the count has not changed yet
  // What may fail has: the record replaced is no longer live, the new one is.
  if (had) {
    lua_pushboolean(L, 0);
    lua_rawseti(L, -2, kLive);
  }
  if (!off) {
    lua_pushboolean(L, 1);
    lua_rawseti(L, -3, kLive);
  }
  Guard* g = Guard::Of(L);
  g->script_hooks += (off ? 0 : 1) - (had ? 1 : 0);
  g->Fit(T);
  return 0;
}

// debug.gethook([thread]): the script's hook, its mask and count; nil, "", 0 for none.
int GetHook(lua_State* L) {
  lua_State* T = HookedThread(L);
  bool given = lua_type(L, 1) == LUA_TTHREAD;
  if (given) T = lua_tothread(L, 1);
  PushScriptHooks(L, false);
  if (lua_type(L, -1) == LUA_TTABLE) {
    if (given) lua_pushvalue(L, 1); else PushThread(L, T);
    if (lua_rawget(L, -2) == LUA_TTABLE) {
      int record = lua_gettop(L);
      lua_rawgeti(L, record, kFunction);
      lua_rawgeti(L, record, kMaskText);
      lua_rawgeti(L, record, kCount);
      return 3;
    }
  }
  lua_pushnil(L);
  lua_pushliteral(L, "");
  lua_pushinteger(L, 0);
  return 3;
}

// Lua's own functions under the wrappers below. Every state of the process has the same
// ones (one Lua library), so each state's setup stores the same values.
enum Wrapped { kResume, kFormat, kConcat, kGetinfo, kGetlocal, kSetlocal, kTraceback, kWrappedCount };
std::atomic<lua_CFunction> originals[kWrappedCount];

template <Wrapped W>
lua_CFunction Original() {
  return originals[W].load(std::memory_order_relaxed);
}

// ---- A helper thread for code that its own thread would run with hooks off ----

int HelperBody(lua_State* H) {
  lua_call(H, lua_gettop(H) - 1, LUA_MULTRET);
  return lua_gettop(H);
}

// Calls the function under the top nargs values of T on helper H (anchored by the caller),
// which carries the guard's hook, and leaves nresults on T. Through lua_resume the helper
// counts T's C calls as its own; the body's lua_call makes a yield fail as in a hook. An
// error, or a limit that tripped meanwhile, is raised on T.
void CallOnHelper(lua_State* T, lua_State* H, int nargs, int nresults) {
  Guard* g = Guard::Of(T);
  if (!lua_checkstack(H, nargs + 2)) luaL_error(T, "stack overflow");
  lua_pushcfunction(H, HelperBody);
  lua_xmove(T, H, nargs + 1);
  g->Fit(H);
  Guard::HookedCall call{H, T, g->hooked_calls()};
  g->set_hooked_calls(&call);
  lua_State* was = g->Running(H);
  int status = lua_resume(H, T, nargs + 1);
  g->Running(was);
  g->set_hooked_calls(call.outer);
  g->Settle(T);
  g->RaiseIfTripped(T);
  if (status == LUA_OK) {
    lua_settop(H, nresults);
    lua_xmove(H, T, nresults);
    return;
  }
  lua_xmove(H, T, 1);
  DivertHandler(T);
  g->set_hook_error(T);
  lua_error(T);
}

// The hooked thread's level that `level` on helper H reaches past H's own frames (the body
// at its bottom not shown), or -1 when it is one of H's.
int LevelPast(lua_State* H, lua_Integer level) {
  lua_Debug ar;
  int frames = 0;
  while (lua_getstack(H, frames, &ar)) ++frames;
  int own = frames - 1;
  return level >= own && level - own < 1000000 ? static_cast<int>(level - own) : -1;
}

// debug.getinfo, getlocal and setlocal over Lua's own: a level on a helper that reaches past
// its frames becomes the hooked thread and its level there.
template <Wrapped W>
int AtHookedLevel(lua_State* L) {
  lua_State* T = HookedThread(L);
  if (T != L && lua_type(L, 1) == LUA_TNUMBER) {
    int exact;
    lua_Integer level = lua_tointegerx(L, 1, &exact);
    int past = exact ? LevelPast(L, level) : -1;
    lua_Debug ar;
    if (past >= 0 && lua_getstack(T, past, &ar) && lua_checkstack(T, 1)) {
      lua_pushinteger(L, past);
      lua_replace(L, 1);
      PushThread(L, T);
      lua_insert(L, 1);
    }
  }
  return Original<W>()(L);
}

// debug.traceback over Lua's own: on a helper, its own frames and then the hooked thread's.
int Traceback(lua_State* L) {
  lua_State* T = HookedThread(L);
  if (T == L || lua_type(L, 1) == LUA_TTHREAD) return Original<kTraceback>()(L);
  const char* message = lua_tostring(L, 1);
  if (message == nullptr && !lua_isnoneornil(L, 1)) {
    lua_pushvalue(L, 1);
    return 1;
  }
  lua_Integer level = luaL_optinteger(L, 2, 1);
  int past = LevelPast(L, level < 0 ? 0 : level);
  if (past >= 0) {
    luaL_traceback(L, T, message, past);
    return 1;
  }
  luaL_traceback(L, L, message, static_cast<int>(level));
  size_t n;
  const char* own = lua_tolstring(L, -1, &n);
  const char* last = own + n - 1;
  while (last > own && !(last[0] == '\n' && last[1] == '\t')) --last;  // the body's line
  if (last == own) last = own + n;
  lua_pushlstring(L, own, static_cast<size_t>(last - own));
  luaL_traceback(L, T, nullptr, 0);
  const char* hooked = lua_tolstring(L, -1, &n);
  const size_t head = sizeof("stack traceback:") - 1;
  lua_pushlstring(L, hooked + head, n - head);
  lua_remove(L, -2);
  lua_concat(L, 2);
  return 1;
}

// coroutine.running: on a helper, the hooked thread.
int RunningThread(lua_State* L) {
  lua_State* T = HookedThread(L);
  if (T != L && !lua_checkstack(T, 1)) T = L;
  lua_pushboolean(L, PushThread(L, T));
  return 2;
}

// ---- Coroutines ----

// coroutine.resume over Lua's own.
int Resume(lua_State* L) {
  Guard* g = Guard::Of(L);
  lua_State* co = lua_tothread(L, 1);
  // Lua's own raises for anything but a coroutine; the running thread must not change then.
  if (co == nullptr) return Original<kResume>()(L);
  if (co != L &&
      (lua_status(co) == LUA_YIELD || (lua_status(co) == LUA_OK && lua_gettop(co) > 0)))
    g->Fit(co);
  lua_State* was = g->Running(co);
  int n = Original<kResume>()(L);
  g->Running(was);
  g->Settle(L);
  g->RaiseIfTripped(L);
  return n;
}

// Why the coroutine co cannot be resumed now, or null when it can.
const char* NotResumable(lua_State* co) {
  int status = lua_status(co);
  if (status == LUA_YIELD) return nullptr;
  if (status != LUA_OK) return "cannot resume dead coroutine";
  lua_Debug ar;
  if (lua_getstack(co, 0, &ar) > 0) return "cannot resume non-suspended coroutine";
  if (lua_gettop(co) == 0) return "cannot resume dead coroutine";
  return nullptr;
}

// A function of coroutine.wrap: resumes its coroutine with its arguments and returns what the
// coroutine yields or returns; an error goes on, with the caller's position before a string.
int ResumeWrapped(lua_State* L) {
  lua_State* co = lua_tothread(L, lua_upvalueindex(1));
  Guard* g = Guard::Of(L);
  int n = lua_gettop(L);
  const char* refused = NotResumable(co);
  if (refused == nullptr && !lua_checkstack(co, n)) refused = "too many arguments to resume";
  if (refused != nullptr) {
    luaL_where(L, 1);
    lua_pushstring(L, refused);
    lua_concat(L, 2);
    return lua_error(L);
  }
  g->Fit(co);
  lua_xmove(L, co, n);
  lua_State* was = g->Running(co);
  int status = lua_resume(co, L, n);
  g->Running(was);
  g->Settle(L);
  g->RaiseIfTripped(L);
  if (status == LUA_OK || status == LUA_YIELD) {
    int results = lua_gettop(co);
    if (!lua_checkstack(L, results + 1)) {
      lua_pop(co, results);
      return luaL_error(L, "too many results to resume");
    }
    lua_xmove(co, L, results);
    return results;
  }
  lua_xmove(co, L, 1);
  if (lua_type(L, -1) == LUA_TSTRING) {
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

int Wrap(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 1);
  lua_pushcclosure(L, ResumeWrapped, 1);
  return 1;
}

// ---- xpcall ----

// xpcall's frame: 1 the message handler in force, 2 the script's handler, 3 true, then the
// function and its arguments. Slot 1 is the script's handler until DivertHandler puts
// GuardedHandler there.
const int kHandlerSlot = 1, kScriptHandlerSlot = 2;

int FinishXpcall(lua_State* L, int status, lua_KContext extra) {
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_pushboolean(L, 0);
    lua_pushvalue(L, -2);
    return 2;
  }
  return lua_gettop(L) - static_cast<int>(extra);
}

int Xpcall(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushboolean(L, 1);
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);
  lua_copy(L, 2, 1);
  int status = lua_pcallk(L, n - 2, LUA_MULTRET, kHandlerSlot, 2, FinishXpcall);
  return FinishXpcall(L, status, 2);
}

// The innermost xpcall frame of thread T, in ar; false when there is none. Needs one slot.
bool InnermostXpcall(lua_State* T, lua_Debug* ar) {
  for (int level = 0; lua_getstack(T, level, ar); ++level) {
    if (!lua_getinfo(T, "f", ar)) return false;
    bool found = lua_tocfunction(T, -1) == Xpcall;
    lua_pop(T, 1);
    if (found) return true;
  }
  return false;
}

// The message handler of an xpcall that DivertHandler reached: none for a tripped limit;
// on a helper for an error passed on from a hook while a limit is in force; else the script's
// own, as Lua calls it.
int GuardedHandler(lua_State* L) {
  Guard* g = Guard::Of(L);
  g->Settle(L);
  lua_Debug ar;
  if (g->Tripped() || !InnermostXpcall(L, &ar) || !lua_getlocal(L, &ar, kScriptHandlerSlot))
    return 1;
  lua_insert(L, 1);
  if (g->hook_error() != L || !g->Limited()) {
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
  }
  lua_newthread(L);
  lua_insert(L, 1);
  CallOnHelper(L, lua_tothread(L, 1), lua_gettop(L) - 2, 1);
  return 1;
}

// A library function that builds its result in a C buffer and may call back into Lua.
template <Wrapped W>
int StackChecked(lua_State* L) {
  CheckStack(L);
  return Original<W>()(L);
}

void PatternSteps(lua_State* L) { Guard::Of(L)->Check(L); }
void PatternCallback(lua_State* L) { CheckStack(L); }

// Replaces table[name], Lua's C function W, by `with` over it.
void Over(lua_State* L, int table, const char* name, Wrapped w, lua_CFunction with) {
  if (originals[w].load(std::memory_order_relaxed) == nullptr) {
    lua_getfield(L, table, name);
    lua_CFunction f = lua_tocfunction(L, -1);
    lua_pop(L, 1);
    if (f == nullptr) return;
    originals[w].store(f, std::memory_order_relaxed);
  }
  lua_pushcfunction(L, with);
  lua_setfield(L, table, name);
}

int LoadedTable(lua_State* L, const char* name) {
  lua_getglobal(L, name);
  return lua_gettop(L);
}

}  // namespace

// T may be a suspended coroutine, whose stack has no room promised.
bool ScriptHookOf(lua_State* T, int* mask, int* count) {
  if (!lua_checkstack(T, 3) || !PushRecord(T)) return false;
  int record = lua_gettop(T);
  *mask = static_cast<int>(IntegerField(T, record, kMask)) & ~LUA_MASKCOUNT;
  *count = static_cast<int>(IntegerField(T, record, kCount));
  lua_pop(T, 1);
  return true;
}

// Pushes the helper thread of a record, made at its first use (or after an error ended it).
lua_State* PushHelper(lua_State* T, int record) {
  if (lua_rawgeti(T, record, kHelper) == LUA_TTHREAD) {
    lua_State* H = lua_tothread(T, -1);
    if (lua_status(H) == LUA_OK && lua_gettop(H) == 0) return H;
  }
  lua_pop(T, 1);
  lua_State* H = lua_newthread(T);
  lua_pushvalue(T, -1);
  lua_rawseti(T, record, kHelper);
  return H;
}

void CallScriptHook(lua_State* T, lua_Debug* ar, int step) {
  static const char* const kEvents[] = {"call", "return", "line", "count", "tail call"};
  if (!PushRecord(T)) return;
  int record = lua_gettop(T);
  if (!Wants(T, record, ar, step)) {
    lua_pop(T, 1);
    return;
  }
  Guard* g = Guard::Of(T);
  bool helped = g->Limited();
  lua_State* H = helped ? PushHelper(T, record) : nullptr;  // anchored on T while it runs
  lua_rawgeti(T, record, kFunction);
  lua_pushstring(T, kEvents[ar->event]);
  if (ar->currentline >= 0) lua_pushinteger(T, ar->currentline); else lua_pushnil(T);
  if (helped) CallOnHelper(T, H, 2, 0); else lua_call(T, 2, 0);
  lua_settop(T, record - 1);
}

void OpenHooks(lua_State* L) {
  int debug = LoadedTable(L, "debug");
  if (lua_type(L, debug) == LUA_TTABLE) {
    lua_pushcfunction(L, SetHook);
    lua_setfield(L, debug, "sethook");
    lua_pushcfunction(L, GetHook);
    lua_setfield(L, debug, "gethook");
    Over(L, debug, "getinfo", kGetinfo, AtHookedLevel<kGetinfo>);
    Over(L, debug, "getlocal", kGetlocal, AtHookedLevel<kGetlocal>);
    Over(L, debug, "setlocal", kSetlocal, AtHookedLevel<kSetlocal>);
    Over(L, debug, "traceback", kTraceback, Traceback);
  }
  lua_pushglobaltable(L);
  lua_pushcfunction(L, Xpcall);
  lua_setfield(L, -2, "xpcall");
  int co = LoadedTable(L, "coroutine");
  if (lua_type(L, co) == LUA_TTABLE) {
    Over(L, co, "resume", kResume, Resume);
    lua_pushcfunction(L, Wrap);
    lua_setfield(L, co, "wrap");
    lua_pushcfunction(L, RunningThread);
    lua_setfield(L, co, "running");
  }
  int string = LoadedTable(L, "string");
  if (lua_type(L, string) == LUA_TTABLE) {
    Over(L, string, "format", kFormat, StackChecked<kFormat>);
    const PatternGuards guards{PatternSteps, PatternCallback};
    OpenPatterns(L, string, guards);
  }
  int table = LoadedTable(L, "table");
  if (lua_type(L, table) == LUA_TTABLE) Over(L, table, "concat", kConcat, StackChecked<kConcat>);
  lua_settop(L, debug - 1);
}

void DivertHandler(lua_State* T) {
  lua_Debug ar;
  if (!InnermostXpcall(T, &ar)) return;
  lua_pushcfunction(T, GuardedHandler);
  if (lua_setlocal(T, &ar, kHandlerSlot) == nullptr) lua_pop(T, 1);
}

namespace {

int RaiseStackError(lua_State* L) {
  lua_pushliteral(L, "C stack overflow");
  return lua_error(L);
}

}  // namespace

void PushStackError(lua_State* L) {
  lua_pushcfunction(L, RaiseStackError);
  lua_pcall(L, 0, 0, 0);
}

void CheckStack(lua_State* L) {
  if (Guard::Of(L)->StackLeft()) return;
  RaiseStackError(L);
}

namespace {

// The error object of a run that a limit stopped: the limit's error; one the message handler
// made from it (with its traceback) stays.
int TripError(lua_State* L) {
  Guard::Of(L)->PushTrip(L);
  size_t n, m;
  const char* trip = lua_tolstring(L, -1, &n);
  const char* made = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &m) : nullptr;
  bool kept = trip != nullptr && made != nullptr && m >= n && std::memcmp(made, trip, n) == 0;
  if (kept) lua_pushvalue(L, 1);
  return 1;
}

// The message handler of a run: a tripped limit's error replaces the error object; then
// Lua's traceback follows a string message when the module's `traceback` is on.
int MessageHandler(lua_State* L) {
  Guard* g = Guard::Of(L);
  if (g->Tripped()) g->PushTripReserved(L);
  if (TracebackOn(L) && lua_type(L, -1) == LUA_TSTRING)
    luaL_traceback(L, L, lua_tostring(L, -1), 1);
  return 1;
}

}  // namespace

int Call(lua_State* L, int nargs, int nresults) {
  Guard* g = Guard::Of(L);
  int base = lua_gettop(L) - nargs;
  bool handler = lua_checkstack(L, 3) && (TracebackOn(L) || g->limits().Any());
  if (handler) {
    lua_pushcfunction(L, MessageHandler);
    lua_insert(L, base);
  }
  int status = lua_pcall(L, nargs, nresults, handler ? base : 0);
  if (handler) lua_remove(L, base);
  if (status != LUA_OK) g->Settle(L);
  if (status != LUA_OK && g->Tripped()) {
    lua_pushcfunction(L, TripError);
    lua_insert(L, -2);
    Guard::Reserve reserve(g);
    lua_pcall(L, 1, 1, 0);  // a failure leaves memory's error, which is as true
  }
  return status;
}

void Open(lua_State* L) {
  OpenHooks(L);
  OpenModule(L);
  LearnBoxFinalizer(L);
}

}  // namespace contain

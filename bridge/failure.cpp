// The error of a failed invocation. Everything the message needs is asked of the host and
// copied first, with the exception already cleared; the message is then made protected, so
// that a memory error while making it frees the copies before it travels on in its place.
#include "bridge/failure.h"

#include <cstdlib>
#include <new>
#include <string>

#include "bridge/bound.h"
#include "bridge/bridge.h"
#include "bridge/descriptor.h"
#include "bridge/text.h"

namespace failure {

namespace {

struct CodeRow {
  PBXRESULT code;
  const char* name;
};

const CodeRow kCodes[] = {
    {-1, "PBX_FAIL"},
    {-2, "PBX_E_REGISTRATION_FAILED"},
    {-3, "PBX_E_BUILD_GROUP_FAILED"},
    {-4, "PBX_E_INVALID_ARGUMENT"},
    {-5, "PBX_E_INVOKE_METHOD_INACCESSABLE"},
    {-6, "PBX_E_INVOKE_WRONG_NUM_ARGS"},
    {-7, "PBX_E_INVOKE_REFARG_ERROR"},
    {-8, "PBX_E_INVOKE_METHOD_AMBIGUOUS"},
    {-9, "PBX_E_INVOKE_FAILURE"},
    {-10, "PBX_E_MISMATCHED_DATA_TYPE"},
    {-11, "PBX_E_OUTOF_MEMORY"},
    {-12, "PBX_E_GET_PBVM_FAILED"},
    {-13, "PBX_E_NO_SUCH_CLASS"},
    {-14, "PBX_E_CAN_NOT_LOCATE_APPLICATION"},
    {-15, "PBX_E_INVALID_METHOD_ID"},
    {-16, "PBX_E_READONLY_ARGS"},
    {-100, "PBX_E_ARRAY_INDEX_OUTOF_BOUNDS"},
};

// What the message says, as texts that live in Describe's frame.
struct Description {
  const char* verb;
  const char* routine;
  bool thrown;
  const char* kind;     // the exception's class name; null when the host names none
  const char* message;  // its getmessage(); null when it gives none
  PBXRESULT code;
};

// The exception's getmessage() ("S": a string function without parameters), copied into out
// (as UTF-8 in Unicode mode) before FreeCallInfo frees the result holder that owns its text.
// An exception that getting the message throws is cleared too, and then there is no message,
// as there is none when memory for the conversion or the copy cannot be had. True when out
// holds one.
bool TakeMessage(IPB_Session* s, pbobject ex, pbclass cls, std::string* out) {
  pbmethodID mid =
      s->GetMethodID(cls, HOST_TEXT("getmessage"), PBRT_FUNCTION, HOST_TEXT("S"), true);
  if (mid == kPbNoMethod) return false;
  PBCallInfo ci{};
  if (s->InitCallInfo(cls, mid, &ci) != PBX_OK) return false;
  PBXRESULT code = s->InvokeObjectFunction(ex, mid, &ci);
  bool thrown = s->HasExceptionThrown() != 0;
  if (thrown) s->ClearException();
  IPB_Value* result = ci.returnValue;
  bool taken = false;
  if (code == PBX_OK && !thrown && result != nullptr) {
    pbstring str = result->GetString();
    LPCTSTR t = result->IsNull() || str == nullptr ? nullptr : s->GetString(str);
    text::FromHost text(t);
    if (text.c_str() != nullptr) {
      try {
        out->assign(text.c_str());
        taken = true;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  s->FreeCallInfo(&ci);
  return taken;
}

int PushMessageBody(lua_State* L) {
  const Description& d = *static_cast<const Description*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (d.verb != nullptr) lua_pushfstring(L, "%s ", d.verb);
  lua_pushstring(L, d.routine != nullptr ? d.routine : "?");
  if (!d.thrown) {
    const char* name = CodeName(d.code);
    if (name != nullptr)
      lua_pushfstring(L, ": invocation failed (%s)", name);
    else
      lua_pushfstring(L, ": invocation failed (result code %d)", static_cast<int>(d.code));
  } else {
    lua_pushliteral(L, ": exception");
    if (d.kind != nullptr) lua_pushfstring(L, " %s", d.kind);
    if (d.message != nullptr) lua_pushfstring(L, ": %s", d.message);
  }
  lua_concat(L, lua_gettop(L));
  return 1;
}

// Pushes the failure's message, or the memory error that making it met. A name whose
// conversion finds no memory is left out (the routine's becomes "?"): the message says less,
// and nothing thrown crosses Lua's frames.
void Describe(lua_State* L, IPB_Session* s, const Routine& routine, const Outcome& o) {
  pbobject ex = o.thrown ? s->GetException() : nullptr;
  if (o.thrown) s->ClearException();
  pbclass kind = ex != nullptr ? s->GetClass(ex) : nullptr;
  text::FromHost kindName(kind != nullptr ? s->GetClassName(kind) : nullptr);
  std::string message;
  bool has_message = kind != nullptr && TakeMessage(s, ex, kind, &message);
  text::FromHost className(routine.name == nullptr && routine.cls != nullptr
                               ? s->GetClassName(routine.cls)
                               : nullptr);
  Description d{routine.verb, routine.name != nullptr ? routine.name : className.c_str(),
                o.thrown, kindName.c_str(), has_message ? message.c_str() : nullptr, o.code};
  lua_pushcfunction(L, PushMessageBody);
  lua_pushlightuserdata(L, &d);
  lua_pcall(L, 1, 1, 0);
}

}  // namespace

void RaiseOutOfMemory(lua_State* L) {
  lua_settop(L, 0);
  lua_pushliteral(L, "not enough memory");
  lua_error(L);
  std::abort();  // lua_error does not return
}

const char* CodeName(PBXRESULT code) {
  for (const CodeRow& row : kCodes)
    if (row.code == code) return row.name;
  return nullptr;
}

void Raise(lua_State* L, IPB_Session* s, const Routine& routine, const Outcome& o) {
  lua_settop(L, 0);
  Describe(L, s, routine, o);
  RaiseAtLevel(L, routine.level);
}

namespace {

// Deeper than any stack Lua lets a program build: a level beyond it names no function.
const int kMaxLevel = 1000000;

lua_CFunction FunctionAt(lua_State* L, lua_Debug* ar) {
  lua_getinfo(L, "f", ar);
  lua_CFunction f = lua_tocfunction(L, -1);
  lua_settop(L, -2);
  return f;
}

// The stack level of the function that called the innermost pbcall running, or of the
// innermost bound function running, which stands for such a function; -1 when none is (not
// reached from either).
int CallerLevel(lua_State* L) {
  lua_Debug ar;
  for (int level = 0; lua_getstack(L, level, &ar); ++level) {
    lua_CFunction f = FunctionAt(L, &ar);
    if (f == LuaPbCall) {
      // A body runs as pbcall, called by the pbcall (or bound function) it is the body of.
      lua_Debug outer;
      if (lua_getstack(L, level + 1, &outer) && FunctionAt(L, &outer) == LuaPbCall) continue;
      return level + 1;
    }
    if (IsBoundFunction(f)) return level;
  }
  return -1;
}

// The level n - 1 functions above `caller`, counting no bound function (one that runs Lua
// code which calls pbcall stands between that code and its caller); past the stack's end, a
// level that names no function.
int LevelAbove(lua_State* L, int caller, int n) {
  lua_Debug ar;
  int level = caller;
  for (int counted = 1; counted < n; ++counted) {
    do {
      if (!lua_getstack(L, ++level, &ar)) return level;
    } while (IsBoundFunction(FunctionAt(L, &ar)));
  }
  return level;
}

}  // namespace

int LevelAsked(lua_State* L) {
  if (lua_type(L, descriptor::kOperationPos) != LUA_TTABLE) return 0;
  lua_pushliteral(L, "_level");
  lua_rawget(L, descriptor::kOperationPos);
  lua_Integer n = lua_isinteger(L, -1) ? lua_tointegerx(L, -1, nullptr) : 0;
  lua_settop(L, -2);
  return n >= 1 && n <= kMaxLevel ? static_cast<int>(n) : 0;
}

void RaiseAtLevel(lua_State* L, int n) {
  int caller = n > 0 ? CallerLevel(L) : -1;
  if (caller >= 0) {
    luaL_where(L, LevelAbove(L, caller, n));
    lua_rotate(L, -2, 1);
    lua_concat(L, 2);
  }
  lua_error(L);
  std::abort();  // lua_error does not return
}

int EndMissing(lua_State* L) {
  lua_pushliteral(L, "_missing");
  if (lua_rawget(L, descriptor::kOperationPos) == LUA_TSTRING) RaiseAtLevel(L, LevelAsked(L));
  lua_settop(L, -2);
  return 1;
}

}  // namespace failure

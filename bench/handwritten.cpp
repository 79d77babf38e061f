// Hand-written Lua bindings of the host calls that pbcall makes, the yardsticks of the
// benchmark: each function does exactly the host's part of one pbcall operation and nothing of
// the descriptor protocol. The checked ones take the session and the name as arguments and
// check the session, as a binding for general use would; the minimal ones are the host's floor.
// Every one that invokes does what any sound binding does: it checks InitCallInfo's result, and
// after the invocation the result code and HasExceptionThrown. The protocol floor adds what
// pbcall's protocol requires and nothing else. Loaded into the
// benchmark's n_lua state with package.loadlib.
#include <lua.hpp>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "host/pbni.h"

namespace {

IPB_Session* SessionAt(lua_State* L) {
  luaL_checktype(L, 1, LUA_TLIGHTUSERDATA);
  return static_cast<IPB_Session*>(lua_touserdata(L, 1));
}

template <typename T>
T HandleAt(lua_State* L, int pos) {
  return static_cast<T>(lua_touserdata(L, pos));
}

// The host calls of pbcall's long global read, in its order; the value pushed.
inline int PushLongGlobal(lua_State* L, IPB_Session* s, const char* name) {
  pbfieldID id = s->GetGlobalVarID(name);
  if (s->IsGlobalVarObject(id) || s->IsGlobalVarArray(id) ||
      s->GetGlobalVarType(id) != pbvalue_long)
    return 0;
  pbboolean isNull = 0;
  pblong v = s->GetLongGlobalVar(id, isNull);
  if (isNull)
    lua_pushnil(L);
  else
    lua_pushinteger(L, v);
  return 1;
}

// readlong(session, name): a long global.
int ReadLong(lua_State* L) { return PushLongGlobal(L, SessionAt(L), lua_tostring(L, 2)); }

// The system functions' class, found once as a recorded target finds it.
int SystemClass(lua_State* L) {
  IPB_Session* s = SessionAt(L);
  lua_pushlightuserdata(L, s->FindClass(s->GetSystemGroup(), "SystemFunctions"));
  return 1;
}

bool IsLongHolder(IPB_Value* v) {
  return !v->IsObject() && !v->IsArray() && !v->IsEnum() && v->GetType() == pbvalue_long;
}

// A failed invocation as any sound binding ends it, now that the host reports failures through
// the result code and a pending exception: the exception cleared, the call information freed,
// a Lua error raised. The benchmark never takes this path; the checks that lead to it it takes
// on every call.
[[noreturn]] void FailInvocation(lua_State* L, IPB_Session* s, PBCallInfo* ci, bool thrown) {
  if (thrown) s->ClearException();
  s->FreeCallInfo(ci);
  luaL_error(L, "invocation failed");
  std::abort();  // luaL_error does not return
}

// Makes the call information; false, with nothing to free, when the host makes none.
inline bool BeginCall(IPB_Session* s, pbclass cls, pbmethodID mid, PBCallInfo* ci) {
  *ci = PBCallInfo{};
  return s->InitCallInfo(cls, mid, ci) == PBX_OK && ci->pArgs != nullptr;
}

// Runs the function (of the object, or else of the class), examines how it ended (the result
// code, then the session's exception), pushes its long result and frees the call information.
// With `probe`, the result holder is probed first, as pbcall probes it; false when it is not a
// long.
inline bool InvokeAndPushLong(lua_State* L, IPB_Session* s, pbclass cls, pbobject obj,
                              pbmethodID mid, PBCallInfo* ci, bool probe) {
  PBXRESULT code = obj != nullptr ? s->InvokeObjectFunction(obj, mid, ci)
                                  : s->InvokeClassFunction(cls, mid, ci);
  bool thrown = s->HasExceptionThrown() != 0;
  if (code != PBX_OK || thrown) FailInvocation(L, s, ci, thrown);
  bool isLong = !probe || IsLongHolder(ci->returnValue);
  if (isLong) {
    pblong v = ci->returnValue->GetLong();
    if (ci->returnValue->IsNull())
      lua_pushnil(L);
    else
      lua_pushinteger(L, v);
  }
  s->FreeCallInfo(ci);
  return isLong;
}

// Invokes a long function of two longs, its arguments at `first` and the next position, and
// pushes its result.
inline int InvokeLLL(lua_State* L, IPB_Session* s, pbclass cls, pbobject obj, pbmethodID mid,
                     int first) {
  PBCallInfo ci;
  if (!BeginCall(s, cls, mid, &ci)) return 0;
  ci.pArgs->GetAt(0)->SetLong(static_cast<pblong>(lua_tointegerx(L, first, nullptr)));
  ci.pArgs->GetAt(1)->SetLong(static_cast<pblong>(lua_tointegerx(L, first + 1, nullptr)));
  InvokeAndPushLong(L, s, cls, obj, mid, &ci, false);
  return 1;
}

// A long function of two longs: name and signature at `at` and the next position, the two
// arguments after them; the result pushed.
int CallLLL(lua_State* L, IPB_Session* s, pbclass cls, pbobject obj, int at) {
  pbmethodID mid =
      s->GetMethodID(cls, lua_tostring(L, at), PBRT_FUNCTION, lua_tostring(L, at + 1), true);
  if (mid == kPbNoMethod) return 0;
  return InvokeLLL(L, s, cls, obj, mid, at + 2);
}

// classcall(session, class, name, sign, a, b)
int ClassCall(lua_State* L) {
  IPB_Session* s = SessionAt(L);
  return CallLLL(L, s, HandleAt<pbclass>(L, 2), nullptr, 3);
}

// classof(session, object): the class, found once as a recorded object target finds it.
int ClassOf(lua_State* L) {
  IPB_Session* s = SessionAt(L);
  lua_pushlightuserdata(L, s->GetClass(HandleAt<pbobject>(L, 2)));
  return 1;
}

// objectcall(session, object, class, name, sign, a, b)
int ObjectCall(lua_State* L) {
  IPB_Session* s = SessionAt(L);
  return CallLLL(L, s, HandleAt<pbclass>(L, 3), HandleAt<pbobject>(L, 2), 4);
}

// ---- The minimal bindings: the floor ---------------------------------------------------------
// Closures over everything that does not change from call to call (the session, the handles,
// the name and the signature), with no check at all: what remains is the host's part of the
// operation, and Lua's cost of one C call that pushes one value.

IPB_Session* UpSession(lua_State* L) {
  return static_cast<IPB_Session*>(lua_touserdata(L, lua_upvalueindex(1)));
}

int MinimalReadBody(lua_State* L) {
  return PushLongGlobal(L, UpSession(L), lua_tostring(L, lua_upvalueindex(2)));
}

// A maker of minimal bindings: a closure of the body over the maker's first n arguments.
template <lua_CFunction Body, int N>
int Closure(lua_State* L) {
  lua_settop(L, N);
  lua_pushcclosure(L, Body, N);
  return 1;
}

// The upvalues: session, class, name, signature, and for an object function the object.
int MinimalCallBody(lua_State* L) {
  IPB_Session* s = UpSession(L);
  pbclass cls = HandleAt<pbclass>(L, lua_upvalueindex(2));
  pbobject obj = HandleAt<pbobject>(L, lua_upvalueindex(5));
  pbmethodID mid = s->GetMethodID(cls, lua_tostring(L, lua_upvalueindex(3)), PBRT_FUNCTION,
                                  lua_tostring(L, lua_upvalueindex(4)), true);
  if (mid == kPbNoMethod) return 0;
  return InvokeLLL(L, s, cls, obj, mid, 1);
}


// The global function of the name, whose class is found on every call, as a call without a
// target must find it; the two long arguments at 1 and 2.
// The global function of the name in upvalue 2 and the signature in upvalue 3, found anew.
pbmethodID FindGlobalFunction(lua_State* L, IPB_Session* s, pbclass* cls) {
  const char* name = lua_tostring(L, lua_upvalueindex(2));
  pbgroup group = s->FindGroup(name, pbgroup_function);
  *cls = group != nullptr ? s->FindClass(group, name) : nullptr;
  if (*cls == nullptr) return kPbNoMethod;
  return s->GetMethodID(*cls, name, PBRT_FUNCTION, lua_tostring(L, lua_upvalueindex(3)), true);
}

int MinimalGlobalBody(lua_State* L) {
  IPB_Session* s = UpSession(L);
  pbclass cls;
  pbmethodID mid = FindGlobalFunction(L, s, &cls);
  if (mid == kPbNoMethod) return 0;
  return InvokeLLL(L, s, cls, nullptr, mid, 1);
}


// ---- Long arrays, as a binding written for them would move them ------------------------------
// One dimension, unbounded, long items; a table's items are 1 to its length (lua_rawlen), nil
// a null item, anything but an integer an error.

// The array's length when the host describes it as an unbounded array of longs; -1 otherwise.
pblong LongArrayLength(IPB_Session* s, pbarray a) {
  PBArrayInfo* info = a != nullptr ? s->GetArrayInfo(a) : nullptr;
  if (info == nullptr) return -1;
  bool fits = info->arrayType == PBArrayInfo::UnboundedArray && info->numDimensions == 1 &&
              info->valueType == pbvalue_long;
  s->ReleaseArrayInfo(info);
  return fits ? s->GetArrayLength(a) : -1;
}

void PushLongItems(lua_State* L, IPB_Session* s, pbarray a) {
  pblong n = LongArrayLength(s, a);
  if (n < 0) {
    lua_pushnil(L);
    return;
  }
  lua_createtable(L, static_cast<int>(n), 0);
  for (pblong k = 1; k <= n; ++k) {
    pbboolean isNull = 0;
    pblong v = s->GetLongArrayItem(a, &k, isNull);
    if (isNull)
      lua_pushnil(L);
    else
      lua_pushinteger(L, v);
    lua_rawseti(L, -2, k);
  }
}

void StoreLongItems(lua_State* L, IPB_Session* s, int pos, pbarray a) {
  const pblong n = static_cast<pblong>(lua_rawlen(L, pos));
  for (pblong k = 1; k <= n; ++k) {
    int isInteger = 0;
    lua_rawgeti(L, pos, k);
    lua_Integer v = lua_tointegerx(L, -1, &isInteger);
    if (lua_isnil(L, -1))
      s->SetArrayItemToNull(a, &k);
    else if (isInteger)
      s->SetLongArrayItem(a, &k, static_cast<pblong>(v));
    else
      luaL_error(L, "item %d is no integer", static_cast<int>(k));
    lua_settop(L, -2);
  }
}

// The long array global of the name in upvalue 2, or null.
pbarray ArrayGlobal(IPB_Session* s, lua_State* L, pbfieldID* id) {
  *id = s->GetGlobalVarID(lua_tostring(L, lua_upvalueindex(2)));
  if (*id == kPbNoField || !s->IsGlobalVarArray(*id)) return nullptr;
  pbboolean isNull = 0;
  return s->GetArrayGlobalVar(*id, isNull);
}

int ArrayReadBody(lua_State* L) {
  IPB_Session* s = UpSession(L);
  pbfieldID id;
  PushLongItems(L, s, ArrayGlobal(s, L, &id));
  return 1;
}

// The table at 1 replaces the whole array: a new one, of the type the current one has.
int ArrayWriteBody(lua_State* L) {
  IPB_Session* s = UpSession(L);
  luaL_checktype(L, 1, LUA_TTABLE);
  pbfieldID id;
  if (LongArrayLength(s, ArrayGlobal(s, L, &id)) < 0) return 0;
  pbarray fill = s->NewUnboundedSimpleArray(pbvalue_long);
  StoreLongItems(L, s, 1, fill);
  s->SetArrayGlobalVar(id, fill);
  return 0;
}

// A global function of one long array argument and a long result; the table at 1 fills the
// array that the host prepared in the argument's holder.
int ArrayCallBody(lua_State* L) {
  IPB_Session* s = UpSession(L);
  luaL_checktype(L, 1, LUA_TTABLE);
  pbclass cls;
  pbmethodID mid = FindGlobalFunction(L, s, &cls);
  if (mid == kPbNoMethod) return 0;
  PBCallInfo ci;
  if (!BeginCall(s, cls, mid, &ci)) return 0;
  IPB_Value* holder = ci.pArgs->GetAt(0);
  pbarray a = holder->IsArray() ? holder->GetArray() : nullptr;
  if (LongArrayLength(s, a) < 0) {
    s->FreeCallInfo(&ci);
    return 0;
  }
  StoreLongItems(L, s, 1, a);
  holder->SetArray(a);
  InvokeAndPushLong(L, s, cls, nullptr, mid, &ci, false);
  return 1;
}


// ---- The protocol's floor --------------------------------------------------------------------
// What pbcall cannot leave out for descriptors without metatables: the session compared, both
// positions' types and metatables asked, the operation's `_pbtype`, a recorded target's
// `_finished` and the handle the operation passes, the method's `_name` and `_sign`, and for a
// call the holder count and each holder's probes (IsObject, IsArray, IsEnum, GetType) before
// its value moves, and the outcome examined as every binding examines it. Nothing else: no dispatch, no conversion table, no protection. A closure
// over the session and the key strings; it handles only what the benchmark passes it.

enum FloorUp {
  kUpSession = 1, kUpPbType, kUpFinished, kUpPbClass, kUpPbObject, kUpName, kUpSign
};

// Pushes descriptor[key] of the table at pos, raw; returns its type.
int FloorKey(lua_State* L, int pos, FloorUp key) {
  lua_pushvalue(L, lua_upvalueindex(key));
  return lua_rawget(L, pos);
}

// A handle key of the target.
void* FloorHandle(lua_State* L, FloorUp key) {
  return FloorKey(L, 2, key) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, -1) : nullptr;
}

int FloorFail(lua_State* L) { return luaL_error(L, "floor: not a case it handles"); }

// The protocol's call (31, 32) probes each holder; the shaped one (61) takes the holders'
// types from the signature it matched and checks that each value fits a long as it stands.
int FloorInvoke(lua_State* L, IPB_Session* s, pbclass cls, pbobject obj, int values,
                bool shaped) {
  FloorKey(L, 3, kUpName);
  FloorKey(L, 3, kUpSign);
  pbmethodID mid =
      s->GetMethodID(cls, lua_tostring(L, -2), PBRT_FUNCTION, lua_tostring(L, -1), true);
  if (mid == kPbNoMethod) return FloorFail(L);
  PBCallInfo ci;
  if (!BeginCall(s, cls, mid, &ci)) return FloorFail(L);
  pbint count = shaped ? 2 : ci.pArgs->GetCount();
  for (pbint i = 0; i < count; ++i) {
    IPB_Value* holder = ci.pArgs->GetAt(i);
    int isInteger = 0;
    lua_Integer v = 4 + i <= values ? lua_tointegerx(L, 4 + i, &isInteger) : 0;
    bool fits = shaped ? isInteger && v >= INT32_MIN && v <= INT32_MAX
                       : IsLongHolder(holder) && 4 + i <= values;
    if (!fits) {
      s->FreeCallInfo(&ci);
      return FloorFail(L);
    }
    holder->SetLong(static_cast<pblong>(v));
  }
  return InvokeAndPushLong(L, s, cls, obj, mid, &ci, !shaped) ? 1 : FloorFail(L);
}

// The class of the global function that the operation's `_name` names, found anew.
pbclass FloorGlobalFunction(lua_State* L, IPB_Session* s) {
  FloorKey(L, 3, kUpName);
  const char* name = lua_tostring(L, -1);
  pbgroup group = s->FindGroup(name, pbgroup_function);
  pbclass cls = group != nullptr ? s->FindClass(group, name) : nullptr;
  lua_settop(L, -2);
  return cls;
}

// floor(session, target, operation, values...) for a long global read (21) and a long function
// of two longs of a class (31) or an object (32), and a global function of that signature
// without a target, shaped (61).
int FloorCall(lua_State* L) {
  IPB_Session* s = static_cast<IPB_Session*>(lua_touserdata(L, 1));
  if (s == nullptr || s != UpSession(L)) return luaL_argerror(L, 1, "not the session");
  const int values = lua_gettop(L);
  const bool target = lua_type(L, 2) == LUA_TTABLE;
  if (lua_type(L, 3) != LUA_TTABLE || (target && lua_getmetatable(L, 2)) ||
      lua_getmetatable(L, 3))
    return FloorFail(L);
  FloorKey(L, 3, kUpPbType);
  const lua_Integer code = lua_tointegerx(L, -1, nullptr);
  pbclass cls = nullptr;
  pbobject obj = nullptr;
  if (target) {
    FloorKey(L, 2, kUpFinished);
    if (!lua_toboolean(L, -1)) return FloorFail(L);
    if (code != 21) cls = static_cast<pbclass>(FloorHandle(L, kUpPbClass));
    if (code == 32) obj = static_cast<pbobject>(FloorHandle(L, kUpPbObject));
  }
  if (code == 21) {
    FloorKey(L, 3, kUpName);
    return PushLongGlobal(L, s, lua_tostring(L, -1));
  }
  if (code == 61 && !target && (cls = FloorGlobalFunction(L, s)) != nullptr)
    return FloorInvoke(L, s, cls, nullptr, values, true);
  if ((code == 31 && cls != nullptr) || (code == 32 && obj != nullptr))
    return FloorInvoke(L, s, cls, obj, values, false);
  return FloorFail(L);
}

// protocol_floor(session): the floor function for this session.
int ProtocolFloor(lua_State* L) {
  lua_settop(L, 1);
  for (const char* key : {"_pbtype", "_finished", "_pbclass", "_pbobject", "_name", "_sign"})
    lua_pushstring(L, key);
  lua_pushcclosure(L, FloorCall, kUpSign);
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_handwritten(lua_State* L) {
  const luaL_Reg functions[] = {
      {"protocol_floor", ProtocolFloor}, {"readlong", ReadLong},
      {"systemclass", SystemClass},      {"classcall", ClassCall},
      {"classof", ClassOf},              {"objectcall", ObjectCall},
      // minimal_read(session, name): a function of no arguments that reads the long global.
      {"minimal_read", Closure<MinimalReadBody, 2>},
      // minimal_call(session, class, name, sign[, object]): a function of the two long
      // arguments that calls the class's (or the object's) long function of two longs.
      {"minimal_call", Closure<MinimalCallBody, 5>},
      // minimal_global(session, name, sign): the same for a global function.
      {"minimal_global", Closure<MinimalGlobalBody, 3>},
      // minimal_array_read(session, name), minimal_array_write(session, name): the long array
      // global; minimal_array_call(session, name, sign): a global function of one long array.
      {"minimal_array_read", Closure<ArrayReadBody, 2>},
      {"minimal_array_write", Closure<ArrayWriteBody, 2>},
      {"minimal_array_call", Closure<ArrayCallBody, 3>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

// pbcall: the Lua global through which Lua code reaches the running PowerBuilder application.
//
// A call is pbcall(session, target, operation, values...). The target descriptor at position 2
// is resolved into host handles, and the resolution is recorded in the table itself so that a
// later call with the same table skips the lookup. The operation descriptor at position 3 names
// the operation by its `_pbtype`. pbcall returns the value on top of the stack when the
// operation ends: the one value the operation pushed, or else the last argument it was given.
// Codes beyond the protocol's table go to the shaped operations (shapes.cpp: arrays, objects as
// arguments, by-reference results, strict conversion), which may return more than one value.
//
// Every descriptor key is read and written through lua_gettable and lua_settable, so a
// descriptor's metamethods take part and may raise. Resolution holds no host resource while
// they run; an operation that holds one (call information, a lent text, a new reference) must
// not let a Lua error pass while it does, or must run that part protected.
#include <cstdint>
#include <cstdio>

#include "bridge/bridge.h"
#include "bridge/descriptor.h"
#include "bridge/text.h"

namespace {

using descriptor::kOperationPos;
using descriptor::kSessionPos;
using descriptor::kTargetPos;
using descriptor::kNoName;
using descriptor::PushKey;
using descriptor::ReadHandleKey;
using descriptor::SetHandleKey;

// Target kinds. Kinds from kFirstObjectKind up name an object; the others resolve nothing.
const int32_t kSystemFunctions = 2;
const int32_t kUserObjectClass = 3;
const int32_t kWindowClass = 4;
const int32_t kFirstObjectKind = 20;

// What a descriptor number that does not fit in 32 bits (or NaN) counts as: no target kind
// that resolves and no operation code.
const int32_t kNoNumber = INT32_MIN;

// Longest target name kept for the operation's trace line (PowerBuilder names are shorter).
const int kNameCopy = 128;

// One call's resolution. A diagnostic build copies the target's name, because the Lua string it
// came from may be held by no one once its stack slot is popped (a number converted in place, a
// string made by an __index function) and may be collected before the operation traces it.
struct Resolution {
  Target target;
  char name[kNameCopy];
};

// ---- The session -----------------------------------------------------------------------------

// Raised for a light userdata that is not a session of this object: the same argument error
// that luaL_checktype raises for a value of the wrong type.
int UnknownSessionError(lua_State* L) {
  const char* msg = lua_pushfstring(L, "%s expected, got light userdata",
                                    lua_typename(L, LUA_TLIGHTUSERDATA));
  return luaL_argerror(L, kSessionPos, msg);
}

// The session at position 1. Only a session that the host has handed to this object passes, so
// no other pointer ever reaches the host as one. Runs on every call: one type test and a scan
// of a few pointers.
IPB_Session* CheckSession(lua_State* L) {
  luaL_checktype(L, kSessionPos, LUA_TLIGHTUSERDATA);
  void* session = lua_touserdata(L, kSessionPos);
  const SessionRegistry* known = SessionRegistry::of(L);
  if (known == nullptr || !known->knows(session)) UnknownSessionError(L);
  return static_cast<IPB_Session*>(session);
}

// ---- Descriptor keys -------------------------------------------------------------------------

// Toward zero; NaN and values outside the 32-bit range give kNoNumber.
int32_t TruncateToInt32(lua_Number n) {
  if (!(n > -2147483649.0 && n < 2147483648.0)) return kNoNumber;
  return static_cast<int32_t>(n);
}

// A number: a number or a numeric string counts as its value, anything else as 0.
int32_t NumberAt(lua_State* L, int idx) { return TruncateToInt32(lua_tonumberx(L, idx, nullptr)); }

int32_t ReadNumberKey(lua_State* L, int pos, descriptor::Key key) {
  PushKey(L, pos, key);
  int32_t n = NumberAt(L, -1);
  lua_settop(L, -2);
  return n;
}

// Pushes the target's `_name` and returns its text, or null when it has none. The text is
// valid until the caller pops the value.
const char* PushName(lua_State* L) {
  PushKey(L, kTargetPos, descriptor::kName);
  return lua_tolstring(L, -1, nullptr);
}

void KeepName(Resolution* r, const char* name) {
  if (!kTracing || name == nullptr) return;
  std::snprintf(r->name, sizeof r->name, "%s", name);
  r->target.name = r->name;
}

// ---- Target resolution -----------------------------------------------------------------------

// A recorded target: its handles as they stand, with no host call. `_pbobject` is read anew on
// every call, so Lua may point a recorded descriptor at another object (it keeps the class).
// The keys are read in this order and their values popped together.
void TakeRecorded(lua_State* L, Target* t) {
  const bool group = PushKey(L, kTargetPos, descriptor::kPbGroup) == LUA_TLIGHTUSERDATA;
  const bool cls = PushKey(L, kTargetPos, descriptor::kPbClass) == LUA_TLIGHTUSERDATA;
  const bool object = PushKey(L, kTargetPos, descriptor::kPbObject) == LUA_TLIGHTUSERDATA;
  t->group = static_cast<pbgroup>(group ? lua_touserdata(L, -3) : nullptr);
  t->cls = static_cast<pbclass>(cls ? lua_touserdata(L, -2) : nullptr);
  t->object = static_cast<pbobject>(object ? lua_touserdata(L, -1) : nullptr);
  lua_settop(L, -4);
}

void ResolveSystemFunctions(lua_State* L, Target* t) {
  t->group = t->session->GetSystemGroup();
  if (t->group != nullptr) t->cls = t->session->FindClass(t->group, HOST_TEXT("SystemFunctions"));
  MarkTargetResolved(L, kTargetPos, t->group, t->cls);
}

// Kinds 3 and 4: the class named by `_name`, which lives in the group of the same name. A
// missing name or group is not passed to the host; the target then resolves to nothing, and
// that is recorded like any other result.
void ResolveNamedClass(lua_State* L, Resolution* r, pbgroup_type kind) {
  Target* t = &r->target;
  const char* name = PushName(L);
  if (kind == pbgroup_window)
    MB_TRACE("window class %s", name ? name : kNoName);
  else
    MB_TRACE("userobject class %s", name ? name : kNoName);
  if (name != nullptr) {
    text::ToHost host(name);
    t->group = t->session->FindGroup(host, kind);
    if (t->group != nullptr) t->cls = t->session->FindClass(t->group, host);
  }
  KeepName(r, name);
  lua_settop(L, -2);
  MarkTargetResolved(L, kTargetPos, t->group, t->cls);
}

// The object range: the object in `_pbobject` and its class. Objects belong to no group here.
void ResolveObject(lua_State* L, Resolution* r) {
  Target* t = &r->target;
  t->object = static_cast<pbobject>(ReadHandleKey(L, kTargetPos, descriptor::kPbObject));
  const char* name = PushName(L);
  MB_TRACE("object %s", name ? name : kNoName);
  KeepName(r, name);
  lua_settop(L, -2);
  if (t->object != nullptr) t->cls = t->session->GetClass(t->object);
  MarkTargetResolved(L, kTargetPos, nullptr, t->cls);
}

void ResolveTarget(lua_State* L, Resolution* r) {
  // Both keys are read; a recorded target does not look at the kind it read.
  PushKey(L, kTargetPos, descriptor::kPbType);
  PushKey(L, kTargetPos, descriptor::kFinished);
  bool finished = lua_toboolean(L, -1) != 0;
  int32_t kind = finished ? 0 : NumberAt(L, -2);
  lua_settop(L, -3);
  if (finished) {
    TakeRecorded(L, &r->target);
  } else if (kind == kSystemFunctions) {
    ResolveSystemFunctions(L, &r->target);
  } else if (kind == kUserObjectClass) {
    ResolveNamedClass(L, r, pbgroup_userobject);
  } else if (kind == kWindowClass) {
    ResolveNamedClass(L, r, pbgroup_window);
  } else if (kind >= kFirstObjectKind) {
    ResolveObject(L, r);
  }
}

// ---- Dispatch --------------------------------------------------------------------------------

typedef void (*Operation)(lua_State* L, const Target& t);

template <VarFamily F>
void Read(lua_State* L, const Target& t) { ReadVariable(L, t, F); }

template <VarFamily F>
void Write(lua_State* L, const Target& t) { WriteVariable(L, t, F); }

template <Invocation How>
void Invoke(lua_State* L, const Target& t) { InvokeMethod(L, t, How); }

// Code 20, and every code not named here, is no operation: the call ends after resolution.
Operation OperationFor(int32_t code) {
  switch (code) {
    case 21: return Read<VarFamily::Global>;
    case 22: return Write<VarFamily::Global>;
    case 23: return Read<VarFamily::Shared>;
    case 24: return Write<VarFamily::Shared>;
    case 25: return Read<VarFamily::Instance>;
    case 26: return Write<VarFamily::Instance>;
    case 31: return Invoke<Invocation::ClassFunction>;
    case 32: return Invoke<Invocation::ObjectFunction>;
    case 33: return Invoke<Invocation::Event>;
    case 41: return CreateObject;
    case 42: return ReleaseObject;
    case 43: return OpenWindow;
    case 44: return CloseWindow;
    default: return nullptr;
  }
}

}  // namespace

int LuaPbCall(lua_State* L) {
  IPB_Session* session = CheckSession(L);
  Resolution r;
  r.target = Target{session, nullptr, nullptr, nullptr, nullptr};
  if (lua_type(L, kTargetPos) == LUA_TTABLE) ResolveTarget(L, &r);
  if (lua_type(L, kOperationPos) != LUA_TTABLE) return 1;
  int32_t code = ReadNumberKey(L, kOperationPos, descriptor::kPbType);
  Operation run = OperationFor(code);
  if (run != nullptr) {
    run(L, r.target);
    return 1;
  }
  ShapedOperation shaped = ShapedOperationFor(code);
  return shaped != nullptr ? shaped(L, r.target) : 1;
}

namespace {

// pbcall's upvalues: the key strings (descriptor::Key order), then the bodies (Body order),
// each body a closure over the first of the same key strings, up to the last one it uses.
struct BodyRow {
  lua_CFunction body;
  int keys;
};

const BodyRow kBodies[] = {
    {StoreArgumentsBody, descriptor::kPbObject + 1},  // an any argument's `_pbobject`
    {RecordCreatedBody, descriptor::kPbGroup + 1},    // a new object's target keys
};
const int kBodyCount = sizeof kBodies / sizeof kBodies[0];
static_assert(static_cast<int>(Body::RecordCreated) == kBodyCount - 1,
              "kBodies is indexed by Body");

}  // namespace

const char* const descriptor::kKeyText[descriptor::kKeyCount] = {
    "_pbobject", "_pbtype", "_finished", "_pbclass", "_pbgroup", "_name", "_sign"};

void RegisterPbCall(lua_State* L) {
  const int keys = descriptor::kKeyCount;
  luaL_checkstack(L, 2 * keys + kBodyCount, "registering pbcall");
  int base = lua_gettop(L);
  for (const char* key : descriptor::kKeyText) lua_pushstring(L, key);
  for (const BodyRow& row : kBodies) {
    for (int k = 1; k <= row.keys; ++k) lua_pushvalue(L, base + k);
    lua_pushcclosure(L, row.body, row.keys);
  }
  lua_pushcclosure(L, LuaPbCall, keys + kBodyCount);
  lua_setglobal(L, "pbcall");
}

void PushBody(lua_State* L, Body body) {
  lua_pushvalue(L, lua_upvalueindex(1 + descriptor::kKeyCount + static_cast<int>(body)));
}

void MarkTargetResolved(lua_State* L, int pos, pbgroup group, pbclass cls) {
  pos = lua_absindex(L, pos);
  if (group != nullptr) SetHandleKey(L, pos, descriptor::kPbGroup, group);
  if (cls != nullptr) SetHandleKey(L, pos, descriptor::kPbClass, cls);
  descriptor::PushKeyString(L, descriptor::kFinished);
  lua_pushboolean(L, 1);
  lua_settable(L, pos);
}

// pbcall: the Lua global through which Lua code reaches the running PowerBuilder application.
//
// A call is pbcall(session, target, operation, values...). The target descriptor at position 2
// is resolved into host handles, and the resolution is recorded in the table itself so that a
// later call with the same table skips the lookup. The operation descriptor at position 3 names
// the operation by its `_pbtype`. pbcall returns the value on top of the stack when the
// operation ends: the one value the operation pushed, or else the last argument it was given.
// Codes beyond the protocol's table go to the shaped operations (variables.cpp, invoke.cpp:
// arrays, objects as arguments, by-reference results, strict conversion), on the same variable
// layer and invocation sequence as the protocol's; 61 to 63 may return more than one value.
//
// Descriptor keys are written through lua_settable, and read through lua_gettable from a
// descriptor that has a metatable, so its metamethods take part and may raise. Resolution holds
// no host resource while they run; an operation that holds one (call information, a lent text,
// a new reference) must not let a Lua error pass while it does, or must run that part
// protected. With a metatable on either descriptor every key is read in the protocol's order:
// the target's `_pbtype` and `_finished`, then what its kind resolves from, then the
// operation's `_pbtype` and the operation's own keys.
//
// From a table without a metatable a read has no effect but its cost. So a plain call, where
// neither descriptor has one, reads raw, reads the operation's code first, and reads from the
// target only what the operation uses (NeedsOf). It asks once, at the start: what
// runs in between is the host's lookups and writes into a table without a metatable, which run
// no Lua code (a finalizer aside, whose moment no program can rely on).
#include <cstdint>
#include <cstdio>

#include "bridge/bridge.h"
#include "bridge/bound.h"
#include "bridge/descriptor.h"
#include "bridge/failure.h"
#include "bridge/handed_objects.h"
#include "bridge/operations.h"
#include "bridge/text.h"
#include "bridge/trace.h"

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
// no other pointer ever reaches the host as one. Runs on every call, so the pointer is looked
// up first: a full userdata is Lua's own memory and never has the address of a live host
// session, so a known pointer is a light userdata and needs no type test. Null for anything
// else (NotASessionError).
IPB_Session* KnownSession(lua_State* L) {
  void* session = lua_touserdata(L, kSessionPos);
  const SessionRegistry* known = SessionRegistry::of(L);
  return session != nullptr && known != nullptr && known->knows(session)
             ? static_cast<IPB_Session*>(session)
             : nullptr;
}

// pbcall's error for what KnownSession refuses: luaL_checktype's, or the unknown session's.
int NotASessionError(lua_State* L) {
  luaL_checktype(L, kSessionPos, LUA_TLIGHTUSERDATA);
  return UnknownSessionError(L);
}

// ---- Descriptor keys -------------------------------------------------------------------------

// Toward zero; NaN and values outside the 32-bit range give kNoNumber.
int32_t TruncateToInt32(lua_Number n) {
  if (!(n > -2147483649.0 && n < 2147483648.0)) return kNoNumber;
  return static_cast<int32_t>(n);
}

// A number: a number or a numeric string counts as its value, anything else as 0. An integer,
// which codes and kinds nearly always are, needs no float conversion.
int32_t NumberAt(lua_State* L, int idx) {
  int isInteger = 0;
  lua_Integer i = lua_tointegerx(L, idx, &isInteger);
  if (isInteger) return i >= INT32_MIN && i <= INT32_MAX ? static_cast<int32_t>(i) : kNoNumber;
  return TruncateToInt32(lua_tonumberx(L, idx, nullptr));
}

int32_t ReadNumberKey(lua_State* L, int pos, descriptor::Key key, bool raw) {
  PushKey(L, pos, key, raw);
  int32_t n = NumberAt(L, -1);
  lua_settop(L, -2);
  return n;
}

// Pushes the target's `_name` and returns its text, or null when it has none. The text is
// valid until the caller pops the value.
const char* PushName(lua_State* L, bool raw) {
  PushKey(L, kTargetPos, descriptor::kName, raw);
  return lua_tolstring(L, -1, nullptr);
}

void KeepName(Resolution* r, const char* name) {
  if (!kTracing || name == nullptr) return;
  std::snprintf(r->name, sizeof r->name, "%s", name);
  r->target.name = r->name;
}

// ---- What an operation uses -----------------------------------------------------------------

// The target handles that an operation passes to the host. A plain call reads from a recorded
// target only these.
enum Needs : unsigned {
  kNeedsNothing = 0,
  kNeedsGroup = 1,
  kNeedsClass = 2,
  kNeedsObject = 4,
  kNeedsAll = kNeedsGroup | kNeedsClass | kNeedsObject,
};

// An operation by its code. Code 20 only resolves its target (or, with `_bind`, makes a bound
// function: bound.h), and every code not named in both switches is no operation. A new
// operation is a case in each; when unsure what it uses of the target, kNeedsAll is always
// right. A shaped operation uses what its protocol counterpart uses.
unsigned NeedsOf(int32_t code) {
  switch (code) {
    case 21: case 22: case 51: case 52: case 57: return kNeedsNothing;
    case 23: case 24: case 53: case 54: case 58: return kNeedsGroup;
    case 25: case 26: case 32: case 33: case 55: case 56: case 59: case 62: case 63:
      return kNeedsClass | kNeedsObject;
    case 31: case 41: case 43: case 61: return kNeedsClass;
    case 42: case 44: return kNeedsObject;
    default: return kNeedsNothing;
  }
}

// The protocol's one result: the value on top. PowerBuilder code that ran in an invocation, or
// in a window's "open" or "close", may have emptied pbcall's stack, and a routine without a
// result pushes nothing: then there is no value, and pbcall returns none.
int TopValue(lua_State* L) { return lua_gettop(L) > 0 ? 1 : 0; }

// Runs the operation; returns the number of pbcall's results. A switch, not a table of
// functions: each call is direct, and the compiler may inline it.
int RunOperation(lua_State* L, int32_t code, const Target& t, bool target) {
  switch (code) {
    case 20: MakeBoundFunction(L, t.session, target); return 1;
    case 21: ReadVariable(L, t, VarFamily::Global); return 1;
    case 22: WriteVariable(L, t, VarFamily::Global); return 1;
    case 23: ReadVariable(L, t, VarFamily::Shared); return 1;
    case 24: WriteVariable(L, t, VarFamily::Shared); return 1;
    case 25: ReadVariable(L, t, VarFamily::Instance); return 1;
    case 26: WriteVariable(L, t, VarFamily::Instance); return 1;
    case 31: InvokeMethod(L, t, Invocation::ClassFunction); return TopValue(L);
    case 32: InvokeMethod(L, t, Invocation::ObjectFunction); return TopValue(L);
    case 33: InvokeMethod(L, t, Invocation::Event); return TopValue(L);
    case 41: CreateObject(L, t); return 1;
    case 42: ReleaseObject(L, t); return 1;
    case 43: OpenWindow(L, t); return TopValue(L);
    case 44: CloseWindow(L, t); return TopValue(L);
    case 51: return ReadVariableShaped(L, t, VarFamily::Global);
    case 52: return WriteVariableShaped(L, t, VarFamily::Global);
    case 53: return ReadVariableShaped(L, t, VarFamily::Shared);
    case 54: return WriteVariableShaped(L, t, VarFamily::Shared);
    case 55: return ReadVariableShaped(L, t, VarFamily::Instance);
    case 56: return WriteVariableShaped(L, t, VarFamily::Instance);
    case 57: return ReadBounds(L, t, VarFamily::Global);
    case 58: return ReadBounds(L, t, VarFamily::Shared);
    case 59: return ReadBounds(L, t, VarFamily::Instance);
    case 61: return InvokeShapedMethod(L, t, Invocation::ClassFunction);
    case 62: return InvokeShapedMethod(L, t, Invocation::ObjectFunction);
    case 63: return InvokeShapedMethod(L, t, Invocation::Event);
    default: return 1;
  }
}

// ---- Target resolution -----------------------------------------------------------------------

// A recorded target: its handles as they stand, with no host call. `_pbobject` is read anew on
// every call, so Lua may point a recorded descriptor at another object (it keeps the class);
// a pointer that the host never handed over as an object counts as none (handed_objects.h).
// The protocol reads all three keys, in this order.
void TakeRecorded(lua_State* L, Target* t) {
  t->group = static_cast<pbgroup>(ReadHandleKey(L, kTargetPos, descriptor::kPbGroup));
  t->cls = static_cast<pbclass>(ReadHandleKey(L, kTargetPos, descriptor::kPbClass));
  void* object = ReadHandleKey(L, kTargetPos, descriptor::kPbObject);
  t->object = handed::Checked(L, static_cast<pbobject>(object));
}

void ResolveSystemFunctions(lua_State* L, Target* t) {
  t->group = t->session->GetSystemGroup();
  if (t->group != nullptr) t->cls = t->session->FindClass(t->group, HOST_TEXT("SystemFunctions"));
  MarkTargetResolved(L, kTargetPos, t->group, t->cls);
}

// The group and class of the name; false when converting the name found no memory.
bool FindNamedClass(Target* t, const char* name, pbgroup_type kind) {
  text::ToHost host(name);
  if (!host.ok()) return false;
  t->group = t->session->FindGroup(host, kind);
  if (t->group != nullptr) t->cls = t->session->FindClass(t->group, host);
  return true;
}

// Kinds 3 and 4: the class named by `_name`, which lives in the group of the same name. A
// missing name or group is not passed to the host; the target then resolves to nothing, and
// that is recorded like any other result.
void ResolveNamedClass(lua_State* L, Resolution* r, pbgroup_type kind, bool plain) {
  Target* t = &r->target;
  const char* name = PushName(L, plain);
  if (kind == pbgroup_window)
    MB_TRACE("window class %s", name ? name : kNoName);
  else
    MB_TRACE("userobject class %s", name ? name : kNoName);
  if (name != nullptr && !FindNamedClass(t, name, kind)) failure::RaiseOutOfMemory(L);
  KeepName(r, name);
  lua_settop(L, -2);
  MarkTargetResolved(L, kTargetPos, t->group, t->cls);
}

// The object range: the object in `_pbobject` and its class. Objects belong to no group here.
// The `_name` serves only the trace, so a plain call of the shipped build does not read it. A
// pointer that the host never handed over as an object counts as none.
void ResolveObject(lua_State* L, Resolution* r, bool plain) {
  Target* t = &r->target;
  void* object = ReadHandleKey(L, kTargetPos, descriptor::kPbObject, plain);
  t->object = handed::Checked(L, static_cast<pbobject>(object));
  if (kTracing || !plain) {
    const char* name = PushName(L, plain);
    MB_TRACE("object %s", name ? name : kNoName);
    KeepName(r, name);
    lua_settop(L, -2);
  }
  if (t->object != nullptr) t->cls = t->session->GetClass(t->object);
  MarkTargetResolved(L, kTargetPos, nullptr, t->cls);
}

// A target that is not recorded, by its kind.
void ResolveAnew(lua_State* L, Resolution* r, int32_t kind, bool plain) {
  if (kind == kSystemFunctions) {
    ResolveSystemFunctions(L, &r->target);
  } else if (kind == kUserObjectClass) {
    ResolveNamedClass(L, r, pbgroup_userobject, plain);
  } else if (kind == kWindowClass) {
    ResolveNamedClass(L, r, pbgroup_window, plain);
  } else if (kind >= kFirstObjectKind) {
    ResolveObject(L, r, plain);
  }
}

// The protocol's order: both keys are read, and a recorded target does not look at the kind
// it read.
void ResolveInOrder(lua_State* L, Resolution* r) {
  PushKey(L, kTargetPos, descriptor::kPbType);
  PushKey(L, kTargetPos, descriptor::kFinished);
  bool finished = lua_toboolean(L, -1) != 0;
  int32_t kind = finished ? 0 : NumberAt(L, -2);
  lua_settop(L, -3);
  if (finished)
    TakeRecorded(L, &r->target);
  else
    ResolveAnew(L, r, kind, false);
}

// ---- The call --------------------------------------------------------------------------------

bool HasMetatable(lua_State* L, int pos) {
  if (!lua_getmetatable(L, pos)) return false;
  lua_settop(L, -2);
  return true;
}

int32_t ReadOperation(lua_State* L, bool raw) {
  return ReadNumberKey(L, kOperationPos, descriptor::kPbType, raw);
}

// ---- A plain call with a target --------------------------------------------------------------
// Each read pushes its value: the operation's code, the target's `_finished`, then what the
// operation uses of a recorded target, or the kind of one to resolve anew. One settop pops
// them all, before the operation runs.

void* RawHandle(lua_State* L, descriptor::Key key) {
  return PushKey(L, kTargetPos, key, true) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, -1)
                                                                  : nullptr;
}

// Returns the number of values pushed.
int TakeRecordedRaw(lua_State* L, Target* t, unsigned needs) {
  int pushed = 0;
  if (needs & kNeedsGroup) {
    t->group = static_cast<pbgroup>(RawHandle(L, descriptor::kPbGroup));
    ++pushed;
  }
  if (needs & kNeedsClass) {
    t->cls = static_cast<pbclass>(RawHandle(L, descriptor::kPbClass));
    ++pushed;
  }
  if (needs & kNeedsObject) {  // only an object that the host handed over (handed_objects.h)
    t->object = handed::Checked(L, static_cast<pbobject>(RawHandle(L, descriptor::kPbObject)));
    ++pushed;
  }
  return pushed;
}

// Returns the operation's code.
int32_t PlainCall(lua_State* L, Resolution* r, bool operation) {
  int32_t code = kNoNumber;
  int pushed = 1;
  if (operation) {
    PushKey(L, kOperationPos, descriptor::kPbType, true);
    code = NumberAt(L, -1);
    ++pushed;
  }
  PushKey(L, kTargetPos, descriptor::kFinished, true);
  if (lua_toboolean(L, -1)) {
    pushed += TakeRecordedRaw(L, &r->target, NeedsOf(code));
    lua_settop(L, -1 - pushed);
  } else {
    PushKey(L, kTargetPos, descriptor::kPbType, true);
    int32_t kind = NumberAt(L, -1);
    lua_settop(L, -2 - pushed);
    ResolveAnew(L, r, kind, true);
  }
  return code;
}

}  // namespace

// Without a target table the protocol reads only the operation's keys, which a plain call
// reads too, raw. With one, a call where neither table has a metatable reads the operation's
// code first and then only the target keys that the operation uses; otherwise the target's
// metamethods run first, and the operation is asked about its metatable after them.
namespace {

// The bodies: the protected parts of the operations. Each runs as pbcall itself, entered with
// the address of its marker first, in place of a session: so a body reads pbcall's upvalues and
// costs the state no closure of its own. Lua code cannot make a light userdata; the markers
// are addresses only.
const lua_CFunction kBodies[] = {StoreArgumentsBody, RecordCreatedBody, InvokeShapedBody};
const int kBodyCount = sizeof kBodies / sizeof kBodies[0];
static_assert(static_cast<int>(Body::InvokeShaped) == kBodyCount - 1,
              "kBodies is indexed by Body");
const char kBodyMarkers[kBodyCount] = {};

// The body whose marker is at position 1, run on the stack without it; else the unknown
// session's error.
int RunBodyOrRaise(lua_State* L) {
  const void* marker = lua_touserdata(L, kSessionPos);
  for (int i = 0; i < kBodyCount; ++i) {
    if (marker == &kBodyMarkers[i]) {
      lua_remove(L, kSessionPos);
      return kBodies[i](L);
    }
  }
  return NotASessionError(L);
}

}  // namespace

int LuaPbCall(lua_State* L) {
  IPB_Session* session = KnownSession(L);
  return session != nullptr ? RunPbCall(L, session, Places::kChecked) : RunBodyOrRaise(L);
}

int RunPbCall(lua_State* L, IPB_Session* session, Places places) {
  Resolution r;
  r.target = Target{session, nullptr, nullptr, nullptr, nullptr, false};
  const bool target = places != Places::kNoTarget && lua_type(L, kTargetPos) == LUA_TTABLE;
  const bool operation =
      places != Places::kChecked || lua_type(L, kOperationPos) == LUA_TTABLE;
  int32_t code = kNoNumber;
  if (!target) {
    r.target.plain = operation && !HasMetatable(L, kOperationPos);
    if (operation) code = ReadOperation(L, r.target.plain);
  } else if (!HasMetatable(L, kTargetPos) && !(operation && HasMetatable(L, kOperationPos))) {
    r.target.plain = true;
    code = PlainCall(L, &r, operation);
  } else {
    ResolveInOrder(L, &r);
    r.target.plain = operation && !HasMetatable(L, kOperationPos);
    if (operation) code = ReadOperation(L, r.target.plain);
  }
  return RunOperation(L, code, r.target, target);
}


const char* const descriptor::kKeyText[descriptor::kKeyCount] = {
    "_pbobject", "_pbtype", "_finished", "_pbclass", "_pbgroup", "_name", "_sign", "_strict"};

void RegisterPbCall(lua_State* L) {
  const int keys = descriptor::kKeyCount;
  luaL_checkstack(L, keys + 2, "registering pbcall");
  for (const char* key : descriptor::kKeyText) lua_pushstring(L, key);
  lua_pushnil(L);  // pbcall itself, set below
  lua_pushcclosure(L, LuaPbCall, kPbCallUpvalues);
  lua_pushvalue(L, -1);
  lua_setupvalue(L, -2, kPbCallUpvalues);
  lua_setglobal(L, "pbcall");
}

void PushBody(lua_State* L, Body body) {
  lua_pushvalue(L, lua_upvalueindex(kPbCallUpvalues));
  lua_pushlightuserdata(L, const_cast<char*>(&kBodyMarkers[static_cast<int>(body)]));
}

void MarkTargetResolved(lua_State* L, int pos, pbgroup group, pbclass cls) {
  pos = lua_absindex(L, pos);
  if (group != nullptr) SetHandleKey(L, pos, descriptor::kPbGroup, group);
  if (cls != nullptr) SetHandleKey(L, pos, descriptor::kPbClass, cls);
  descriptor::PushKeyString(L, descriptor::kFinished);
  lua_pushboolean(L, 1);
  lua_settable(L, pos);
}

// Operations 41 to 44: creating and releasing objects, opening and closing windows.
//
// Objects that Lua creates (41) or opens (43) hold one global reference in the host until Lua
// releases (42) or closes (44) them. A state gives back only the references it holds, each
// once: 42 and 44 of an object it holds none for (released already, or never its own) make no
// host call; 42 then pushes false.
//
// A constructor that throws, and an "open" or "close" that fails or throws, raise the
// failure's error (failure.h): a new object's reference is then never taken, a window that did
// not open gives its reference back, and one that did not close keeps it, so that Lua may
// close it again. An empty class or object ends an operation before the
// host with nothing pushed, as does an empty object from NewObject: no reference is taken for
// it and no descriptor is written. 41 rewrites its operation descriptor into the new object's
// target descriptor; 43 writes the new window into its operation descriptor's `_pbobject`, so
// that Lua can give the reference back even when the window does not hand itself over.
//
// While the reference is held, the object is pinned among the state's handed objects, so that
// Lua can use and give back every object it keeps, however many. Without memory for the pin
// the reference goes back at once and the operation fails as when memory runs out elsewhere.
#include <cstdlib>

#include "bridge/descriptor.h"
#include "bridge/handed_objects.h"
#include "bridge/operations.h"
#include "bridge/trace.h"
#include "bridge/failure.h"
#include "bridge/text.h"

namespace {

using descriptor::kNoName;
using descriptor::kOperationPos;

// The target descriptor kind that a created object's descriptor carries.
const lua_Integer kCreatedKind = 32;

// Gives back a reference that the state holds, if it still holds it: Lua code that ran
// meanwhile (PowerBuilder code that a window's close or open ran, a descriptor's metamethod)
// may have given it back already.
void GiveBack(lua_State* L, IPB_Session* s, pbobject object) {
  if (handed::Unpin(L, object)) s->RemoveGlobalRef(object);
}

// ---- Create ----------------------------------------------------------------------------------

struct Created {
  IPB_Session* session;
  pbobject object;
  bool window;  // 43: only `_pbobject` is written
};

// Without stack room for what the new object needs, its reference goes back, and "stack
// overflow" is raised in place of pbcall's values.
[[noreturn]] void GiveBackForRoom(lua_State* L, Created* c) {
  GiveBack(L, c->session, c->object);
  lua_settop(L, 0);
  lua_pushliteral(L, "stack overflow");
  lua_error(L);
  std::abort();  // lua_error does not return
}

// The descriptor's writes may raise (a __newindex metamethod, memory) after the object has
// taken its reference. Protected, so that a failure gives the reference back before the error
// travels on: Lua never got the handle and could never release it. PowerBuilder code that ran
// while a window opened may have used up pbcall's stack room; without room the reference goes
// back too (GiveBackForRoom). The descriptor is the one at `desc`.
void RecordCreated(lua_State* L, Created* c, int desc = kOperationPos) {
  desc = lua_absindex(L, desc);
  if (!lua_checkstack(L, 4)) GiveBackForRoom(L, c);
  PushBody(L, Body::RecordCreated);
  lua_pushlightuserdata(L, c);
  lua_pushvalue(L, desc);
  if (lua_pcall(L, 3, 0, 0) == LUA_OK) return;
  GiveBack(L, c->session, c->object);
  lua_error(L);
}

// Takes the new object's global reference and pins it; false when the pin cannot be had, and
// then no reference is left.
bool HoldCreated(lua_State* L, const Created& c) {
  c.session->AddGlobalRef(c.object);
  if (handed::Pin(L, c.object)) return true;
  c.session->RemoveGlobalRef(c.object);
  return false;
}

// ---- Windows ---------------------------------------------------------------------------------

// A window routine of the system functions ("open", "close"), or kPbNoMethod.
pbmethodID WindowRoutine(IPB_Session* s, const char* name, const char* sign, pbclass* cls) {
  pbgroup group = s->GetSystemGroup();
  *cls = group != nullptr ? s->FindClass(group, HOST_TEXT("SystemFunctions")) : nullptr;
  if (*cls == nullptr) return kPbNoMethod;
  return s->GetMethodID(*cls, text::ToHost(name), PBRT_FUNCTION, text::ToHost(sign), true);
}

// Runs the system routine on the window, which is also its one argument, and examines how it
// ended. The routine's result is not passed to Lua.
failure::Outcome RunOnWindow(IPB_Session* s, pbobject window, pbmethodID mid, PBCallInfo* ci) {
  ci->pArgs->GetAt(0)->SetObject(window);
  return failure::Examine(s, s->InvokeObjectFunction(window, mid, ci));
}

// The operation descriptor is kept in the registry, under the address of a local of the
// opening call, while "open" runs: PowerBuilder code that runs meanwhile may take it off
// pbcall's stack, and the new window must reach it all the same, or Lua could never close it.
// Anchoring may raise for memory, so it comes before the host makes anything.
void Anchor(lua_State* L, const void* key) {
  lua_pushvalue(L, kOperationPos);
  lua_rawsetp(L, LUA_REGISTRYINDEX, key);
}

// Pushes the anchored descriptor and clears the anchor; false, with the stack emptied and
// nothing pushed, when the stack has no room left for it (the operation then fails for that).
bool Unanchor(lua_State* L, const void* key) {
  const bool room = lua_checkstack(L, 2);
  if (!room) lua_settop(L, 0);
  lua_rawgetp(L, LUA_REGISTRYINDEX, key);
  lua_pushnil(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, key);
  if (!room) lua_settop(L, 0);
  return room;
}


}  // namespace

// Runs with the Created at 1 and the operation descriptor at 2: rewrites the descriptor into a
// recorded target descriptor of the new object, or for a window writes its `_pbobject`.
int RecordCreatedBody(lua_State* L) {
  const Created* c = static_cast<const Created*>(lua_touserdata(L, 1));
  handed::Remember(L, c->object);
  descriptor::SetHandleKey(L, 2, descriptor::kPbObject, c->object);
  if (c->window) return 0;
  descriptor::PushKeyString(L, descriptor::kPbType);
  lua_pushinteger(L, kCreatedKind);
  lua_settable(L, 2);
  MarkTargetResolved(L, 2, nullptr, c->session->GetClass(c->object));
  return 0;
}

void CreateObject(lua_State* L, const Target& t) {
  MB_TRACE("create object %s", t.name != nullptr ? t.name : kNoName);
  if (t.cls == nullptr) return;
  Created c{t.session, t.session->NewObject(t.cls), false};
  failure::Outcome made = failure::Examine(t.session, PBX_OK);
  if (failure::Failed(made))
    failure::Raise(L, t.session, failure::Routine{"create", nullptr, t.cls, 0}, made);
  if (c.object == nullptr) return;
  if (!HoldCreated(L, c)) failure::RaiseOutOfMemory(L);
  RecordCreated(L, &c);
}

void ReleaseObject(lua_State* L, const Target& t) {
  if (t.object == nullptr) return;
  bool held = handed::Unpin(L, t.object);
  if (held) t.session->RemoveGlobalRef(t.object);
  lua_pushboolean(L, held);
}

// The new window keeps its reference until closing it through 44 gives it back. Its handle
// goes into the operation descriptor's `_pbobject` once "open" has returned, wherever
// PowerBuilder code that ran meanwhile left pbcall's stack, and reaches Lua also when the
// window hands itself over (n_lua's attach).
void OpenWindow(lua_State* L, const Target& t) {
  IPB_Session* s = t.session;
  if (t.cls == nullptr) return;
  pbclass system;
  pbmethodID mid = WindowRoutine(s, "open", "IRCwindow.", &system);
  if (mid == kPbNoMethod) return;
  const char anchor = 0;
  Anchor(L, &anchor);
  PBCallInfo ci{};
  if (s->InitCallInfo(system, mid, &ci) != PBX_OK) {  // as without the routine
    if (Unanchor(L, &anchor)) lua_settop(L, -2);
    return;
  }
  Created c{s, s->NewObject(t.cls), true};
  bool held = c.object != nullptr && HoldCreated(L, c);
  failure::Outcome opened{PBX_OK, false};
  if (held) {
    handed::Remember(L, c.object);
    opened = RunOnWindow(s, c.object, mid, &ci);
  }
  s->FreeCallInfo(&ci);
  const bool room = Unanchor(L, &anchor);
  if (c.object != nullptr && !held) failure::RaiseOutOfMemory(L);
  if (failure::Failed(opened)) {
    GiveBack(L, s, c.object);
    failure::Raise(L, s, failure::Routine{"open", nullptr, t.cls, 0}, opened);
  }
  if (c.object == nullptr) {
    if (room) lua_settop(L, -2);
    return;
  }
  if (!room) GiveBackForRoom(L, &c);
  RecordCreated(L, &c, -1);
  lua_settop(L, -2);
}

// The reference goes after "close" has returned; without a "close" the window keeps it.
void CloseWindow(lua_State* L, const Target& t) {
  IPB_Session* s = t.session;
  if (t.object == nullptr || !handed::Held(L, t.object)) return;
  pbclass system;
  pbmethodID mid = WindowRoutine(s, "close", "ICwindow.", &system);
  if (mid == kPbNoMethod) return;
  PBCallInfo ci{};
  if (s->InitCallInfo(system, mid, &ci) != PBX_OK) return;  // as without the routine
  failure::Outcome closed = RunOnWindow(s, t.object, mid, &ci);
  if (!failure::Failed(closed)) GiveBack(L, s, t.object);
  s->FreeCallInfo(&ci);
  if (failure::Failed(closed))
    failure::Raise(L, s, failure::Routine{"close", nullptr, s->GetClass(t.object), 0}, closed);
}

// Operations 31, 32 and 33: calling a function of a class, calling a function of an object,
// triggering an event of an object. The three share one sequence, written once in
// InvokeMethod; what sets them apart is one row of kInvocations and the host call that Run
// makes.
//
// The sequence: the method's `_name` and `_sign` from the operation descriptor; the class (31
// without a class looks up the global function of that name); GetMethodID; InitCallInfo; the
// call values from position 4 into the argument holders; the invocation, which runs the
// routine to its end; the result holder's value pushed; FreeCallInfo.
//
// A method that is not found, and an empty handle or a missing name that would reach the host,
// end the operation before InitCallInfo with nothing pushed, so Lua receives the last argument.
//
// Storing the arguments and pushing the result can raise a Lua error (a metamethod of a table
// passed for an any argument, a number turned into text, memory) while the call information is
// held. Such conversions run protected (the numeric ones, which cannot raise, need not); on
// failure the call information is freed and the error raised again from here, so no path
// leaves it behind. The invocation itself runs in pbcall's own frame:
// PowerBuilder code that calls back into the same n_lua object sees the stack as pbcall holds
// it.
#include "bridge/bridge.h"
#include "bridge/conversion.h"
#include "bridge/descriptor.h"
#include "bridge/text.h"

namespace {

using descriptor::kFirstValuePos;
using descriptor::kOperationPos;

// What sets one invoking operation apart from the other two.
struct InvocationRow {
  bool traced;               // a trace line with name and signature
  bool globalFunction;       // an empty class means the global function named `_name`
  bool needsObject;          // the routine runs on the resolved object
  PBRoutineType routine;
};

// Indexed by Invocation.
const InvocationRow kInvocations[] = {
    {false, true, false, PBRT_FUNCTION},   // 31
    {true, false, true, PBRT_FUNCTION},    // 32
    {false, false, true, PBRT_EVENT},      // 33
};
static_assert(static_cast<int>(Invocation::ClassFunction) == 0 &&
                  static_cast<int>(Invocation::ObjectFunction) == 1 &&
                  static_cast<int>(Invocation::Event) == 2,
              "kInvocations is indexed by Invocation");

// The invocation itself: the routine runs to its end.
PBXRESULT Run(Invocation how, IPB_Session* s, const Target& t, pbclass cls, pbmethodID mid,
              PBCallInfo* ci) {
  switch (how) {
    case Invocation::ClassFunction: return s->InvokeClassFunction(cls, mid, ci);
    case Invocation::ObjectFunction: return s->InvokeObjectFunction(t.object, mid, ci);
    case Invocation::Event: return s->TriggerEvent(t.object, mid, ci);
  }
  return PBX_FAIL;
}

// ---- The method's keys -----------------------------------------------------------------------

struct MethodKeys {
  const char* name;  // null when missing
  const char* sign;  // null when missing
};

// Pushes the operation descriptor's `_name` and `_sign`, in that order, and takes their texts.
// Both values stay on the stack: a text that lua_tolstring made from a number, or that an
// __index function made, is held by nothing else, and the next allocation could collect it.
// The caller pops both once the host has the texts.
MethodKeys PushMethodKeys(lua_State* L, bool raw) {
  descriptor::PushKey(L, kOperationPos, descriptor::kName, raw);
  descriptor::PushKey(L, kOperationPos, descriptor::kSign, raw);
  MethodKeys keys;
  keys.name = lua_tolstring(L, -2, nullptr);
  keys.sign = lua_tolstring(L, -1, nullptr);
  return keys;
}

// ---- Lookup ----------------------------------------------------------------------------------

// A global function is the class of its name in the group of its name (group kind 2). The
// class serves this call only; nothing records it.
pbclass GlobalFunctionClass(IPB_Session* s, const char* name) {
  text::ToHost host(name);
  pbgroup group = s->FindGroup(host, pbgroup_function);
  return group != nullptr ? s->FindClass(group, host) : nullptr;
}

// The method's class and ID, or kPbNoMethod when the operation must end before InitCallInfo.
pbmethodID FindMethod(const InvocationRow& row, const Target& t, MethodKeys keys, pbclass* cls) {
  if (keys.name == nullptr || keys.sign == nullptr) return kPbNoMethod;
  if (row.traced) MB_TRACE("invoke object %s(%s)", keys.name, keys.sign);
  if (row.needsObject && t.object == nullptr) return kPbNoMethod;
  *cls = t.cls;
  if (*cls == nullptr && row.globalFunction) *cls = GlobalFunctionClass(t.session, keys.name);
  if (*cls == nullptr) return kPbNoMethod;
  return t.session->GetMethodID(*cls, text::ToHost(keys.name), row.routine,
                                text::ToHost(keys.sign), true);
}

// ---- Arguments and result ------------------------------------------------------------------
// Each holder's conversion is probed once, holder by holder, and a conversion that cannot raise
// runs in pbcall's own frame. From the first one that may raise on, the work runs protected.

struct ArgumentWork {
  IPB_Session* session;
  IPB_Arguments* args;
  pbint count;
  int values;                  // call values on the stack
  pbint first;                 // the first holder still to store
  IPB_Value* holder;           // that holder
  const Conversion* probed;    // its conversion, already probed
};

}  // namespace

// Runs with the work at 1 and the call values from 2 on: call value p of pbcall is at p - 2.
// Returns the call values, as the conversions left them, so that they take their places again.
int StoreArgumentsBody(lua_State* L) {
  const ArgumentWork* w = static_cast<const ArgumentWork*>(lua_touserdata(L, 1));
  const int shift = kFirstValuePos - 2;
  StoreConverted(w->probed, w->session, L, w->holder, w->first + shift);
  for (pbint i = w->first + 1; i < w->count; ++i)
    SetValueFromLua(w->session, L, w->args->GetAt(i), i + shift);
  lua_settop(L, 1 + w->values);
  return w->values;
}

namespace {

// Stores the holders from w->first on, protected. The call values move into the protected
// call and come back in place, so a number that a text argument turned into its string form
// stays turned, as the result rule shows it. False, with the error object on top instead of
// the call values, when a conversion raised.
bool StoreProtected(lua_State* L, ArgumentWork* w) {
  // pbcall runs with LUA_MINSTACK free slots and has pushed nothing: room for these two.
  PushBody(L, Body::StoreArguments);
  lua_pushlightuserdata(L, w);
  lua_rotate(L, kFirstValuePos, 2);
  return lua_pcall(L, 1 + w->values, LUA_MULTRET, 0) == LUA_OK;
}

// Stores the call values into the argument holders, from position 4 on. The work is made only
// for a holder whose conversion may raise, so the loop's values stay in registers.
bool StoreArguments(lua_State* L, IPB_Session* s, PBCallInfo* ci) {
  IPB_Arguments* args = ci->pArgs;
  const pbint count = args->GetCount();
  for (pbint i = 0; i < count; ++i) {
    IPB_Value* holder = args->GetAt(i);
    const Conversion* probed = ProbeHolder(holder);
    if (probed->storeMayRaise) {
      ArgumentWork w{s, args, count, lua_gettop(L) - kOperationPos, i, holder, probed};
      return StoreProtected(L, &w);
    }
    StoreConverted(probed, s, L, holder, i + kFirstValuePos);
  }
  return true;
}

struct ResultWork {
  IPB_Session* session;
  IPB_Value* holder;
  const Conversion* probed;
};

int PushResultBody(lua_State* L) {
  const ResultWork* w = static_cast<const ResultWork*>(lua_touserdata(L, 1));
  PushConverted(w->probed, w->session, L, w->holder);
  return lua_gettop(L) > 1 ? 1 : 0;
}

// Pushes the result holder's value, or nothing for a kind that does not convert. False, with
// the error object on top, when pushing raised. The caller has made room for two values.
bool PushResult(lua_State* L, IPB_Session* s, PBCallInfo* ci) {
  IPB_Value* holder = ci->returnValue;
  const Conversion* probed = ProbeHolder(holder);
  if (!probed->pushMayRaise) {
    PushConverted(probed, s, L, holder);
    return true;
  }
  ResultWork w{s, holder, probed};
  lua_pushcfunction(L, PushResultBody);
  lua_pushlightuserdata(L, &w);
  return lua_pcall(L, 1, LUA_MULTRET, 0) == LUA_OK;
}

// Frees the call information and raises the error object on top. Never returns.
void FailInvocation(lua_State* L, IPB_Session* s, PBCallInfo* ci) {
  s->FreeCallInfo(ci);
  lua_error(L);
}

// PowerBuilder code that ran in the invocation may have filled the stack room that pbcall was
// given, and the stack may not grow. Frees the call information first, then raises "stack
// overflow" in place of pbcall's values, which the error discards anyway: the message is made
// in room that pbcall's frame has, and if making it fails for memory, nothing is held any
// more. Never returns.
void FailForRoom(lua_State* L, IPB_Session* s, PBCallInfo* ci) {
  s->FreeCallInfo(ci);
  lua_settop(L, 0);
  lua_pushliteral(L, "stack overflow");
  lua_error(L);
}

}  // namespace

void InvokeMethod(lua_State* L, const Target& t, Invocation how) {
  const InvocationRow& row = kInvocations[static_cast<int>(how)];
  IPB_Session* s = t.session;
  pbclass cls = nullptr;
  pbmethodID mid = FindMethod(row, t, PushMethodKeys(L, t.plain), &cls);
  lua_settop(L, -3);
  if (mid == kPbNoMethod) return;

  PBCallInfo ci{};
  s->InitCallInfo(cls, mid, &ci);
  if (!StoreArguments(L, s, &ci)) FailInvocation(L, s, &ci);
  Run(how, s, t, cls, mid, &ci);
  if (!lua_checkstack(L, 2)) FailForRoom(L, s, &ci);
  if (!PushResult(L, s, &ci)) FailInvocation(L, s, &ci);
  s->FreeCallInfo(&ci);
}

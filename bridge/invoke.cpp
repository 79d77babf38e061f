// Invocation: operations 31 to 33 (the protocol's: calling a function of a class, calling a
// function of an object, triggering an event of an object) and 61 to 63 (the same three,
// shaped: arrays, objects, by-reference results, strict conversion). All six run one sequence:
// what sets the three routines apart is one row of kInvocations, and what sets the shaped ones
// apart is the policy of their arguments and results.
//
// The sequence (Find, Begin, then InvokeProtocol or the shaped InvokeQuiet/InvokeProtected):
// `_strict` (shaped only), the method's `_name` and `_sign` from the operation descriptor; the
// class (31 and 61 without a class look up the global function of that name); GetMethodID;
// InitCallInfo, whose failure ends the operation as a missing method does; the call values from
// position 4 into the argument holders; the invocation, which runs the routine to its end; the
// outcome (failure.h): a result code other than success, or an exception thrown, frees the call
// information and raises; the result (and, shaped, each by-reference value) pushed;
// FreeCallInfo.
//
// A method that is not found, and an empty handle or a missing name that would reach the host,
// end the operation before InitCallInfo with nothing pushed, so Lua receives the last argument.
//
// The protocol's operations probe every holder (IsObject, IsArray, IsEnum, GetType) in the
// protocol's order. The shaped ones take each holder's type from the signature that GetMethodID
// matched, as InitCallInfo typed it, and probe only those whose letter fixes none (Plan).
//
// Storing the arguments and pushing the results can raise a Lua error (a metamethod, a number
// turned into text, memory, a value that does not fit) while the call information is held.
// That part runs protected through a body registered once with pbcall; on failure the call
// information is freed and the error raised again from here, so no path leaves it behind.
// The protocol's operations run their numeric conversions, and always the invocation itself,
// in pbcall's own frame: PowerBuilder code that calls back into the same n_lua object sees the
// stack as pbcall holds it. So do the shaped ones whose holders all take numbers (their strict
// checks run before InitCallInfo); the others run all three protected.
#include <cstdlib>

#include "bridge/arrays.h"
#include "bridge/conversion.h"
#include "bridge/descriptor.h"
#include "bridge/failure.h"
#include "bridge/operations.h"
#include "bridge/strict.h"
#include "bridge/text.h"
#include "bridge/trace.h"

namespace {

using descriptor::kFirstValuePos;
using descriptor::kOperationPos;

// What sets one routine kind apart from the other two.
struct InvocationRow {
  bool traced;               // a trace line with name and signature
  bool globalFunction;       // an empty class means the global function named `_name`
  bool needsObject;          // the routine runs on the resolved object
  PBRoutineType routine;
};

// Indexed by Invocation.
const InvocationRow kInvocations[] = {
    {false, true, false, PBRT_FUNCTION},   // 31, 61
    {true, false, true, PBRT_FUNCTION},    // 32, 62
    {false, false, true, PBRT_EVENT},      // 33, 63
};
static_assert(static_cast<int>(Invocation::ClassFunction) == 0 &&
                  static_cast<int>(Invocation::ObjectFunction) == 1 &&
                  static_cast<int>(Invocation::Event) == 2,
              "kInvocations is indexed by Invocation");

// Longest routine name kept for errors; PowerBuilder names are far shorter.
const int kNameCopy = 256;

// What the signature that GetMethodID matched fixes of one holder. InitCallInfo types each
// holder from that signature, so a holder whose type the signature's letter fixes needs no
// probing: its conversion is the letter's. Letters that fix nothing: A (any), C<class>. (an
// object), X<enum>. (an enumerated value), and any code followed by [] (an array).
struct Slot {
  const Conversion* c;  // null when the signature does not fix the holder's type
  pbuint type;
  bool byRef;
};

// The signature read for the shaped operations. Routines of more parameters than kPlanned are
// probed holder by holder.
const int kPlanned = 16;
struct Plan {
  bool known;     // the signature was read whole, and its parameters are planned
  bool quiet;     // known, every holder fixed, and none of their conversions can raise
  bool noResult;  // Q: the routine has no result
  bool byRef;     // known, and some parameter is by reference
  Slot result;
  int count;
  Slot params[kPlanned];
};

// One invocation, from InitCallInfo on.
struct Call {
  IPB_Session* session;
  Invocation how;
  pbobject object;
  pbclass cls;
  pbmethodID mid;
  PBCallInfo ci;
  bool strict;               // shaped: values must fit their types as they stand
  failure::Outcome outcome;  // set once the routine has run
  int level;                 // where the routine's error points; -1 (shaped) until asked
  Plan plan;                 // shaped: what the signature fixes
  pbint count;               // shaped: the holders that InitCallInfo made
  // A quiet plan: the values that fit their parameter's type as they stand and were read
  // whole while checked (a long's or an int's integer), for the store to take as read.
  unsigned taken;  // bit i: integer[i] holds parameter i's value
  lua_Integer integer[kPlanned];
  // The name as Lua gave it, for errors: a copy, because the Lua string may be held by nothing
  // once its slot is popped (a number turned into text, a string an __index function made).
  // A call of a plain descriptor that runs in pbcall's frame (the protocol's, a quiet plan's)
  // copies it only on the way to an error (NameForError).
  char name[kNameCopy];
  bool named;  // the name is copied

};

// The invocation itself: the routine runs to its end.
inline PBXRESULT Run(Call* c) {
  IPB_Session* s = c->session;
  switch (c->how) {
    case Invocation::ClassFunction: return s->InvokeClassFunction(c->cls, c->mid, &c->ci);
    case Invocation::ObjectFunction: return s->InvokeObjectFunction(c->object, c->mid, &c->ci);
    case Invocation::Event: return s->TriggerEvent(c->object, c->mid, &c->ci);
  }
  return PBX_FAIL;
}

// Runs the routine and examines how it ended.
inline bool RunAndExamine(Call* c) {
  c->outcome = failure::Examine(c->session, Run(c));
  return !failure::Failed(c->outcome);
}

void CopyName(const char* name, char (&copy)[kNameCopy]) {
  int n = 0;
  for (; n < kNameCopy - 1 && name[n] != '\0'; ++n) copy[n] = name[n];
  copy[n] = '\0';
}

// Whether the call copies its name in Find, before anything runs: one whose descriptor has a
// metatable, and a shaped one that runs protected.
bool CopiesNameFirst(const Target& t, const Plan* plan) {
  return !t.plain || (plan != nullptr && !plan->quiet);
}

// Copies the name of a call that has none copied yet: `_name` as the plain descriptor holds it
// now, read raw, which runs no Lua code; "?" when PowerBuilder code took the descriptor off the
// stack. In pbcall's frame, with room for two values.
void NameForError(lua_State* L, Call* c) {
  if (c->named) return;
  const char* name = nullptr;
  if (lua_type(L, kOperationPos) == LUA_TTABLE) {
    descriptor::PushKey(L, kOperationPos, descriptor::kName, true);
    name = lua_tolstring(L, -1, nullptr);
  }
  CopyName(name != nullptr ? name : descriptor::kNoName, c->name);
  if (name != nullptr) lua_settop(L, -2);
  c->named = true;
}

// Why an invocation ends in an error once its call information is given back.
enum class Ending {
  kErrorOnTop,     // a conversion or a protected part raised: the error object is on top
  kRoutineFailed,  // the routine failed (the call's outcome)
  kNoRoom,         // the stack has no room left for the results
};

// The routine's failure, raised where `_level` points. A call whose level (or name) is still
// to be read is in pbcall's frame, whose call values the error discards: popping them makes
// room, whatever PowerBuilder code that ran in the routine left of it.
[[noreturn]] void RaiseRoutineFailure(lua_State* L, Call* c) {
  if (c->level < 0 || !c->named) {
    lua_settop(L, kOperationPos);
    if (c->level < 0) c->level = failure::LevelAsked(L);
    NameForError(L, c);
  }
  failure::Raise(L, c->session, failure::Routine{nullptr, c->name, nullptr, c->level}, c->outcome);
}

// Gives the call information back, then raises. The message of kNoRoom is made in room that
// pbcall's frame has once its values are gone, and if making it fails for memory, nothing is
// held any more. Never returns.
[[noreturn]] void GiveBackAndRaise(lua_State* L, Call* c, Ending why) {
  c->session->FreeCallInfo(&c->ci);
  if (why == Ending::kRoutineFailed) RaiseRoutineFailure(L, c);
  if (why == Ending::kNoRoom) {
    lua_settop(L, 0);
    lua_pushliteral(L, "stack overflow");
  }
  lua_error(L);
  std::abort();  // lua_error does not return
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
pbclass GlobalFunctionClass(IPB_Session* s, LPCTSTR name) {
  pbgroup group = s->FindGroup(name, pbgroup_function);
  return group != nullptr ? s->FindClass(group, name) : nullptr;
}

// The method's class and ID, or kPbNoMethod when the operation must end before InitCallInfo;
// *converted is false when converting a name for the host found no memory.
pbmethodID FindMethod(const InvocationRow& row, const Target& t, MethodKeys keys, pbclass* cls,
                      bool* converted) {
  if (keys.name == nullptr || keys.sign == nullptr) return kPbNoMethod;
  if (row.traced) MB_TRACE("invoke object %s(%s)", keys.name, keys.sign);
  if (row.needsObject && t.object == nullptr) return kPbNoMethod;
  const text::ToHost name(keys.name), sign(keys.sign);  // converted once for all three questions
  *converted = name.ok() && sign.ok();
  if (!*converted) return kPbNoMethod;
  *cls = t.cls;
  if (*cls == nullptr && row.globalFunction) *cls = GlobalFunctionClass(t.session, name);
  if (*cls == nullptr) return kPbNoMethod;
  return t.session->GetMethodID(*cls, name, row.routine, sign, true);
}

// ---- The signature ---------------------------------------------------------------------------

// The type that each letter of the signature fixes; pbvalue_notype for one that fixes none.
struct LetterTypes {
  pbuint type[128] = {};
  constexpr LetterTypes() {
    type['B'] = pbvalue_boolean;
    type['I'] = pbvalue_int;
    type['N'] = pbvalue_uint;
    type['L'] = pbvalue_long;
    type['U'] = pbvalue_ulong;
    type['K'] = pbvalue_longlong;
    type['E'] = pbvalue_byte;
    type['F'] = pbvalue_real;
    type['D'] = pbvalue_double;
    type['S'] = pbvalue_string;
    type['O'] = pbvalue_blob;
    type['M'] = pbvalue_dec;
    type['Y'] = pbvalue_date;
    type['T'] = pbvalue_time;
    type['W'] = pbvalue_datetime;
    type['H'] = pbvalue_char;
  }
};
constexpr LetterTypes kLetterTypes;

pbuint TypeOfLetter(char letter) {
  unsigned char u = static_cast<unsigned char>(letter);
  return u < 128 ? kLetterTypes.type[u] : pbuint{pbvalue_notype};
}

// Reads one code at *s into the slot; false when it is none the host writes.
bool ReadCode(const char*& s, Slot* slot) {
  slot->byRef = *s == 'R';
  if (slot->byRef) ++s;
  const char letter = *s++;
  slot->type = TypeOfLetter(letter);
  slot->c = slot->type != pbvalue_notype ? ConversionOfType(slot->type) : nullptr;
  if (letter == 'C' || letter == 'X') {
    while (*s != '.' && *s != '\0') ++s;
    if (*s++ != '.') return false;
  } else if (letter != 'A' && slot->c == nullptr) {
    return false;
  }
  if (s[0] == '[' && s[1] == ']') {
    s += 2;
    slot->c = nullptr;
  }
  return true;
}

// A code of one letter that fixes the holder's type, by value and not an array, as most codes
// of most signatures are: read with one look-up. False, having read nothing, for any other.
inline bool ReadFixedLetter(const char*& s, Slot* slot) {
  const pbuint type = TypeOfLetter(*s);
  if (type == pbvalue_notype || s[1] == '[') return false;
  *slot = Slot{ConversionOfType(type), type, false};
  ++s;
  return true;
}

bool IsQuiet(const Slot& slot) {
  return slot.c != nullptr && !slot.c->storeMayRaise && !slot.c->pushMayRaise;
}

// Plans the call from the signature that GetMethodID matched.
void ReadPlan(const char* sign, Plan* plan) {
  plan->known = plan->quiet = plan->byRef = false;
  plan->noResult = *sign == 'Q';
  if (plan->noResult) {
    ++sign;
    plan->result = Slot{nullptr, pbvalue_notype, false};
  } else if (!ReadFixedLetter(sign, &plan->result) &&
             (!ReadCode(sign, &plan->result) || plan->result.byRef)) {
    return;
  }
  bool quiet = plan->noResult || (plan->result.c != nullptr && !plan->result.c->pushMayRaise);
  bool byRef = false;
  int n = 0;
  for (; *sign != '\0'; ++n) {
    if (n == kPlanned) return;
    Slot& slot = plan->params[n];
    if (!ReadFixedLetter(sign, &slot) && !ReadCode(sign, &slot)) return;
    quiet = quiet && IsQuiet(slot);
    byRef = byRef || slot.byRef;
  }
  plan->count = n;
  plan->known = true;
  plan->quiet = quiet;
  plan->byRef = byRef;
}

// ---- Preparing the call ----------------------------------------------------------------------

// Finds the method; false, with nothing pushed, when the operation ends before the host runs
// anything. With a plan, reads the signature into it.
bool Find(lua_State* L, const Target& t, Invocation how, Call* c, Plan* plan) {
  const InvocationRow& row = kInvocations[static_cast<int>(how)];
  MethodKeys keys = PushMethodKeys(L, t.plain);
  pbclass cls = nullptr;
  bool converted = true;
  pbmethodID mid = FindMethod(row, t, keys, &cls, &converted);
  if (mid != kPbNoMethod) {
    if (plan != nullptr) ReadPlan(keys.sign, plan);
    c->named = CopiesNameFirst(t, plan);
    if (c->named) CopyName(keys.name, c->name);
  }
  lua_settop(L, -3);
  if (!converted) failure::RaiseOutOfMemory(L);
  if (mid == kPbNoMethod) return false;
  c->session = t.session;
  c->how = how;
  c->object = t.object;
  c->cls = cls;
  c->mid = mid;
  return true;
}

// Makes the call information; false, with nothing to free, when the host makes none: the
// operation then ends as when the method is not found.
bool Begin(Call* c) {
  c->ci = PBCallInfo{};
  return c->session->InitCallInfo(c->cls, c->mid, &c->ci) == PBX_OK && c->ci.pArgs != nullptr;
}

// ---- The protocol's arguments and result -----------------------------------------------------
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
  // pbcall runs with LUA_MINSTACK free slots and has pushed nothing: room for these three.
  PushBody(L, Body::StoreArguments);
  lua_pushlightuserdata(L, w);
  lua_rotate(L, kFirstValuePos, 3);
  return lua_pcall(L, 2 + w->values, LUA_MULTRET, 0) == LUA_OK;
}

// Stores the call values into the argument holders, from position 4 on. The work is made only
// for a holder whose conversion may raise, so the loop's values stay in registers.
bool StoreArguments(lua_State* L, Call* c) {
  IPB_Arguments* args = c->ci.pArgs;
  const pbint count = args->GetCount();
  for (pbint i = 0; i < count; ++i) {
    IPB_Value* holder = args->GetAt(i);
    const Conversion* probed = ProbeHolder(holder);
    if (probed->storeMayRaise) {
      ArgumentWork w{c->session, args, count, lua_gettop(L) - kOperationPos, i, holder, probed};
      return StoreProtected(L, &w);
    }
    StoreConverted(probed, c->session, L, holder, i + kFirstValuePos);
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
bool PushResult(lua_State* L, Call* c) {
  IPB_Value* holder = c->ci.returnValue;
  const Conversion* probed = ProbeHolder(holder);
  if (!probed->pushMayRaise) {
    PushConverted(probed, c->session, L, holder);
    return true;
  }
  ResultWork w{c->session, holder, probed};
  lua_pushcfunction(L, PushResultBody);
  lua_pushlightuserdata(L, &w);
  return lua_pcall(L, 1, LUA_MULTRET, 0) == LUA_OK;
}

void InvokeProtocol(lua_State* L, Call* c) {
  if (!StoreArguments(L, c)) GiveBackAndRaise(L, c, Ending::kErrorOnTop);
  if (!RunAndExamine(c)) GiveBackAndRaise(L, c, Ending::kRoutineFailed);
  // PowerBuilder code that ran in the invocation may have filled the stack room that pbcall
  // was given, and the stack may not grow.
  if (!lua_checkstack(L, 2)) GiveBackAndRaise(L, c, Ending::kNoRoom);
  if (!PushResult(L, c)) GiveBackAndRaise(L, c, Ending::kErrorOnTop);
  c->session->FreeCallInfo(&c->ci);
}

// ---- The shaped arguments and results --------------------------------------------------------

using strict::Place;

// An array parameter takes a table into the array the host prepared, or into a new one of the
// parameter's type when the holder holds none; nil leaves the holder as it is.
void StoreArrayParam(lua_State* L, IPB_Session* s, Place* p, IPB_Value* h, int pos,
                     bool strict) {
  int type = lua_type(L, pos);
  if (type == LUA_TNONE || type == LUA_TNIL) return;
  if (type != LUA_TTABLE) {
    if (strict) strict::RaiseMismatch(L, *p, "a table (an array)", pos);
    return;
  }
  pbarray a = arrays::ArrayOfParameter(s, h);
  arrays::ArrayShape shape;
  if (!arrays::ReadShape(s, a, &shape)) strict::RaiseAt(L, *p, "has no array to take the table");
  arrays::StoreTable(L, s, p, pos, a, shape);
  h->SetArray(a);
}

void StoreParam(lua_State* L, IPB_Session* s, Place* p, IPB_Value* h, const Slot* slot,
                int pos, bool strict) {
  pbuint type;
  const Conversion* c;
  if (slot != nullptr && slot->c != nullptr) {
    type = slot->type;
    c = slot->c;
  } else {
    if (h->IsArray()) return StoreArrayParam(L, s, p, h, pos, strict);
    if (h->IsObject()) {
      pbobject obj;
      if (!strict::ObjectOf(L, pos, &obj)) {
        if (strict) strict::RaiseMismatch(L, *p, "an object", pos);
        obj = nullptr;
      }
      h->SetObject(obj);
      return;
    }
    const bool isEnum = h->IsEnum();
    type = isEnum ? strict::kEnumCheck : h->GetType();
    c = isEnum ? ConversionOfEnum() : ConversionOfType(type);
  }
  if (strict)
    strict::Store(L, s, *p, h, type, c, pos);
  else
    StoreConverted(c, s, L, h, pos);
}

// Pushes one value of the result or a by-reference parameter: nil for what does not convert.
void PushShaped(lua_State* L, IPB_Session* s, IPB_Value* h, const Slot* slot) {
  int top = lua_gettop(L);
  if (slot != nullptr && slot->c != nullptr)
    PushConverted(slot->c, s, L, h);
  else if (h->IsArray())
    arrays::PushArray(L, s, h->GetArray());
  else
    PushValueToLua(s, L, h);
  if (lua_gettop(L) == top) lua_pushnil(L);
}

// The plan's slot of parameter i, or null when the plan does not hold it.
const Slot* ParamSlot(const Plan& plan, pbint i) {
  return plan.known && i < plan.count ? &plan.params[i] : nullptr;
}

// Pushes the result (nil for none) and then each by-reference parameter's value, in parameter
// order; returns how many. The caller has made room.
int PushResults(lua_State* L, Call* c) {
  const Plan& plan = c->plan;
  IPB_Session* s = c->session;
  IPB_Arguments* args = c->ci.pArgs;
  int pushed = 1;
  if (!plan.known) {
    PushShaped(L, s, c->ci.returnValue, nullptr);
    const pbint n = args->GetCount();
    for (pbint i = 0; i < n; ++i) {
      IPB_Value* h = args->GetAt(i);
      if (h->IsByRef()) PushShaped(L, s, h, nullptr), ++pushed;
    }
    return pushed;
  }
  if (plan.noResult)
    lua_pushnil(L);
  else
    PushShaped(L, s, c->ci.returnValue, &plan.result);
  if (plan.byRef) {
    for (int i = 0; i < plan.count; ++i)
      if (plan.params[i].byRef) PushShaped(L, s, args->GetAt(i), &plan.params[i]), ++pushed;
  }
  return pushed;
}

}  // namespace

// Runs protected, with the call at 1 and pbcall's arguments after it. Returns the result and
// the by-reference values; nothing when the routine failed (the call's outcome says so).
int InvokeShapedBody(lua_State* L) {
  Call* c = static_cast<Call*>(lua_touserdata(L, 1));
  lua_remove(L, 1);  // pbcall's positions again: the call values from 4 on
  IPB_Session* s = c->session;
  IPB_Arguments* args = c->ci.pArgs;
  const pbint n = c->count;
  // Absent call values are nil, so every parameter's position names a slot.
  luaL_checkstack(L, n + 2, "the arguments of a routine");
  if (lua_gettop(L) < kOperationPos + n) lua_settop(L, kOperationPos + n);
  Place p = Place::Of(c->name);
  for (pbint i = 0; i < n; ++i) {
    p.param = i + 1;
    StoreParam(L, s, &p, args->GetAt(i), ParamSlot(c->plan, i), kFirstValuePos + i, c->strict);
  }
  if (!RunAndExamine(c)) {
    lua_settop(L, kOperationPos);  // room, whatever PowerBuilder code left of it
    c->level = failure::LevelAsked(L);
    return 0;
  }
  luaL_checkstack(L, n + 2, "the results of a routine");
  return PushResults(L, c);
}

namespace {

// Returns the number of pbcall's results.
int InvokeProtected(lua_State* L, Call* c) {
  const int n = lua_gettop(L);  // pbcall's arguments
  // pbcall has pushed nothing since it was called: room for these three.
  PushBody(L, Body::InvokeShaped);
  lua_pushlightuserdata(L, c);
  lua_rotate(L, 1, 3);
  if (lua_pcall(L, n + 2, LUA_MULTRET, 0) != LUA_OK) GiveBackAndRaise(L, c, Ending::kErrorOnTop);
  if (failure::Failed(c->outcome)) GiveBackAndRaise(L, c, Ending::kRoutineFailed);
  c->session->FreeCallInfo(&c->ci);
  return lua_gettop(L);
}

// A quiet plan: every holder's type is fixed and no conversion of them can raise, so once the
// strict checks have passed, before the host makes anything, the call runs in pbcall's own
// frame as the protocol's does. nil stands for null as the strict store says.
void StoreQuiet(lua_State* L, Call* c) {
  const Plan& plan = c->plan;
  IPB_Arguments* args = c->ci.pArgs;
  for (int i = 0; i < plan.count; ++i) {
    const int pos = kFirstValuePos + i;
    IPB_Value* h = args->GetAt(i);
    if (c->taken & (1u << i))
      strict::StoreTaken(h, plan.params[i].type, c->integer[i]);
    else if (c->strict && (!conversion::Present(L, pos) || lua_isnil(L, pos)))
      h->SetToNull();
    else
      StoreConverted(plan.params[i].c, c->session, L, h, pos);
  }
}

// Checks each value against its parameter before anything is held. A value that fits its
// type as it stands stores the same, strict or not; for any other (nil and absent ones
// included) `_strict` decides, and strictly the call raises for the first that does not fit,
// naming it.
void CheckQuiet(lua_State* L, Call* c, descriptor::StrictKey& strict) {
  const int top = lua_gettop(L);
  c->taken = 0;
  for (int i = 0; i < c->plan.count; ++i) {
    const Slot& slot = c->plan.params[i];
    const int pos = kFirstValuePos + i;
    if (pos <= top && strict::TakeInteger(L, slot.type, pos, &c->integer[i])) {
      c->taken |= 1u << i;
      continue;
    }
    const bool present = pos <= top && !lua_isnil(L, pos);
    if (present && strict::FitsType(L, *slot.c, slot.type, pos)) continue;
    c->strict = strict();
    if (!c->strict || !present) continue;
    NameForError(L, c);
    strict::CheckFits(L, Place::Of(c->name, i + 1), slot.type, pos);
  }
}

// A quiet plan's results. A numeric conversion pushes one value, the holder's or nil, so a
// routine without by-reference parameters returns exactly its result.
int PushQuietResults(lua_State* L, Call* c) {
  if (c->plan.byRef) return PushResults(L, c);
  if (c->plan.noResult)
    lua_pushnil(L);
  else
    PushConverted(c->plan.result.c, c->session, L, c->ci.returnValue);
  return 1;
}

int InvokeQuiet(lua_State* L, Call* c) {
  StoreQuiet(L, c);
  if (!RunAndExamine(c)) GiveBackAndRaise(L, c, Ending::kRoutineFailed);
  if (!lua_checkstack(L, 1 + c->plan.count)) GiveBackAndRaise(L, c, Ending::kNoRoom);
  int results = PushQuietResults(L, c);
  c->session->FreeCallInfo(&c->ci);
  return results;
}

}  // namespace

void InvokeMethod(lua_State* L, const Target& t, Invocation how) {
  Call c;
  c.strict = false;
  c.level = 0;
  if (Find(L, t, how, &c, nullptr) && Begin(&c)) InvokeProtocol(L, &c);
}

int InvokeShapedMethod(lua_State* L, const Target& t, Invocation how) {
  Call c;
  descriptor::StrictKey strict(L, kOperationPos, t.plain);
  c.strict = false;
  c.outcome = failure::Outcome{PBX_OK, false};
  c.level = -1;  // asked only on the way to the routine's error
  if (!Find(L, t, how, &c, &c.plan)) return failure::EndMissing(L);
  if (c.plan.quiet) CheckQuiet(L, &c, strict);
  if (!Begin(&c)) return failure::EndMissing(L);
  c.count = c.ci.pArgs->GetCount();
  // A host whose holders do not match the signature read gets each holder probed.
  if (c.plan.known && c.count != c.plan.count) c.plan.known = c.plan.quiet = false;
  if (c.plan.quiet) return InvokeQuiet(L, &c);
  c.strict = strict();
  NameForError(L, &c);  // the protected part names it
  return InvokeProtected(L, &c);
}

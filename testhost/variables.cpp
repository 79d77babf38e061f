// Global, shared and instance variables through IPB_Session.
#include <cctype>
#include <cstring>

#include "testhost/impl.h"

namespace testhost {

// ---- lookups ----

namespace {

// An ID is the variable's position in its container, so with three variables IDs 0 to 2 are found
// and 3 gives null. Callers take null to mean an unknown variable.
template <class Vars>
Variable* At(Vars& vars, pbfieldID id) {
  return id < vars.size() ? &vars[id] : nullptr;
}

// Turns a name into the position that At accepts. Letter case is ignored and the first match wins,
// so of two names that differ only in case the later one can't be reached by name.
template <class Vars>
pbfieldID IdOf(const Vars& vars, const char* name) {
  for (std::size_t k = 0; k < vars.size(); ++k) {
    const std::string& n = vars[k].name;
    // Equal lengths are settled first, which keeps name[i] inside the text in the loop below.
    if (n.size() != std::strlen(name)) continue;
    bool same = true;
    // The casts to unsigned char matter: std::tolower is undefined for negative values, which a
    // plain char above 0x7F can have.
    for (std::size_t i = 0; same && i < n.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(n[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return static_cast<pbfieldID>(k);
  }
  return kPbNoField;
}

// Looks a handle up without logging anything itself, so it can run before the call is noted. The
// entity is set on every path, and is null unless the handle is live and of the wanted kind;
// callers can therefore test the entity alone.
HandleState Quiet(const HandleTable& table, const void* h, HandleKind kind, void** entity) {
  HandleState state;
  const HandleTable::Slot* s = table.peek(h, &state);
  // A slot of another kind overrides whatever state peek gave: a class handle passed as a group
  // ends as WrongKind with a null entity.
  if (s != nullptr && s->kind != kind) state = HandleState::WrongKind;
  *entity = state == HandleState::Live ? s->entity : nullptr;
  return state;
}

// The answers of the family slots that ask about a variable; null is an unknown one.
pbuint TypeOf(const Variable* v) { return v ? DeclaredType(v->decl) : pbuint(pbvalue_notype); }

pbboolean IsArray(const Variable* v) { return v && v->decl.isArray ? 1 : 0; }

// An array of objects answers 0 here and 1 in IsArray, so the two never both hold.
pbboolean IsObject(const Variable* v) { return v && v->decl.isObject && !v->decl.isArray ? 1 : 0; }

void SetToNull(Variable* v) {
  // The null form follows the declaration, not the current value. For an array it is an empty
  // array, since TypeSpec::null has no null array to give.
  if (v != nullptr) v->value = v->decl.null();
}

}  // namespace

Variable* Vm::Impl::globalVar(pbfieldID id) { return At(globals, id); }

// A bad group handle and an unknown ID both come back as null; a caller that must tell them apart
// has to check the handle again.
Variable* Vm::Impl::sharedVar(pbgroup group, pbfieldID id) {
  void* g = nullptr;
  Quiet(handles, group, HandleKind::Group, &g);
  return g ? At(static_cast<Group*>(g)->shared, id) : nullptr;
}

Variable* Vm::Impl::fieldDecl(pbclass cls, pbfieldID id) {
  void* c = nullptr;
  Quiet(handles, cls, HandleKind::Class, &c);
  return c ? At(static_cast<Class*>(c)->fields, id) : nullptr;
}

Variable* Vm::Impl::fieldVar(pbobject obj, pbfieldID id) {
  void* o = nullptr;
  Quiet(handles, obj, HandleKind::Object, &o);
  if (o == nullptr) return nullptr;
  Object& object = *static_cast<Object*>(o);
  // Must come before At, which judges the ID by the fields the object holds at that moment.
  ensureFields(object);
  return At(object.fields, id);
}

// The quiet lookup runs first so that the log entry can carry the variable and still precede any
// handle error. Only when nothing was found does classOf check the handle.
Variable* Vm::Impl::enterFieldDecl(const char* slot, pbclass cls, pbfieldID id) {
  Variable* v = fieldDecl(cls, id);
  note(slot, cls, VarRef{v, id});
  if (v == nullptr) classOf(cls, slot);
  return v;
}

// The holder is made on first use and kept in the variable, so repeated calls return the same
// pointer. The variable owns it; callers must not delete it.
Holder* Vm::Impl::anyHolder(Variable* var) {
  if (!var->any) {
    var->any = std::make_unique<Holder>();
    var->any->alias(this, var);
  }
  return var->any.get();
}

// What GetPBAny… answers: the variable's holder, or for an unknown one a detached holder
// that reads as null.
IPB_Value* Vm::Impl::anyOf(Variable* v, pbboolean& isNull) {
  isNull = !v || v->value.isNull() ? 1 : 0;
  return v ? anyHolder(v) : detachedHolder();
}

// There is one detached holder per Impl, set up afresh on each call. A pointer from an earlier
// call is the same object and is reset along with it.
Holder* Vm::Impl::detachedHolder() {
  detached.init(this, "detached", -1, TypeSpec());
  return &detached;
}

// ---- typed access ----

template <class T>
T Vm::Impl::readVar(Variable* v, pbuint want, pbboolean& isNull) {
  // Set before the early return, so an unknown variable reads as null with a zero-like T{}.
  isNull = 1;
  if (v == nullptr) return T{};
  Outcome outcome;
  Value r = ReadAs(v->decl, v->value, want, &outcome);
  if (outcome != Outcome::Ok) log.markMismatch(v->decl);
  // Null is judged on the converted value, not on the stored one, so the flag matches what Extract
  // returns.
  isNull = r.isNull() ? 1 : 0;
  return Extract<T>(*this, r);
}

// Needs a non-null variable. Every outcome but Ok is marked as a mismatch, yet only Refused fails
// the call; other mismatches still return PBX_OK.
PBXRESULT Vm::Impl::storeVar(Variable* v, const Value& in) {
  Outcome outcome = Assign(v->decl, v->value, in);
  if (outcome != Outcome::Ok) log.markMismatch(v->decl);
  return outcome == Outcome::Refused ? PBX_FAIL : PBX_OK;
}

// The kind of T picks the path at compile time. pbobject is tested first because it is a pointer
// too and would otherwise be looked up as a value handle.
template <class T>
PBXRESULT Vm::Impl::writeVar(Variable* v, pbuint type, T x, const char* op) {
  if constexpr (std::is_same_v<T, pbobject>) {
    // Null skips the check and is stored as a null object; any other handle must resolve first.
    if (x != nullptr && objectOf(x, op) == nullptr) return PBX_FAIL;
    return v ? storeVar(v, Value::Object(x)) : PBX_FAIL;
  } else if constexpr (std::is_pointer_v<T>) {
    // The handle is resolved before the variable is tested, so it gets checked even when the ID is
    // unknown.
    HandleTable::Slot* s = valueHandle(x, HandleKindOf(type), op);
    return s && v ? storeVar(v, s->value) : PBX_FAIL;
  } else {
    return v ? storeVar(v, Incoming(type, x)) : PBX_FAIL;
  }
}

// Null text is an error whether or not the variable exists; it is not a way to store null, which
// the SetToNull calls do.
PBXRESULT Vm::Impl::setText(Variable* v, LPCTSTR text, const char* op) {
  if (text == nullptr) {
    error(std::string(op) + ": null text");
    return PBX_FAIL;
  }
  return v ? storeVar(v, Value::String(HostString(text))) : PBX_FAIL;
}

// ---- the three families ----
//
// Each call logs itself first; a bad group, class or object handle is then recorded by the
// checking lookup. An unknown ID is not an error (see testhost.h).

#define TESTHOST_DEFINE_GET(Kind, T, code)                                                    \
  T Vm::Impl::Get##Kind##GlobalVar(pbfieldID id, pbboolean& isNull) {                         \
    return readVar<T>(enterGlobal("Get" #Kind "GlobalVar", id), code, isNull);                 \
  }                                                                                           \
  T Vm::Impl::Get##Kind##SharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) {          \
    return readVar<T>(enterShared("Get" #Kind "SharedVar", group, id), code, isNull);          \
  }                                                                                           \
  T Vm::Impl::Get##Kind##Field(pbobject obj, pbfieldID id, pbboolean& isNull) {               \
    return readVar<T>(enterField("Get" #Kind "Field", obj, id), code, isNull);                 \
  }
// Each kind in the list yields three getters that differ only in how the variable is found. A kind
// named Int would give GetIntGlobalVar, GetIntSharedVar and GetIntField, each logged under its own
// name.
TESTHOST_GET_KINDS(TESTHOST_DEFINE_GET)
#undef TESTHOST_DEFINE_GET

#define TESTHOST_DEFINE_SET(Kind, T, code)                                                    \
  PBXRESULT Vm::Impl::Set##Kind##GlobalVar(pbfieldID id, T value) {                           \
    const char* slot = "Set" #Kind "GlobalVar";                                               \
    return writeVar<T>(enterGlobal(slot, id, value), code, value, slot);                      \
  }                                                                                           \
  PBXRESULT Vm::Impl::Set##Kind##SharedVar(pbgroup group, pbfieldID id, T value) {            \
    const char* slot = "Set" #Kind "SharedVar";                                               \
    return writeVar<T>(enterShared(slot, group, id, value), code, value, slot);               \
  }                                                                                           \
  PBXRESULT Vm::Impl::Set##Kind##Field(pbobject obj, pbfieldID id, T value) {                 \
    const char* slot = "Set" #Kind "Field";                                                   \
    return writeVar<T>(enterField(slot, obj, id, value), code, value, slot);                  \
  }
TESTHOST_SET_KINDS(TESTHOST_DEFINE_SET)
#undef TESTHOST_DEFINE_SET

// ---- global variables ----

pbfieldID Vm::Impl::GetGlobalVarID(LPCTSTR name) {
  note("GetGlobalVarID", name);
  if (name == nullptr) {
    error("GetGlobalVarID: null name");
    return kPbNoField;
  }
  // The temporary made by Narrow lives until IdOf returns, so the pointer stays valid for the
  // whole comparison.
  return IdOf(globals, Narrow(name).c_str());
}

// An unknown ID answers pbvalue_notype.
pbuint Vm::Impl::GetGlobalVarType(pbfieldID id) {
  return TypeOf(enterGlobal("GetGlobalVarType", id));
}

pbboolean Vm::Impl::IsGlobalVarArray(pbfieldID id) {
  return IsArray(enterGlobal("IsGlobalVarArray", id));
}

pbboolean Vm::Impl::IsGlobalVarObject(pbfieldID id) {
  return IsObject(enterGlobal("IsGlobalVarObject", id));
}

// An unknown ID still yields a usable holder, so isNull alone can't tell it from a known variable
// that is null.
IPB_Value* Vm::Impl::GetPBAnyGlobalVar(pbfieldID id, pbboolean& isNull) {
  return anyOf(enterGlobal("GetPBAnyGlobalVar", id), isNull);
}

void Vm::Impl::SetGlobalVarToNull(pbfieldID id) {
  SetToNull(enterGlobal("SetGlobalVarToNull", id));
}

// The value is plain text, not a handle, so it goes through setText; the pointer branch of
// writeVar would look it up in the handle table.
PBXRESULT Vm::Impl::SetStringGlobalVar(pbfieldID id, LPCTSTR value) {
  return setText(enterGlobal("SetStringGlobalVar", id, value), value, "SetStringGlobalVar");
}

PBXRESULT Vm::Impl::SetPBStringGlobalVar(pbfieldID id, pbstring value) {
  const char* slot = "SetPBStringGlobalVar";
  return writeVar<pbstring>(enterGlobal(slot, id, value), pbvalue_string, value, slot);
}

// ---- shared variables ----

pbfieldID Vm::Impl::GetSharedVarID(pbgroup group, LPCTSTR name) {
  note("GetSharedVarID", group, name);
  // The group is checked before the name, so when both are bad only the group is looked into.
  Group* g = groupOf(group, "GetSharedVarID");
  if (g == nullptr) return kPbNoField;
  if (name == nullptr) {
    error("GetSharedVarID: null name");
    return kPbNoField;
  }
  return IdOf(g->shared, Narrow(name).c_str());
}

pbuint Vm::Impl::GetSharedVarType(pbgroup group, pbfieldID id) {
  return TypeOf(enterShared("GetSharedVarType", group, id));
}

pbboolean Vm::Impl::IsSharedVarArray(pbgroup group, pbfieldID id) {
  return IsArray(enterShared("IsSharedVarArray", group, id));
}

pbboolean Vm::Impl::IsSharedVarObject(pbgroup group, pbfieldID id) {
  return IsObject(enterShared("IsSharedVarObject", group, id));
}

IPB_Value* Vm::Impl::GetPBAnySharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) {
  return anyOf(enterShared("GetPBAnySharedVar", group, id), isNull);
}

void Vm::Impl::SetSharedVarToNull(pbgroup group, pbfieldID id) {
  SetToNull(enterShared("SetSharedVarToNull", group, id));
}

PBXRESULT Vm::Impl::SetStringSharedVar(pbgroup group, pbfieldID id, LPCTSTR value) {
  const char* slot = "SetStringSharedVar";
  return setText(enterShared(slot, group, id, value), value, slot);
}

PBXRESULT Vm::Impl::SetPBStringSharedVar(pbgroup group, pbfieldID id, pbstring value) {
  const char* slot = "SetPBStringSharedVar";
  return writeVar<pbstring>(enterShared(slot, group, id, value), pbvalue_string, value, slot);
}

// ---- instance variables ----

pbfieldID Vm::Impl::GetFieldID(pbclass cls, LPCTSTR name) {
  note("GetFieldID", cls, name);
  Class* c = classOf(cls, "GetFieldID");
  if (c == nullptr) return kPbNoField;
  if (name == nullptr) {
    error("GetFieldID: null name");
    return kPbNoField;
  }
  return IdOf(c->fields, Narrow(name).c_str());
}

pbuint Vm::Impl::GetFieldType(pbclass cls, pbfieldID id) {
  return TypeOf(enterFieldDecl("GetFieldType", cls, id));
}

pbboolean Vm::Impl::IsFieldArray(pbclass cls, pbfieldID id) {
  return IsArray(enterFieldDecl("IsFieldArray", cls, id));
}

pbboolean Vm::Impl::IsFieldObject(pbclass cls, pbfieldID id) {
  return IsObject(enterFieldDecl("IsFieldObject", cls, id));
}

IPB_Value* Vm::Impl::GetPBAnyField(pbobject obj, pbfieldID id, pbboolean& isNull) {
  return anyOf(enterField("GetPBAnyField", obj, id), isNull);
}

void Vm::Impl::SetFieldToNull(pbobject obj, pbfieldID id) {
  SetToNull(enterField("SetFieldToNull", obj, id));
}

PBXRESULT Vm::Impl::SetStringField(pbobject obj, pbfieldID id, LPCTSTR value) {
  const char* slot = "SetStringField";
  return setText(enterField(slot, obj, id, value), value, slot);
}

PBXRESULT Vm::Impl::SetPBStringField(pbobject obj, pbfieldID id, pbstring value) {
  const char* slot = "SetPBStringField";
  return writeVar<pbstring>(enterField(slot, obj, id, value), pbvalue_string, value, slot);
}

// Changes no value: the result only tells whether the object and the ID lead to a field.
PBXRESULT Vm::Impl::UpdateField(pbobject obj, pbfieldID id) {
  return enterField("UpdateField", obj, id) ? PBX_OK : PBX_FAIL;
}

}  // namespace testhost

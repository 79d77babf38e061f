// Global, shared and instance variables through IPB_Session.
#include <cctype>
#include <cstring>

#include "testhost/impl.h"

namespace testhost {

// ---- lookups ----

namespace {

template <class Vars>
Variable* At(Vars& vars, pbfieldID id) {
  return id < vars.size() ? &vars[id] : nullptr;
}

template <class Vars>
pbfieldID IdOf(const Vars& vars, const char* name) {
  for (std::size_t k = 0; k < vars.size(); ++k) {
    const std::string& n = vars[k].name;
    if (n.size() != std::strlen(name)) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < n.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(n[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return static_cast<pbfieldID>(k);
  }
  return kPbNoField;
}

HandleState Quiet(const HandleTable& table, const void* h, HandleKind kind, void** entity) {
  HandleState state;
  const HandleTable::Slot* s = table.peek(h, &state);
  if (s != nullptr && s->kind != kind) state = HandleState::WrongKind;
  *entity = state == HandleState::Live ? s->entity : nullptr;
  return state;
}

}  // namespace

Variable* Vm::Impl::globalVar(pbfieldID id) { return At(globals, id); }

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
  ensureFields(object);
  return At(object.fields, id);
}

Holder* Vm::Impl::anyHolder(Variable* var) {
  if (!var->any) {
    var->any = std::make_unique<Holder>();
    var->any->alias(this, var);
  }
  return var->any.get();
}

Holder* Vm::Impl::detachedHolder() {
  detached.init(this, "detached", -1, TypeSpec());
  return &detached;
}

// ---- typed access ----

template <class T>
T Vm::Impl::readVar(Variable* v, pbuint want, pbboolean& isNull) {
  isNull = 1;
  if (v == nullptr) return T{};
  Outcome outcome;
  Value r = ReadAs(v->decl, v->value, want, &outcome);
  if (outcome != Outcome::Ok) log.markMismatch(v->decl);
  isNull = r.isNull() ? 1 : 0;
  return Extract<T>(*this, r);
}

PBXRESULT Vm::Impl::storeVar(Variable* v, const Value& in) {
  Outcome outcome = Assign(v->decl, v->value, in);
  if (outcome != Outcome::Ok) log.markMismatch(v->decl);
  return outcome == Outcome::Refused ? PBX_FAIL : PBX_OK;
}

template <class T>
PBXRESULT Vm::Impl::writeVar(Variable* v, pbuint type, T x, const char* op) {
  if constexpr (std::is_same_v<T, pbobject>) {
    if (x != nullptr && objectOf(x, op) == nullptr) return PBX_FAIL;
    return v ? storeVar(v, Value::Object(x)) : PBX_FAIL;
  } else if constexpr (std::is_pointer_v<T>) {
    HandleTable::Slot* s = valueHandle(x, HandleKindOf(type), op);
    return s && v ? storeVar(v, s->value) : PBX_FAIL;
  } else {
    return v ? storeVar(v, Incoming(type, x)) : PBX_FAIL;
  }
}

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
    Variable* v = globalVar(id);                                                              \
    note("Get" #Kind "GlobalVar", VarRef{v, id});                                             \
    return readVar<T>(v, code, isNull);                                                       \
  }                                                                                           \
  T Vm::Impl::Get##Kind##SharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) {          \
    Variable* v = sharedVar(group, id);                                                       \
    note("Get" #Kind "SharedVar", group, VarRef{v, id});                                      \
    if (v == nullptr) groupOf(group, "Get" #Kind "SharedVar");                                \
    return readVar<T>(v, code, isNull);                                                       \
  }                                                                                           \
  T Vm::Impl::Get##Kind##Field(pbobject obj, pbfieldID id, pbboolean& isNull) {               \
    Variable* v = fieldVar(obj, id);                                                          \
    note("Get" #Kind "Field", obj, VarRef{v, id});                                            \
    if (v == nullptr) objectOf(obj, "Get" #Kind "Field");                                     \
    return readVar<T>(v, code, isNull);                                                       \
  }
TESTHOST_GET_KINDS(TESTHOST_DEFINE_GET)
#undef TESTHOST_DEFINE_GET

#define TESTHOST_DEFINE_SET(Kind, T, code)                                                    \
  PBXRESULT Vm::Impl::Set##Kind##GlobalVar(pbfieldID id, T value) {                           \
    Variable* v = globalVar(id);                                                              \
    note("Set" #Kind "GlobalVar", VarRef{v, id}, value);                                      \
    return writeVar<T>(v, code, value, "Set" #Kind "GlobalVar");                              \
  }                                                                                           \
  PBXRESULT Vm::Impl::Set##Kind##SharedVar(pbgroup group, pbfieldID id, T value) {            \
    Variable* v = sharedVar(group, id);                                                       \
    note("Set" #Kind "SharedVar", group, VarRef{v, id}, value);                               \
    if (v == nullptr) groupOf(group, "Set" #Kind "SharedVar");                                \
    return writeVar<T>(v, code, value, "Set" #Kind "SharedVar");                              \
  }                                                                                           \
  PBXRESULT Vm::Impl::Set##Kind##Field(pbobject obj, pbfieldID id, T value) {                 \
    Variable* v = fieldVar(obj, id);                                                          \
    note("Set" #Kind "Field", obj, VarRef{v, id}, value);                                     \
    if (v == nullptr) objectOf(obj, "Set" #Kind "Field");                                     \
    return writeVar<T>(v, code, value, "Set" #Kind "Field");                                  \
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
  return IdOf(globals, Narrow(name).c_str());
}

pbuint Vm::Impl::GetGlobalVarType(pbfieldID id) {
  Variable* v = globalVar(id);
  note("GetGlobalVarType", VarRef{v, id});
  return v ? DeclaredType(v->decl) : pbuint(pbvalue_notype);
}

pbboolean Vm::Impl::IsGlobalVarArray(pbfieldID id) {
  Variable* v = globalVar(id);
  note("IsGlobalVarArray", VarRef{v, id});
  return v && v->decl.isArray ? 1 : 0;
}

pbboolean Vm::Impl::IsGlobalVarObject(pbfieldID id) {
  Variable* v = globalVar(id);
  note("IsGlobalVarObject", VarRef{v, id});
  return v && v->decl.isObject && !v->decl.isArray ? 1 : 0;
}

IPB_Value* Vm::Impl::GetPBAnyGlobalVar(pbfieldID id, pbboolean& isNull) {
  Variable* v = globalVar(id);
  note("GetPBAnyGlobalVar", VarRef{v, id});
  isNull = !v || v->value.isNull() ? 1 : 0;
  return v ? anyHolder(v) : detachedHolder();
}

void Vm::Impl::SetGlobalVarToNull(pbfieldID id) {
  Variable* v = globalVar(id);
  note("SetGlobalVarToNull", VarRef{v, id});
  if (v != nullptr) v->value = v->decl.null();
}

PBXRESULT Vm::Impl::SetStringGlobalVar(pbfieldID id, LPCTSTR value) {
  Variable* v = globalVar(id);
  note("SetStringGlobalVar", VarRef{v, id}, value);
  return setText(v, value, "SetStringGlobalVar");
}

PBXRESULT Vm::Impl::SetPBStringGlobalVar(pbfieldID id, pbstring value) {
  Variable* v = globalVar(id);
  note("SetPBStringGlobalVar", VarRef{v, id}, value);
  return writeVar<pbstring>(v, pbvalue_string, value, "SetPBStringGlobalVar");
}

// ---- shared variables ----

pbfieldID Vm::Impl::GetSharedVarID(pbgroup group, LPCTSTR name) {
  note("GetSharedVarID", group, name);
  Group* g = groupOf(group, "GetSharedVarID");
  if (g == nullptr) return kPbNoField;
  if (name == nullptr) {
    error("GetSharedVarID: null name");
    return kPbNoField;
  }
  return IdOf(g->shared, Narrow(name).c_str());
}

pbuint Vm::Impl::GetSharedVarType(pbgroup group, pbfieldID id) {
  Variable* v = sharedVar(group, id);
  note("GetSharedVarType", group, VarRef{v, id});
  if (v == nullptr) groupOf(group, "GetSharedVarType");
  return v ? DeclaredType(v->decl) : pbuint(pbvalue_notype);
}

pbboolean Vm::Impl::IsSharedVarArray(pbgroup group, pbfieldID id) {
  Variable* v = sharedVar(group, id);
  note("IsSharedVarArray", group, VarRef{v, id});
  if (v == nullptr) groupOf(group, "IsSharedVarArray");
  return v && v->decl.isArray ? 1 : 0;
}

pbboolean Vm::Impl::IsSharedVarObject(pbgroup group, pbfieldID id) {
  Variable* v = sharedVar(group, id);
  note("IsSharedVarObject", group, VarRef{v, id});
  if (v == nullptr) groupOf(group, "IsSharedVarObject");
  return v && v->decl.isObject && !v->decl.isArray ? 1 : 0;
}

IPB_Value* Vm::Impl::GetPBAnySharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) {
  Variable* v = sharedVar(group, id);
  note("GetPBAnySharedVar", group, VarRef{v, id});
  if (v == nullptr) groupOf(group, "GetPBAnySharedVar");
  isNull = !v || v->value.isNull() ? 1 : 0;
  return v ? anyHolder(v) : detachedHolder();
}

void Vm::Impl::SetSharedVarToNull(pbgroup group, pbfieldID id) {
  Variable* v = sharedVar(group, id);
  note("SetSharedVarToNull", group, VarRef{v, id});
  if (v == nullptr) {
    groupOf(group, "SetSharedVarToNull");
    return;
  }
  v->value = v->decl.null();
}

PBXRESULT Vm::Impl::SetStringSharedVar(pbgroup group, pbfieldID id, LPCTSTR value) {
  Variable* v = sharedVar(group, id);
  note("SetStringSharedVar", group, VarRef{v, id}, value);
  if (v == nullptr) groupOf(group, "SetStringSharedVar");
  return setText(v, value, "SetStringSharedVar");
}

PBXRESULT Vm::Impl::SetPBStringSharedVar(pbgroup group, pbfieldID id, pbstring value) {
  Variable* v = sharedVar(group, id);
  note("SetPBStringSharedVar", group, VarRef{v, id}, value);
  if (v == nullptr) groupOf(group, "SetPBStringSharedVar");
  return writeVar<pbstring>(v, pbvalue_string, value, "SetPBStringSharedVar");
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
  Variable* v = fieldDecl(cls, id);
  note("GetFieldType", cls, VarRef{v, id});
  if (v == nullptr) classOf(cls, "GetFieldType");
  return v ? DeclaredType(v->decl) : pbuint(pbvalue_notype);
}

pbboolean Vm::Impl::IsFieldArray(pbclass cls, pbfieldID id) {
  Variable* v = fieldDecl(cls, id);
  note("IsFieldArray", cls, VarRef{v, id});
  if (v == nullptr) classOf(cls, "IsFieldArray");
  return v && v->decl.isArray ? 1 : 0;
}

pbboolean Vm::Impl::IsFieldObject(pbclass cls, pbfieldID id) {
  Variable* v = fieldDecl(cls, id);
  note("IsFieldObject", cls, VarRef{v, id});
  if (v == nullptr) classOf(cls, "IsFieldObject");
  return v && v->decl.isObject && !v->decl.isArray ? 1 : 0;
}

IPB_Value* Vm::Impl::GetPBAnyField(pbobject obj, pbfieldID id, pbboolean& isNull) {
  Variable* v = fieldVar(obj, id);
  note("GetPBAnyField", obj, VarRef{v, id});
  if (v == nullptr) objectOf(obj, "GetPBAnyField");
  isNull = !v || v->value.isNull() ? 1 : 0;
  return v ? anyHolder(v) : detachedHolder();
}

void Vm::Impl::SetFieldToNull(pbobject obj, pbfieldID id) {
  Variable* v = fieldVar(obj, id);
  note("SetFieldToNull", obj, VarRef{v, id});
  if (v == nullptr) {
    objectOf(obj, "SetFieldToNull");
    return;
  }
  v->value = v->decl.null();
}

PBXRESULT Vm::Impl::SetStringField(pbobject obj, pbfieldID id, LPCTSTR value) {
  Variable* v = fieldVar(obj, id);
  note("SetStringField", obj, VarRef{v, id}, value);
  if (v == nullptr) objectOf(obj, "SetStringField");
  return setText(v, value, "SetStringField");
}

PBXRESULT Vm::Impl::SetPBStringField(pbobject obj, pbfieldID id, pbstring value) {
  Variable* v = fieldVar(obj, id);
  note("SetPBStringField", obj, VarRef{v, id}, value);
  if (v == nullptr) objectOf(obj, "SetPBStringField");
  return writeVar<pbstring>(v, pbvalue_string, value, "SetPBStringField");
}

PBXRESULT Vm::Impl::UpdateField(pbobject obj, pbfieldID id) {
  Variable* v = fieldVar(obj, id);
  note("UpdateField", obj, VarRef{v, id});
  if (v == nullptr) {
    objectOf(obj, "UpdateField");
    return PBX_FAIL;
  }
  return PBX_OK;
}

}  // namespace testhost

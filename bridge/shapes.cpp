// The shaped operations: operation codes beyond the protocol's table, for Lua code that asks for
// more than the protocol's scalars. Their descriptors have the protocol's keys (`_pbtype`,
// `_name`, `_sign`) and one of their own, `_strict`: every value but false converts strictly.
//
//   51 / 52  read / write a global variable      57  the bounds of a global array variable
//   53 / 54  read / write a shared variable      58  the bounds of a shared array variable
//   55 / 56  read / write an instance variable   59  the bounds of an instance array variable
//   61  call a function of a class, or the global function `_name` without one
//   62  call a function of the target object
//   63  trigger an event of the target object
//
// What they do beyond their protocol counterparts (21 to 26, 31 to 33), which stay as they are:
// - arrays cross as Lua tables both ways (shapes.h), for variables, arguments and results;
// - an object variable reads as its handle (a light userdata, nil for the null object), and an
//   object value (a light userdata, or a table with `_pbobject`) reaches an object variable or
//   parameter; nil gives the null object;
// - 61 to 63 return the result (nil when it is null, or there is none) and then the values of
//   the by-reference parameters, in parameter order;
// - strictly, a value must fit its type as it stands (shapes::CheckFits), or the operation
//   raises an error that names the variable or the routine and parameter, and both types; nil
//   makes a value null; a blob takes the whole string; writing a variable that the
//   application does not have raises. With `_strict` false, scalars convert as the protocol
//   converts them. Array items always convert strictly.
// A routine or variable that is not there pushes nothing: pbcall then returns its last
// argument, as in the protocol.
//
// 61 to 63 hold the call information while they convert, which may raise: that part runs
// protected, and the information is freed on every path. The variable operations hold nothing
// of the host's while Lua runs.
#include "bridge/descriptor.h"
#include "bridge/shapes.h"
#include "bridge/text.h"

namespace {

using namespace shapes;
using descriptor::kFirstValuePos;
using descriptor::kOperationPos;

// ---- keys of the operation descriptor ----

// Pushes the operation's key and answers its text, or null. The value stays pushed.
const char* PushText(lua_State* L, const Target& t, descriptor::Key key) {
  descriptor::PushKey(L, kOperationPos, key, t.plain);
  return lua_tolstring(L, -1, nullptr);
}


// ---- variables ----

// The host operations of one variable family that the shaped operations add to the
// protocol's. Group, class and object are the resolved target's.
struct VarAccess {
  VarFamily family;
  const char* noun;  // in "no global variable 'x'"
  bool needsGroup, needsClass, needsObject;
  pbfieldID (*lookup)(const Target&, LPCTSTR);
  pbboolean (*isArray)(const Target&, pbfieldID);
  pbboolean (*isObject)(const Target&, pbfieldID);
  pbuint (*type)(const Target&, pbfieldID);
  pbarray (*getArray)(const Target&, pbfieldID);
  PBXRESULT (*setArray)(const Target&, pbfieldID, pbarray);
  pbobject (*getObject)(const Target&, pbfieldID, pbboolean&);
  PBXRESULT (*setObject)(const Target&, pbfieldID, pbobject);
  void (*setNull)(const Target&, pbfieldID);
  IPB_Value* (*getAny)(const Target&, pbfieldID);
  bool update;  // UpdateField follows every write
};

const VarAccess kGlobal = {
    VarFamily::Global, "global", false, false, false,
    [](const Target& t, LPCTSTR n) { return t.session->GetGlobalVarID(n); },
    [](const Target& t, pbfieldID id) { return t.session->IsGlobalVarArray(id); },
    [](const Target& t, pbfieldID id) { return t.session->IsGlobalVarObject(id); },
    [](const Target& t, pbfieldID id) { return t.session->GetGlobalVarType(id); },
    [](const Target& t, pbfieldID id) {
      pbboolean isNull = 0;
      return t.session->GetArrayGlobalVar(id, isNull);
    },
    [](const Target& t, pbfieldID id, pbarray a) { return t.session->SetArrayGlobalVar(id, a); },
    [](const Target& t, pbfieldID id, pbboolean& isNull) {
      return t.session->GetObjectGlobalVar(id, isNull);
    },
    [](const Target& t, pbfieldID id, pbobject o) { return t.session->SetObjectGlobalVar(id, o); },
    [](const Target& t, pbfieldID id) { t.session->SetGlobalVarToNull(id); },
    [](const Target& t, pbfieldID id) {
      pbboolean isNull = 0;
      return t.session->GetPBAnyGlobalVar(id, isNull);
    },
    false};

const VarAccess kShared = {
    VarFamily::Shared, "shared", true, false, false,
    [](const Target& t, LPCTSTR n) { return t.session->GetSharedVarID(t.group, n); },
    [](const Target& t, pbfieldID id) { return t.session->IsSharedVarArray(t.group, id); },
    [](const Target& t, pbfieldID id) { return t.session->IsSharedVarObject(t.group, id); },
    [](const Target& t, pbfieldID id) { return t.session->GetSharedVarType(t.group, id); },
    [](const Target& t, pbfieldID id) {
      pbboolean isNull = 0;
      return t.session->GetArraySharedVar(t.group, id, isNull);
    },
    [](const Target& t, pbfieldID id, pbarray a) {
      return t.session->SetArraySharedVar(t.group, id, a);
    },
    [](const Target& t, pbfieldID id, pbboolean& isNull) {
      return t.session->GetObjectSharedVar(t.group, id, isNull);
    },
    [](const Target& t, pbfieldID id, pbobject o) {
      return t.session->SetObjectSharedVar(t.group, id, o);
    },
    [](const Target& t, pbfieldID id) { t.session->SetSharedVarToNull(t.group, id); },
    [](const Target& t, pbfieldID id) {
      pbboolean isNull = 0;
      return t.session->GetPBAnySharedVar(t.group, id, isNull);
    },
    false};

const VarAccess kInstance = {
    VarFamily::Instance, "instance", false, true, true,
    [](const Target& t, LPCTSTR n) { return t.session->GetFieldID(t.cls, n); },
    [](const Target& t, pbfieldID id) { return t.session->IsFieldArray(t.cls, id); },
    [](const Target& t, pbfieldID id) { return t.session->IsFieldObject(t.cls, id); },
    [](const Target& t, pbfieldID id) { return t.session->GetFieldType(t.cls, id); },
    [](const Target& t, pbfieldID id) {
      pbboolean isNull = 0;
      return t.session->GetArrayField(t.object, id, isNull);
    },
    [](const Target& t, pbfieldID id, pbarray a) {
      return t.session->SetArrayField(t.object, id, a);
    },
    [](const Target& t, pbfieldID id, pbboolean& isNull) {
      return t.session->GetObjectField(t.object, id, isNull);
    },
    [](const Target& t, pbfieldID id, pbobject o) {
      return t.session->SetObjectField(t.object, id, o);
    },
    [](const Target& t, pbfieldID id) { t.session->SetFieldToNull(t.object, id); },
    [](const Target& t, pbfieldID id) {
      pbboolean isNull = 0;
      return t.session->GetPBAnyField(t.object, id, isNull);
    },
    true};

bool HasHandles(const VarAccess& f, const Target& t) {
  return (!f.needsGroup || t.group != nullptr) && (!f.needsClass || t.cls != nullptr) &&
         (!f.needsObject || t.object != nullptr);
}

// The variable named by `_name`, whose value stays pushed (the name's text lives as long);
// kPbNoField when it has no name or the family has no such variable.
pbfieldID PushVariable(lua_State* L, const Target& t, const VarAccess& f, const char** name) {
  *name = PushText(L, t, descriptor::kName);
  if (*name == nullptr) return kPbNoField;
  return f.lookup(t, text::ToHost(*name));
}

// A strict blob is the whole string: its length goes where the protocol takes it from, the
// value after it.
// Answers the top that the call values then reach.
int TakeWholeBlob(lua_State* L, int pos, int top) {
  lua_Integer len = static_cast<lua_Integer>(lua_rawlen(L, pos));
  top = top > pos + 1 ? top : pos + 1;
  lua_settop(L, top);
  lua_pushinteger(L, len);
  lua_replace(L, pos + 1);
  return top;
}

// A write where the protocol's own conversion serves: the value at 4 (and 5 for a blob).
int WriteByProtocol(lua_State* L, const Target& t, const VarAccess& f, int top) {
  lua_settop(L, top);
  WriteVariable(L, t, f.family);
  return 1;
}

// The array a variable takes a table into: for simple items a new one of the variable's shape,
// which replaces the variable's whole; for objects the variable's own, whose items beyond the
// table's become null (a new object array would need the item class, which the host does not
// tell).
pbarray ArrayToFill(IPB_Session* s, pbarray current, const ArrayShape& shape) {
  if (shape.type == pbvalue_notype) return current;
  if (!shape.bounded) return s->NewUnboundedSimpleArray(shape.type);
  PBArrayInfo::ArrayBound bounds[kMaxDimensions];
  for (int d = 0; d < shape.dims; ++d) bounds[d] = shape.bounds[d];
  return s->NewBoundedSimpleArray(shape.type, static_cast<pbuint>(shape.dims), bounds);
}

void ClearBeyond(IPB_Session* s, pbarray a, const ArrayShape& shape, lua_Integer n) {
  if (shape.bounded || shape.type != pbvalue_notype) return;
  for (pblong k = static_cast<pblong>(n) + 1; k <= shape.bounds[0].upperBound; ++k) {
    pblong at[1] = {k};
    s->SetArrayItemToNull(a, at);
  }
}

// An array variable takes a table (nil: an array of no items) at pos.
void WriteArray(lua_State* L, const Target& t, const VarAccess& f, pbfieldID id, Place* p,
                int pos, bool strict) {
  int type = lua_type(L, pos);
  bool table = type == LUA_TTABLE;
  if (!table && type != LUA_TNIL && type != LUA_TNONE) {
    if (strict) RaiseMismatch(L, *p, "a table (an array)", pos);
    return;
  }
  ArrayShape shape;
  pbarray current = f.getArray(t, id);
  if (!ReadShape(t.session, current, &shape)) return;
  pbarray fill = ArrayToFill(t.session, current, shape);
  if (fill == nullptr) return;
  lua_Integer n = table ? StoreTable(L, t.session, p, pos, fill, shape) : 0;
  ClearBeyond(t.session, fill, shape, n);
  f.setArray(t, id, fill);
}

int ReadShaped(lua_State* L, const Target& t, const VarAccess& f) {
  if (!HasHandles(f, t)) return 1;
  int top = lua_gettop(L);
  const char* name;
  pbfieldID id = PushVariable(L, t, f, &name);
  lua_settop(L, top);
  if (id == kPbNoField) return 1;
  if (f.isArray(t, id)) {
    PushArray(L, t.session, f.getArray(t, id));
  } else if (f.isObject(t, id)) {
    pbboolean isNull = 0;
    pbobject obj = f.getObject(t, id, isNull);
    if (isNull || obj == nullptr) {
      lua_pushnil(L);
    } else {
      handed::Remember(L, obj);
      lua_pushlightuserdata(L, obj);
    }
  } else {
    ReadVariable(L, t, f.family);
  }
  return 1;
}

// An any that holds a value takes only what fits the held value's type: the protocol would
// convert anything else to it (0 for 'hello' into a held long, the null object for an object).
// One that holds an object takes an object value, stored here; returns true when it stored.
bool StoreHeldAny(lua_State* L, const Target& t, const VarAccess& f, pbfieldID id,
                  const Place& p, int pos) {
  IPB_Value* held = f.getAny(t, id);
  if (held == nullptr || held->IsNull() || lua_isnoneornil(L, pos)) return false;
  if (held->IsObject()) {
    pbobject obj;
    if (!ObjectOf(L, pos, &obj)) RaiseMismatch(L, p, "an object", pos);
    held->SetObject(obj);
    return true;
  }
  if (!held->IsArray() && !held->IsEnum()) CheckFits(L, p, held->GetType(), pos);
  return false;
}

int WriteShaped(lua_State* L, const Target& t, const VarAccess& f) {
  if (!HasHandles(f, t)) return 1;
  const bool strict = descriptor::ReadStrict(L, kOperationPos, t.plain);
  const int top = lua_gettop(L);
  const int pos = kFirstValuePos;
  if (top < pos) lua_settop(L, pos);  // no value: nil, and the name goes above it
  const char* name;
  pbfieldID id = PushVariable(L, t, f, &name);
  if (id == kPbNoField) {
    if (strict && name != nullptr) {
      lua_pushfstring(L, "no %s variable '%s'", f.noun, name);
      lua_error(L);
    }
    lua_settop(L, top);
    return 1;
  }
  Place p{name, 0, 0, {}};
  if (f.isArray(t, id)) {
    WriteArray(L, t, f, id, &p, pos, strict);
  } else if (f.isObject(t, id)) {
    pbobject obj;
    if (ObjectOf(L, pos, &obj))
      f.setObject(t, id, obj);
    else if (strict)
      RaiseMismatch(L, p, "an object", pos);
  } else if (!strict) {
    return WriteByProtocol(L, t, f, top);
  } else {
    const pbuint type = f.type(t, id);
    CheckFits(L, p, type, pos);
    const bool stored = type == pbvalue_any && StoreHeldAny(L, t, f, id, p, pos);
    if (!stored && !lua_isnoneornil(L, pos))
      return WriteByProtocol(L, t, f, type == pbvalue_blob ? TakeWholeBlob(L, pos, top) : top);
    if (!stored) f.setNull(t, id);
  }
  if (f.update) t.session->UpdateField(t.object, id);
  lua_settop(L, top);
  return 1;
}

int BoundsShaped(lua_State* L, const Target& t, const VarAccess& f) {
  if (!HasHandles(f, t)) return 1;
  int top = lua_gettop(L);
  const char* name;
  pbfieldID id = PushVariable(L, t, f, &name);
  lua_settop(L, top);
  ArrayShape shape;
  if (id != kPbNoField && f.isArray(t, id) && ReadShape(t.session, f.getArray(t, id), &shape))
    PushBounds(L, shape);
  return 1;
}

// ---- dispatch ----

const VarAccess& AccessOf(VarFamily family) {
  switch (family) {
    case VarFamily::Shared: return kShared;
    case VarFamily::Instance: return kInstance;
    case VarFamily::Global: break;
  }
  return kGlobal;
}

template <VarFamily F>
int Read(lua_State* L, const Target& t) { return ReadShaped(L, t, AccessOf(F)); }

template <VarFamily F>
int Write(lua_State* L, const Target& t) { return WriteShaped(L, t, AccessOf(F)); }

template <VarFamily F>
int Bounds(lua_State* L, const Target& t) { return BoundsShaped(L, t, AccessOf(F)); }

template <Invocation How>
int Invoke(lua_State* L, const Target& t) { return InvokeShapedMethod(L, t, How); }

}  // namespace

ShapedOperation ShapedOperationFor(int32_t code) {
  switch (code) {
    case 51: return Read<VarFamily::Global>;
    case 52: return Write<VarFamily::Global>;
    case 53: return Read<VarFamily::Shared>;
    case 54: return Write<VarFamily::Shared>;
    case 55: return Read<VarFamily::Instance>;
    case 56: return Write<VarFamily::Instance>;
    case 57: return Bounds<VarFamily::Global>;
    case 58: return Bounds<VarFamily::Shared>;
    case 59: return Bounds<VarFamily::Instance>;
    case 61: return Invoke<Invocation::ClassFunction>;
    case 62: return Invoke<Invocation::ObjectFunction>;
    case 63: return Invoke<Invocation::Event>;
    default: return nullptr;
  }
}

// Variables: global, shared and instance variables by name, for the protocol's operations (21 to
// 26) and the shaped ones (51 to 59).
//
// The three families differ only in their host operations and in the handles that go with a
// variable ID, so each family is one row of data (a Family of adapters over IPB_Session), and
// every operation runs on these rows. Each operation's top reads `_name` and looks the variable
// up; the layer below it takes a variable whose ID, and where it matters its kind and type, are
// known, so that every host question is asked once per operation. A variable of a simple type
// is presented to the value conversion as a holder (VariableValue), so variables and holders
// convert by the same rules, in one place (convert.cpp), strictly (strict.h) or not.
//
// Failure policy: an empty handle that the family needs, or a missing `_name`, ends the
// operation before the host and pushes nothing. A null variable reaches Lua as nil. The host's
// own strings and PBAny holders are never released.
//
// The shaped operations beyond the protocol's: arrays cross as Lua tables both ways
// (arrays.h); an object variable reads as its handle (a light userdata, nil for the null
// object) and takes an object value (a light userdata, or a table with `_pbobject`; nil gives
// the null object); strictly (every `_strict` but false), a value must fit its type as it
// stands or the operation raises naming the variable and both types, nil makes the variable
// null, a blob takes the whole string, and writing a variable that the application does not
// have raises. With `_strict` false, scalars convert as the protocol converts them. 57 to 59
// push an array variable's bounds. The shaped operations hold nothing of the host's while Lua
// runs.
#include <type_traits>

#include "bridge/arrays.h"
#include "bridge/conversion.h"
#include "bridge/descriptor.h"
#include "bridge/failure.h"
#include "bridge/operations.h"
#include "bridge/strict.h"
#include "bridge/text.h"
#include "bridge/trace.h"

namespace {

using descriptor::kOperationPos;
const int kValuePos = descriptor::kFirstValuePos;  // the value to store; a blob's length follows it

// One variable: the handles that go with its ID, and the one isNull flag of the call, which
// every getter receives.
struct Var {
  IPB_Session* session;
  pbgroup group;
  pbclass cls;
  pbobject object;
  pbfieldID id;
  pbboolean isNull;
};

// The status of a host operation: its own, or PBX_OK for one that reports none (Set…ToNull).
template <typename Op>
PBXRESULT Status(Op op) {
  if constexpr (std::is_void_v<decltype(op())>) {
    op();
    return PBX_OK;
  } else {
    return op();
  }
}

// How the host names a variable of each family. Queries go to the class (instance variables)
// or the group (shared variables); values go to the object or the group.

struct GlobalShape {
  template <auto M>
  static pbfieldID Lookup(Var& v, LPCTSTR name) { return (v.session->*M)(name); }
  template <auto M>
  static auto Query(Var& v) { return (v.session->*M)(v.id); }
  template <auto M>
  static auto Get(Var& v) { return (v.session->*M)(v.id, v.isNull); }
  template <auto M, typename T>
  static PBXRESULT Set(Var& v, T x) { return (v.session->*M)(v.id, x); }
  template <auto M>
  static PBXRESULT Act(Var& v) { return Status([&] { return (v.session->*M)(v.id); }); }
};

struct SharedShape {
  template <auto M>
  static pbfieldID Lookup(Var& v, LPCTSTR name) { return (v.session->*M)(v.group, name); }
  template <auto M>
  static auto Query(Var& v) { return (v.session->*M)(v.group, v.id); }
  template <auto M>
  static auto Get(Var& v) { return (v.session->*M)(v.group, v.id, v.isNull); }
  template <auto M, typename T>
  static PBXRESULT Set(Var& v, T x) { return (v.session->*M)(v.group, v.id, x); }
  template <auto M>
  static PBXRESULT Act(Var& v) {
    return Status([&] { return (v.session->*M)(v.group, v.id); });
  }
};

struct InstanceShape {
  template <auto M>
  static pbfieldID Lookup(Var& v, LPCTSTR name) { return (v.session->*M)(v.cls, name); }
  template <auto M>
  static auto Query(Var& v) { return (v.session->*M)(v.cls, v.id); }
  template <auto M>
  static auto Get(Var& v) { return (v.session->*M)(v.object, v.id, v.isNull); }
  template <auto M, typename T>
  static PBXRESULT Set(Var& v, T x) { return (v.session->*M)(v.object, v.id, x); }
  template <auto M>
  static PBXRESULT Act(Var& v) {
    return Status([&] { return (v.session->*M)(v.object, v.id); });
  }
};

struct Family {
  const char* noun;  // in "no global variable 'x'"
  // Handles without which the host is not asked at all.
  bool needsGroup, needsClass, needsObject;
  // A read traces the name before the lookup, and the name and text after a string was read.
  bool traced;

  pbfieldID (*lookup)(Var&, LPCTSTR);
  pbuint (*type)(Var&);
  pbboolean (*isArray)(Var&);
  pbboolean (*isObject)(Var&);

  pbint (*getInt)(Var&);
  pbuint (*getUint)(Var&);
  pblong (*getLong)(Var&);
  pbulong (*getUlong)(Var&);
  pbreal (*getReal)(Var&);
  pbdouble (*getDouble)(Var&);
  pbdec (*getDec)(Var&);
  pbstring (*getString)(Var&);
  pbboolean (*getBool)(Var&);
  pbblob (*getBlob)(Var&);
  pbdate (*getDate)(Var&);
  pbtime (*getTime)(Var&);
  pbdatetime (*getDateTime)(Var&);
  pbchar (*getChar)(Var&);
  pblonglong (*getLongLong)(Var&);
  pbbyte (*getByte)(Var&);
  pbobject (*getObject)(Var&);
  IPB_Value* (*getAny)(Var&);
  pbarray (*getArray)(Var&);

  PBXRESULT (*setInt)(Var&, pbint);
  PBXRESULT (*setUint)(Var&, pbuint);
  PBXRESULT (*setLong)(Var&, pblong);
  PBXRESULT (*setUlong)(Var&, pbulong);
  PBXRESULT (*setReal)(Var&, pbreal);
  PBXRESULT (*setDouble)(Var&, pbdouble);
  PBXRESULT (*setDec)(Var&, pbdec);
  PBXRESULT (*setString)(Var&, LPCTSTR);
  PBXRESULT (*setBool)(Var&, pbboolean);
  PBXRESULT (*setBlob)(Var&, pbblob);
  PBXRESULT (*setDate)(Var&, pbdate);
  PBXRESULT (*setTime)(Var&, pbtime);
  PBXRESULT (*setDateTime)(Var&, pbdatetime);
  PBXRESULT (*setChar)(Var&, pbchar);
  PBXRESULT (*setLongLong)(Var&, pblonglong);
  PBXRESULT (*setByte)(Var&, pbbyte);
  PBXRESULT (*setObject)(Var&, pbobject);
  PBXRESULT (*setArray)(Var&, pbarray);
  PBXRESULT (*setNull)(Var&);

  // Follows every write that reached the host; null where nothing follows.
  PBXRESULT (*update)(Var&);
};

// One family's row, from the host's naming: Get<S>ID, Get<S>Type, Is<S>Array, Get<T><S>,
// Set<T><S>, Set<S>ToNull, for S one of GlobalVar, SharedVar, Field.
#define MB_FAMILY(Shape, S, noun, group, cls, object, traced, update)                    \
  {                                                                                      \
    noun, group, cls, object, traced,                                                    \
        &Shape::Lookup<&IPB_Session::Get##S##ID>,                                        \
        &Shape::Query<&IPB_Session::Get##S##Type>,                                       \
        &Shape::Query<&IPB_Session::Is##S##Array>,                                       \
        &Shape::Query<&IPB_Session::Is##S##Object>,                                      \
        &Shape::Get<&IPB_Session::GetInt##S>, &Shape::Get<&IPB_Session::GetUint##S>,     \
        &Shape::Get<&IPB_Session::GetLong##S>, &Shape::Get<&IPB_Session::GetUlong##S>,   \
        &Shape::Get<&IPB_Session::GetReal##S>, &Shape::Get<&IPB_Session::GetDouble##S>,  \
        &Shape::Get<&IPB_Session::GetDec##S>, &Shape::Get<&IPB_Session::GetString##S>,   \
        &Shape::Get<&IPB_Session::GetBool##S>, &Shape::Get<&IPB_Session::GetBlob##S>,    \
        &Shape::Get<&IPB_Session::GetDate##S>, &Shape::Get<&IPB_Session::GetTime##S>,    \
        &Shape::Get<&IPB_Session::GetDateTime##S>,                                       \
        &Shape::Get<&IPB_Session::GetChar##S>,                                           \
        &Shape::Get<&IPB_Session::GetLongLong##S>,                                       \
        &Shape::Get<&IPB_Session::GetByte##S>,                                           \
        &Shape::Get<&IPB_Session::GetObject##S>,                                         \
        &Shape::Get<&IPB_Session::GetPBAny##S>,                                          \
        &Shape::Get<&IPB_Session::GetArray##S>,                                          \
        &Shape::Set<&IPB_Session::SetInt##S>, &Shape::Set<&IPB_Session::SetUint##S>,     \
        &Shape::Set<&IPB_Session::SetLong##S>, &Shape::Set<&IPB_Session::SetUlong##S>,   \
        &Shape::Set<&IPB_Session::SetReal##S>, &Shape::Set<&IPB_Session::SetDouble##S>,  \
        &Shape::Set<&IPB_Session::SetDec##S>, &Shape::Set<&IPB_Session::SetString##S>,   \
        &Shape::Set<&IPB_Session::SetBool##S>, &Shape::Set<&IPB_Session::SetBlob##S>,    \
        &Shape::Set<&IPB_Session::SetDate##S>, &Shape::Set<&IPB_Session::SetTime##S>,    \
        &Shape::Set<&IPB_Session::SetDateTime##S>,                                       \
        &Shape::Set<&IPB_Session::SetChar##S>,                                           \
        &Shape::Set<&IPB_Session::SetLongLong##S>,                                       \
        &Shape::Set<&IPB_Session::SetByte##S>,                                           \
        &Shape::Set<&IPB_Session::SetObject##S>,                                         \
        &Shape::Set<&IPB_Session::SetArray##S>,                                          \
        &Shape::Act<&IPB_Session::Set##S##ToNull>, update                                \
  }

const Family kGlobal =
    MB_FAMILY(GlobalShape, GlobalVar, "global", false, false, false, true, nullptr);
const Family kShared =
    MB_FAMILY(SharedShape, SharedVar, "shared", true, false, false, false, nullptr);
const Family kInstance = MB_FAMILY(InstanceShape, Field, "instance", false, true, true, false,
                                   &InstanceShape::Act<&IPB_Session::UpdateField>);

#undef MB_FAMILY

const Family& FamilyOf(VarFamily family) {
  switch (family) {
    case VarFamily::Shared:
      return kShared;
    case VarFamily::Instance:
      return kInstance;
    case VarFamily::Global:
      break;
  }
  return kGlobal;
}

// A variable of a simple type seen as a value holder. It is neither an object, an array nor an
// enumerated value (those are told apart before), and it is null when the getter said so.
// Trivially destructible, so a Lua error may pass over the frame that holds it.
class VariableValue final : public PlainValue {
 public:
  VariableValue(const Family& f, Var& v, pbuint type) : f_(f), v_(v), type_(type) {}

  pbboolean IsNull() override { return v_.isNull; }
  pbuint GetType() override { return type_; }

  pbint GetInt() override { return f_.getInt(v_); }
  pbuint GetUint() override { return f_.getUint(v_); }
  pbboolean GetBool() override { return f_.getBool(v_); }
  pblong GetLong() override { return f_.getLong(v_); }
  pbulong GetUlong() override { return f_.getUlong(v_); }
  pbreal GetReal() override { return f_.getReal(v_); }
  pbdouble GetDouble() override { return f_.getDouble(v_); }
  pbdec GetDecimal() override { return f_.getDec(v_); }
  pbchar GetChar() override { return f_.getChar(v_); }
  pbstring GetString() override { return f_.getString(v_); }
  pblonglong GetLongLong() override { return f_.getLongLong(v_); }
  pbbyte GetByte() override { return f_.getByte(v_); }
  pbobject GetObject() override { return f_.getObject(v_); }
  pbblob GetBlob() override { return f_.getBlob(v_); }
  pbdate GetDate() override { return f_.getDate(v_); }
  pbtime GetTime() override { return f_.getTime(v_); }
  pbdatetime GetDateTime() override { return f_.getDateTime(v_); }

  PBXRESULT SetInt(pbint x) override { return f_.setInt(v_, x); }
  PBXRESULT SetUint(pbuint x) override { return f_.setUint(v_, x); }
  PBXRESULT SetBool(pbboolean x) override { return f_.setBool(v_, x); }
  PBXRESULT SetLong(pblong x) override { return f_.setLong(v_, x); }
  PBXRESULT SetUlong(pbulong x) override { return f_.setUlong(v_, x); }
  PBXRESULT SetReal(pbreal x) override { return f_.setReal(v_, x); }
  PBXRESULT SetDouble(pbdouble x) override { return f_.setDouble(v_, x); }
  PBXRESULT SetDecimal(pbdec x) override { return f_.setDec(v_, x); }
  PBXRESULT SetChar(pbchar x) override { return f_.setChar(v_, x); }
  PBXRESULT SetString(LPCTSTR x) override { return f_.setString(v_, x); }
  PBXRESULT SetLongLong(pblonglong x) override { return f_.setLongLong(v_, x); }
  PBXRESULT SetByte(pbbyte x) override { return f_.setByte(v_, x); }
  PBXRESULT SetBlob(pbblob x) override { return f_.setBlob(v_, x); }
  PBXRESULT SetDate(pbdate x) override { return f_.setDate(v_, x); }
  PBXRESULT SetTime(pbtime x) override { return f_.setTime(v_, x); }
  PBXRESULT SetDateTime(pbdatetime x) override { return f_.setDateTime(v_, x); }
  PBXRESULT SetToNull() override { return f_.setNull(v_); }

  // The conversion of a simple type never stores an object.
  PBXRESULT SetObject(pbobject) override { return PBX_FAIL; }

 private:
  const Family& f_;
  Var& v_;
  pbuint type_;
};

static_assert(std::is_trivially_destructible<VariableValue>::value,
              "a Lua error may unwind past a VariableValue");

// The types that convert as a holder of that type does; any and every other code do not.
bool IsSimpleType(pbuint type) {
  switch (type) {
    case pbvalue_int: case pbvalue_long: case pbvalue_real: case pbvalue_double:
    case pbvalue_dec: case pbvalue_string: case pbvalue_boolean: case pbvalue_uint:
    case pbvalue_ulong: case pbvalue_blob: case pbvalue_date: case pbvalue_time:
    case pbvalue_datetime: case pbvalue_char: case pbvalue_longlong: case pbvalue_byte:
      return true;
    default:
      return false;
  }
}

// The target's handles; no ID yet.
Var VarOf(const Target& t) { return Var{t.session, t.group, t.cls, t.object, 0, 0}; }

bool HasHandles(const Family& f, const Var& v) {
  return (!f.needsGroup || v.group != nullptr) && (!f.needsClass || v.cls != nullptr) &&
         (!f.needsObject || v.object != nullptr);
}

// The variable's ID by its name; false when converting the name found no memory.
bool LookUp(const Family& f, Var& v, const char* name) {
  text::ToHost host(name);
  if (!host.ok()) return false;
  v.id = f.lookup(v, host);
  return true;
}

// The variable named by the operation descriptor's `_name`, looked up, with the name's value
// pushed (its text lives as long) and answered; null, with nothing pushed, when there is no
// name. v.id is kPbNoField when the family has no such variable. Raises memory's error when
// converting the name finds none.
template <VarFamily F>
const char* PushAndLookUp(lua_State* L, const Target& t, Var& v) {
  const Family& f = FamilyOf(F);
  descriptor::PushKey(L, kOperationPos, descriptor::kName, t.plain);
  const char* name = lua_tolstring(L, -1, nullptr);
  if (name == nullptr) {
    lua_settop(L, -2);
    return nullptr;
  }
  if (f.traced) MB_TRACE("get global %s", name);
  if (!LookUp(f, v, name)) failure::RaiseOutOfMemory(L);
  v.isNull = 0;
  return name;
}

// ---- Below the top: a variable whose ID is known ---------------------------------------------

// An enumerated variable (a type without a conversion of its own) through its holder.
IPB_Value* EnumHolder(const Family& f, Var& v) {
  IPB_Value* holder = f.getAny(v);
  return holder != nullptr && holder->IsEnum() ? holder : nullptr;
}

// Pushes the value of a variable that is neither an object nor an array, by its type: a simple
// type by its conversion, an any by the holder the host gives, an enumerated value as the
// long it is; nothing for what does not convert.
template <VarFamily F>
void PushScalar(lua_State* L, Var& v, pbuint type) {
  const Family& f = FamilyOf(F);
  if (IsSimpleType(type)) {
    VariableValue holder(f, v, type);
    PushConverted(ConversionOfType(type), v.session, L, &holder);
  } else if (type == pbvalue_any) {
    IPB_Value* holder = f.getAny(v);
    if (holder != nullptr) PushValueToLua(v.session, L, holder);
  } else if (IPB_Value* holder = EnumHolder(f, v)) {
    PushConverted(ConversionOfEnum(), v.session, L, holder);
  }
}

// Stores the Lua value at pos (and, for a blob, its length at pos + 1) into a variable that is
// neither an object nor an array, by the protocol's conversion. A holder of type any is changed
// in place; nothing stores it back.
template <VarFamily F>
void StoreScalar(lua_State* L, Var& v, pbuint type, int pos) {
  const Family& f = FamilyOf(F);
  if (IsSimpleType(type)) {
    VariableValue holder(f, v, type);
    StoreConverted(ConversionOfType(type), v.session, L, &holder, pos);
  } else if (type == pbvalue_any) {
    IPB_Value* holder = f.getAny(v);
    if (holder != nullptr) SetValueFromLua(v.session, L, holder, pos);
  } else if (IPB_Value* holder = EnumHolder(f, v)) {
    StoreConverted(ConversionOfEnum(), v.session, L, holder, pos);
  }
}

// ---- The protocol's operations (21 to 26) ----------------------------------------------------

void SetPbObject(lua_State* L, pbobject obj) {
  handed::Remember(L, obj);
  descriptor::SetHandleKey(L, kOperationPos, descriptor::kPbObject, obj);
}

// Pushes the variable's value, or nothing for arrays and what does not convert. An object's
// handle goes into the operation descriptor instead.
template <VarFamily F>
void PushProtocolValue(lua_State* L, Var& v, const char* name) {
  const Family& f = FamilyOf(F);
  if (f.isObject(v)) {
    SetPbObject(L, f.getObject(v));
    return;
  }
  if (f.isArray(v)) return;
  pbuint type = f.type(v);
  PushScalar<F>(L, v, type);
  if (kTracing && f.traced && type == pbvalue_string && lua_type(L, -1) == LUA_TSTRING)
    MB_TRACE("get global %s=%s", name, lua_tostring(L, -1));
}

template <VarFamily F>
void ReadIn(lua_State* L, const Target& t) {
  Var v = VarOf(t);
  if (!HasHandles(FamilyOf(F), v)) return;
  const char* name = PushAndLookUp<F>(L, t, v);
  if (name == nullptr) return;
  // The name's value stays below the result only where a trace line still shows the name.
  if (!kTracing) lua_settop(L, -2);
  const int nameSlot = kTracing ? lua_gettop(L) : 0;
  PushProtocolValue<F>(L, v, name);
  if (kTracing) lua_remove(L, nameSlot);
}

// Stores the value at position 4 (and 5 for a blob). Variables that hold objects or arrays
// take nothing.
template <VarFamily F>
void WriteIn(lua_State* L, const Target& t) {
  const Family& f = FamilyOf(F);
  Var v = VarOf(t);
  if (!HasHandles(f, v)) return;
  if (PushAndLookUp<F>(L, t, v) == nullptr) return;
  lua_settop(L, -2);
  if (!f.isObject(v) && !f.isArray(v)) StoreScalar<F>(L, v, f.type(v), kValuePos);
  if (f.update != nullptr) f.update(v);
}

// ---- The shaped operations (51 to 59) --------------------------------------------------------

using strict::Place;

// The variable that `_name` names, looked up, the name popped again; false when the operation
// ends before the host or the family has no such variable.
template <VarFamily F>
bool LookUp(lua_State* L, const Target& t, Var* v) {
  *v = VarOf(t);
  if (!HasHandles(FamilyOf(F), *v) || PushAndLookUp<F>(L, t, *v) == nullptr) return false;
  lua_settop(L, -2);
  return v->id != kPbNoField;
}

// With `_wrap` (a function, read raw from the operation descriptor), a value read that is a
// handle or a table is replaced by what _wrap returns for it. Nothing is held while it runs.
void Rewrap(lua_State* L) {
  const int type = lua_type(L, -1);
  if (type != LUA_TLIGHTUSERDATA && type != LUA_TTABLE) return;
  lua_pushliteral(L, "_wrap");
  if (lua_rawget(L, kOperationPos) != LUA_TFUNCTION) {
    lua_settop(L, -2);
    return;
  }
  lua_rotate(L, -2, 1);
  lua_call(L, 1, 1);
}

template <VarFamily F>
int ReadShaped(lua_State* L, const Target& t) {
  const Family& f = FamilyOf(F);
  Var v;
  const int top = lua_gettop(L);
  if (!LookUp<F>(L, t, &v)) return failure::EndMissing(L);
  if (f.isArray(v)) {
    arrays::PushArray(L, v.session, f.getArray(v));
  } else if (f.isObject(v)) {
    pbobject obj = f.getObject(v);
    conversion::PushObjectHandle(L, obj, v.isNull != 0);
  } else {
    PushScalar<F>(L, v, f.type(v));
  }
  if (lua_gettop(L) == top) return failure::EndMissing(L);
  Rewrap(L);
  return 1;
}

// The array a variable takes a table into: for simple items a new one of the variable's shape,
// which replaces the variable's whole; for objects the variable's own, whose items beyond the
// table's become null (a new object array would need the item class, which the host does not
// tell).
pbarray ArrayToFill(IPB_Session* s, pbarray current, const arrays::ArrayShape& shape) {
  if (shape.type == pbvalue_notype) return current;
  if (!shape.bounded) return s->NewUnboundedSimpleArray(shape.type);
  PBArrayInfo::ArrayBound bounds[arrays::kMaxDimensions];
  for (int d = 0; d < shape.dims; ++d) bounds[d] = shape.bounds[d];
  return s->NewBoundedSimpleArray(shape.type, static_cast<pbuint>(shape.dims), bounds);
}

void ClearBeyond(IPB_Session* s, pbarray a, const arrays::ArrayShape& shape, lua_Integer n) {
  if (shape.bounded || shape.type != pbvalue_notype) return;
  for (pblong k = static_cast<pblong>(n) + 1; k <= shape.bounds[0].upperBound; ++k) {
    pblong at[1] = {k};
    s->SetArrayItemToNull(a, at);
  }
}

// An array variable takes a table (nil: an array of no items) at pos.
void WriteArray(lua_State* L, const Family& f, Var& v, Place* p, int pos, bool strict) {
  int type = lua_type(L, pos);
  bool table = type == LUA_TTABLE;
  if (!table && type != LUA_TNIL && type != LUA_TNONE) {
    if (strict) strict::RaiseMismatch(L, *p, "a table (an array)", pos);
    return;
  }
  arrays::ArrayShape shape;
  pbarray current = f.getArray(v);
  pbarray fill = arrays::ReadShape(v.session, current, &shape)
                     ? ArrayToFill(v.session, current, shape)
                     : nullptr;
  if (fill == nullptr) {
    if (table) strict::RaiseAt(L, *p, "has no array to take the table");
    return;
  }
  lua_Integer n = table ? arrays::StoreTable(L, v.session, p, pos, fill, shape) : 0;
  ClearBeyond(v.session, fill, shape, n);
  f.setArray(v, fill);
}

// An any variable, strictly: one that holds a value takes only what fits the held value's
// type (the protocol would convert anything else to it: 0 for 'hello' into a held long, the
// null object for an object), and stores it as a variable of that type does strictly (a blob
// the whole string); one that holds an object takes an object value. nil makes the variable
// null (StoreScalarStrict). The held value's probes decide both the check and the store.
void StoreAnyStrict(lua_State* L, const Family& f, Var& v, const Place& p, int pos) {
  IPB_Value* held = f.getAny(v);
  if (held == nullptr) return;
  const bool isNull = held->IsNull() != 0;
  const Conversion* c = ProbeHolder(held);
  if (!isNull && c == &conversion::kObject) {
    pbobject obj;
    if (!strict::ObjectOf(L, pos, &obj)) strict::RaiseMismatch(L, p, "an object", pos);
    held->SetObject(obj);
    return;
  }
  const pbuint type = TypeOfConversion(c);
  if (!isNull && type != pbvalue_notype) return strict::Store(L, v.session, p, held, type, c, pos);
  StoreConverted(c, v.session, L, held, pos);
}

// A scalar variable, strictly. nil makes it null, whatever its type.
void StoreScalarStrict(lua_State* L, const Family& f, Var& v, pbuint type, const Place& p,
                       int pos) {
  if (lua_isnoneornil(L, pos)) {
    f.setNull(v);
    return;
  }
  if (type == pbvalue_any) return StoreAnyStrict(L, f, v, p, pos);
  if (IsSimpleType(type)) {
    VariableValue holder(f, v, type);
    return strict::Store(L, v.session, p, &holder, type, ConversionOfType(type), pos);
  }
  IPB_Value* holder = EnumHolder(f, v);
  if (holder == nullptr) return;
  strict::Store(L, v.session, p, holder, strict::kEnumCheck, ConversionOfEnum(), pos);
}

// The commonest store, an integer into a long or an int variable, where it fits as it stands:
// strict or not, it stores the same, so `_strict` need not be read. False for any other.
bool StoreFitting(lua_State* L, const Family& f, Var& v, pbuint type, int pos) {
  VariableValue holder(f, v, type);
  return strict::StoreInteger(L, &holder, type, pos);
}

template <VarFamily F>
int WriteShaped(lua_State* L, const Target& t) {
  const Family& f = FamilyOf(F);
  Var v = VarOf(t);
  if (!HasHandles(f, v)) return 1;
  descriptor::StrictKey strict(L, kOperationPos, t.plain);
  const int top = lua_gettop(L);
  const int pos = kValuePos;
  if (top < pos) lua_settop(L, pos);  // no value: nil, and the name goes above it
  const char* name = PushAndLookUp<F>(L, t, v);
  if (name == nullptr || v.id == kPbNoField) {
    if (name != nullptr && strict()) {
      lua_pushfstring(L, "no %s variable '%s'", f.noun, name);
      failure::RaiseAtLevel(L, failure::LevelAsked(L));
    }
    lua_settop(L, top);
    return 1;
  }
  Place p = Place::Of(name);
  pbuint type;
  if (f.isArray(v)) {
    WriteArray(L, f, v, &p, pos, strict());
  } else if (f.isObject(v)) {
    pbobject obj;
    if (strict::ObjectOf(L, pos, &obj))
      f.setObject(v, obj);
    else if (strict())
      strict::RaiseMismatch(L, p, "an object", pos);
  } else if (!StoreFitting(L, f, v, type = f.type(v), pos)) {
    if (strict()) {
      StoreScalarStrict(L, f, v, type, p, pos);
    } else {
      lua_settop(L, top);  // a blob's length follows the value, if it was given
      StoreScalar<F>(L, v, type, pos);
    }
  }
  if (f.update != nullptr) f.update(v);
  lua_settop(L, top);
  return 1;
}

template <VarFamily F>
int BoundsShaped(lua_State* L, const Target& t) {
  const Family& f = FamilyOf(F);
  Var v;
  arrays::ArrayShape shape;
  if (LookUp<F>(L, t, &v) && f.isArray(v) && arrays::ReadShape(v.session, f.getArray(v), &shape))
    arrays::PushBounds(L, shape);
  return 1;
}

// The operation Op for the family.
template <template <VarFamily> class Op>
auto ByFamily(VarFamily family) {
  switch (family) {
    case VarFamily::Shared: return &Op<VarFamily::Shared>::Run;
    case VarFamily::Instance: return &Op<VarFamily::Instance>::Run;
    case VarFamily::Global: break;
  }
  return &Op<VarFamily::Global>::Run;
}

template <VarFamily F>
struct Read {
  static void Run(lua_State* L, const Target& t) { ReadIn<F>(L, t); }
};
template <VarFamily F>
struct Write {
  static void Run(lua_State* L, const Target& t) { WriteIn<F>(L, t); }
};
template <VarFamily F>
struct ShapedRead {
  static int Run(lua_State* L, const Target& t) { return ReadShaped<F>(L, t); }
};
template <VarFamily F>
struct ShapedWrite {
  static int Run(lua_State* L, const Target& t) { return WriteShaped<F>(L, t); }
};
template <VarFamily F>
struct ShapedBounds {
  static int Run(lua_State* L, const Target& t) { return BoundsShaped<F>(L, t); }
};

}  // namespace

void ReadVariable(lua_State* L, const Target& t, VarFamily family) {
  ByFamily<Read>(family)(L, t);
}

void WriteVariable(lua_State* L, const Target& t, VarFamily family) {
  ByFamily<Write>(family)(L, t);
}

int ReadVariableShaped(lua_State* L, const Target& t, VarFamily family) {
  return ByFamily<ShapedRead>(family)(L, t);
}

int WriteVariableShaped(lua_State* L, const Target& t, VarFamily family) {
  return ByFamily<ShapedWrite>(family)(L, t);
}

int ReadBounds(lua_State* L, const Target& t, VarFamily family) {
  return ByFamily<ShapedBounds>(family)(L, t);
}

// Variable access (operations 21 to 26): global, shared and instance variables by name.
//
// The three families differ only in their host operations and in the handles that go with a
// variable ID, so each family is one row of data (a Family of adapters over IPB_Session) and
// there is one read path and one write path. A variable of a simple type is presented to the
// value conversion as a holder (VariableValue), so variables and holders convert by the same
// rules, in one place (convert.cpp).
//
// Failure policy: an empty handle that the family needs, or a missing `_name`, ends the
// operation before the host and pushes nothing. A null variable reaches Lua as nil. The host's
// own strings and PBAny holders are never released.
#include <type_traits>

#include "bridge/bridge.h"
#include "bridge/conversion.h"
#include "bridge/descriptor.h"
#include "bridge/text.h"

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
  PBXRESULT (*setNull)(Var&);

  // Follows every write that reached the host; null where nothing follows.
  PBXRESULT (*update)(Var&);
};

// One family's row, from the host's naming: Get<S>ID, Get<S>Type, Is<S>Array, Get<T><S>,
// Set<T><S>, Set<S>ToNull, for S one of GlobalVar, SharedVar, Field.
#define MB_FAMILY(Shape, S, group, cls, object, traced, update)                          \
  {                                                                                      \
    group, cls, object, traced,                                                          \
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
        &Shape::Act<&IPB_Session::Set##S##ToNull>, update                                \
  }

const Family kGlobal = MB_FAMILY(GlobalShape, GlobalVar, false, false, false, true, nullptr);
const Family kShared = MB_FAMILY(SharedShape, SharedVar, true, false, false, false, nullptr);
const Family kInstance = MB_FAMILY(InstanceShape, Field, false, true, true, false,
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

bool HasHandles(const Family& f, const Var& v) {
  return (!f.needsGroup || v.group != nullptr) && (!f.needsClass || v.cls != nullptr) &&
         (!f.needsObject || v.object != nullptr);
}

// Pushes the operation descriptor's `_name` and answers its text, or null (with nothing left
// pushed) when it has none. The text lives as long as the pushed value stays on the stack.
const char* PushName(lua_State* L, const Target& t) {
  descriptor::PushKey(L, kOperationPos, descriptor::kName, t.plain);
  const char* name = lua_tolstring(L, -1, nullptr);
  if (name == nullptr) lua_settop(L, -2);
  return name;
}

void SetPbObject(lua_State* L, pbobject obj) {
  handed::Remember(L, obj);
  descriptor::SetHandleKey(L, kOperationPos, descriptor::kPbObject, obj);
}

// A variable of a type without its own conversion: only an enumerated value is read, as the
// 32-bit number it is.
void PushEnum(lua_State* L, IPB_Value* holder) {
  if (holder == nullptr || !holder->IsEnum()) return;
  lua_Integer v = holder->GetLong();
  if (holder->IsNull())
    lua_pushnil(L);
  else
    lua_pushinteger(L, v);
}

// Pushes the variable's value, or nothing for arrays and what does not convert. An object's
// handle goes into the operation descriptor instead.
void PushVariable(lua_State* L, const Family& f, Var& v, const char* name) {
  if (f.isObject(v)) {
    SetPbObject(L, f.getObject(v));
    return;
  }
  if (f.isArray(v)) return;
  pbuint type = f.type(v);
  if (IsSimpleType(type)) {
    VariableValue holder(f, v, type);
    PushConverted(ConversionOfType(type), v.session, L, &holder);
    if (kTracing && f.traced && type == pbvalue_string && lua_type(L, -1) == LUA_TSTRING)
      MB_TRACE("get global %s=%s", name, lua_tostring(L, -1));
  } else if (type == pbvalue_any) {
    IPB_Value* holder = f.getAny(v);
    if (holder != nullptr) PushValueToLua(v.session, L, holder);
  } else {
    PushEnum(L, f.getAny(v));
  }
}

// Stores the value at position 4 (and 5 for a blob). Variables that hold objects or arrays
// take nothing. A holder of type any is changed in place; nothing stores it back.
void StoreVariable(lua_State* L, const Family& f, Var& v) {
  if (f.isObject(v) || f.isArray(v)) return;
  pbuint type = f.type(v);
  if (IsSimpleType(type)) {
    VariableValue holder(f, v, type);
    StoreConverted(ConversionOfType(type), v.session, L, &holder, kValuePos);
  } else if (type == pbvalue_any) {
    IPB_Value* holder = f.getAny(v);
    if (holder != nullptr) SetValueFromLua(v.session, L, holder, kValuePos);
  } else {
    pblong value = static_cast<pblong>(static_cast<uint32_t>(lua_tointegerx(L, kValuePos, nullptr)));
    IPB_Value* holder = f.getAny(v);
    if (holder != nullptr && holder->IsEnum()) holder->SetLong(value);
  }
}

// One read path per family, so that the family's row is a constant and its host calls direct.
template <VarFamily F>
void ReadIn(lua_State* L, const Target& t) {
  const Family& f = FamilyOf(F);
  Var v = {t.session, t.group, t.cls, t.object, 0, 0};
  if (!HasHandles(f, v)) return;
  const char* name = PushName(L, t);
  if (name == nullptr) return;
  if (f.traced) MB_TRACE("get global %s", name);
  v.id = f.lookup(v, text::ToHost(name));
  v.isNull = 0;
  // The name's value stays below the result only where a trace line still shows the name.
  if (!kTracing) lua_settop(L, -2);
  const int nameSlot = kTracing ? lua_gettop(L) : 0;
  PushVariable(L, f, v, name);
  if (kTracing) lua_remove(L, nameSlot);
}

}  // namespace

void ReadVariable(lua_State* L, const Target& t, VarFamily family) {
  switch (family) {
    case VarFamily::Shared:
      return ReadIn<VarFamily::Shared>(L, t);
    case VarFamily::Instance:
      return ReadIn<VarFamily::Instance>(L, t);
    case VarFamily::Global:
      break;
  }
  ReadIn<VarFamily::Global>(L, t);
}

void WriteVariable(lua_State* L, const Target& t, VarFamily family) {
  const Family& f = FamilyOf(family);
  Var v = {t.session, t.group, t.cls, t.object, 0, 0};
  if (!HasHandles(f, v)) return;
  const char* name = PushName(L, t);
  if (name == nullptr) return;
  v.id = f.lookup(v, text::ToHost(name));
  lua_settop(L, -2);
  v.isNull = 0;
  StoreVariable(L, f, v);
  if (f.update != nullptr) f.update(v);
}

// Value conversion between one PowerBuilder value holder and the Lua stack (convert.cpp says
// how each type converts). A holder's probes decide its conversion once; the conversion runs
// after. Every argument and result of an invocation passes through here, so the probes and the
// four commonest conversions (int, long, double, boolean) are inline: a call runs them without
// an indirect call. The table in convert.cpp points at the same four for their type codes.
#ifndef MOONBRIDGE_BRIDGE_CONVERSION_H
#define MOONBRIDGE_BRIDGE_CONVERSION_H

#include <lua.hpp>

#include <cstdint>
#include <functional>

#include "bridge/handed_objects.h"
#include "bridge/trace.h"
#include "host/pbni.h"

// A holder of one simple value that the bridge presents to the value conversion (a variable,
// an array item): neither an object, an array nor an enumerated value, never by reference. The
// conversion never stores a pbstring or an array into it.
class PlainValue : public IPB_Value {
 public:
  pbboolean IsObject() override { return false; }
  pbboolean IsArray() override { return false; }
  pbboolean IsEnum() override { return false; }
  pbclass GetClass() override { return nullptr; }
  pbboolean IsByRef() override { return false; }
  pbboolean IsReadOnly() override { return false; }
  PBXRESULT SetPBString(pbstring) override { return PBX_FAIL; }
  pbarray GetArray() override { return nullptr; }
  PBXRESULT SetArray(pbarray) override { return PBX_FAIL; }
};

// Pushes the holder's value onto the Lua stack, or nothing for the kinds it does not convert.
void PushValueToLua(IPB_Session* session, lua_State* L, IPB_Value* holder);

// Stores the Lua value at the absolute position pos into the holder.
void SetValueFromLua(IPB_Session* session, lua_State* L, IPB_Value* holder, int pos);

// The same in two steps: the holder's probes (IsObject, IsArray, IsEnum, GetType, in that
// order) decide its conversion once, and the conversion runs after. A caller that holds a host
// resource needs to run protected only the conversions that may raise: those that make a Lua
// string or read a value as text or through metamethods. Numeric ones never raise.
// A null push or store converts nothing.
//
// The row also holds the type's strict rules (strict.h): a type whose strict store differs has
// storeStrict (a blob takes the whole string, where the protocol's store takes its length from
// the value after it; a decimal, date, time or datetime whose text the host refuses answers
// false, where the protocol's store leaves the holder as it was), and `fit` says which Lua
// values fit the type as they stand.
enum class Fit : unsigned char {
  kAnything,  // any, and the codes that store nothing
  kInteger,   // an integer, or a float of integral value, within [lo, hi]
  kNumber,    // a number
  kReal,      // a number that a real holds: within its range, or an infinity or NaN as it is
  kText,      // a string
  kBoolean,   // a boolean
  kDecimal,   // a number, or a string that Lua reads as one
  kMoment,    // the text of a date, time or datetime (by the type code)
};

struct Conversion {
  void (*push)(IPB_Session* session, lua_State* L, IPB_Value* holder);
  void (*store)(IPB_Session* session, lua_State* L, IPB_Value* holder, int pos);
  bool pushMayRaise;
  bool storeMayRaise;
  bool (*storeStrict)(IPB_Session* session, lua_State* L, IPB_Value* holder, int pos);
  Fit fit;
  lua_Integer lo, hi;    // kInteger's range
  const char* expected;  // the type as errors name it: "a long", "a date ('YYYY-MM-DD')"
};

namespace conversion {

// The conversions (convert.cpp): by type code, and for the three kinds that the type code does
// not decide. Rows of kNone name no type.
const pbuint kTypeCount = 22;
extern const Conversion kByType[kTypeCount];
extern const Conversion kNone, kObject, kEnum;

// ---- Reading the Lua stack ------------------------------------------------------------------
// A position past the top reads as no value, by Lua's own rules, without handing Lua an index
// that may lie beyond the stack space a C function is given.

inline bool Present(lua_State* L, int pos) { return pos <= lua_gettop(L); }

inline lua_Integer ToInteger(lua_State* L, int pos) {
  return Present(L, pos) ? lua_tointegerx(L, pos, nullptr) : 0;
}

inline lua_Number ToNumber(lua_State* L, int pos) {
  return Present(L, pos) ? lua_tonumberx(L, pos, nullptr) : 0;
}

inline int ToBoolean(lua_State* L, int pos) {
  return Present(L, pos) ? lua_toboolean(L, pos) : 0;
}

// The host widths take the low bits of Lua's 64-bit integer.
inline pbint Low16(lua_Integer v) { return static_cast<pbint>(static_cast<uint16_t>(v)); }
inline pblong Low32(lua_Integer v) { return static_cast<pblong>(static_cast<uint32_t>(v)); }

// Pushes an object that the host hands over, as a light userdata that the state remembers as
// handed over (handed_objects.h); nil for the null object.
inline void PushObjectHandle(lua_State* L, pbobject obj, bool isNull) {
  if (isNull || obj == nullptr) {
    lua_pushnil(L);
    return;
  }
  handed::Remember(L, obj);
  lua_pushlightuserdata(L, obj);
}

// After the getter: pushes nil and answers true when the holder is null.
template <class H>
inline bool PushedNull(lua_State* L, H* h) {
  if (!h->IsNull()) return false;
  lua_pushnil(L);
  return true;
}

// ---- The four inline conversions ------------------------------------------------------------
// Templates over the holder's class, so that a caller whose holder is of a final class of its
// own (an array item, a variable) reaches the host without a virtual call of the holder.

template <class H>
inline void PushInt(IPB_Session*, lua_State* L, H* h) {
  lua_Integer v = h->GetInt();
  if (!PushedNull(L, h)) lua_pushinteger(L, v);
}

template <class H>
inline void PushLong(IPB_Session*, lua_State* L, H* h) {
  lua_Integer v = h->GetLong();
  if (!PushedNull(L, h)) lua_pushinteger(L, v);
}

template <class H>
inline void PushDouble(IPB_Session*, lua_State* L, H* h) {
  lua_Number v = h->GetDouble();
  if (!PushedNull(L, h)) lua_pushnumber(L, v);
}

template <class H>
inline void PushBool(IPB_Session*, lua_State* L, H* h) {
  pbboolean v = h->GetBool();
  if (!PushedNull(L, h)) lua_pushboolean(L, v != 0);
}

template <class H>
inline void StoreInt(IPB_Session*, lua_State* L, H* h, int pos) {
  pbint v = Low16(ToInteger(L, pos));
  MB_TRACE("%d,%d", static_cast<int>(v), pos);
  h->SetInt(v);
}

template <class H>
inline void StoreLong(IPB_Session*, lua_State* L, H* h, int pos) {
  h->SetLong(Low32(ToInteger(L, pos)));
}

template <class H>
inline void StoreDouble(IPB_Session*, lua_State* L, H* h, int pos) {
  h->SetDouble(ToNumber(L, pos));
}

template <class H>
inline void StoreBool(IPB_Session*, lua_State* L, H* h, int pos) {
  h->SetBool(static_cast<pbboolean>(ToBoolean(L, pos)));
}

}  // namespace conversion

// The conversion of a holder that is neither an object, an array nor an enumerated value and
// has this type code: what ProbeHolder decides for it, without asking it.
inline const Conversion* ConversionOfType(pbuint type) {
  return type < conversion::kTypeCount ? &conversion::kByType[type] : &conversion::kNone;
}

// The type code whose row of kByType `c` is; pbvalue_notype for the rows of no type code
// (objects, enumerated values, arrays).
inline pbuint TypeOfConversion(const Conversion* c) {
  const std::less<const Conversion*> before;
  const Conversion* rows = conversion::kByType;
  if (before(c, rows) || !before(c, rows + conversion::kTypeCount)) return pbvalue_notype;
  return static_cast<pbuint>(c - rows);
}

// The conversion of a holder of an enumerated value.
inline const Conversion* ConversionOfEnum() { return &conversion::kEnum; }

inline const Conversion* ProbeHolder(IPB_Value* holder) {
  if (holder->IsObject()) return &conversion::kObject;
  if (holder->IsArray()) return &conversion::kNone;
  if (holder->IsEnum()) return &conversion::kEnum;
  return ConversionOfType(holder->GetType());
}

// Whether the text is a date, time or datetime (by type) in the form that the stores take.
bool IsMomentText(pbuint type, const char* text);

template <class H>
inline void PushConverted(const Conversion* c, IPB_Session* session, lua_State* L, H* holder) {
  using namespace conversion;
  if (c == &kByType[pbvalue_long])
    PushLong(session, L, holder);
  else if (c == &kByType[pbvalue_int])
    PushInt(session, L, holder);
  else if (c == &kByType[pbvalue_double])
    PushDouble(session, L, holder);
  else if (c == &kByType[pbvalue_boolean])
    PushBool(session, L, holder);
  else if (c->push != nullptr)
    c->push(session, L, holder);
}

template <class H>
inline void StoreConverted(const Conversion* c, IPB_Session* session, lua_State* L, H* holder,
                           int pos) {
  using namespace conversion;
  if (c == &kByType[pbvalue_long])
    StoreLong(session, L, holder, pos);
  else if (c == &kByType[pbvalue_int])
    StoreInt(session, L, holder, pos);
  else if (c == &kByType[pbvalue_double])
    StoreDouble(session, L, holder, pos);
  else if (c == &kByType[pbvalue_boolean])
    StoreBool(session, L, holder, pos);
  else if (c->store != nullptr)
    c->store(session, L, holder, pos);
}

#endif

// Strict conversion: whether a Lua value fits a PowerBuilder type as it stands, the errors that
// name where it does not, and the strict store of one value into a holder. The shaped
// operations (51 to 56, 61 to 63) convert strictly unless `_strict` is false; array items
// always do.
#ifndef MOONBRIDGE_BRIDGE_STRICT_H
#define MOONBRIDGE_BRIDGE_STRICT_H

#include <lua.hpp>

#include <cstdint>

#include "bridge/conversion.h"
#include "host/pbni.h"

namespace strict {

// PowerBuilder arrays of more dimensions than this are not converted, so no place names more
// indices.
const int kMaxDimensions = 8;

// The type code that the checks use for an enumerated value: none of the host's codes.
const pbuint kEnumCheck = 0xFFFD;

// Where a value goes or comes from, as errors name it: a variable ("gl_total") or a routine's
// parameter ("f_add: parameter 1"), and within it an array item by its Lua indices
// ("gl_values item [2]", "gd_grid item [3][1]").
struct Place {
  const char* what;  // the variable's or the routine's name
  int param;         // the parameter's position from 1; 0 for a variable
  int depth;         // how many of index[] name an item
  lua_Integer index[kMaxDimensions];  // only the first `depth` are read

  // A variable, or a routine's parameters from `param` on; no item yet.
  static Place Of(const char* what, int param = 0) {
    Place p;
    p.what = what;
    p.param = param;
    p.depth = 0;
    return p;
  }
};

// Raises "<place> <message>"; the message is a printf-style format of lua_pushfstring.
[[noreturn]] void RaiseAt(lua_State* L, const Place& p, const char* format, ...);

// Raises "<place> expects <expected>, got <the Lua value at pos>".
[[noreturn]] void RaiseMismatch(lua_State* L, const Place& p, const char* expected, int pos);

// The type's name in errors: "a long", "a date", "an enumerated value".
const char* ExpectedName(pbuint type);

// Raises unless the Lua value at pos fits a value of the type code (kEnumCheck for an
// enumerated value) without a conversion that changes it: an integer type takes an integer,
// or a float of integral value, within its range (an enumerated value: a long's); a number
// type a number; string and blob a string; boolean a boolean; decimal a number or a numeric
// string; date, time and datetime their texts; any everything. nil fits every type: it stands
// for null.
void CheckFits(lua_State* L, const Place& p, pbuint type, int pos);

// Whether CheckFits passes, without the error; `c` is the type's conversion.
bool FitsType(lua_State* L, const Conversion& c, pbuint type, int pos);

// The commonest strict stores, an integer into a long or an int, look at the value once:
// TakeInteger reads it whole when it fits the type as it stands (false for any other type or
// value), StoreTaken stores what it read, StoreInteger does both; Store then checks and
// converts what they leave.
inline bool TakeInteger(lua_State* L, pbuint type, int pos, lua_Integer* out) {
  if ((type != pbvalue_long && type != pbvalue_int) || lua_type(L, pos) != LUA_TNUMBER)
    return false;
  int isInteger = 0;
  const lua_Integer v = lua_tointegerx(L, pos, &isInteger);
  *out = v;
  return isInteger && (type == pbvalue_long ? v >= INT32_MIN && v <= INT32_MAX
                                            : v >= INT16_MIN && v <= INT16_MAX);
}

template <class H>
inline void StoreTaken(H* holder, pbuint type, lua_Integer v) {
  if (type == pbvalue_long)
    holder->SetLong(static_cast<pblong>(v));
  else
    holder->SetInt(static_cast<pbint>(v));
}

template <class H>
inline bool StoreInteger(lua_State* L, H* holder, pbuint type, int pos) {
  lua_Integer v;
  if (!TakeInteger(L, type, pos, &v)) return false;
  StoreTaken(holder, type, v);
  return true;
}

// Stores the Lua value at pos into the holder, whose conversion c is of the type code (as
// CheckFits takes it), strictly: it must fit; nil makes the holder null; a blob takes the whole
// string; a value whose text the host refuses (a decimal it does not read, a date that is
// none) raises as one that does not fit.
template <class H>
inline void Store(lua_State* L, IPB_Session* s, const Place& p, H* holder, pbuint type,
                  const Conversion* c, int pos) {
  if (StoreInteger(L, holder, type, pos)) return;
  CheckFits(L, p, type, pos);
  if (lua_isnoneornil(L, pos)) {
    if (c->store != nullptr) holder->SetToNull();
  } else if (c->storeStrict != nullptr) {
    if (!c->storeStrict(s, L, holder, pos)) RaiseMismatch(L, p, c->expected, pos);
  } else {
    StoreConverted(c, s, L, holder, pos);
  }
}

// The object handle that the Lua value at pos stands for: a light userdata, or the
// `_pbobject` of a table (read through its metamethods, so an object value of the module
// serves). nil gives the null object. False for anything else. Runs only where the descriptor
// keys are upvalues (pbcall and the bodies it runs).
bool ObjectOf(lua_State* L, int pos, pbobject* out);

}  // namespace strict

#endif

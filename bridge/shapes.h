// What the shaped operations share: where a value goes (for errors), the strict checks, the
// conversion of arrays, objects as handles.
//
// A PowerBuilder array is a Lua sequence: index 1 is its first item whatever its declared lower
// bound, and each further dimension nests one table deeper (a[2, 3] is {{…, …, …}, {…, …, …}}).
// A null item is nil, a hole in the sequence.
#ifndef MOONBRIDGE_BRIDGE_SHAPES_H
#define MOONBRIDGE_BRIDGE_SHAPES_H

#include "bridge/bridge.h"
#include "bridge/conversion.h"

namespace shapes {

// PowerBuilder arrays of more dimensions than this are not converted.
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
  lua_Integer index[kMaxDimensions];
};

// Raises "<place> <message>"; the message is a printf-style format of lua_pushfstring.
[[noreturn]] void RaiseAt(lua_State* L, const Place& p, const char* format, ...);

// Raises "<place> expects <expected>, got <the Lua value at pos>".
[[noreturn]] void RaiseMismatch(lua_State* L, const Place& p, const char* expected, int pos);

// The type's name in errors: "a long", "a date", "an enumerated value".
const char* ExpectedName(pbuint type);

// Raises unless the Lua value at pos fits a value of the type code (kEnumCheck for an
// enumerated value) without a conversion that changes it: an integer type takes an integer,
// or a float of integral value, within its range; a number type a number; string and blob a
// string; boolean a boolean; decimal a number or a numeric string; date, time and datetime
// their texts; any everything. nil fits every type: it stands for null.
void CheckFits(lua_State* L, const Place& p, pbuint type, int pos);

// The object handle that the Lua value at pos stands for: a light userdata, or the
// `_pbobject` of a table (read through its metamethods, so an object value of the module
// serves). nil gives the null object. False for anything else. Runs only where the descriptor
// keys are upvalues (pbcall and the bodies it runs).
bool ObjectOf(lua_State* L, int pos, pbobject* out);

// ---- arrays (arrays.cpp) ----

struct ArrayShape {
  bool bounded;
  pbuint type;  // the element type; pbvalue_notype for an object array
  int dims;
  PBArrayInfo::ArrayBound bounds[kMaxDimensions];  // an unbounded array: 1 to its length
};

// The array's shape, through GetArrayInfo (released before this returns, so no Lua call ever
// runs while the host's information is held) and, unbounded, GetArrayLength: an unbounded
// array has one dimension whatever its information says. False for a null array, no
// information, or a bounded one of no or too many dimensions.
bool ReadShape(IPB_Session* s, pbarray array, ArrayShape* out);

// Pushes the array as a table, nested by dimension; nil when it has no shape.
void PushArray(lua_State* L, IPB_Session* s, pbarray array);

// Pushes {{lower, upper}, …} (one pair per dimension) with `bounded` true or false.
void PushBounds(lua_State* L, const ArrayShape& shape);

// Stores the table at pos into the array, item by item, always checked strictly: a bounded
// dimension takes at most its number of items, and an item that does not fit raises with its
// place. A table's length, in every dimension, is its largest positive integer key (not Lua's
// #, which may stop at any hole): an unbounded array takes that many items, and every hole
// below it is a null item (a missing row, a row of null items). Returns the table's length.
lua_Integer StoreTable(lua_State* L, IPB_Session* s, Place* p, int pos, pbarray array,
                       const ArrayShape& shape);

// The array that an array parameter's holder holds; when it holds none, a new unbounded one of
// the parameter's element type (null for an element type that has no such array: objects).
pbarray ArrayOfParameter(IPB_Session* s, IPB_Value* holder);

}  // namespace shapes

#endif

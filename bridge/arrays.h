// PowerBuilder arrays and Lua tables, both ways, through the host's array operations.
//
// A PowerBuilder array is a Lua table: index 1 is its first item whatever its declared lower
// bound, and each further dimension nests one table deeper (a[2, 3] is {{…, …, …}, {…, …, …}}).
// A null item is nil, a hole. A table's length, in every dimension, is its largest positive
// integer key (not Lua's #, which may stop at any hole), and every hole below it is a null
// item.
#ifndef MOONBRIDGE_BRIDGE_ARRAYS_H
#define MOONBRIDGE_BRIDGE_ARRAYS_H

#include "bridge/strict.h"

namespace arrays {

using strict::kMaxDimensions;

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
// dimension takes at most its number of items, an unbounded array takes the table's length,
// and an item that does not fit raises with its place. A missing row is a row of null items,
// as a new array holds them. Returns the table's length.
lua_Integer StoreTable(lua_State* L, IPB_Session* s, strict::Place* p, int pos, pbarray array,
                       const ArrayShape& shape);

// The array that an array parameter's holder holds; when it holds none, a new unbounded one of
// the parameter's element type (null for an element type that has no such array: objects).
pbarray ArrayOfParameter(IPB_Session* s, IPB_Value* holder);

}  // namespace arrays

#endif

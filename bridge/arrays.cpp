// PowerBuilder arrays and Lua tables, both ways, through the host's array operations.
//
// An item is presented to the value conversion as a holder (ItemValue), so items convert by
// the rules of every other value, in one place (convert.cpp). The host's array information is
// copied and released at once, and no other host resource is taken here, so a Lua error
// (a memory error, an item that does not fit) leaves nothing behind.
#include <type_traits>

#include "bridge/arrays.h"

namespace arrays {

namespace {

using strict::Place;
using strict::RaiseAt;
using strict::RaiseMismatch;

// One item of an array seen as a value holder, at the indices `at`. It is null when its getter
// said so. Trivially destructible, so a Lua error may pass over the frame that holds it.
class ItemValue final : public PlainValue {
 public:
  ItemValue(IPB_Session* s, pbarray a, pblong* at, pbuint type)
      : s_(s), a_(a), at_(at), type_(type) {}

  pbboolean IsNull() override { return isNull_; }
  pbuint GetType() override { return type_; }

  // For the next item at the same indices array, which the caller has moved on.
  void Reset() { isNull_ = 0; }

  pbint GetInt() override { return s_->GetIntArrayItem(a_, at_, isNull_); }
  pbuint GetUint() override { return s_->GetUintArrayItem(a_, at_, isNull_); }
  pbboolean GetBool() override { return s_->GetBoolArrayItem(a_, at_, isNull_); }
  pblong GetLong() override { return s_->GetLongArrayItem(a_, at_, isNull_); }
  pbulong GetUlong() override { return s_->GetUlongArrayItem(a_, at_, isNull_); }
  pbreal GetReal() override { return s_->GetRealArrayItem(a_, at_, isNull_); }
  pbdouble GetDouble() override { return s_->GetDoubleArrayItem(a_, at_, isNull_); }
  pbdec GetDecimal() override { return s_->GetDecArrayItem(a_, at_, isNull_); }
  pbchar GetChar() override { return s_->GetCharArrayItem(a_, at_, isNull_); }
  pbstring GetString() override { return s_->GetStringArrayItem(a_, at_, isNull_); }
  pblonglong GetLongLong() override { return s_->GetLongLongArrayItem(a_, at_, isNull_); }
  pbbyte GetByte() override { return s_->GetByteArrayItem(a_, at_, isNull_); }
  pbobject GetObject() override { return s_->GetObjectArrayItem(a_, at_, isNull_); }
  pbblob GetBlob() override { return s_->GetBlobArrayItem(a_, at_, isNull_); }
  pbdate GetDate() override { return s_->GetDateArrayItem(a_, at_, isNull_); }
  pbtime GetTime() override { return s_->GetTimeArrayItem(a_, at_, isNull_); }
  pbdatetime GetDateTime() override { return s_->GetDateTimeArrayItem(a_, at_, isNull_); }

  PBXRESULT SetInt(pbint x) override { return s_->SetIntArrayItem(a_, at_, x); }
  PBXRESULT SetUint(pbuint x) override { return s_->SetUintArrayItem(a_, at_, x); }
  PBXRESULT SetBool(pbboolean x) override { return s_->SetBoolArrayItem(a_, at_, x); }
  PBXRESULT SetLong(pblong x) override { return s_->SetLongArrayItem(a_, at_, x); }
  PBXRESULT SetUlong(pbulong x) override { return s_->SetUlongArrayItem(a_, at_, x); }
  PBXRESULT SetReal(pbreal x) override { return s_->SetRealArrayItem(a_, at_, x); }
  PBXRESULT SetDouble(pbdouble x) override { return s_->SetDoubleArrayItem(a_, at_, x); }
  PBXRESULT SetDecimal(pbdec x) override { return s_->SetDecArrayItem(a_, at_, x); }
  PBXRESULT SetChar(pbchar x) override { return s_->SetCharArrayItem(a_, at_, x); }
  PBXRESULT SetString(LPCTSTR x) override { return s_->SetStringArrayItem(a_, at_, x); }
  PBXRESULT SetLongLong(pblonglong x) override { return s_->SetLongLongArrayItem(a_, at_, x); }
  PBXRESULT SetByte(pbbyte x) override { return s_->SetByteArrayItem(a_, at_, x); }
  PBXRESULT SetBlob(pbblob x) override { return s_->SetBlobArrayItem(a_, at_, x); }
  PBXRESULT SetDate(pbdate x) override { return s_->SetDateArrayItem(a_, at_, x); }
  PBXRESULT SetTime(pbtime x) override { return s_->SetTimeArrayItem(a_, at_, x); }
  PBXRESULT SetDateTime(pbdatetime x) override { return s_->SetDateTimeArrayItem(a_, at_, x); }
  PBXRESULT SetObject(pbobject x) override { return s_->SetObjectArrayItem(a_, at_, x); }
  PBXRESULT SetToNull() override {
    s_->SetArrayItemToNull(a_, at_);
    return PBX_OK;
  }

 private:
  IPB_Session* s_;
  pbarray a_;
  pblong* at_;
  pbuint type_;
  pbboolean isNull_ = 0;
};

static_assert(std::is_trivially_destructible<ItemValue>::value,
              "a Lua error may unwind past an ItemValue");

// Items within one dimension: how many, and the host index of the first.
pblong CountOf(const PBArrayInfo::ArrayBound& b) { return b.upperBound - b.lowerBound + 1; }

// ---- reading ----

// Pushes the item at `at`: an object array's handle (nil for the null object), an any array's
// item by the type it holds, otherwise by the element type. nil for a null item and for what
// does not convert. c is the element type's conversion, looked up once for the array.
void PushItem(lua_State* L, IPB_Session* s, pbarray a, pblong* at, pbuint type,
              const Conversion* c) {
  if (type == pbvalue_notype) {
    pbboolean isNull = 0;
    pbobject obj = s->GetObjectArrayItem(a, at, isNull);
    conversion::PushObjectHandle(L, obj, isNull != 0);
    return;
  }
  if (type == pbvalue_any) {
    if (s->IsArrayItemNull(a, at)) {
      lua_pushnil(L);
      return;
    }
    type = s->GetArrayItemType(a, at);
    c = ConversionOfType(type);
  }
  const int top = lua_gettop(L);
  if (c->push == nullptr) {
    lua_pushnil(L);
    return;
  }
  ItemValue item(s, a, at, type);
  PushConverted(c, s, L, &item);
  // Every conversion pushes one value but the any's, which pushes only its null.
  if (type == pbvalue_any && lua_gettop(L) == top) lua_pushnil(L);
}

// Pushes dimension d (from 0) of the array, with the indices before it set in `at`.
void PushDimension(lua_State* L, IPB_Session* s, pbarray a, const ArrayShape& shape, int d,
                   pblong* at, const Conversion* c) {
  const PBArrayInfo::ArrayBound& b = shape.bounds[d];
  pblong n = CountOf(b);
  lua_createtable(L, n > 0 ? static_cast<int>(n) : 0, 0);
  const bool last = d + 1 == shape.dims;
  if (last && c->push != nullptr && shape.type != pbvalue_notype && shape.type != pbvalue_any) {
    // Items of a simple type: one conversion, one holder, and nothing to decide per item.
    ItemValue item(s, a, at, shape.type);
    for (pblong k = 0; k < n; ++k) {
      at[d] = b.lowerBound + k;
      item.Reset();
      PushConverted(c, s, L, &item);
      lua_rawseti(L, -2, k + 1);
    }
    return;
  }
  for (pblong k = 0; k < n; ++k) {
    at[d] = b.lowerBound + k;
    if (!last)
      PushDimension(L, s, a, shape, d + 1, at, c);
    else
      PushItem(L, s, a, at, shape.type, c);
    lua_rawseti(L, -2, k + 1);
  }
}

// ---- storing ----

// An unbounded array holds at most this many items: its indices are longs from 1.
const lua_Integer kMaxItems = 0x7FFFFFFF;

// The length of the table at pos: its largest positive integer key, 0 for none. The walk
// starts after the border that lua_rawlen finds, so a sequence costs no more than its length:
// what lies beyond the border is the rest of the array part and the hash part.
lua_Integer TableLength(lua_State* L, int pos) {
  lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, pos));
  if (n > 0)
    lua_pushinteger(L, n);
  else
    lua_pushnil(L);
  while (lua_next(L, pos) != 0) {
    lua_settop(L, -2);
    if (lua_isinteger(L, -1)) {
      lua_Integer k = lua_tointeger(L, -1);
      if (k > n) n = k;
    }
  }
  return n;
}

// Stores the Lua value at pos into the item at `at`, checked strictly.
void StoreItem(lua_State* L, IPB_Session* s, const Place& p, pbarray a, pblong* at,
               pbuint type, const Conversion* c, int pos) {
  if (type == pbvalue_notype) {
    pbobject obj;
    if (!strict::ObjectOf(L, pos, &obj)) RaiseMismatch(L, p, "an object", pos);
    s->SetObjectArrayItem(a, at, obj);
    return;
  }
  ItemValue item(s, a, at, type);
  strict::Store(L, s, p, &item, type, c, pos);
}

// Returns the dimension's length by the table (TableLength).
lua_Integer StoreDimension(lua_State* L, IPB_Session* s, Place* p, int pos, pbarray a,
                           const ArrayShape& shape, int d, pblong* at, const Conversion* c) {
  const PBArrayInfo::ArrayBound& b = shape.bounds[d];
  lua_Integer n = TableLength(L, pos);
  p->depth = d + 1;
  if (n > (shape.bounded ? CountOf(b) : kMaxItems)) {
    p->index[d] = shape.bounded ? CountOf(b) + 1 : n;
    if (!shape.bounded) RaiseAt(L, *p, "lies beyond the largest index an array has");
    RaiseAt(L, *p, "lies outside the array's bounds: dimension %d holds %d items (%d to %d)",
            d + 1, static_cast<int>(CountOf(b)), static_cast<int>(b.lowerBound),
            static_cast<int>(b.upperBound));
  }
  const int item = lua_gettop(L) + 1;  // where each item is pushed
  for (lua_Integer k = 1; k <= n; ++k) {
    p->index[d] = k;
    p->depth = d + 1;
    at[d] = b.lowerBound + static_cast<pblong>(k - 1);
    int type = lua_rawgeti(L, pos, k);
    if (d + 1 < shape.dims) {
      // A missing row is a row of null items, as a new array holds them.
      if (type == LUA_TNIL) {
        lua_settop(L, -2);
        continue;
      }
      if (type != LUA_TTABLE) RaiseMismatch(L, *p, "a table (a row)", item);
      StoreDimension(L, s, p, item, a, shape, d + 1, at, c);
    } else {
      StoreItem(L, s, *p, a, at, shape.type, c, item);
    }
    lua_settop(L, -2);
  }
  p->depth = d;
  return n;
}

}  // namespace

bool ReadShape(IPB_Session* s, pbarray array, ArrayShape* out) {
  if (array == nullptr) return false;
  PBArrayInfo* info = s->GetArrayInfo(array);
  if (info == nullptr) return false;
  // An unbounded array has one dimension, whatever the information says of it.
  const bool bounded = info->arrayType == PBArrayInfo::BoundedArray;
  bool fits = !bounded || (info->numDimensions >= 1 && info->numDimensions <= kMaxDimensions);
  if (fits) {
    out->bounded = bounded;
    out->type = info->valueType;
    out->dims = bounded ? info->numDimensions : 1;
    for (int d = 0; bounded && d < out->dims; ++d) out->bounds[d] = info->bounds[d];
  }
  s->ReleaseArrayInfo(info);
  if (fits && !out->bounded) {
    out->dims = 1;
    out->bounds[0].lowerBound = 1;
    out->bounds[0].upperBound = s->GetArrayLength(array);
  }
  return fits;
}

void PushArray(lua_State* L, IPB_Session* s, pbarray array) {
  ArrayShape shape;
  if (!ReadShape(s, array, &shape)) {
    lua_pushnil(L);
    return;
  }
  luaL_checkstack(L, shape.dims + 4, "reading an array");
  pblong at[kMaxDimensions];
  PushDimension(L, s, array, shape, 0, at, ConversionOfType(shape.type));
}

void PushBounds(lua_State* L, const ArrayShape& shape) {
  lua_createtable(L, shape.dims, 1);
  for (int d = 0; d < shape.dims; ++d) {
    lua_createtable(L, 2, 0);
    lua_pushinteger(L, shape.bounds[d].lowerBound);
    lua_rawseti(L, -2, 1);
    lua_pushinteger(L, shape.bounds[d].upperBound);
    lua_rawseti(L, -2, 2);
    lua_rawseti(L, -2, d + 1);
  }
  lua_pushboolean(L, shape.bounded);
  lua_setfield(L, -2, "bounded");
}

lua_Integer StoreTable(lua_State* L, IPB_Session* s, Place* p, int pos, pbarray array,
                       const ArrayShape& shape) {
  luaL_checkstack(L, 2 * shape.dims + 4, "storing an array");
  pblong at[kMaxDimensions];
  p->depth = 0;
  return StoreDimension(L, s, p, lua_absindex(L, pos), array, shape, 0, at,
                        ConversionOfType(shape.type));
}

pbarray ArrayOfParameter(IPB_Session* s, IPB_Value* holder) {
  pbarray a = holder->GetArray();
  if (a != nullptr) return a;
  pbuint type = holder->GetType();
  bool simple = type < conversion::kTypeCount && type != pbvalue_any &&
                ConversionOfType(type)->store != nullptr;
  return simple ? s->NewUnboundedSimpleArray(type) : nullptr;
}

}  // namespace arrays

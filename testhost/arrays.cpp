// Arrays through IPB_Session: array handles, their information, their items, and the array
// getters and setters of the three variable families.
//
// An array handle is scoped like a string handle and holds its own array: a variable's or a
// holder's getter gives a snapshot, and the array reaches a variable or holder again only
// through its setter (Set…Array…, SetArray). Items are read and stored as variables are, by the
// array's element type; an index outside a bounded array's bounds, or beyond an unbounded
// array's end on a read, is refused as PowerBuilder refuses it (a runtime error): the call
// answers 0, a null handle or PBX_FAIL and records the error. A store beyond an unbounded
// array's end grows it, the items between taking their initial value.
#include <cstring>

#include "testhost/impl.h"

namespace testhost {

namespace {

// The declaration of an array's items.
TypeSpec ItemDecl(const Value& array) {
  // An element type of pbvalue_notype marks an array of objects, whose class is then known by
  // name. Reads, stores, nulling and the type query all go through this declaration, so an item
  // converts by the same rules as a variable of that type.
  TypeSpec t;
  t.type = array.type();
  t.isObject = array.type() == pbvalue_notype;
  t.className = array.itemClass();
  return t;
}

// An unbounded array has no list of bounds but still takes one index, so it counts as one
// dimension. The result is at least 1 for it, which ArrayInfos::hand relies on.
std::size_t Dimensions(const Value& array) {
  return array.bounded() ? array.bounds().size() : 1;
}

// An unbounded array grows no further than this by one store.
const pblong kMaxGrowth = 1 << 20;

// The bounds a New…Array call gives, checked: at least one dimension, lower <= upper.
bool TakeBounds(pbuint dimensions, const PBArrayInfo::ArrayBound* bounds,
                std::vector<Value::Bound>* out, std::string* why) {
  // Zero dimensions win over null bounds when both hold, so the reason given is then "no
  // dimensions".
  if (dimensions == 0 || bounds == nullptr) {
    *why = dimensions == 0 ? "no dimensions" : "null bounds";
    return false;
  }
  for (pbuint d = 0; d < dimensions; ++d) {
    // Equal bounds are accepted and give one item, so 3 to 3 has length 1, while 5 to 4 is
    // refused. On a refusal *out may already hold the earlier dimensions; the callers drop it and
    // answer a null handle.
    if (bounds[d].lowerBound > bounds[d].upperBound) {
      *why = "dimension " + std::to_string(d + 1) + " has its lower bound above its upper one";
      return false;
    }
    out->push_back({bounds[d].lowerBound, bounds[d].upperBound});
  }
  return true;
}

// The number of dimensions to show an item's indices with.
std::size_t ShownDimensions(const HandleTable& table, pbarray array) {
  // This runs while the call is being logged, so it peeks instead of using arrayOf, which would
  // record an error ahead of the entry of its own call. A handle that is no array shows one index;
  // the slot's own check reports it afterwards.
  HandleState state;
  const HandleTable::Slot* s = table.peek(array, &state);
  return s && s->kind == HandleKind::Array ? Dimensions(s->value) : 1;
}

}  // namespace

// The pointer leads into the handle table's slot vector, so issuing another handle may move what
// it points to. Finish with it, or copy the value out, before a new handle is issued.
Value* Vm::Impl::arrayOf(pbarray h, const char* op) {
  HandleTable::Slot* s = valueHandle(h, HandleKind::Array, op);
  return s ? &s->value : nullptr;
}

// The new arrays and the snapshots of variables and holders all get their handles here. Such a
// handle dies with the outermost entry.
pbarray Vm::Impl::issueArray(const Value& array) {
  return static_cast<pbarray>(handles.issueScoped(HandleKind::Array, array));
}

// An unbounded array uses dim[0] alone, counted from 1; a bounded one reads one index per
// dimension and flattens them. The pointer leads into the array's item vector and holds until the
// array grows again. Nothing is logged here: the caller records *why under its own name.
Value* Vm::Impl::itemOf(Value& array, const pblong* dim, bool grow, std::string* why) {
  if (dim == nullptr) {
    *why = "null indices";
    return nullptr;
  }
  std::vector<Value>& items = array.items();
  if (!array.bounded()) {
    pblong i = dim[0];
    std::size_t length = items.size();
    // The sign is tested before the cast, as a negative index would turn into a huge unsigned one.
    bool beyond = i > 0 && static_cast<std::size_t>(i) > length;
    // The limit is on the growth of one store, not on the length: at length 3, a store at 5 grows
    // by 2 and passes, while one at 3 + 1048577 is refused. Index 0 and negative ones are refused
    // for reads and stores alike.
    if (i < 1 || (beyond && (!grow || i - static_cast<pblong>(length) > kMaxGrowth))) {
      *why = "index " + std::to_string(i) + " outside the array's 1 to " + std::to_string(length);
      return nullptr;
    }
    // Reached with beyond set only when grow is set too, since the test above has refused the
    // other case. At length 3 a store at 5 makes items 4 and 5, and the caller then overwrites
    // item 5.
    if (beyond) items.resize(static_cast<std::size_t>(i), Value::Initial(array.type()));
    return &items[static_cast<std::size_t>(i) - 1];
  }
  // The last dimension varies fastest. With bounds 1 to 2 and 0 to 3, the indices [2,1] give 0 * 2
  // + 1 = 1, then 1 * 4 + 1 = 5, so the item is items[5] of 8.
  std::size_t flat = 0;
  for (std::size_t d = 0; d < array.bounds().size(); ++d) {
    const Value::Bound& b = array.bounds()[d];
    // Each index is checked before it enters the sum, which keeps flat below the product of the
    // dimensions' sizes. Lower bounds may be negative: in -1 to 1, index 0 has offset 1.
    if (dim[d] < b.lower || dim[d] > b.upper) {
      *why = "index " + std::to_string(dim[d]) + " of dimension " + std::to_string(d + 1) +
             " outside its bounds " + std::to_string(b.lower) + " to " + std::to_string(b.upper);
      return nullptr;
    }
    flat = flat * static_cast<std::size_t>(b.upper - b.lower + 1) +
           static_cast<std::size_t>(dim[d] - b.lower);
  }
  return &items[flat];
}

// ---- items ----

template <class T>
T Vm::Impl::readItem(pbarray array, pblong* dim, pbuint want, pbboolean& isNull,
                     const char* op) {
  // Set first, so that each early return below reports null together with its zero or null answer.
  isNull = 1;
  note(op, array, ItemIndex{dim, ShownDimensions(handles, array)});
  Value* a = arrayOf(array, op);
  if (a == nullptr) return T{};
  std::string why;
  // A read passes grow as false, so asking for an item beyond the end leaves the array as it was.
  Value* item = itemOf(*a, dim, false, &why);
  if (item == nullptr) {
    error(std::string(op) + ": " + why);
    return T{};
  }
  TypeSpec decl = ItemDecl(*a);
  Outcome outcome;
  Value r = ReadAs(decl, *item, want, &outcome);
  // The mark goes on the last log entry, which is still the one noted above, as no error has been
  // recorded on this path.
  if (outcome != Outcome::Ok) log.markMismatch(decl);
  // Null is judged on the converted value, so the flag agrees with what is returned. For a handle
  // type Extract then issues a new scoped handle, which is safe only because r is a copy and the
  // array's slot is no longer used.
  isNull = r.isNull() ? 1 : 0;
  return Extract<T>(*this, r);
}

// The common end of the item setters, which have logged their call already.
PBXRESULT Vm::Impl::storeItem(pbarray array, pblong* dim, const Value& in, const char* op) {
  Value* a = arrayOf(array, op);
  if (a == nullptr) return PBX_FAIL;
  std::string why;
  // Growth comes before the assignment, so the array keeps its new length even when Assign refuses
  // the value.
  Value* item = itemOf(*a, dim, true, &why);
  if (item == nullptr) {
    error(std::string(op) + ": " + why);
    return PBX_FAIL;
  }
  TypeSpec decl = ItemDecl(*a);
  Outcome outcome = Assign(decl, *item, in);
  if (outcome != Outcome::Ok) log.markMismatch(decl);
  // A mismatch that could be converted is a success with a mark in the log; a refused value alone
  // gives PBX_FAIL here.
  return outcome == Outcome::Refused ? PBX_FAIL : PBX_OK;
}

template <class T>
PBXRESULT Vm::Impl::writeItem(pbarray array, pblong* dim, pbuint type, T x, const char* op) {
  // pbobject is itself a pointer type, so it must be tested before the general pointer case, which
  // would look for a value handle. A null object is a value to store and skips the handle check.
  if constexpr (std::is_same_v<T, pbobject>) {
    if (x != nullptr && objectOf(x, op) == nullptr) return PBX_FAIL;
    return storeItem(array, dim, Value::Object(x), op);
  } else if constexpr (std::is_pointer_v<T>) {
    // The item takes the value behind the handle, not the handle, so it stays valid after the
    // handle dies. The type code picks the kind to check: SetDecArrayItem demands a Decimal
    // handle.
    HandleTable::Slot* s = valueHandle(x, HandleKindOf(type), op);
    return s ? storeItem(array, dim, Value(s->value), op) : PBX_FAIL;
  } else {
    return storeItem(array, dim, Incoming(type, x), op);
  }
}

// For Int this defines GetIntArrayItem as readItem<pbint> with pbvalue_int. The logging is done
// inside readItem.
#define TESTHOST_DEFINE_ITEM_GET(Kind, T, code)                                         \
  T Vm::Impl::Get##Kind##ArrayItem(pbarray array, pblong dim[], pbboolean& isNull) {    \
    return readItem<T>(array, dim, code, isNull, "Get" #Kind "ArrayItem");              \
  }
// The setters log here, not in writeItem, because the value must be rendered as it was given.
#define TESTHOST_DEFINE_ITEM_SET(Kind, T, code)                                         \
  PBXRESULT Vm::Impl::Set##Kind##ArrayItem(pbarray array, pblong dim[], T value) {      \
    note("Set" #Kind "ArrayItem", array, ItemIndex{dim, ShownDimensions(handles, array)}, \
         value);                                                                        \
    return writeItem<T>(array, dim, code, value, "Set" #Kind "ArrayItem");              \
  }
// String is in the list of getters but not of setters; its two setters, from a C text and from a
// string handle, are written out below.
TESTHOST_GET_KINDS(TESTHOST_DEFINE_ITEM_GET)
TESTHOST_SET_KINDS(TESTHOST_DEFINE_ITEM_SET)
#undef TESTHOST_DEFINE_ITEM_GET
#undef TESTHOST_DEFINE_ITEM_SET

PBXRESULT Vm::Impl::SetStringArrayItem(pbarray array, pblong dim[], LPCTSTR value) {
  note("SetStringArrayItem", array, ItemIndex{dim, ShownDimensions(handles, array)}, value);
  // Null text is refused before the array is looked up, so it neither grows the array nor stores a
  // null; SetArrayItemToNull does that.
  if (value == nullptr) {
    error("SetStringArrayItem: null text");
    return PBX_FAIL;
  }
  return storeItem(array, dim, Value::String(HostString(value)), "SetStringArrayItem");
}

PBXRESULT Vm::Impl::SetPBStringArrayItem(pbarray array, pblong dim[], pbstring value) {
  note("SetPBStringArrayItem", array, ItemIndex{dim, ShownDimensions(handles, array)}, value);
  return writeItem<pbstring>(array, dim, pbvalue_string, value, "SetPBStringArrayItem");
}

pbboolean Vm::Impl::IsArrayItemNull(pbarray array, pblong dim[]) {
  note("IsArrayItemNull", array, ItemIndex{dim, ShownDimensions(handles, array)});
  Value* a = arrayOf(array, "IsArrayItemNull");
  std::string why;
  Value* item = a ? itemOf(*a, dim, false, &why) : nullptr;
  // A bad handle has been recorded by arrayOf, so only a bad index is recorded here. Both answer
  // 1, the same as for an item that is null.
  if (a != nullptr && item == nullptr) error("IsArrayItemNull: " + why);
  return item == nullptr || item->isNull() ? 1 : 0;
}

void Vm::Impl::SetArrayItemToNull(pbarray array, pblong dim[]) {
  note("SetArrayItemToNull", array, ItemIndex{dim, ShownDimensions(handles, array)});
  Value* a = arrayOf(array, "SetArrayItemToNull");
  if (a == nullptr) return;
  std::string why;
  // Nulling is a store and may grow the array: at length 2, index 4 leaves item 3 at its initial
  // value and item 4 null.
  Value* item = itemOf(*a, dim, true, &why);
  if (item == nullptr) {
    error("SetArrayItemToNull: " + why);
    return;
  }
  *item = ItemDecl(*a).null();
}

pbuint Vm::Impl::GetArrayItemType(pbarray array, pblong dim[]) {
  note("GetArrayItemType", array, ItemIndex{dim, ShownDimensions(handles, array)});
  Value* a = arrayOf(array, "GetArrayItemType");
  if (a == nullptr) return pbvalue_notype;
  std::string why;
  Value* item = itemOf(*a, dim, false, &why);
  if (item == nullptr) {
    error("GetArrayItemType: " + why);
    return pbvalue_notype;
  }
  // The declaration and the item's present value both go into the answer.
  return HolderType(ItemDecl(*a), *item);
}

// ---- new arrays ----

pbarray Vm::Impl::NewBoundedSimpleArray(pbuint type, pbuint dimensions,
                                        PBArrayInfo::ArrayBound* bounds) {
  note("NewBoundedSimpleArray", type, dimensions);
  std::vector<Value::Bound> b;
  std::string why;
  if (!TakeBounds(dimensions, bounds, &b, &why)) {
    error("NewBoundedSimpleArray: " + why);
    return nullptr;
  }
  return issueArray(Value::BoundedArray(type, std::move(b)));
}

pbarray Vm::Impl::NewUnboundedSimpleArray(pbuint type) {
  note("NewUnboundedSimpleArray", type);
  // It starts with no items and gets them by stores beyond its end.
  return issueArray(Value::Array(type, {}));
}

pbarray Vm::Impl::NewBoundedObjectArray(pbclass cls, pbuint dimensions,
                                        PBArrayInfo::ArrayBound* bounds) {
  note("NewBoundedObjectArray", cls, dimensions);
  Class* c = classOf(cls, "NewBoundedObjectArray");
  std::vector<Value::Bound> b;
  std::string why;
  // classOf has recorded the bad handle, so nothing more is reported.
  if (c == nullptr) return nullptr;
  if (!TakeBounds(dimensions, bounds, &b, &why)) {
    error("NewBoundedObjectArray: " + why);
    return nullptr;
  }
  // The array remembers its class by name; GetArrayInfo looks the class up again from it.
  return issueArray(Value::BoundedObjectArray(c->name, std::move(b)));
}

pbarray Vm::Impl::NewUnboundedObjectArray(pbclass cls) {
  note("NewUnboundedObjectArray", cls);
  Class* c = classOf(cls, "NewUnboundedObjectArray");
  return c ? issueArray(Value::ObjectArray({}, c->name)) : nullptr;
}

// ---- length and information ----

pblong Vm::Impl::GetArrayLength(pbarray array) {
  note("GetArrayLength", array);
  Value* a = arrayOf(array, "GetArrayLength");
  // This counts the items of all dimensions together: bounds 1 to 2 and 0 to 3 give 8.
  return a ? static_cast<pblong>(a->items().size()) : 0;
}

// ---- array information ----

PBArrayInfo* ArrayInfos::hand(std::size_t dimensions) {
  // PBArrayInfo has room for one bound already, so three dimensions add two more. Zero dimensions
  // would wrap the subtraction around; Dimensions and TakeBounds keep that from arising.
  std::size_t size = sizeof(PBArrayInfo) + (dimensions - 1) * sizeof(PBArrayInfo::ArrayBound);
  std::unique_ptr<unsigned char[]> block(new unsigned char[size]());
  PBArrayInfo* info = reinterpret_cast<PBArrayInfo*>(block.get());
  // Moving the owner into the map leaves the block where it is, so info stays valid until takeBack
  // erases it.
  given_[info] = std::move(block);
  return info;
}

// The pointer serves as a key and is not followed, so one that was already released can be looked
// up without harm. Erasing the entry frees the block.
bool ArrayInfos::takeBack(const PBArrayInfo* info) { return given_.erase(info) != 0; }

void ArrayInfos::account(std::string& out) const {
  if (given_.empty()) return;
  out += std::to_string(given_.size()) + " array information" + (given_.size() == 1 ? "" : "s") +
         " not released\n";
}

// An unbounded array has one dimension, from 1 to its length.
PBArrayInfo* Vm::Impl::GetArrayInfo(pbarray array) {
  note("GetArrayInfo", array);
  Value* a = arrayOf(array, "GetArrayInfo");
  if (a == nullptr) return nullptr;
  std::size_t dims = Dimensions(*a);
  PBArrayInfo* info = arrayInfos.hand(dims);
  info->arrayType = a->bounded() ? PBArrayInfo::BoundedArray : PBArrayInfo::UnboundedArray;
  // Only an array of objects has a class to find; for the others, or when no class has that name,
  // itemGroup is null.
  Class* item = a->type() == pbvalue_notype ? findClassNamed(a->itemClass()) : nullptr;
  info->itemGroup = item != nullptr && item->group != nullptr ? item->group->handle : nullptr;
  info->valueType = a->type();
  info->numDimensions = static_cast<pbuint>(dims);
  for (std::size_t d = 0; d < dims; ++d) {
    if (a->bounded()) {
      info->bounds[d].lowerBound = a->bounds()[d].lower;
      info->bounds[d].upperBound = a->bounds()[d].upper;
    } else {
      info->bounds[d].lowerBound = 1;
      // This is the length at the time of the call and does not follow later growth. An empty
      // array reads 1 to 0.
      info->bounds[d].upperBound = static_cast<pblong>(a->items().size());
    }
  }
  return info;
}

PBXRESULT Vm::Impl::ReleaseArrayInfo(PBArrayInfo* info) {
  note("ReleaseArrayInfo", static_cast<const PBArrayInfo*>(info));
  if (!arrayInfos.takeBack(info)) {
    error("ReleaseArrayInfo: information that is not handed out (released twice, or never "
          "given)");
    return PBX_FAIL;
  }
  return PBX_OK;
}

// ---- variables ----

pbarray Vm::Impl::readArray(Variable* v, pbboolean& isNull) {
  isNull = 1;
  // Both the declaration and the value must be an array, unlike Holder::GetArray, which looks at
  // the value alone. A null v has been dealt with by the enter… lookup and gets no mark.
  if (v == nullptr || !v->decl.isArray || !v->value.isArray()) {
    if (v != nullptr) log.markMismatch(v->decl);
    return nullptr;
  }
  isNull = 0;
  return issueArray(v->value);
}

PBXRESULT Vm::Impl::storeArray(Variable* v, pbarray array, const char* op) {
  // The array handle is checked even when no variable was found, so a bad one is recorded in
  // either case.
  Value* a = arrayOf(array, op);
  if (a == nullptr || v == nullptr) return PBX_FAIL;
  return storeVar(v, *a);
}

pbarray Vm::Impl::GetArrayGlobalVar(pbfieldID id, pbboolean& isNull) {
  return readArray(enterGlobal("GetArrayGlobalVar", id), isNull);
}

PBXRESULT Vm::Impl::SetArrayGlobalVar(pbfieldID id, pbarray value) {
  // The argument is evaluated first, so enterGlobal logs the call before storeArray can record an
  // error about the array handle.
  return storeArray(enterGlobal("SetArrayGlobalVar", id, value), value, "SetArrayGlobalVar");
}

pbarray Vm::Impl::GetArraySharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) {
  return readArray(enterShared("GetArraySharedVar", group, id), isNull);
}

PBXRESULT Vm::Impl::SetArraySharedVar(pbgroup group, pbfieldID id, pbarray value) {
  const char* slot = "SetArraySharedVar";
  return storeArray(enterShared(slot, group, id, value), value, slot);
}

pbarray Vm::Impl::GetArrayField(pbobject obj, pbfieldID id, pbboolean& isNull) {
  return readArray(enterField("GetArrayField", obj, id), isNull);
}

PBXRESULT Vm::Impl::SetArrayField(pbobject obj, pbfieldID id, pbarray value) {
  const char* slot = "SetArrayField";
  return storeArray(enterField(slot, obj, id, value), value, slot);
}

}  // namespace testhost

// Stack and value methods: the Lua C API's stack functions, for PowerBuilder script.
//
// Indices and operands come from script unchecked, and the Lua C API does not check them
// either. So a handler refuses a call that Lua could not carry out safely (an index that names
// no value where one is needed, too few operands, no stack room, a walk of a non-table): it
// changes nothing and stores -1. Operations that can raise (metamethods, allocation and the
// finalizers a collection step may run, an unknown key for next) run protected: on an error
// they consume their operands, leave the error object where their results would be, and store
// -1, which no successful call stores. pushstring, createtable and tostring run no metamethod
// and no Lua code of their own; they fail inside Lua only when memory runs out (or a finalizer
// that the allocation ran raised). They then fail as for a stack that cannot grow, with the
// stack as it was: one failure shape each.
//
// Readers and type tests take an index above the top as Lua does, as no value.
#include "bridge/handed_objects.h"
#include "contain/contain.h"
#include "nlua/handlers.h"
#include "nlua/protect.h"

namespace nlua {

namespace {

const pbtchar kNotString[] = HOST_TEXT("value is not string");

// 0 when fn returned; kFail when it raised (its error object then stands in for its results)
// or could not run for lack of stack room (nothing changed).
pblong Run(lua_State* L, lua_CFunction fn, const void* ud, int with, int nops, int nres) {
  return RunProtected(L, fn, const_cast<void*>(ud), with, nops, nres) == LUA_OK ? 0 : kFail;
}

// The result of a fetch: the type code of the value it pushed, or kFail.
pblong Fetched(lua_State* L, pblong status) { return status == 0 ? lua_type(L, -1) : kFail; }

// The absolute index of the value at idx, when idx names one and the stack holds the nops
// operands that an operation on it consumes; 0 otherwise.
int Target(lua_State* L, pblong idx, int nops) {
  if (!IsValueIndex(L, idx) || lua_gettop(L) < nops) return 0;
  return lua_absindex(L, idx);
}

// The text passed to a protected body as its userdata.
const char* Text(lua_State* L) { return static_cast<const char*>(lua_touserdata(L, 1)); }

// Protected bodies. Each finds its userdata at 1, then the copy of its target value at 2 when
// it has one, then its operands.
int GetTable(lua_State* L) {
  lua_gettable(L, 2);
  return 1;
}

int SetTable(lua_State* L) {
  lua_settable(L, 2);
  return 0;
}

int GetField(lua_State* L) {
  lua_getfield(L, 2, Text(L));
  return 1;
}

int SetField(lua_State* L) {
  lua_setfield(L, 2, Text(L));
  return 0;
}

int GetGlobal(lua_State* L) {
  lua_getglobal(L, Text(L));
  return 1;
}

int SetGlobal(lua_State* L) {
  lua_setglobal(L, Text(L));
  return 0;
}

int PushString(lua_State* L) {
  lua_pushstring(L, Text(L));
  return 1;
}

// The next pair after the key on top, or nothing at the end of the table.
int NextPair(lua_State* L) { return lua_next(L, 2) ? 2 : 0; }

int ToText(lua_State* L) {
  lua_tolstring(L, 2, nullptr);
  return 1;
}

int CreateTable(lua_State* L) {
  const pblong* size = static_cast<const pblong*>(lua_touserdata(L, 1));
  lua_createtable(L, size[0], size[1]);
  return 1;
}

// Runs a protected body that pushes one value, for a method whose every failure leaves the
// stack as it was: the error object of a failed body is dropped.
pblong RunPushing(lua_State* L, lua_CFunction fn, const void* ud) {
  int top = lua_gettop(L);
  if (Run(L, fn, ud, 0, 0, 1) == 0) return 0;
  lua_settop(L, top);
  return kFail;
}

// Turns the number at idx into its text in its own slot, as lua_tolstring does, but with the
// allocation protected. False, with the stack as it was, when that failed.
bool NumberToText(lua_State* L, int idx) {
  idx = lua_absindex(L, idx);
  int top = lua_gettop(L);
  if (Run(L, ToText, nullptr, idx, 0, 1) != 0) {
    lua_settop(L, top);
    return false;
  }
  lua_replace(L, idx);
  return true;
}

// Pushes one value made from argument 0 by push, or nil for a null argument.
typedef void (*Pusher)(lua_State* L, const Arg& value);

pblong PushArg(Call& c, Pusher push) {
  if (!Room(c.L, 1)) return kFail;
  if (c.IsNull(0))
    lua_pushnil(c.L);
  else
    push(c.L, c.args[0]);
  return 0;
}

void PushBoolean(lua_State* L, const Arg& a) { lua_pushboolean(L, a.b != 0); }
void PushLong(lua_State* L, const Arg& a) { lua_pushinteger(L, a.l); }
void PushDouble(lua_State* L, const Arg& a) { lua_pushnumber(L, a.d); }
void PushObject(lua_State* L, const Arg& a) {
  handed::Remember(L, a.o);
  lua_pushlightuserdata(L, a.o);
}

// Writes the value at idx into the ref argument; 0, or kFail when it failed. idx is a value
// index, or kNoValue for one above the top, which the reader answers as Lua answers for no
// value (false, 0, no text, no object) without handing Lua the index: above a full stack it
// lies beyond the room Lua lets a caller index.
typedef pblong (*Reader)(lua_State* L, int idx, IPB_Value* value);

const int kNoValue = 0;

pblong Read(Call& c, Reader read) {
  pblong idx = c.Long(0);
  if (IsAboveTop(c.L, idx)) return read(c.L, kNoValue, c.Ref(1));
  return IsValueIndex(c.L, idx) ? read(c.L, idx, c.Ref(1)) : kFail;
}

pblong ReadBoolean(lua_State* L, int idx, IPB_Value* value) {
  value->SetBool(idx != kNoValue && lua_toboolean(L, idx) ? 1 : 0);
  return 0;
}

// The low 32 bits: 2^31 reads as -2^31, 2^32 as 0.
pblong ReadLong(lua_State* L, int idx, IPB_Value* value) {
  lua_Integer n = idx != kNoValue ? lua_tointegerx(L, idx, nullptr) : 0;
  value->SetLong(static_cast<pblong>(static_cast<pbulong>(n)));
  return 0;
}

pblong ReadDouble(lua_State* L, int idx, IPB_Value* value) {
  value->SetDouble(idx != kNoValue ? lua_tonumberx(L, idx, nullptr) : 0);
  return 0;
}

// A number is turned into its text in its slot first, as lua_tolstring does everywhere.
pblong ReadString(lua_State* L, int idx, IPB_Value* value) {
  if (idx == kNoValue || !lua_isstring(L, idx)) {
    value->SetString(kNotString);
    return 0;
  }
  if (lua_type(L, idx) == LUA_TNUMBER && !NumberToText(L, idx)) return kFail;
  text::ToHost host(lua_tolstring(L, idx, nullptr));
  if (!host.ok()) return kFail;  // no memory for the host's form
  value->SetString(host);
  return 0;
}

// Only a light userdata holds an object handle (a full userdata's block is Lua's memory), and
// only one that the host handed over as an object is one (handed_objects.h).
pblong ReadObject(lua_State* L, int idx, IPB_Value* value) {
  bool handle = idx != kNoValue && lua_type(L, idx) == LUA_TLIGHTUSERDATA;
  pbobject object = handle ? static_cast<pbobject>(lua_touserdata(L, idx)) : nullptr;
  value->SetObject(handed::Checked(L, object));
  return 0;
}

// A type test of the value at idx; anything that is not a value, above the top included, fails
// every test without reaching Lua.
typedef int (*Test)(lua_State* L, int idx);

pblong TestAt(Call& c, Test test) {
  pblong idx = c.Long(0);
  return IsValueIndex(c.L, idx) && test(c.L, idx) != 0 ? 1 : 0;
}

template <int kType>
int HasType(lua_State* L, int idx) {
  return lua_type(L, idx) == kType;
}

// An operation on the stack slot idx; the registry is no slot to move values in or out of.
typedef void (*SlotOp)(lua_State* L, int idx);

pblong AtSlot(Call& c, SlotOp op) {
  if (!IsStackSlot(c.L, c.Long(0))) return kFail;
  op(c.L, c.Long(0));
  return 0;
}

void Insert(lua_State* L, int idx) { lua_insert(L, idx); }
void Remove(lua_State* L, int idx) { lua_remove(L, idx); }
void Replace(lua_State* L, int idx) { lua_replace(L, idx); }

// True when the key at idx is a string naming a metatable that Lua's libraries keep in the
// registry (contain::NamesLibraryMetatable).
bool LibraryMetatableKey(lua_State* L, int idx) {
  return lua_type(L, idx) == LUA_TSTRING && contain::NamesLibraryMetatable(lua_tostring(L, idx));
}

// True when the top value can become a metatable: a table, or nil to remove one.
bool MetatableOnTop(lua_State* L) {
  if (!IsStackSlot(L, -1)) return false;
  int type = lua_type(L, -1);
  return type == LUA_TTABLE || type == LUA_TNIL;
}

}  // namespace

// Globals and fields.

// No write stores Lua's box finalizer (contain::IsBoxFinalizer), setfield and settable too.
pblong setglobal(Call& c) {
  if (lua_gettop(c.L) < 1 || contain::IsBoxFinalizer(c.L, -1)) return kFail;
  return Run(c.L, SetGlobal, c.String(0), 0, 1, 0);
}

pblong getglobal(Call& c) { return Fetched(c.L, Run(c.L, GetGlobal, c.String(0), 0, 0, 1)); }

pblong setfield(Call& c) {
  int t = Target(c.L, c.Long(0), 1);
  if (t == 0 || contain::IsBoxFinalizer(c.L, -1)) return kFail;
  if (contain::NamesLibraryMetatable(c.String(1)) && (!Room(c.L, 1) || contain::IsRegistry(c.L, t)))
    return kFail;
  return Run(c.L, SetField, c.String(1), t, 1, 0);
}

pblong getfield(Call& c) {
  int t = Target(c.L, c.Long(0), 0);
  return t ? Fetched(c.L, Run(c.L, GetField, c.String(1), t, 0, 1)) : kFail;
}

// Pushes.

pblong pushnil(Call& c) {
  if (!Room(c.L, 1)) return kFail;
  lua_pushnil(c.L);
  return 0;
}

pblong pushboolean(Call& c) { return PushArg(c, PushBoolean); }
pblong pushlong(Call& c) { return PushArg(c, PushLong); }
pblong pushdouble(Call& c) { return PushArg(c, PushDouble); }
pblong pushpowerobject(Call& c) { return PushArg(c, PushObject); }

pblong pushstring(Call& c) {
  if (c.IsNull(0)) return pushnil(c);
  return RunPushing(c.L, PushString, c.String(0));
}

// Reads.

pblong toboolean(Call& c) { return Read(c, ReadBoolean); }
pblong tolong(Call& c) { return Read(c, ReadLong); }
pblong todouble(Call& c) { return Read(c, ReadDouble); }
pblong tostring(Call& c) { return Read(c, ReadString); }
pblong topowerobject(Call& c) { return Read(c, ReadObject); }

// Type tests.

pblong isboolean(Call& c) { return TestAt(c, HasType<LUA_TBOOLEAN>); }
pblong islong(Call& c) { return TestAt(c, lua_isinteger); }
pblong isdouble(Call& c) { return TestAt(c, lua_isnumber); }
pblong isstring(Call& c) { return TestAt(c, lua_isstring); }
pblong ispowerobject(Call& c) { return TestAt(c, HasType<LUA_TLIGHTUSERDATA>); }
pblong isnil(Call& c) { return TestAt(c, HasType<LUA_TNIL>); }
pblong istable(Call& c) { return TestAt(c, HasType<LUA_TTABLE>); }
pblong isfunction(Call& c) { return TestAt(c, HasType<LUA_TFUNCTION>); }

// The stack.

pblong spop(Call& c) {
  pblong n = c.Long(0);
  if (n < 0 || n > lua_gettop(c.L)) return kFail;
  lua_pop(c.L, n);
  return 0;
}

// The class declares scopy with one index, and a copy with one index means a copy pushed on
// top (lua_pushvalue); lua_copy between two slots is what sreplace does with the top.
pblong scopy(Call& c) {
  if (!IsValueIndex(c.L, c.Long(0)) || !Room(c.L, 1)) return kFail;
  lua_pushvalue(c.L, c.Long(0));
  return 0;
}

pblong sinsert(Call& c) { return AtSlot(c, Insert); }
pblong sremove(Call& c) { return AtSlot(c, Remove); }
pblong sreplace(Call& c) { return AtSlot(c, Replace); }

pblong sgettop(Call& c) { return lua_gettop(c.L); }

// Tables and metatables.

// The sizes are preallocation hints: a negative one asks for no room.
pblong createtable(Call& c) {
  const pblong size[2] = {c.Long(0) < 0 ? 0 : c.Long(0), c.Long(1) < 0 ? 0 : c.Long(1)};
  return RunPushing(c.L, CreateTable, size);
}

// Lua's table of loaded C libraries takes no writes: its finalizer would unload what they put.
// Nor do the registry's names of library metatables (setfield too).
pblong settable(Call& c) {
  int t = Target(c.L, c.Long(0), 2);
  if (t == 0 || !Room(c.L, 4) || contain::IsLibraryTable(c.L, t) || contain::IsBoxFinalizer(c.L, -1))
    return kFail;
  if (LibraryMetatableKey(c.L, -2) && contain::IsRegistry(c.L, t)) return kFail;
  return Run(c.L, SetTable, nullptr, t, 2, 0);
}

pblong gettable(Call& c) {
  int t = Target(c.L, c.Long(0), 1);
  return t ? Fetched(c.L, Run(c.L, GetTable, nullptr, t, 1, 1)) : kFail;
}

// Lua's own finalizing metatables go on no other value, its table of loaded C libraries
// keeps its metatable, and the registry takes none.
pblong setmetatable(Call& c) {
  lua_State* L = c.L;
  if (!IsValueIndex(L, c.Long(0)) || !MetatableOnTop(L) || !Room(L, 4)) return kFail;
  if (contain::IsInternalMetatable(L, -1) || contain::IsLibraryTable(L, c.Long(0)) ||
      contain::IsRegistry(L, c.Long(0)))
    return kFail;
  return lua_setmetatable(L, c.Long(0));
}

// lua_next reads a non-table as a table, so a walk of anything else is refused.
pblong nextkey(Call& c) {
  lua_State* L = c.L;
  int t = Target(L, c.Long(0), 1);
  if (t == 0 || lua_type(L, t) != LUA_TTABLE) return kFail;
  int rest = lua_gettop(L) - 1;
  if (Run(L, NextPair, nullptr, t, 1, LUA_MULTRET) != 0) return kFail;
  return lua_gettop(L) > rest ? 1 : 0;
}

}  // namespace nlua

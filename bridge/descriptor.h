// pbcall's argument positions, and the reading and writing of descriptor keys. Every key goes
// through lua_gettable / lua_settable on the descriptor's absolute position, so a descriptor's
// metamethods take part (and may raise); only a descriptor known to have no metatable is read
// raw (pbcall.cpp says when).
//
// The key strings are made once per state, when pbcall is registered: they are the first
// upvalues of pbcall and of every protected body that pbcall runs and that reads or writes a
// descriptor (see bridge.h), so a key costs a copy of a value, not a string made from C text.
// The helpers here may therefore run only inside such a function.
#ifndef MOONBRIDGE_BRIDGE_DESCRIPTOR_H
#define MOONBRIDGE_BRIDGE_DESCRIPTOR_H

#include <lua.hpp>

namespace descriptor {

const int kSessionPos = 1;
const int kTargetPos = 2;
const int kOperationPos = 3;
const int kFirstValuePos = 4;  // the first call value

// Stands in for a name in a trace line when there is none to show.
const char kNoName[] = "?";

// The descriptor keys, in the order of their upvalues. A body holds only the keys up to the
// last one that it uses, so those that the bodies use come first.
enum Key {
  kPbObject, kPbType, kFinished, kPbClass, kPbGroup, kName, kSign, kStrict, kKeyCount
};

// The key's text, by Key.
extern const char* const kKeyText[kKeyCount];

// Pushes the key's string.
inline void PushKeyString(lua_State* L, Key key) {
  lua_pushvalue(L, lua_upvalueindex(1 + key));
}

// Pushes descriptor[key] of the table at pos; returns the value's type. A raw read, which
// skips the metamethods (and is faster), is for a table without a metatable, where it reads
// the same value.
inline int PushKey(lua_State* L, int pos, Key key, bool raw = false) {
  PushKeyString(L, key);
  return raw ? lua_rawget(L, pos) : lua_gettable(L, pos);
}

// A handle key: the pointer of a light userdata, otherwise empty. A full userdata is Lua's own
// memory, never a host handle, so it counts as empty too.
inline void* ReadHandleKey(lua_State* L, int pos, Key key, bool raw = false) {
  void* handle =
      PushKey(L, pos, key, raw) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, -1) : nullptr;
  lua_settop(L, -2);
  return handle;
}

// `_strict`: every value but false is strict, and so is a missing one.
inline bool ReadStrict(lua_State* L, int pos, bool raw = false) {
  bool strict = PushKey(L, pos, kStrict, raw) == LUA_TNIL || lua_toboolean(L, -1);
  lua_settop(L, -2);
  return strict;
}

// `_strict`, read once it is first needed. A descriptor with a metatable is read at once, so
// that its metamethods see the keys in the operation's order; a plain one, whose raw read has
// no effect, only when some value's fate depends on it (a value that fits its type as it
// stands stores the same either way), with room for one value and the descriptor in place.
class StrictKey {
 public:
  StrictKey(lua_State* L, int pos, bool plain)
      : L_(L), pos_(pos), state_(plain ? kUnread : ReadStrict(L, pos)) {}

  bool operator()() {
    if (state_ == kUnread) state_ = ReadStrict(L_, pos_, true);
    return state_ != 0;
  }

 private:
  static const int kUnread = -1;
  lua_State* L_;
  int pos_;
  int state_;
};

inline void SetHandleKey(lua_State* L, int pos, Key key, void* handle) {
  PushKeyString(L, key);
  lua_pushlightuserdata(L, handle);
  lua_settable(L, pos);
}

}  // namespace descriptor

#endif

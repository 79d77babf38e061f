// The objects that the host has handed to one Lua state as objects. A light userdata is only a
// pointer: the session, a class or group handle that a descriptor records, a key of Lua's own
// registry (loadlib.c's `_CLIBS`) all look the same to Lua. So a light userdata goes back to the
// host as an object (SetObject, an object-typed holder, a host call on an object) only when it
// is one of these; anything else goes as the null object, as the session check does for
// sessions.
//
// Handed over: a pushpowerobject value, an attached window, an object that a holder or a
// variable held when Lua read it, an object that Lua created or opened. Every use of one as an
// object counts as handing it over again.
//
// The set has a fixed size, made on the first object and kept until the state closes: kSlots
// entries in sets of kWays by the pointer's hash. Each entry is kept until kWays objects that
// share its set have been handed over or used since; the least recently seen goes first. An
// object that has gone that way reads as the null object until the host hands it over again.
//
// An object for which the state holds a global reference (one that Lua created or opened) is
// pinned besides: it counts as handed over until the reference is given back, however long it
// has been out of its set. The pins are a sorted array, one entry per reference, taken from
// the state's allocator and grown and shrunk with their number; the set is probed first, the
// pins only when it misses. The state's guard counts the pins with what the state holds: the
// first pin starts its count (contain::Guard::Meter), so that they come from the allocator it
// wraps.
#ifndef MOONBRIDGE_BRIDGE_HANDED_OBJECTS_H
#define MOONBRIDGE_BRIDGE_HANDED_OBJECTS_H

#include <lua.hpp>

#include <cstdint>

class HandedObjects {
 public:
  static const int kSlots = 1024;
  static const int kWays = 8;

  HandedObjects() = default;
  HandedObjects(const HandedObjects&) = delete;
  HandedObjects& operator=(const HandedObjects&) = delete;
  ~HandedObjects();

  // Records an object the host handed over; null is none. Without memory for the set, nothing
  // is recorded and every object reads as the null object.
  void remember(const void* object);

  // The object as the host may receive it: itself when it was handed over, otherwise null.
  const void* checked(const void* object);

  // Pins the object while the state holds a global reference to it; false when the memory for
  // the pin cannot be had, and then the caller must not keep the reference (nothing is pinned).
  bool pin(lua_State* L, const void* object);

  // Gives back one pin of the object, taken when its reference was; false, with nothing
  // changed, when the object has none: the state holds no reference to give back.
  bool unpin(const void* object);

  // Whether the object is pinned: the state holds a reference to it.
  bool pinned(const void* object) const;

  // The set of the state, kept by its owner (see SessionRegistry).
  static HandedObjects* of(lua_State* L);

 private:
  struct Slot {
    const void* object;
    uint32_t seen;  // the clock when it was last handed over or used
  };

  Slot* setOf(const void* object) const;
  const void** pinOf(const void* object) const;  // the first pin not below the object
  bool resizePins(int capacity);

  Slot* slots_ = nullptr;
  uint32_t clock_ = 0;

  const void** pins_ = nullptr;
  int pinCount_ = 0;
  int pinCapacity_ = 0;
  lua_Alloc alloc_ = nullptr;  // the state's, which outlives no pin: see ~HandedObjects
  void* allocData_ = nullptr;
};

namespace handed {

// Shorthands for the bridge and the handlers.
inline void Remember(lua_State* L, const void* object) { HandedObjects::of(L)->remember(object); }

inline bool Pin(lua_State* L, const void* object) { return HandedObjects::of(L)->pin(L, object); }
inline bool Unpin(lua_State* L, const void* object) { return HandedObjects::of(L)->unpin(object); }
inline bool Held(lua_State* L, const void* object) { return HandedObjects::of(L)->pinned(object); }

template <typename T>
T Checked(lua_State* L, T object) {
  return static_cast<T>(const_cast<void*>(HandedObjects::of(L)->checked(object)));
}

}  // namespace handed

#endif

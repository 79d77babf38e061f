/*
 * Remembers object pointers in a small hashed table where a null object marks a free slot;
 * recording and checking both scan one set and stamp a hit with the advanced clock.
 */
#include "bridge/handed_objects.h"

#include <new>

#include "bridge/bridge.h"

HandedObjects::~HandedObjects() { delete[] slots_; }

// Fibonacci hashing of the pointer without its alignment bits.
HandedObjects::Slot* HandedObjects::setOf(const void* object) const {
  const int sets = kSlots / kWays;
  uint64_t p = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)) >> 3;
  uint32_t h = static_cast<uint32_t>(p ^ (p >> 32)) * 2654435769u;
  // The top byte picks one of 128 sets: 200 % 128 = 72, so the set starts at slot 576.
  return slots_ + (h >> 24) % sets * kWays;
}

void HandedObjects::remember(const void* object) {
  if (object == nullptr) return;
  if (slots_ == nullptr) {
    // The trailing parentheses zero the slots, so all start free.
    slots_ = new (std::nothrow) Slot[kSlots]();
    if (slots_ == nullptr) return;
  }
  Slot* set = setOf(object);
  Slot* victim = set;  // the first free slot, or else the least recently seen
  for (Slot* s = set; s < set + kWays; ++s) {
    if (s->object == object) {
      s->seen = ++clock_;
      return;
    }
    // A free victim is never replaced, while the scan still looks for the object itself.
    if (victim->object != nullptr && (s->object == nullptr || s->seen < victim->seen))
      victim = s;
  }
  victim->object = object;
  victim->seen = ++clock_;
}

const void* HandedObjects::checked(const void* object) {
  // Before the first remember there is no table to scan.
  if (object == nullptr || slots_ == nullptr) return nullptr;
  Slot* set = setOf(object);
  for (Slot* s = set; s < set + kWays; ++s) {
    if (s->object == object) {
      s->seen = ++clock_;
      return object;
    }
  }
  return nullptr;
}

HandedObjects* HandedObjects::of(lua_State* L) { return &SessionRegistry::of(L)->objects; }

#include "bridge/handed_objects.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <cstring>
#include <new>

#include "bridge/sessions.h"
#include "contain/guard.h"

// The owner closes the state before this runs; the pins go back through the allocator alone,
// which for luaL_newstate's state is realloc and free and needs no state.
HandedObjects::~HandedObjects() {
  delete[] slots_;
  if (pins_ != nullptr) alloc_(allocData_, pins_, pinCapacity_ * sizeof *pins_, 0);
}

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
  if (object == nullptr) return nullptr;
  if (slots_ != nullptr) {
    Slot* set = setOf(object);
    for (Slot* s = set; s < set + kWays; ++s) {
      if (s->object == object) {
        s->seen = ++clock_;
        return object;
      }
    }
  }
  return pinned(object) ? object : nullptr;
}

// ---- Pins --------------------------------------------------------------------------------------

const void** HandedObjects::pinOf(const void* object) const {
  return std::lower_bound(pins_, pins_ + pinCount_, object, std::less<const void*>());
}

bool HandedObjects::pinned(const void* object) const {
  if (pinCount_ == 0) return false;
  const void** p = pinOf(object);
  return p < pins_ + pinCount_ && *p == object;
}

// Lua's allocators may not fail to shrink, but one that does keeps the larger array.
bool HandedObjects::resizePins(int capacity) {
  void* p = alloc_(allocData_, pins_, pinCapacity_ * sizeof *pins_, capacity * sizeof *pins_);
  if (p == nullptr) return false;
  pins_ = static_cast<const void**>(p);
  pinCapacity_ = capacity;
  return true;
}

bool HandedObjects::pin(lua_State* L, const void* object) {
  if (object == nullptr) return true;
  if (alloc_ == nullptr) {
    if (!contain::Guard::Of(L)->Meter(L)) return false;
    alloc_ = lua_getallocf(L, &allocData_);
  }
  if (pinCount_ == pinCapacity_) {
    if (pinCapacity_ > INT_MAX / 2 / static_cast<int>(sizeof *pins_)) return false;
    if (!resizePins(pinCapacity_ == 0 ? 16 : pinCapacity_ * 2)) return false;
  }
  const void** p = pinOf(object);
  std::memmove(p + 1, p, (pins_ + pinCount_ - p) * sizeof *pins_);
  *p = object;
  ++pinCount_;
  return true;
}

bool HandedObjects::unpin(const void* object) {
  if (!pinned(object)) return false;
  const void** p = pinOf(object);
  std::memmove(p, p + 1, (pins_ + pinCount_ - p - 1) * sizeof *pins_);
  --pinCount_;
  if (pinCount_ == 0) {
    alloc_(allocData_, pins_, pinCapacity_ * sizeof *pins_, 0);
    pins_ = nullptr;
    pinCapacity_ = 0;
  } else if (pinCapacity_ > 16 && pinCount_ <= pinCapacity_ / 4) {
    resizePins(pinCapacity_ / 2);
  }
  return true;
}

HandedObjects* HandedObjects::of(lua_State* L) { return &SessionRegistry::of(L)->objects; }

// The handle table: every handle the host gives out, with its kind and liveness.
#include "testhost/impl.h"

namespace testhost {

// Turns the host's entities and values into opaque handles backed by a vector of reusable slots.
// Issuing takes a slot, fills it and packs its index and generation into the pointer; peek unpacks
// and checks those bits, and find adds the kind check. Scoped handles are also listed by index, so
// that releaseScoped can end them together and give their slots back for take to reuse.
const char* HandleKindName(HandleKind kind) {
  switch (kind) {
    case HandleKind::None: return "none";
    case HandleKind::Group: return "group";
    case HandleKind::Class: return "class";
    case HandleKind::Object: return "object";
    case HandleKind::String: return "string";
    case HandleKind::Decimal: return "decimal";
    case HandleKind::Blob: return "blob";
    case HandleKind::Date: return "date";
    case HandleKind::Time: return "time";
    case HandleKind::DateTime: return "datetime";
    case HandleKind::Array: return "array";
  }
  return "none";
}

HandleKind HandleKindOf(pbuint type) {
  switch (type) {
    case pbvalue_string: return HandleKind::String;
    case pbvalue_dec: return HandleKind::Decimal;
    case pbvalue_blob: return HandleKind::Blob;
    case pbvalue_date: return HandleKind::Date;
    case pbvalue_time: return HandleKind::Time;
    case pbvalue_datetime: return HandleKind::DateTime;
    default: return HandleKind::None;
  }
}

// Index 2 with generation 5 gives 0x305. Without the + 1, index 0 with generation 0 would encode
// as null.
std::uintptr_t HandleTable::encode(std::uint32_t index, std::uint8_t generation) {
  return (static_cast<std::uintptr_t>(index) + 1) << 8 | generation;
}

std::uint32_t HandleTable::take() {
  if (!free_.empty()) {
    std::uint32_t index = free_.back();
    free_.pop_back();
    return index;
  }
  // Growing the vector can move the slots, so a Slot pointer from peek or find must not be kept
  // across an issue.
  slots_.emplace_back();
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

void* HandleTable::issue(HandleKind kind, void* entity) {
  std::uint32_t index = take();
  Slot& s = slots_[index];
  s.kind = kind;
  s.live = true;
  s.scoped = false;
  s.entity = entity;
  return reinterpret_cast<void*>(encode(index, s.generation));
}

void* HandleTable::issueScoped(HandleKind kind, const Value& value) {
  std::uint32_t index = take();
  Slot& s = slots_[index];
  s.kind = kind;
  s.live = true;
  s.scoped = true;
  s.value = value;
  s.entity = nullptr;
  scoped_.push_back(index);
  return reinterpret_cast<void*>(encode(index, s.generation));
}

const HandleTable::Slot* HandleTable::peek(const void* handle, HandleState* state) const {
  if (handle == nullptr) {
    *state = HandleState::Null;
    return nullptr;
  }
  std::uintptr_t bits = reinterpret_cast<std::uintptr_t>(handle);
  std::uintptr_t index = (bits >> 8) - 1;
  // A value below 0x100 makes index wrap around to the largest integer, so the zero test catches
  // it explicitly.
  if ((bits >> 8) == 0 || index >= slots_.size()) {
    *state = HandleState::NeverIssued;
    return nullptr;
  }
  const Slot& s = slots_[index];
  if (!s.live || s.generation != static_cast<std::uint8_t>(bits & 0xFF)) {
    // The slot was in use, so this handle was once issued and has died (or is a forgery).
    *state = s.kind == HandleKind::None ? HandleState::NeverIssued : HandleState::Dead;
    return nullptr;
  }
  *state = HandleState::Live;
  return &s;
}

// The kind is compared only on a live slot, so Null, NeverIssued and Dead take precedence over
// WrongKind.
HandleTable::Slot* HandleTable::find(const void* handle, HandleKind kind, HandleState* state) {
  Slot* s = const_cast<Slot*>(peek(handle, state));
  if (s != nullptr && s->kind != kind) {
    *state = HandleState::WrongKind;
    return nullptr;
  }
  return s;
}

void HandleTable::releaseScoped() {
  for (std::uint32_t index : scoped_) {
    Slot& s = slots_[index];
    s.live = false;
    // After this, handle 0x305 no longer matches slot 2, whose generation is now 6, even once the
    // slot is live again.
    ++s.generation;
    free_.push_back(index);
  }
  // Must be emptied, or the next release would put the same index on free_ twice and two handles
  // would share one slot.
  scoped_.clear();
}

}  // namespace testhost

// The call log: how each argument is shown, the mismatch marks, errors, handle descriptions.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "testhost/impl.h"

namespace testhost {

namespace {

// The integer overloads of Render end here. std::to_string gives plain decimal digits, so 16-bit
// and 64-bit values look alike in the log.
template <class I>
void Number(std::string& out, I v) {
  out += std::to_string(v);
}

// Handles are shown through describe, which has a text for null, dead and never issued handles
// too, so a wrong argument can still be logged.
void Handle(std::string& out, const Vm::Impl& host, const void* h) { out += host.describe(h); }

// The array test comes first, so an array of objects is marked as array and not as object.
const char* DeclName(const TypeSpec& decl) {
  if (decl.isArray) return "array";
  if (decl.isObject) return "object";
  return TypeName(DeclaredType(decl));
}

}  // namespace

// The length comes from strlen, so the shown text ends at its first zero. Null has to be tested
// before that.
void Render(std::string& out, const Vm::Impl&, const char* text) {
  if (text == nullptr) out += "null";
  else out += Quoted(text, std::strlen(text));
}

#if defined(MOONBRIDGE_UNICODE)
// Only a Unicode build needs this overload. Otherwise LPCTSTR is the const char* that the overload
// above already takes, and the two would clash.
void Render(std::string& out, const Vm::Impl&, LPCTSTR text) {
  if (text == nullptr) out += "null";
  else out += QuotedText(text, std::char_traits<pbtchar>::length(text));
}
#endif

void Render(std::string& out, const Vm::Impl&, std::int16_t v) { Number(out, v); }
void Render(std::string& out, const Vm::Impl&, std::uint16_t v) { Number(out, v); }
void Render(std::string& out, const Vm::Impl&, std::int32_t v) { Number(out, v); }
void Render(std::string& out, const Vm::Impl&, std::uint32_t v) { Number(out, v); }
void Render(std::string& out, const Vm::Impl&, std::int64_t v) { Number(out, v); }
// A byte is shown as its number, so 65 appears as 65 and not as a letter.
void Render(std::string& out, const Vm::Impl&, std::uint8_t v) { Number(out, unsigned(v)); }
void Render(std::string& out, const Vm::Impl&, float v) { out += RealText(v); }
void Render(std::string& out, const Vm::Impl&, double v) { out += NumberText(v); }
void Render(std::string& out, const Vm::Impl& h, pbgroup v) { Handle(out, h, v); }
void Render(std::string& out, const Vm::Impl& h, pbclass v) { Handle(out, h, v); }
void Render(std::string& out, const Vm::Impl& h, pbobject v) { Handle(out, h, v); }
void Render(std::string& out, const Vm::Impl& h, pbstring v) { Handle(out, h, v); }
void Render(std::string& out, const Vm::Impl& h, pbdec v) { Handle(out, h, v); }
void Render(std::string& out, const Vm::Impl& h, pbblob v) { Handle(out, h, v); }
void Render(std::string& out, const Vm::Impl& h, pbdate v) { Handle(out, h, v); }
void Render(std::string& out, const Vm::Impl& h, pbtime v) { Handle(out, h, v); }
void Render(std::string& out, const Vm::Impl& h, pbdatetime v) { Handle(out, h, v); }
void Render(std::string& out, const Vm::Impl& h, pbarray v) { Handle(out, h, v); }

// Dimensions 2 and 3 with n = 2 are shown as [2,3], and n = 0 as []. A null index is shown as null
// without looking at n.
void Render(std::string& out, const Vm::Impl&, const ItemIndex& index) {
  if (index.dim == nullptr) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t k = 0; k < index.n; ++k) {
    if (k) out += ',';
    Number(out, index.dim[k]);
  }
  out += ']';
}

// Shows the address alone and reads nothing behind the pointer. The cast is there because %p takes
// a void pointer.
void Render(std::string& out, const Vm::Impl&, const PBArrayInfo* info) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "info(%p)", static_cast<const void*>(info));
  out += buf;
}

// A reference that found its variable is shown by name, any other by the raw number the caller
// passed.
void Render(std::string& out, const Vm::Impl&, const VarRef& v) {
  if (v.var) out += v.var->name;
  else Number(out, v.id);
}

// The call info is used as a key to look up its record and is not read itself, so an unknown
// pointer gives ci(?). The record's mid must be a valid index into its class's methods.
void Render(std::string& out, const Vm::Impl& host, const PBCallInfo* ci) {
  const CallRecord* r = ci ? host.calls.find(ci) : nullptr;
  if (r != nullptr) out += "ci(" + r->cls->name + "." + r->cls->methods[r->mid].name + ")";
  else out += ci ? "ci(?)" : "null";
}

// NewBlob logs its arguments before it checks them, so a negative length can arrive here. With
// data it is shown as ?, and null data is shown as null whatever the length.
void Render(std::string& out, const Vm::Impl&, const Bytes& b) {
  if (b.data == nullptr || b.length < 0) {
    out += b.data ? "?" : "null";
    return;
  }
  std::size_t n = static_cast<std::size_t>(b.length);
  // At most 64 bytes are shown: a blob of 100 bytes gives its first 64 and then the dots, which
  // stand outside the quoted part.
  out += Quoted(static_cast<const char*>(b.data), n < 64 ? n : 64);
  if (n > 64) out += "...";
}

// The text is read only while it is still lent, because taking a text back frees its copy. For a
// text that is not lent only the address is shown. The release slots therefore log the call before
// they take the text back.
void Render(std::string& out, const Vm::Impl& host, const Returned& r) {
  if (r.text != nullptr && host.lent.lentOut(r.text)) {
    Render(out, host, r.text);
    return;
  }
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(r.text));
  out += r.text ? std::string("unlent(") + addr + ")" : std::string("null");
}

// The mark goes on the newest entry, so it must be made before anything else is logged, or it
// lands on another call.
void CallLog::markMismatch(const TypeSpec& decl) {
  if (!on || entries.empty()) return;
  std::string& last = entries.back();
  last += " [mismatch ";
  last += DeclName(decl);
  last += ']';
}

// The error is kept in errors even when the log is off. With the log on it also becomes an entry,
// which places it among the calls in order.
void CallLog::error(const std::string& text) {
  errors.push_back(text);
  if (on) entries.push_back("error: " + text);
}

void CallLog::account(std::string& out) const {
  for (const std::string& e : errors) out += "error: " + e + "\n";
}

// The state is settled first, and the slot is used only after the null, never issued and dead
// cases have returned.
std::string Vm::Impl::describe(const void* handle) const {
  HandleState state;
  const HandleTable::Slot* s = handles.peek(handle, &state);
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", handle);
  if (state == HandleState::Null) return "null";
  if (state == HandleState::NeverIssued) return std::string("bad(") + addr + ")";
  if (state == HandleState::Dead) return std::string("dead(") + addr + ")";
  const Value& v = s->value;
  // Groups, classes and objects are named from the entity behind the slot, the other kinds from
  // the value it holds.
  switch (s->kind) {
    case HandleKind::Group: return "group(" + static_cast<const Group*>(s->entity)->name + ")";
    case HandleKind::Class: return "class(" + static_cast<const Class*>(s->entity)->name + ")";
    // The number tells objects of one class apart: the third object made, of class w_main, is
    // object(3:w_main).
    case HandleKind::Object: {
      const Object* o = static_cast<const Object*>(s->entity);
      return "object(" + std::to_string(o->number) + ":" + o->cls->name + ")";
    }
    case HandleKind::String:
      return "string(" + QuotedText(v.units().data(), v.units().size()) + ")";
    case HandleKind::Decimal: return "dec(" + v.text() + ")";
    // A blob shows only its size in bytes, not its content.
    case HandleKind::Blob: return "blob(" + std::to_string(v.text().size()) + ")";
    case HandleKind::Date: return "date(" + DateText(v) + ")";
    case HandleKind::Time: return "time(" + TimeText(v) + ")";
    case HandleKind::DateTime: return "datetime(" + DateTimeText(v) + ")";
    case HandleKind::Array:
      return "array(" + std::string(TypeName(v.type())) + "[" +
             std::to_string(v.items().size()) + "])";
    // A slot without a kind leaves the switch and gets the same text as a handle never issued.
    case HandleKind::None: break;
  }
  return std::string("bad(") + addr + ")";
}

}  // namespace testhost

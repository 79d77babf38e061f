// IPB_Session as the emulated host implements it: lookups, objects, global references,
// strings, blobs, decimals and dates. Calls are in calls.cpp, variables in variables.cpp, arrays
// in arrays.cpp, exceptions in exceptions.cpp.
#include <cctype>
#include <cmath>
#include <cstring>

#include "testhost/impl.h"

namespace testhost {

namespace {

// Compares without regard to case. The lengths are compared first, so the loop can index both
// texts. The casts matter because tolower is undefined for a negative char.
bool SameName(const std::string& a, const char* b) {
  std::size_t n = a.size();
  if (std::strlen(b) != n) return false;
  for (std::size_t k = 0; k < n; ++k)
    if (std::tolower(static_cast<unsigned char>(a[k])) !=
        std::tolower(static_cast<unsigned char>(b[k])))
      return false;
  return true;
}

// Gives the end of an error message, which the callers put after the slot's name. A live handle
// has nothing to report and gives an empty text.
std::string StateText(HandleState state, HandleKind kind, const void* handle) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", handle);
  std::string k = HandleKindName(kind);
  switch (state) {
    case HandleState::Null: return "null " + k + " handle";
    case HandleState::NeverIssued: return "a " + k + " handle never issued (" + buf + ")";
    case HandleState::Dead: return "a dead " + k + " handle (" + buf + ")";
    case HandleState::WrongKind: return "a handle of another kind where a " + k + " is needed";
    case HandleState::Live: break;
  }
  return "";
}

}  // namespace

// ---- handles ----

template <class E>
static E* Entity(Vm::Impl& host, const void* h, HandleKind kind, const char* op) {
  // A bad handle is reported here, under the name in op, so callers need only return their failure
  // value and should not report it again.
  HandleState state;
  HandleTable::Slot* s = host.handles.find(h, kind, &state);
  if (s == nullptr) {
    host.error(std::string(op) + ": " + StateText(state, kind, h));
    return nullptr;
  }
  // The entity is stored without its type, so E must be the type that belongs to kind; nothing
  // checks the cast.
  return static_cast<E*>(s->entity);
}

Group* Vm::Impl::groupOf(pbgroup h, const char* op) {
  return Entity<Group>(*this, h, HandleKind::Group, op);
}

Class* Vm::Impl::classOf(pbclass h, const char* op) {
  return Entity<Class>(*this, h, HandleKind::Class, op);
}

Object* Vm::Impl::objectOf(pbobject h, const char* op) {
  return Entity<Object>(*this, h, HandleKind::Object, op);
}

// The counterpart for kinds that hold a value and not an entity. It returns the slot itself, so
// that the setters can replace the value behind an existing handle.
HandleTable::Slot* Vm::Impl::valueHandle(const void* h, HandleKind kind, const char* op) {
  HandleState state;
  HandleTable::Slot* s = handles.find(h, kind, &state);
  if (s == nullptr) error(std::string(op) + ": " + StateText(state, kind, h));
  return s;
}

// The handle's kind follows from the value's type, so the two cannot disagree.
void* Vm::Impl::issueValue(const Value& v) {
  return handles.issueScoped(HandleKindOf(v.type()), v);
}

// The call is noted first, so that in the log the error stands after the call that caused it.
void Vm::Impl::unexpected(const char* op) {
  note(op);
  error(std::string("unexpected host call: ") + op);
}

// ---- groups, classes, methods ----

pbgroup Vm::Impl::GetSystemGroup() {
  note("GetSystemGroup");
  return systemGroup->handle;
}

// A null name is an error, but a name that is not found just gives null. The system group is
// passed over even when name and kind match; it is reached through GetSystemGroup.
pbgroup Vm::Impl::FindGroup(LPCTSTR name, pbgroup_type kind) {
  note("FindGroup", name, static_cast<pbint>(kind));
  if (name == nullptr) {
    error("FindGroup: null name");
    return nullptr;
  }
  Narrow n(name);
  for (Group& g : groups)
    if (&g != systemGroup && g.kind == kind && SameName(g.name, n.c_str())) return g.handle;
  return nullptr;
}

// The group is checked before the name, so a bad group with a null name reports only the group.
// Only the classes of that group are searched.
pbclass Vm::Impl::FindClass(pbgroup group, LPCTSTR name) {
  note("FindClass", group, name);
  Group* g = groupOf(group, "FindClass");
  if (g == nullptr) return nullptr;
  if (name == nullptr) {
    error("FindClass: null name");
    return nullptr;
  }
  Narrow n(name);
  for (Class* c : g->classes)
    if (SameName(c->name, n.c_str())) return c->handle;
  return nullptr;
}

// The method number is the position in the class's methods, and the log uses it as an index there.
// Reordering the methods would change what numbers already handed out mean.
pbmethodID Vm::Impl::GetMethodID(pbclass cls, LPCTSTR name, PBRoutineType kind, LPCTSTR signature,
                                 pbboolean publicOnly) {
  note("GetMethodID", cls, name, static_cast<pbint>(kind), signature, publicOnly);
  Class* c = classOf(cls, "GetMethodID");
  if (c == nullptr) return kPbNoMethod;
  if (name == nullptr || signature == nullptr) {
    error(std::string("GetMethodID: null ") + (name ? "signature" : "name"));
    return kPbNoMethod;
  }
  Narrow n(name), sig(signature);
  for (std::size_t k = 0; k < c->methods.size(); ++k) {
    const Method& m = c->methods[k];
    // The name matches without regard to case, but the signature must be identical. The first
    // match wins, and with publicOnly set other methods are passed over.
    if ((kind == PBRT_ANY || m.kind == kind) && m.signature == sig.c_str() &&
        SameName(m.name, n.c_str()) && (!publicOnly || m.access == Access::Public))
      return static_cast<pbmethodID>(k);
  }
  return kPbNoMethod;
}

// The pointer leads into the class's own name and is not a loan, so there is nothing to release. A
// bad handle gives the empty text and not null.
LPCTSTR Vm::Impl::GetClassName(pbclass cls) {
  note("GetClassName", cls);
  Class* c = classOf(cls, "GetClassName");
  return c ? c->hostName.c_str() : kEmptyText;
}

// ---- strings and blobs ----

LPCTSTR Vm::Impl::GetString(pbstring str) {
  note("GetString", str);
  HandleTable::Slot* s = valueHandle(str, HandleKind::String, "GetString");
  // The caller gets a readable text even for a bad handle; the error is already logged by
  // valueHandle.
  if (s == nullptr) return kEmptyText;
  // This is the slot's own text and not a loan, so it holds only as long as the slot keeps this
  // value.
  return s->value.units().c_str();
}

pbstring Vm::Impl::NewString(LPCTSTR text) {
  note("NewString", text);
  if (text == nullptr) {
    error("NewString: null text");
    return nullptr;
  }
  return static_cast<pbstring>(
      handles.issueScoped(HandleKind::String, Value::String(HostString(text))));
}

void* Vm::Impl::GetBlob(pbblob blob) {
  note("GetBlob", blob);
  HandleTable::Slot* s = valueHandle(blob, HandleKind::Blob, "GetBlob");
  // The const is cast away only because the slot's return type is void*. The pointer leads to the
  // value's bytes and holds only while that value stays.
  return s ? const_cast<char*>(s->value.bytes().data()) : nullptr;
}

pblong Vm::Impl::GetBlobLength(pbblob blob) {
  note("GetBlobLength", blob);
  HandleTable::Slot* s = valueHandle(blob, HandleKind::Blob, "GetBlobLength");
  // A bad handle gives 0, just as an empty blob does; only the logged error tells them apart.
  return s ? static_cast<pblong>(s->value.bytes().size()) : 0;
}

pbblob Vm::Impl::NewBlob(const void* data, pblong length) {
  note("NewBlob", Bytes{data, length}, length);
  // Null data is allowed with length 0 and makes an empty blob, while null data with length 5 or
  // any negative length is an error.
  if (length < 0 || (data == nullptr && length > 0)) {
    error(length < 0 ? "NewBlob: negative length" : "NewBlob: null data");
    return nullptr;
  }
  std::string bytes = length ? std::string(static_cast<const char*>(data),
                                           static_cast<std::size_t>(length))
                             : std::string();
  return static_cast<pbblob>(handles.issueScoped(HandleKind::Blob, Value::Blob(std::move(bytes))));
}

// ---- lent texts ----

void Vm::Impl::takeBack(LPCTSTR text, const char* releaser, const char* lender) {
  // An empty answer means nothing to report, which includes kEmptyText, what a lending slot gives
  // for a bad handle. A text given to the wrong release slot is reported, but its loan ends all
  // the same.
  std::string why = lent.takeBack(text, releaser, lender);
  if (!why.empty()) error(why);
}

// ---- decimals, dates, times, datetimes ----

pbdec Vm::Impl::NewDecimal() {
  // A new decimal is 0 until SetDecimal replaces the value behind the handle.
  note("NewDecimal");
  return static_cast<pbdec>(handles.issueScoped(HandleKind::Decimal, Value::Decimal("0")));
}

PBXRESULT Vm::Impl::SetDecimal(pbdec dec, LPCTSTR text) {
  note("SetDecimal", dec, text);
  HandleTable::Slot* s = valueHandle(dec, HandleKind::Decimal, "SetDecimal");
  if (s == nullptr) return PBX_FAIL;
  if (text == nullptr) {
    error("SetDecimal: null text");
    return PBX_FAIL;
  }
  Narrow t(text);
  // Text that is not a decimal fails without a logged error, unlike null text, and the old value
  // stays.
  if (!IsDecimalText(t.c_str())) return PBX_FAIL;
  s->value = Value::Decimal(t.c_str());
  return PBX_OK;
}

LPCTSTR Vm::Impl::GetDecimalString(pbdec dec) {
  note("GetDecimalString", dec);
  HandleTable::Slot* s = valueHandle(dec, HandleKind::Decimal, "GetDecimalString");
  // The text is a separate loan under this slot's name, so a later SetDecimal does not change it.
  // It has to come back through ReleaseDecimalString, which passes the same name as the lender;
  // the two strings must stay equal.
  return s ? lent.lend(s->value.text(), "GetDecimalString") : kEmptyText;
}

void Vm::Impl::ReleaseDecimalString(LPCTSTR text) {
  // Noted before it is taken back, because the log shows the text and taking it back frees it.
  note("ReleaseDecimalString", Returned{text});
  takeBack(text, "ReleaseDecimalString", "GetDecimalString");
}

pbdate Vm::Impl::NewDate() {
  // A new date is 1 January 1900 until it is set.
  note("NewDate");
  return static_cast<pbdate>(handles.issueScoped(HandleKind::Date, Value::Date(1900, 1, 1)));
}

PBXRESULT Vm::Impl::SetDate(pbdate date, pbint year, pbint month, pbint day) {
  note("SetDate", date, year, month, day);
  HandleTable::Slot* s = valueHandle(date, HandleKind::Date, "SetDate");
  // A date that is not valid fails without a logged error and leaves the old value in place; only
  // a bad handle is reported.
  if (s == nullptr || !ValidDate(year, month, day)) return PBX_FAIL;
  s->value = Value::Date(year, month, day);
  return PBX_OK;
}

LPCTSTR Vm::Impl::GetDateString(pbdate date) {
  note("GetDateString", date);
  HandleTable::Slot* s = valueHandle(date, HandleKind::Date, "GetDateString");
  return s ? lent.lend(DateText(s->value), "GetDateString") : kEmptyText;
}

void Vm::Impl::ReleaseDateString(LPCTSTR text) {
  note("ReleaseDateString", Returned{text});
  takeBack(text, "ReleaseDateString", "GetDateString");
}

namespace {

// Seconds as microseconds of the minute, when they lie in [0, 60) once rounded.
bool Seconds(pbdouble second, pblonglong* micros) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(second >= 0 && second < 60)) return false;
  *micros = std::llround(second * 1e6);
  // Rounding can reach the full minute: 59.9999996 is below 60 but becomes 60000000 microseconds
  // and is refused, while 59.9999994 becomes 59999999 and passes.
  return *micros < 60000000LL;
}

}  // namespace

pbtime Vm::Impl::NewTime() {
  // A new time is midnight until it is set.
  note("NewTime");
  return static_cast<pbtime>(handles.issueScoped(HandleKind::Time, Value::Time(0, 0, 0)));
}

PBXRESULT Vm::Impl::SetTime(pbtime time, pbint hour, pbint minute, pbdouble second) {
  note("SetTime", time, hour, minute, second);
  HandleTable::Slot* s = valueHandle(time, HandleKind::Time, "SetTime");
  pblonglong us = 0;
  // The order matters: ValidTime needs the microseconds that Seconds writes, and the chain stops
  // before it when Seconds refuses.
  if (s == nullptr || !Seconds(second, &us) || !ValidTime(hour, minute, us)) return PBX_FAIL;
  // The time is built from the rounded microseconds and not from the argument, so 1.2345678 is
  // stored as 1.234568.
  s->value = Value::Time(hour, minute, static_cast<double>(us) / 1e6);
  return PBX_OK;
}

LPCTSTR Vm::Impl::GetTimeString(pbtime time) {
  note("GetTimeString", time);
  HandleTable::Slot* s = valueHandle(time, HandleKind::Time, "GetTimeString");
  return s ? lent.lend(TimeText(s->value), "GetTimeString") : kEmptyText;
}

void Vm::Impl::ReleaseTimeString(LPCTSTR text) {
  note("ReleaseTimeString", Returned{text});
  takeBack(text, "ReleaseTimeString", "GetTimeString");
}

pbdatetime Vm::Impl::NewDateTime() {
  // A new datetime is midnight on 1 January 1900 until it is set.
  note("NewDateTime");
  return static_cast<pbdatetime>(
      handles.issueScoped(HandleKind::DateTime, Value::DateTime(1900, 1, 1, 0, 0, 0)));
}

PBXRESULT Vm::Impl::SetDateTime(pbdatetime dt, pbint year, pbint month, pbint day, pbint hour,
                                pbint minute, pbdouble second) {
  note("SetDateTime", dt, year, month, day, hour, minute, second);
  HandleTable::Slot* s = valueHandle(dt, HandleKind::DateTime, "SetDateTime");
  pblonglong us = 0;
  // Date and time are both checked before the value is replaced, so a valid date with a bad time
  // changes nothing.
  if (s == nullptr || !ValidDate(year, month, day) || !Seconds(second, &us) ||
      !ValidTime(hour, minute, us))
    return PBX_FAIL;
  s->value = Value::DateTime(year, month, day, hour, minute, static_cast<double>(us) / 1e6);
  return PBX_OK;
}

LPCTSTR Vm::Impl::GetDateTimeString(pbdatetime dt) {
  note("GetDateTimeString", dt);
  HandleTable::Slot* s = valueHandle(dt, HandleKind::DateTime, "GetDateTimeString");
  return s ? lent.lend(DateTimeText(s->value), "GetDateTimeString") : kEmptyText;
}

void Vm::Impl::ReleaseDateTimeString(LPCTSTR text) {
  note("ReleaseDateTimeString", Returned{text});
  // The lender's name keeps the kinds of text apart: one from GetDateString given back here is
  // reported as "ReleaseDateTimeString of a text lent by GetDateString".
  takeBack(text, "ReleaseDateTimeString", "GetDateTimeString");
}

}  // namespace testhost

// IPB_Session as the emulated host implements it: lookups, calls, objects, values.
// Variables are in variables.cpp.
#include <cctype>
#include <cmath>
#include <cstring>

#include "testhost/impl.h"

namespace testhost {

namespace {

const pbtchar kEmptyText[] = {0};

bool SameName(const std::string& a, const char* b) {
  std::size_t n = a.size();
  if (std::strlen(b) != n) return false;
  for (std::size_t k = 0; k < n; ++k)
    if (std::tolower(static_cast<unsigned char>(a[k])) !=
        std::tolower(static_cast<unsigned char>(b[k])))
      return false;
  return true;
}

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
  HandleState state;
  HandleTable::Slot* s = host.handles.find(h, kind, &state);
  if (s == nullptr) {
    host.error(std::string(op) + ": " + StateText(state, kind, h));
    return nullptr;
  }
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

HandleTable::Slot* Vm::Impl::valueHandle(const void* h, HandleKind kind, const char* op) {
  HandleState state;
  HandleTable::Slot* s = handles.find(h, kind, &state);
  if (s == nullptr) error(std::string(op) + ": " + StateText(state, kind, h));
  return s;
}

void* Vm::Impl::issueValue(const Value& v) {
  return handles.issueScoped(HandleKindOf(v.type()), v);
}

void Vm::Impl::unexpected(const char* op) {
  note(op);
  error(std::string("unexpected host call: ") + op);
}

// ---- groups, classes, methods ----

pbgroup Vm::Impl::GetSystemGroup() {
  note("GetSystemGroup");
  return systemGroup->handle;
}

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

pbclass Vm::Impl::GetClass(pbobject obj) {
  note("GetClass", obj);
  Object* o = objectOf(obj, "GetClass");
  return o ? o->cls->handle : nullptr;
}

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
    if (m.kind == kind && m.signature == sig.c_str() && SameName(m.name, n.c_str()) &&
        (!publicOnly || m.access == Access::Public))
      return static_cast<pbmethodID>(k);
  }
  return kPbNoMethod;
}

// ---- call information and invocation ----

CallRecord* Vm::Impl::acquire() {
  if (spare.empty()) {
    records.push_back(std::make_unique<CallRecord>());
    return records.back().get();
  }
  CallRecord* r = spare.back();
  spare.pop_back();
  return r;
}

void Vm::Impl::release(CallRecord* r) {
  for (int k = 0; k < r->args.count(); ++k) r->args.at(k).retire();
  r->result.retire();
  spare.push_back(r);
}

CallRecord* Vm::Impl::liveRecord(const PBCallInfo* ci, const char* op) {
  if (ci == nullptr) {
    error(std::string(op) + ": null call information");
    return nullptr;
  }
  for (CallRecord* r : live)
    if (&r->args == ci->pArgs) return r;
  error(std::string(op) + ": call information that is not live (freed, or not from "
                          "InitCallInfo)");
  return nullptr;
}

PBXRESULT Vm::Impl::InitCallInfo(pbclass cls, pbmethodID mid, PBCallInfo* ci) {
  note("InitCallInfo", cls, mid);
  Class* c = classOf(cls, "InitCallInfo");
  if (c == nullptr) return PBX_FAIL;
  if (ci == nullptr || mid >= c->methods.size()) {
    error(ci ? "InitCallInfo: method " + std::to_string(mid) + " of " + c->name + " does not exist"
             : std::string("InitCallInfo: null call information"));
    return PBX_FAIL;
  }
  const Signature& sig = c->methods[mid].parsed;
  CallRecord* r = acquire();
  r->cls = c;
  r->mid = mid;
  r->counted = true;
  r->args.reset(this, static_cast<int>(sig.params.size()));
  for (std::size_t k = 0; k < sig.params.size(); ++k)
    r->args.at(static_cast<int>(k)).init(this, "arg", static_cast<int>(k), sig.params[k].type,
                                         sig.params[k].byRef);
  r->result.init(this, "result", -1, sig.result);
  live.push_back(r);
  ci->pArgs = &r->args;
  ci->returnValue = &r->result;
  Class* rc = sig.result.isObject ? findClassNamed(sig.result.className) : nullptr;
  ci->returnClass = rc ? rc->handle : nullptr;
  return PBX_OK;
}

void Vm::Impl::FreeCallInfo(PBCallInfo* ci) {
  note("FreeCallInfo", ci);
  CallRecord* r = liveRecord(ci, "FreeCallInfo");
  if (r == nullptr) return;
  if (ci->returnValue != &r->result) error("FreeCallInfo: the result holder was replaced");
  for (std::size_t k = 0; k < live.size(); ++k)
    if (live[k] == r) {
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
      break;
    }
  release(r);
  ci->pArgs = nullptr;
  ci->returnValue = nullptr;
  ci->returnClass = nullptr;
}

PBXRESULT Vm::Impl::run(CallRecord& r, pbobject obj, const char* op) {
  (void)op;
  Method& m = r.cls->methods[r.mid];
  ++m.runs;
  CallContext ctx(obj, r.cls->handle, m.name, &r.args, &r.result);
  if (m.fn) m.fn(vm, ctx);
  return ctx.status;
}

PBXRESULT Vm::Impl::InvokeClassFunction(pbclass cls, pbmethodID mid, PBCallInfo* ci) {
  note("InvokeClassFunction", cls, mid, ci);
  Class* c = classOf(cls, "InvokeClassFunction");
  CallRecord* r = c ? liveRecord(ci, "InvokeClassFunction") : nullptr;
  if (r == nullptr) return PBX_FAIL;
  if (r->cls != c || r->mid != mid) {
    error("InvokeClassFunction: the call information was made for another method");
    return PBX_FAIL;
  }
  return run(*r, nullptr, "InvokeClassFunction");
}

PBXRESULT Vm::Impl::InvokeObjectFunction(pbobject obj, pbmethodID mid, PBCallInfo* ci) {
  note("InvokeObjectFunction", obj, mid, ci);
  Object* o = objectOf(obj, "InvokeObjectFunction");
  CallRecord* r = o ? liveRecord(ci, "InvokeObjectFunction") : nullptr;
  if (r == nullptr) return PBX_FAIL;
  if (r->mid != mid) {
    error("InvokeObjectFunction: the call information was made for another method");
    return PBX_FAIL;
  }
  return run(*r, obj, "InvokeObjectFunction");
}

PBXRESULT Vm::Impl::TriggerEvent(pbobject obj, pbmethodID mid, PBCallInfo* ci) {
  note("TriggerEvent", obj, mid, ci);
  Object* o = objectOf(obj, "TriggerEvent");
  CallRecord* r = o ? liveRecord(ci, "TriggerEvent") : nullptr;
  if (r == nullptr) return PBX_FAIL;
  if (r->mid != mid || r->cls->methods[mid].kind != PBRT_EVENT) {
    error("TriggerEvent: the call information was made for no event of that number");
    return PBX_FAIL;
  }
  return run(*r, obj, "TriggerEvent");
}

// ---- objects ----

pbobject Vm::Impl::NewObject(pbclass cls) {
  note("NewObject", cls);
  Class* c = classOf(cls, "NewObject");
  return c ? makeObject(*c).handle : nullptr;
}

void Vm::Impl::AddGlobalRef(pbobject obj) {
  note("AddGlobalRef", obj);
  if (Object* o = objectOf(obj, "AddGlobalRef")) ++o->refs;
}

void Vm::Impl::RemoveGlobalRef(pbobject obj) {
  note("RemoveGlobalRef", obj);
  Object* o = objectOf(obj, "RemoveGlobalRef");
  if (o == nullptr) return;
  if (o->refs == 0) {
    error("RemoveGlobalRef: " + describe(obj) + " holds no global reference");
    return;
  }
  --o->refs;
}

LPCTSTR Vm::Impl::GetClassName(pbclass cls) {
  note("GetClassName", cls);
  Class* c = classOf(cls, "GetClassName");
  return c ? c->hostName.c_str() : kEmptyText;
}

// ---- strings and blobs ----

LPCTSTR Vm::Impl::GetString(pbstring str) {
  note("GetString", str);
  HandleTable::Slot* s = valueHandle(str, HandleKind::String, "GetString");
  if (s == nullptr) return kEmptyText;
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
  return s ? const_cast<char*>(s->value.bytes().data()) : nullptr;
}

pblong Vm::Impl::GetBlobLength(pbblob blob) {
  note("GetBlobLength", blob);
  HandleTable::Slot* s = valueHandle(blob, HandleKind::Blob, "GetBlobLength");
  return s ? static_cast<pblong>(s->value.bytes().size()) : 0;
}

pbblob Vm::Impl::NewBlob(const void* data, pblong length) {
  note("NewBlob", Bytes{data, length}, length);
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

LPCTSTR Vm::Impl::lend(const std::string& text, const char* lender) {
  HostString host = ToHostText(text);
  std::unique_ptr<pbtchar[]> copy(new pbtchar[host.size() + 1]);
  std::memcpy(copy.get(), host.c_str(), (host.size() + 1) * sizeof(pbtchar));
  LPCTSTR p = copy.get();
  lent[p] = LentText{std::move(copy), lender};
  return p;
}

void Vm::Impl::takeBack(LPCTSTR text, const char* releaser, const char* lender) {
  if (text == kEmptyText) return;  // what a lending call gave for a bad handle
  if (text == nullptr) {
    error(std::string(releaser) + ": null text");
    return;
  }
  auto it = lent.find(text);
  if (it == lent.end()) {
    error(std::string(releaser) + ": a text that is not lent (released twice, or never lent)");
    return;
  }
  if (std::strcmp(it->second.lender, lender) != 0)
    error(std::string(releaser) + " of a text lent by " + it->second.lender);
  lent.erase(it);
}

// ---- decimals, dates, times, datetimes ----

pbdec Vm::Impl::NewDecimal() {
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
  if (!IsDecimalText(t.c_str())) return PBX_FAIL;
  s->value = Value::Decimal(t.c_str());
  return PBX_OK;
}

LPCTSTR Vm::Impl::GetDecimalString(pbdec dec) {
  note("GetDecimalString", dec);
  HandleTable::Slot* s = valueHandle(dec, HandleKind::Decimal, "GetDecimalString");
  return s ? lend(s->value.text(), "GetDecimalString") : kEmptyText;
}

void Vm::Impl::ReleaseDecimalString(LPCTSTR text) {
  note("ReleaseDecimalString", Returned{text});
  takeBack(text, "ReleaseDecimalString", "GetDecimalString");
}

pbdate Vm::Impl::NewDate() {
  note("NewDate");
  return static_cast<pbdate>(handles.issueScoped(HandleKind::Date, Value::Date(1900, 1, 1)));
}

PBXRESULT Vm::Impl::SetDate(pbdate date, pbint year, pbint month, pbint day) {
  note("SetDate", date, year, month, day);
  HandleTable::Slot* s = valueHandle(date, HandleKind::Date, "SetDate");
  if (s == nullptr || !ValidDate(year, month, day)) return PBX_FAIL;
  s->value = Value::Date(year, month, day);
  return PBX_OK;
}

LPCTSTR Vm::Impl::GetDateString(pbdate date) {
  note("GetDateString", date);
  HandleTable::Slot* s = valueHandle(date, HandleKind::Date, "GetDateString");
  return s ? lend(DateText(s->value), "GetDateString") : kEmptyText;
}

void Vm::Impl::ReleaseDateString(LPCTSTR text) {
  note("ReleaseDateString", Returned{text});
  takeBack(text, "ReleaseDateString", "GetDateString");
}

namespace {

// Seconds as microseconds of the minute, when they lie in [0, 60) once rounded.
bool Seconds(pbdouble second, pblonglong* micros) {
  if (!(second >= 0 && second < 60)) return false;
  *micros = std::llround(second * 1e6);
  return *micros < 60000000LL;
}

}  // namespace

pbtime Vm::Impl::NewTime() {
  note("NewTime");
  return static_cast<pbtime>(handles.issueScoped(HandleKind::Time, Value::Time(0, 0, 0)));
}

PBXRESULT Vm::Impl::SetTime(pbtime time, pbint hour, pbint minute, pbdouble second) {
  note("SetTime", time, hour, minute, second);
  HandleTable::Slot* s = valueHandle(time, HandleKind::Time, "SetTime");
  pblonglong us = 0;
  if (s == nullptr || !Seconds(second, &us) || !ValidTime(hour, minute, us)) return PBX_FAIL;
  s->value = Value::Time(hour, minute, static_cast<double>(us) / 1e6);
  return PBX_OK;
}

LPCTSTR Vm::Impl::GetTimeString(pbtime time) {
  note("GetTimeString", time);
  HandleTable::Slot* s = valueHandle(time, HandleKind::Time, "GetTimeString");
  return s ? lend(TimeText(s->value), "GetTimeString") : kEmptyText;
}

void Vm::Impl::ReleaseTimeString(LPCTSTR text) {
  note("ReleaseTimeString", Returned{text});
  takeBack(text, "ReleaseTimeString", "GetTimeString");
}

pbdatetime Vm::Impl::NewDateTime() {
  note("NewDateTime");
  return static_cast<pbdatetime>(
      handles.issueScoped(HandleKind::DateTime, Value::DateTime(1900, 1, 1, 0, 0, 0)));
}

PBXRESULT Vm::Impl::SetDateTime(pbdatetime dt, pbint year, pbint month, pbint day, pbint hour,
                                pbint minute, pbdouble second) {
  note("SetDateTime", dt, year, month, day, hour, minute, second);
  HandleTable::Slot* s = valueHandle(dt, HandleKind::DateTime, "SetDateTime");
  pblonglong us = 0;
  if (s == nullptr || !ValidDate(year, month, day) || !Seconds(second, &us) ||
      !ValidTime(hour, minute, us))
    return PBX_FAIL;
  s->value = Value::DateTime(year, month, day, hour, minute, static_cast<double>(us) / 1e6);
  return PBX_OK;
}

LPCTSTR Vm::Impl::GetDateTimeString(pbdatetime dt) {
  note("GetDateTimeString", dt);
  HandleTable::Slot* s = valueHandle(dt, HandleKind::DateTime, "GetDateTimeString");
  return s ? lend(DateTimeText(s->value), "GetDateTimeString") : kEmptyText;
}

void Vm::Impl::ReleaseDateTimeString(LPCTSTR text) {
  note("ReleaseDateTimeString", Returned{text});
  takeBack(text, "ReleaseDateTimeString", "GetDateTimeString");
}

}  // namespace testhost

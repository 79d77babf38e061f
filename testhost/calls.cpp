// Call information and invocation: the pooled call records, InitCallInfo, FreeCallInfo and
// the three invocations.
#include "testhost/impl.h"

namespace testhost {

// ---- the records ----

CallRecord* CallRecords::acquire() {
  // Records are held by pointer, so they stay in place when records_ grows; a PBCallInfo points
  // straight into one.
  if (spare_.empty()) {
    records_.push_back(std::make_unique<CallRecord>());
    return records_.back().get();
  }
  // A spare record still has its last call's contents, and whoever acquires it must set it up
  // anew, as InitCallInfo does.
  CallRecord* r = spare_.back();
  spare_.pop_back();
  return r;
}

void CallRecords::release(CallRecord* r) {
  // The holders are retired, not destroyed, so a pointer the extension kept still leads to a
  // holder, which answers with an error.
  for (int k = 0; k < r->args.count(); ++k) r->args.at(k).retire();
  r->result.retire();
  spare_.push_back(r);
}

void CallRecords::open(CallRecord* r) { live_.push_back(r); }

void CallRecords::close(CallRecord* r) {
  for (std::size_t k = 0; k < live_.size(); ++k)
    if (live_[k] == r) {
      // Erasing keeps the order of the rest, so account lists the calls in the order they were
      // opened.
      live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(k));
      return;
    }
}

CallRecord* CallRecords::find(const PBCallInfo* ci) const {
  for (CallRecord* r : live_)
    if (&r->args == ci->pArgs) return r;
  return nullptr;
}

void CallRecords::account(std::string& out) const {
  for (const CallRecord* r : live_)
    out += "call information of " + r->cls->name + "." + r->cls->methods[r->mid].name +
           " not freed\n";
}

// ---- the session's slots ----

CallRecord* Vm::Impl::liveRecord(const PBCallInfo* ci, const char* op) {
  if (ci == nullptr) {
    error(std::string(op) + ": null call information");
    return nullptr;
  }
  CallRecord* r = calls.find(ci);
  if (r == nullptr)
    error(std::string(op) + ": call information that is not live (freed, or not from "
                            "InitCallInfo)");
  return r;
}

PBXRESULT Vm::Impl::InitCallInfo(pbclass cls, pbmethodID mid, PBCallInfo* ci) {
  note("InitCallInfo", cls, mid);
  Class* c = classOf(cls, "InitCallInfo");
  if (c == nullptr) return PBX_FAIL;
  // A method's ID is its position in the class, so an ID equal to the number of methods names
  // none.
  if (ci == nullptr || mid >= c->methods.size()) {
    error(ci ? "InitCallInfo: method " + std::to_string(mid) + " of " + c->name + " does not exist"
             : std::string("InitCallInfo: null call information"));
    return PBX_FAIL;
  }
  const Signature& sig = c->methods[mid].parsed;
  CallRecord* r = calls.acquire();
  r->cls = c;
  r->mid = mid;
  r->counted = true;
  // This must come before the loop, as it makes the holders that at(k) reaches.
  r->args.reset(this, static_cast<int>(sig.params.size()));
  for (std::size_t k = 0; k < sig.params.size(); ++k)
    r->args.at(static_cast<int>(k)).init(this, "arg", static_cast<int>(k), sig.params[k].type,
                                         sig.params[k].byRef);
  // The index -1 keeps the label a plain "result", where the arguments are "arg0", "arg1" and so
  // on.
  r->result.init(this, "result", -1, sig.result);
  calls.open(r);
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
  // The record was found through pArgs, so a replaced result holder is reported and the record is
  // freed all the same.
  if (ci->returnValue != &r->result) error("FreeCallInfo: the result holder was replaced");
  // Closed first, so that the record is not live and spare at once. With pArgs null afterwards, a
  // second FreeCallInfo on the same ci finds no record and is an error.
  calls.close(r);
  calls.release(r);
  ci->pArgs = nullptr;
  ci->returnValue = nullptr;
  ci->returnClass = nullptr;
}

PBXRESULT Vm::Impl::run(CallRecord& r, pbobject obj) {
  Method& m = r.cls->methods[r.mid];
  // Counted before the routine runs, and also for a method without a body, which answers the
  // context's initial status.
  ++m.runs;
  CallContext ctx(obj, r.cls->handle, m.name, &r.args, &r.result);
  if (m.fn) m.fn(vm, ctx);
  return ctx.status;
}

// The invocation `op` of the record behind ci, on obj (null for a class function): an error
// when the target named none (found is false), when ci is no live record, or when the record
// was made for another routine (matches is false for it).
PBXRESULT Vm::Impl::invoke(const char* op, bool found, const PBCallInfo* ci, pbobject obj,
                           bool (*matches)(const CallRecord& r, const void* target,
                                           pbmethodID mid),
                           const void* target, pbmethodID mid, const char* mismatch) {
  // When the target was not found its lookup has recorded that, so ci is not examined and the call
  // gives one error, not two.
  CallRecord* r = found ? liveRecord(ci, op) : nullptr;
  if (r == nullptr) return PBX_FAIL;
  if (!matches(*r, target, mid)) {
    error(std::string(op) + ": the call information was made for " + mismatch);
    return PBX_FAIL;
  }
  return run(*r, obj);
}

PBXRESULT Vm::Impl::InvokeClassFunction(pbclass cls, pbmethodID mid, PBCallInfo* ci) {
  note("InvokeClassFunction", cls, mid, ci);
  Class* c = classOf(cls, "InvokeClassFunction");
  return invoke("InvokeClassFunction", c != nullptr, ci, nullptr,
                [](const CallRecord& r, const void* c, pbmethodID mid) {
                  // The class must be the very one the record was made for, since IDs are
                  // positions and repeat from class to class.
                  return r.cls == c && r.mid == mid;
                },
                c, mid, "another method");
}

PBXRESULT Vm::Impl::InvokeObjectFunction(pbobject obj, pbmethodID mid, PBCallInfo* ci) {
  note("InvokeObjectFunction", obj, mid, ci);
  bool found = objectOf(obj, "InvokeObjectFunction") != nullptr;
  return invoke("InvokeObjectFunction", found, ci, obj,
                [](const CallRecord& r, const void*, pbmethodID mid) { return r.mid == mid; },
                nullptr, mid, "another method");
}

PBXRESULT Vm::Impl::TriggerEvent(pbobject obj, pbmethodID mid, PBCallInfo* ci) {
  note("TriggerEvent", obj, mid, ci);
  bool found = objectOf(obj, "TriggerEvent") != nullptr;
  return invoke("TriggerEvent", found, ci, obj,
                [](const CallRecord& r, const void*, pbmethodID mid) {
                  // The ID is compared first, so methods[mid] is read only for an ID that
                  // InitCallInfo has checked against that class.
                  return r.mid == mid && r.cls->methods[mid].kind == PBRT_EVENT;
                },
                nullptr, mid, "no event of that number");
}

}  // namespace testhost

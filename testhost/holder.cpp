// Holders (IPB_Value) and argument lists (IPB_Arguments) as the extension sees them.
#include "testhost/impl.h"

namespace testhost {

void Holder::init(Vm::Impl* host, const char* label, int index, const TypeSpec& decl,
                  bool byRef) {
  // Holders are pooled, so every member is set again here, including what a former call or an
  // alias left behind.
  host_ = host;
  byRef_ = byRef;
  label_.assign(label);
  // The index is part of the name in the log: "arg" and 0 give "arg0", and a negative index adds
  // nothing.
  if (index >= 0) label_ += std::to_string(index);
  ownDecl_ = decl;
  own_ = decl.null();
  // Pointed back at the holder's own members, as alias may have aimed them at a variable.
  decl_ = &ownDecl_;
  value_ = &own_;
  lastSetter_ = nullptr;
  alive_ = true;
}

void Holder::alias(Vm::Impl* host, Variable* var) {
  host_ = host;
  label_ = var->name;
  // The holder reads and writes the variable itself, without a copy, so the variable must stay at
  // its address as long as the holder is used.
  decl_ = &var->decl;
  value_ = &var->value;
  byRef_ = false;
  lastSetter_ = nullptr;
  alive_ = true;
}

// The outcome is dropped on purpose: there is no call in the log to mark.
void Holder::set(const Value& v) { Assign(*decl_, *value_, v); }

template <class... A>
bool Holder::enter(const char* op, const A&... args) {
  // Logged before the check, so a call on a retired holder shows up and its error follows it. On
  // false the caller must return its safe answer without touching the value.
  host_->noteOn(label_, op, args...);
  if (!alive_) host_->error(label_ + "." + op + ": a holder of call information already freed");
  return alive_;
}

// ---- kind and type ----

pbboolean Holder::IsNull() {
  // A retired holder answers 0, that is, not null.
  if (!enter("IsNull")) return 0;
  return value_->isNull() ? 1 : 0;
}

pbboolean Holder::IsObject() {
  if (!enter("IsObject")) return 0;
  // An array of objects is no object. The value is asked as well as the declaration, so an any
  // that holds an object at the moment counts.
  return !decl_->isArray && (decl_->isObject || value_->isObject()) ? 1 : 0;
}

pbboolean Holder::IsArray() {
  if (!enter("IsArray")) return 0;
  return decl_->isArray || value_->isArray() ? 1 : 0;
}

pbboolean Holder::IsEnum() {
  if (!enter("IsEnum")) return 0;
  return !decl_->isArray && (decl_->isEnum || value_->isEnum()) ? 1 : 0;
}

pbuint Holder::GetType() {
  if (!enter("GetType")) return pbvalue_notype;
  return HolderType(*decl_, *value_);
}

// ---- getters ----

template <class T>
T Holder::get(const char* op, pbuint want) {
  // The typed getters share this path: log, convert to the wanted type, mark a mismatch, extract.
  // A retired holder gives zero or a null handle.
  if (!enter(op)) return T{};
  Outcome outcome;
  Value v = ReadAs(*decl_, *value_, want, &outcome);
  if (outcome != Outcome::Ok) host_->log.markMismatch(*decl_);
  // For a handle type each call issues a new scoped handle of the value, so two calls to GetString
  // use two handles.
  return Extract<T>(*host_, v);
}

pbint Holder::GetInt() { return get<pbint>("GetInt", pbvalue_int); }
pbuint Holder::GetUint() { return get<pbuint>("GetUint", pbvalue_uint); }
pbboolean Holder::GetBool() { return get<pbboolean>("GetBool", pbvalue_boolean); }
pblong Holder::GetLong() { return get<pblong>("GetLong", pbvalue_long); }
pbulong Holder::GetUlong() { return get<pbulong>("GetUlong", pbvalue_ulong); }
pbreal Holder::GetReal() { return get<pbreal>("GetReal", pbvalue_real); }
pbdouble Holder::GetDouble() { return get<pbdouble>("GetDouble", pbvalue_double); }
pbdec Holder::GetDecimal() { return get<pbdec>("GetDecimal", pbvalue_dec); }
pbchar Holder::GetChar() { return get<pbchar>("GetChar", pbvalue_char); }
pbstring Holder::GetString() { return get<pbstring>("GetString", pbvalue_string); }
pblonglong Holder::GetLongLong() { return get<pblonglong>("GetLongLong", pbvalue_longlong); }
pbbyte Holder::GetByte() { return get<pbbyte>("GetByte", pbvalue_byte); }
// kWantObject takes the place of a type code, telling ReadAs that an object is asked for.
pbobject Holder::GetObject() { return get<pbobject>("GetObject", kWantObject); }
pbblob Holder::GetBlob() { return get<pbblob>("GetBlob", pbvalue_blob); }
pbdate Holder::GetDate() { return get<pbdate>("GetDate", pbvalue_date); }
pbtime Holder::GetTime() { return get<pbtime>("GetTime", pbvalue_time); }
pbdatetime Holder::GetDateTime() { return get<pbdatetime>("GetDateTime", pbvalue_datetime); }

// ---- setters ----

PBXRESULT Holder::store(const Value& v) {
  Outcome outcome = Assign(*decl_, *value_, v);
  if (outcome != Outcome::Ok) host_->log.markMismatch(*decl_);
  // A converted mismatch succeeds with a mark; only a refused value fails.
  return outcome == Outcome::Refused ? PBX_FAIL : PBX_OK;
}

template <class T>
PBXRESULT Holder::setSimple(const char* op, pbuint type, T v) {
  if (!enter(op, v)) return PBX_FAIL;
  // Noted before the store, so lastSetter() names the last setter tried, even one whose value was
  // refused.
  lastSetter_ = op;
  return store(Incoming(type, v));
}

template <class H>
PBXRESULT Holder::setHandle(const char* op, H handle, HandleKind kind) {
  if (!enter(op, handle)) return PBX_FAIL;
  lastSetter_ = op;
  // valueHandle checks the handle's kind and records a bad one; the holder then takes the value
  // behind it, converted to its declaration.
  HandleTable::Slot* s = host_->valueHandle(handle, kind, op);
  return s ? store(s->value) : PBX_FAIL;
}

PBXRESULT Holder::SetInt(pbint v) { return setSimple("SetInt", pbvalue_int, v); }
PBXRESULT Holder::SetUint(pbuint v) { return setSimple("SetUint", pbvalue_uint, v); }
PBXRESULT Holder::SetBool(pbboolean v) { return setSimple("SetBool", pbvalue_boolean, v); }
PBXRESULT Holder::SetLong(pblong v) { return setSimple("SetLong", pbvalue_long, v); }
PBXRESULT Holder::SetUlong(pbulong v) { return setSimple("SetUlong", pbvalue_ulong, v); }
PBXRESULT Holder::SetReal(pbreal v) { return setSimple("SetReal", pbvalue_real, v); }
PBXRESULT Holder::SetDouble(pbdouble v) { return setSimple("SetDouble", pbvalue_double, v); }
PBXRESULT Holder::SetChar(pbchar v) { return setSimple("SetChar", pbvalue_char, v); }
PBXRESULT Holder::SetLongLong(pblonglong v) {
  return setSimple("SetLongLong", pbvalue_longlong, v);
}
PBXRESULT Holder::SetByte(pbbyte v) { return setSimple("SetByte", pbvalue_byte, v); }

PBXRESULT Holder::SetDecimal(pbdec v) { return setHandle("SetDecimal", v, HandleKind::Decimal); }
PBXRESULT Holder::SetPBString(pbstring v) {
  return setHandle("SetPBString", v, HandleKind::String);
}
PBXRESULT Holder::SetBlob(pbblob v) { return setHandle("SetBlob", v, HandleKind::Blob); }
PBXRESULT Holder::SetDate(pbdate v) { return setHandle("SetDate", v, HandleKind::Date); }
PBXRESULT Holder::SetTime(pbtime v) { return setHandle("SetTime", v, HandleKind::Time); }
PBXRESULT Holder::SetDateTime(pbdatetime v) {
  return setHandle("SetDateTime", v, HandleKind::DateTime);
}

PBXRESULT Holder::SetString(LPCTSTR text) {
  if (!enter("SetString", text)) return PBX_FAIL;
  lastSetter_ = "SetString";
  // Null text is an error and leaves the value unchanged; a null is stored with SetToNull.
  if (text == nullptr) {
    host_->error(label_ + ".SetString: null text");
    return PBX_FAIL;
  }
  return store(Value::String(HostString(text)));
}

PBXRESULT Holder::SetObject(pbobject obj) {
  if (!enter("SetObject", obj)) return PBX_FAIL;
  lastSetter_ = "SetObject";
  // A null object is accepted and stored; any other handle must be that of a live object.
  if (obj != nullptr && host_->objectOf(obj, "SetObject") == nullptr) return PBX_FAIL;
  return store(Value::Object(obj));
}

PBXRESULT Holder::SetToNull() {
  // The null comes from the declaration and not through Assign, so it has the declared type and
  // cannot be a mismatch.
  if (!enter("SetToNull")) return PBX_FAIL;
  lastSetter_ = "SetToNull";
  *value_ = decl_->null();
  return PBX_OK;
}

pbboolean Holder::IsByRef() {
  if (!enter("IsByRef")) return 0;
  return byRef_ ? 1 : 0;
}

// ---- arrays ----

pbarray Holder::GetArray() {
  if (!enter("GetArray")) return nullptr;
  // The value decides, not the declaration, so an any that holds an array gives it out too.
  if (!value_->isArray()) {
    host_->log.markMismatch(*decl_);
    return nullptr;
  }
  return host_->issueArray(*value_);
}

PBXRESULT Holder::SetArray(pbarray array) {
  if (!enter("SetArray", array)) return PBX_FAIL;
  lastSetter_ = "SetArray";
  // An any may take an array; another declaration that is no array is refused with a mark before
  // the handle is looked at.
  if (!decl_->isArray && decl_->type != pbvalue_any) {
    host_->log.markMismatch(*decl_);
    return PBX_FAIL;
  }
  Value* v = host_->arrayOf(array, "SetArray");
  return v ? store(*v) : PBX_FAIL;
}

// ---- slots moonbridge does not call ----

bool Holder::unexpected(const char* op) {
  // The answer is ignored, so a retired holder records its own error and then the unexpected call
  // as well.
  enter(op);
  host_->error(std::string("unexpected host call: ") + op + " (" + label_ + ")");
  return false;
}

// The comma runs unexpected for its record and then answers null.
pbclass Holder::GetClass() { return unexpected("GetClass"), nullptr; }
pbboolean Holder::IsReadOnly() { return unexpected("IsReadOnly"); }

// ---- argument lists ----

void Arguments::reset(Vm::Impl* host, int count) {
  host_ = host;
  // The list grows and does not shrink: after a call with 3 arguments, one with 1 keeps three
  // holders and a count of 1. Holders are held by pointer, so growth does not move them.
  while (holders_.size() < static_cast<std::size_t>(count))
    holders_.push_back(std::make_unique<Holder>());
  count_ = count;
}

pbint Arguments::GetCount() {
  host_->noteOn("args", "GetCount");
  return static_cast<pbint>(count_);
}

IPB_Value* Arguments::GetAt(pbint index) {
  host_->noteOn("args", "GetAt", index);
  // Checked against count_ and not the number of holders, as those beyond it are left over from a
  // longer call.
  if (index < 0 || index >= count_) {
    host_->error("args.GetAt(" + std::to_string(index) + "): no such argument (count " +
                 std::to_string(count_) + ")");
    // A usable holder is returned instead of null, so the extension can go on after the error.
    return host_->detachedHolder();
  }
  return &at(index);
}

}  // namespace testhost

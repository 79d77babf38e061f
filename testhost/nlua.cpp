// One n_lua instance, driven the way PowerBuilder script drives it.
#include <stdexcept>

#include "testhost/impl.h"

namespace testhost {

// Instances in one VM share the class n_lua, which is added on first use. The object handle is
// made before the extension is checked, so it exists even when the extension did not load.
NLua::NLua(Vm& vm, const Extension& ext) : vm_(vm), ext_(ext) {
  pbclass cls = vm.classNamed("n_lua");
  if (cls == nullptr) cls = vm.addUserObject("n_lua");
  handle_ = vm.newObject(cls);
  if (!ext.loaded()) return;
  Vm::Entry entry(vm);
  IPBX_NonVisualObject* made = nullptr;
  created_ = ext.create(vm.session(), handle_, PBT("n_lua"), &made);
  // The pointer is taken only on PBX_OK. After a failure whatever was written to made is ignored,
  // and created_ keeps the result code.
  if (created_ == PBX_OK) object_ = made;
}

NLua::~NLua() { destroy(); }

// May be called more than once, and the destructor calls it again: the second time object_ is null
// and nothing happens.
void NLua::destroy() {
  if (object_ == nullptr) return;
  Vm::Entry entry(vm_);
  IPBX_NonVisualObject* dying = object_;
  // Cleared before Destroy runs, so a call that comes back into this instance meanwhile finds no
  // object and cannot destroy it twice.
  object_ = nullptr;
  dying->Destroy();
}

// The name must match the declaration exactly, case included. An undeclared name throws before
// anything reaches the extension.
Result NLua::call(const std::string& name, std::initializer_list<Value> args) {
  int mid = ext_.methodNumber(name);
  if (mid < 0) throw std::invalid_argument("n_lua declares no method " + name);
  return run(static_cast<pbmethodID>(mid), &ext_.methods()[static_cast<std::size_t>(mid)],
             args.begin(), args.size());
}

Result NLua::call(const std::string& name, const std::vector<Value>& args) {
  int mid = ext_.methodNumber(name);
  if (mid < 0) throw std::invalid_argument("n_lua declares no method " + name);
  return run(static_cast<pbmethodID>(mid), &ext_.methods()[static_cast<std::size_t>(mid)],
             args.data(), args.size());
}

// Unlike call, this takes any number. One past the last declaration goes to run without a
// declaration and is still passed to the extension.
Result NLua::invoke(pbmethodID mid, const std::vector<Value>& args) {
  const std::vector<Declaration>& methods = ext_.methods();
  const Declaration* decl = mid < methods.size() ? &methods[mid] : nullptr;
  return run(mid, decl, args.data(), args.size());
}

// Builds the call frame as the VM does: one holder per declared parameter (or, for a number
// without declaration, per given value), a result holder typed from the declaration.
Result NLua::run(pbmethodID mid, const Declaration* decl, const Value* args, std::size_t count) {
  Result r;
  // Without an object the result is returned as it was constructed, and no frame is acquired.
  if (object_ == nullptr) return r;
  // The entry, frame and session of a call come from via_, while creation and destruction use vm_.
  Vm::Entry entry(*via_);
  Vm::Impl& impl = via_->impl();
  CallRecord* frame = impl.calls.acquire();
  frame->counted = false;
  // The declaration decides the count. With two parameters and one value, the second holder stays
  // as init left it; with three values the third is dropped.
  int n = static_cast<int>(decl ? decl->params.size() : count);
  frame->args.reset(&impl, n);
  for (int i = 0; i < n; ++i) {
    Holder& h = frame->args.at(i);
    std::size_t k = static_cast<std::size_t>(i);
    // Without a declaration the holder takes its type from the value given. Here n equals count,
    // so args[k] exists.
    h.init(&impl, "arg", i, decl ? decl->params[k].type : TypeSpec::Of(args[k]),
           decl != nullptr && decl->params[k].byRef);
    if (k < count) h.set(args[k]);
  }
  // A method without a declaration gets a long result.
  TypeSpec resultType;
  resultType.type = pbvalue_long;
  if (decl) resultType = decl->result;
  frame->result.init(&impl, "result", -1, resultType);

  // The call info only points into the frame, so the frame must stay acquired until Invoke has
  // returned.
  PBCallInfo ci{&frame->args, &frame->result, nullptr};
  r.status = object_->Invoke(via_->session(), handle_, mid, &ci);
  r.value = frame->result.value();
  r.setter = frame->result.lastSetter();
  if (decl)
    for (std::size_t k = 0; k < decl->params.size(); ++k)
      if (decl->params[k].byRef) r.refs.push_back(frame->args.at(static_cast<int>(k)).value());
  // The frame is released last, after the result, its setter and the by-reference values have been
  // read from its holders. Those values go into refs in declaration order.
  impl.calls.release(frame);
  return r;
}

// ---- conveniences ----

pblong NLua::dostring(const std::string& text) {
  return call("dostring", {Value::String(text)}).asLong();
}
pblong NLua::dofile(const std::string& path) {
  return call("dofile", {Value::String(path)}).asLong();
}
pblong NLua::docall(pblong args, pblong results) {
  return call("docall", {Value::Long(args), Value::Long(results)}).asLong();
}
// The extension's names for this and for spop begin with an s, unlike their neighbours.
pblong NLua::gettop() { return call("sgettop").asLong(); }
pblong NLua::pushnil() { return call("pushnil").asLong(); }
pblong NLua::pushlong(pblong v) { return call("pushlong", {Value::Long(v)}).asLong(); }
pblong NLua::pushboolean(bool v) { return call("pushboolean", {Value::Bool(v)}).asLong(); }
pblong NLua::pushdouble(pbdouble v) { return call("pushdouble", {Value::Double(v)}).asLong(); }
pblong NLua::pushstring(const std::string& v) {
  return call("pushstring", {Value::String(v)}).asLong();
}
pblong NLua::pushpowerobject(pbobject v) {
  return call("pushpowerobject", {Value::Object(v)}).asLong();
}
pblong NLua::spop(pblong n) { return call("spop", {Value::Long(n)}).asLong(); }
pblong NLua::getglobal(const std::string& name) {
  return call("getglobal", {Value::String(name)}).asLong();
}
pblong NLua::setglobal(const std::string& name) {
  return call("setglobal", {Value::String(name)}).asLong();
}
pblong NLua::enablecall(bool on) { return call("enablecall", {Value::Bool(on)}).asLong(); }
pblong NLua::attach(const std::string& name, pbobject window) {
  return call("attach", {Value::String(name), Value::Object(window)}).asLong();
}

// Only the index is passed. The value comes back through a by-reference parameter, for which run
// makes a holder from the declaration. The pair is the method's own return value, then that
// parameter; the four methods below work alike.
std::pair<pblong, pblong> NLua::tolong(pblong idx) {
  Result r = call("tolong", {Value::Long(idx)});
  return {r.asLong(), static_cast<pblong>(r.ref().integer())};
}
std::pair<pblong, bool> NLua::toboolean(pblong idx) {
  Result r = call("toboolean", {Value::Long(idx)});
  return {r.asLong(), r.ref().boolean()};
}
std::pair<pblong, pbdouble> NLua::todouble(pblong idx) {
  Result r = call("todouble", {Value::Long(idx)});
  return {r.asLong(), r.ref().number()};
}
std::pair<pblong, std::string> NLua::tostring(pblong idx) {
  Result r = call("tostring", {Value::Long(idx)});
  return {r.asLong(), r.ref().text()};
}
std::pair<pblong, pbobject> NLua::topowerobject(pblong idx) {
  Result r = call("topowerobject", {Value::Long(idx)});
  return {r.asLong(), r.ref().object()};
}

}  // namespace testhost

// Exceptions: the throwable classes, the exception the session holds, and its slots.
#include <stdexcept>

#include "testhost/impl.h"

namespace testhost {

namespace {

// getmessage and setmessage run on an exception object; called on the class alone they have
// no message to answer or change.
void GetMessage(Vm& vm, CallContext& c) {
  // The answer is a null string, unlike the empty text of an exception object that was given no
  // message.
  if (c.object() == nullptr) return c.setResult(Value::Null(pbvalue_string));
  c.setResult(Value::String(vm.exceptionMessage(c.object())));
}

void SetMessage(Vm& vm, CallContext& c) {
  if (c.object() == nullptr) return;
  // This replaces the object's earlier message or adds its first one; newException fills the same
  // map.
  vm.impl().exceptions.messages[c.object()] = c.arg(0).text();
}

}  // namespace

void Exceptions::install(Vm::Impl& host) {
  // Made first, because exception takes it as its ancestor and descends compares against this
  // pointer.
  throwable = &host.makeClass(*host.systemGroup, "throwable");
  host.addMethod(throwable->handle, "getmessage", PBRT_FUNCTION, "S", GetMessage,
                 Access::Public);
  host.addMethod(throwable->handle, "setmessage", PBRT_FUNCTION, "QS", SetMessage,
                 Access::Public);
  host.makeClass(*host.systemGroup, "exception", throwable);
}

bool Exceptions::descends(const Class* c) const {
  // The walk starts at c itself, so throwable counts as its own descendant; a null class answers
  // false.
  for (; c != nullptr; c = c->ancestor)
    if (c == throwable) return true;
  return false;
}

void Exceptions::account(const Vm::Impl& host, std::string& out) const {
  if (held == nullptr) return;
  auto it = messages.find(held);
  out += "exception " + host.describe(held) + " \"" +
         (it == messages.end() ? std::string() : it->second) + "\" thrown and not cleared\n";
}

// ---- the session's slots ----

pbboolean Vm::Impl::HasExceptionThrown() {
  note("HasExceptionThrown");
  return exceptions.held != nullptr;
}

pbobject Vm::Impl::GetException() {
  note("GetException");
  // Asking does not clear it: the same exception is answered until ClearException or another
  // throw.
  return exceptions.held;
}

void Vm::Impl::ClearException() {
  note("ClearException");
  exceptions.held = nullptr;
}

void Vm::Impl::ThrowException(pbobject ex) {
  note("ThrowException", ex);
  Object* o = objectOf(ex, "ThrowException");
  // A bad handle, like an object that is no throwable below, leaves an exception already held in
  // place.
  if (o == nullptr) return;
  if (!exceptions.descends(o->cls)) {
    error("ThrowException: " + describe(ex) + " is no throwable");
    return;
  }
  exceptions.held = ex;
}

// ---- the test's side ----

pbclass Vm::throwable() const { return impl_->exceptions.throwable->handle; }

pbclass Vm::addExceptionClass(const std::string& name, const std::string& ancestor) {
  Class* base = impl_->findClassNamed(ancestor);
  // Checked before anything is made, so a refused ancestor adds neither a group nor a class to the
  // model.
  if (base == nullptr || !impl_->exceptions.descends(base))
    throw std::invalid_argument("addExceptionClass: " + ancestor + " is no throwable class");
  // Each exception class gets a user object group of its own, under the same name.
  Group& g = impl_->makeGroup(name, pbgroup_userobject);
  return impl_->makeClass(g, name, base).handle;
}

pbobject Vm::newException(const std::string& className, const std::string& message) {
  Class* c = impl_->findClassNamed(className);
  if (c == nullptr || !impl_->exceptions.descends(c))
    throw std::invalid_argument("newException: " + className + " is no throwable class");
  pbobject ex = impl_->makeObject(*c).handle;
  // The text is kept by handle beside the object, not in one of its fields.
  impl_->exceptions.messages[ex] = message;
  return ex;
}

void Vm::throwException(pbobject ex) {
  HandleState state;
  // The table is asked directly, as objectOf would record the test's mistake as an error of the
  // extension's. Asking for the Object kind is what makes the cast of entity below valid.
  HandleTable::Slot* s = impl_->handles.find(ex, HandleKind::Object, &state);
  if (s == nullptr || !impl_->exceptions.descends(static_cast<Object*>(s->entity)->cls))
    throw std::invalid_argument("throwException: not an exception object");
  impl_->exceptions.held = ex;
}

pbobject Vm::heldException() const { return impl_->exceptions.held; }

std::string Vm::exceptionMessage(pbobject ex) const {
  // A lookup with find adds no empty entry for an object without a message.
  auto it = impl_->exceptions.messages.find(ex);
  return it == impl_->exceptions.messages.end() ? std::string() : it->second;
}

}  // namespace testhost

// Objects and their global references: making them, NewObject, GetClass, AddGlobalRef and
// RemoveGlobalRef, and the references' accounting.
#include "testhost/impl.h"

namespace testhost {

// The object is put in its container first because its handle keeps its address, so objects must
// never move its elements. Numbers start at 1, since the size is read after the insertion.
Object& Vm::Impl::makeObject(Class& cls) {
  objects.emplace_back();
  Object& o = objects.back();
  o.number = static_cast<int>(objects.size());
  o.cls = &cls;
  o.handle = static_cast<pbobject>(handles.issue(HandleKind::Object, &o));
  ensureFields(o);
  return o;
}

// Fields match the class's declarations by position, so missing ones are only appended. An object
// with two fields whose class now declares three gets the third and keeps the values of the
// others.
void Vm::Impl::ensureFields(Object& obj) {
  const std::vector<Variable>& decls = obj.cls->fields;
  while (obj.fields.size() < decls.size()) {
    const Variable& d = decls[obj.fields.size()];
    obj.fields.push_back(Declare(d.name, d.decl, d.value));
  }
}

pbclass Vm::Impl::GetClass(pbobject obj) {
  note("GetClass", obj);
  Object* o = objectOf(obj, "GetClass");
  return o ? o->cls->handle : nullptr;
}

pbobject Vm::Impl::NewObject(pbclass cls) {
  note("NewObject", cls);
  Class* c = classOf(cls, "NewObject");
  return c ? makeObject(*c).handle : nullptr;
}

void Vm::Impl::AddGlobalRef(pbobject obj) {
  note("AddGlobalRef", obj);
  if (Object* o = objectOf(obj, "AddGlobalRef")) ++o->refs;
}

// A removal at zero is logged as an error and the count stays at zero. Reaching zero does not
// remove the object.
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

// Lists only objects whose references were not all removed.
void Vm::Impl::accountReferences(std::string& out) const {
  for (const Object& o : objects)
    if (o.refs > 0)
      out += describe(o.handle) + " holds " + std::to_string(o.refs) + " global reference" +
             (o.refs == 1 ? "" : "s") + "\n";
}

}  // namespace testhost

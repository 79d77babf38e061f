// The model as tests build and inspect it, the accounting, and the calls' context.
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "testhost/impl.h"

namespace testhost {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, and a plain char holding a non-ASCII byte can be negative. Folding goes byte by byte,
// so a multi-byte character is not folded as a unit.
std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Same(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// The operation name of a log entry: the head before '(', after the label's dot.
std::string OpOf(const std::string& entry, std::string* head) {
  // With no '(' in the entry, find gives npos and substr takes the whole entry, so an entry logged
  // without arguments is its own head.
  std::size_t paren = entry.find('(');
  *head = entry.substr(0, paren);
  // Searching the head, not the entry, keeps dots inside the arguments out of it: "a.b.Op(x.y)"
  // gives the head "a.b.Op" and the operation "Op".
  std::size_t dot = head->rfind('.');
  return dot == std::string::npos ? *head : head->substr(dot + 1);
}

// Accepts either the bare operation or the full labelled head, so "a.Op(1)" is matched by "Op" and
// by "a.Op", but not by "a". Unlike name lookups through Same, the comparison is case-sensitive.
bool Matches(const std::string& entry, const std::string& op) {
  std::string head;
  return OpOf(entry, &head) == op || head == op;
}

// Names compare without regard to case, and the first match wins when a name was declared twice.
// The result points into the container, so it holds only as long as that element stays where it
// is.
template <class Vars>
Variable* Named(Vars& vars, const std::string& name) {
  for (Variable& v : vars)
    if (Same(v.name, name)) return &v;
  return nullptr;
}


// The declaration of a variable: its initial value's, or an explicit type code (pbvalue_any
// declares an any, which may hold anything, objects included).
TypeSpec DeclOf(pbuint declaredType, const Value& initial) {
  TypeSpec t;
  // This comes before the initial value is looked at, so an any stays an any whatever it starts
  // with.
  if (declaredType == pbvalue_any) {
    t.type = pbvalue_any;
    return t;
  }
  t = TypeSpec::Of(initial);
  // An explicit code replaces only a simple type. An object or enum initial value keeps its own
  // declaration, and pbvalue_notype, which the overloads without a type pass, leaves the initial
  // value's type in force.
  if (declaredType != pbvalue_notype && !t.isObject && !t.isEnum) t.type = declaredType;
  return t;
}

}  // namespace

// The variable starts as its declared type's null and then receives the initial value through
// Assign, the same path that setGlobal, setShared and setField use, so an initial value is treated
// like a later write.
Variable Declare(const std::string& name, const TypeSpec& decl, const Value& initial) {
  Variable v;
  v.name = name;
  v.decl = decl;
  v.value = decl.null();
  Assign(decl, v.value, initial);
  return v;
}

// ---- Vm::Impl: the model ----

Vm::Impl::Impl(Vm& owner) : vm(owner) {
  // The group has to exist first, because addSystemFunctions dereferences systemGroup to create
  // its class there.
  systemGroup = &makeGroup("system", pbgroup_function);
  addSystemFunctions();
  exceptions.install(*this);
  detached.init(this, "detached", -1, TypeSpec());
}

Vm::Impl::~Impl() = default;

// The handle table keeps the address of the new element, and systemGroup keeps one too. The groups
// container must therefore never move its elements as it grows; the same holds for classes in
// makeClass.
Group& Vm::Impl::makeGroup(const std::string& name, pbgroup_type kind) {
  groups.emplace_back();
  Group& g = groups.back();
  g.name = name;
  g.kind = kind;
  g.handle = static_cast<pbgroup>(handles.issue(HandleKind::Group, &g));
  return g;
}

// Inheritance is a snapshot: methods and fields are copied when the class is made, so what is
// added to the ancestor afterwards does not reach this class. As IDs are positions in these lists,
// inherited members keep the ancestor's IDs and new ones follow: after three inherited methods,
// the first one added gets ID 3.
Class& Vm::Impl::makeClass(Group& group, const std::string& name, Class* ancestor) {
  classes.emplace_back();
  Class& c = classes.back();
  c.name = name;
  c.hostName = ToHostText(name);
  c.group = &group;
  c.ancestor = ancestor;
  if (ancestor != nullptr) {
    c.methods = ancestor->methods;
    // The counts came along with the copy; clearing them makes invocations() on this class start
    // from zero instead of including the ancestor's earlier runs.
    for (Method& m : c.methods) m.runs = 0;
    for (const Variable& f : ancestor->fields) c.fields.push_back(Variable{f.name, f.decl, f.value, nullptr});
  }
  c.handle = static_cast<pbclass>(handles.issue(HandleKind::Class, &c));
  group.classes.push_back(&c);
  return c;
}

// Searches the classes of all groups in creation order, so the earliest wins if two groups hold a
// class of the same name. Returns null if there is none.
Class* Vm::Impl::findClassNamed(const std::string& name) {
  for (Class& c : classes)
    if (Same(c.name, name)) return &c;
  return nullptr;
}

namespace {

// A routine runs as PowerBuilder code runs in the VM: whatever goes wrong in it ends its
// invocation with a failure result and a recorded error, and nothing is thrown into the
// extension's frames.
Callable Guarded(Vm::Impl* impl, const std::string& name, Callable fn) {
  // An empty callable is passed on unwrapped so that it still tests as empty; a lambda around it
  // would look like a real body.
  if (!fn) return fn;
  // The wrapper keeps a raw Impl pointer, so it must not outlive that Impl. The name is copied
  // because the error text may be needed long after the caller's string is gone.
  return [impl, name, fn = std::move(fn)](Vm& vm, CallContext& c) {
    try {
      fn(vm, c);
    } catch (const std::exception& e) {
      c.status = PBX_FAIL;
      impl->error("routine " + name + " failed: " + e.what());
    } catch (...) {
      c.status = PBX_FAIL;
      impl->error("routine " + name + " failed");
    }
  };
}

}  // namespace

// The handle and the signature are both checked before anything is stored, so a throw leaves the
// class as it was.
pbmethodID Vm::Impl::addMethod(pbclass cls, const std::string& name, PBRoutineType kind,
                               const std::string& signature, Callable fn, Access access) {
  HandleState state;
  HandleTable::Slot* s = handles.find(cls, HandleKind::Class, &state);
  if (s == nullptr) throw std::invalid_argument("addFunction: not a class handle");
  Signature parsed = ParseSignature(signature);
  if (!parsed.valid)
    throw std::invalid_argument("signature \"" + signature + "\": " + parsed.error);
  Class& c = *static_cast<Class*>(s->entity);
  c.methods.push_back(Method{name, kind, signature, std::move(parsed), access,
                            Guarded(this, name, std::move(fn)), 0});
  // The ID is the method's index in the class, so entries must not be removed or reordered once
  // IDs have been given out.
  return static_cast<pbmethodID>(c.methods.size() - 1);
}

void Vm::Impl::addSystemFunctions() {
  systemFunctions = &makeClass(*systemGroup, "SystemFunctions");
  // Common body of open and close, differing only in the flag they store. It answers 1 on success
  // and -1 for anything that is not a window object.
  auto window = [this](CallContext& c, bool open) {
    Value w = c.arg(0);
    Object* o = nullptr;
    // The null test guards the handle lookup below. A non-object, a null and a handle that is not
    // found all leave o null and end in the same -1.
    if (w.isObject() && !w.isNull()) {
      HandleState state;
      HandleTable::Slot* s = handles.find(w.object(), HandleKind::Object, &state);
      if (s) o = static_cast<Object*>(s->entity);
    }
    // What counts as a window is decided by the kind of the group that holds the object's class,
    // which addWindow sets.
    if (o == nullptr || o->cls->group->kind != pbgroup_window) {
      c.setResult(Value::Int(-1));
      return;
    }
    o->open = open;
    c.setResult(Value::Int(1));
  };
  // The helper is captured by value because it is a local that is gone when this method returns,
  // while the routines stay in the class.
  addMethod(systemFunctions->handle, "open", PBRT_FUNCTION, "IRCwindow.",
            [window](Vm&, CallContext& c) { window(c, true); }, Access::Public);
  addMethod(systemFunctions->handle, "close", PBRT_FUNCTION, "ICwindow.",
            [window](Vm&, CallContext& c) { window(c, false); }, Access::Public);
}

// ---- CallContext ----

int CallContext::argCount() const { return args_->count(); }

// Indexes are zero-based. A bad one throws, and inside a routine wrapped by Guarded that becomes a
// PBX_FAIL status with a recorded error; setArg, argSetter and argHolder behave the same way.
Value CallContext::arg(int i) const {
  if (i < 0 || i >= args_->count()) throw std::out_of_range("CallContext::arg");
  return args_->at(i).value();
}

void CallContext::setArg(int i, const Value& v) {
  if (i < 0 || i >= args_->count()) throw std::out_of_range("CallContext::setArg");
  args_->at(i).set(v);
}

const char* CallContext::argSetter(int i) const {
  if (i < 0 || i >= args_->count()) throw std::out_of_range("CallContext::argSetter");
  return args_->at(i).lastSetter();
}

// Hands out the address of the list's own holder, so it must not be used after the argument list
// is gone.
IPB_Value* CallContext::argHolder(int i) const {
  if (i < 0 || i >= args_->count()) throw std::out_of_range("CallContext::argHolder");
  return &args_->at(i);
}

Value CallContext::result() const { return result_->value(); }

void CallContext::setResult(const Value& v) { result_->set(v); }

// ---- Vm ----

Vm::Vm() : impl_(std::make_unique<Impl>(*this)) {}
// Defined here, where impl.h is included, because destroying the unique_ptr needs the complete
// Impl type.
Vm::~Vm() = default;

// The Impl itself is the session. The Vm keeps ownership, so the pointer is valid only while the
// Vm lives.
IPB_Session* Vm::session() { return impl_.get(); }

pbgroup Vm::systemGroup() const { return impl_->systemGroup->handle; }
pbclass Vm::systemFunctions() const { return impl_->systemFunctions->handle; }

pbgroup Vm::addGroup(const std::string& name, pbgroup_type kind) {
  return impl_->makeGroup(name, kind).handle;
}

pbclass Vm::addClass(pbgroup group, const std::string& name) {
  HandleState state;
  HandleTable::Slot* s = impl_->handles.find(group, HandleKind::Group, &state);
  if (s == nullptr) throw std::invalid_argument("addClass: not a group handle");
  return impl_->makeClass(*static_cast<Group*>(s->entity), name).handle;
}

pbclass Vm::addUserObject(const std::string& name) {
  return addClass(addGroup(name, pbgroup_userobject), name);
}

pbclass Vm::addWindow(const std::string& name) {
  return addClass(addGroup(name, pbgroup_window), name);
}

pbclass Vm::addStructure(const std::string& name) {
  return addClass(addGroup(name, pbgroup_structure), name);
}

// Group, class and method all carry the same name. The class is new and has no ancestor, so the
// function is its method 0, which is why returning the class handle is enough.
pbclass Vm::addGlobalFunction(const std::string& name, const std::string& signature,
                              Callable fn) {
  pbclass cls = addClass(addGroup(name, pbgroup_function), name);
  addFunction(cls, name, signature, std::move(fn));
  return cls;
}

// An unknown name gives null here and in classNamed, whereas a bad handle passed to the accessors
// below throws.
pbgroup Vm::group(const std::string& name) const {
  for (Group& g : impl_->groups)
    if (Same(g.name, name)) return g.handle;
  return nullptr;
}

pbclass Vm::classNamed(const std::string& name) const {
  Class* c = impl_->findClassNamed(name);
  return c ? c->handle : nullptr;
}

namespace {

// Handles arrive as untyped pointers and peek does not take a kind, so the kind must be compared
// before the cast; otherwise a group handle could be read as a Class.
template <class E>
E* Lookup(const Vm::Impl& impl, const void* h, HandleKind kind, const char* what) {
  HandleState state;
  const HandleTable::Slot* s = impl.handles.peek(h, &state);
  if (s == nullptr || s->kind != kind) throw std::invalid_argument(std::string("not a ") + what);
  return static_cast<E*>(s->entity);
}

}  // namespace

std::string Vm::className(pbclass cls) const {
  return Lookup<Class>(*impl_, cls, HandleKind::Class, "class handle")->name;
}

pbmethodID Vm::addFunction(pbclass cls, const std::string& name, const std::string& signature,
                           Callable fn, Access access) {
  return impl_->addMethod(cls, name, PBRT_FUNCTION, signature, std::move(fn), access);
}

pbmethodID Vm::addEvent(pbclass cls, const std::string& name, const std::string& signature,
                        Callable fn, Access access) {
  return impl_->addMethod(cls, name, PBRT_EVENT, signature, std::move(fn), access);
}

// Adds up every method of that name, so overloads and a function and event sharing a name are
// counted together. A name the class lacks gives 0.
int Vm::invocations(pbclass cls, const std::string& name) const {
  int runs = 0;
  for (const Method& m : Lookup<Class>(*impl_, cls, HandleKind::Class, "class handle")->methods)
    if (Same(m.name, name)) runs += m.runs;
  return runs;
}

pbobject Vm::newObject(pbclass cls) {
  return impl_->makeObject(*Lookup<Class>(*impl_, cls, HandleKind::Class, "class handle")).handle;
}

pbclass Vm::classOf(pbobject obj) const {
  return Lookup<Object>(*impl_, obj, HandleKind::Object, "object handle")->cls->handle;
}

bool Vm::isWindow(pbobject obj) const {
  return Lookup<Object>(*impl_, obj, HandleKind::Object, "object handle")->cls->group->kind ==
         pbgroup_window;
}

bool Vm::isOpen(pbobject window) const {
  return Lookup<Object>(*impl_, window, HandleKind::Object, "object handle")->open;
}

int Vm::globalRefs(pbobject obj) const {
  return Lookup<Object>(*impl_, obj, HandleKind::Object, "object handle")->refs;
}

// Compares the exact class, so objects of descendants are left out, and a handle that matches no
// object's class gives an empty list instead of an exception.
std::vector<pbobject> Vm::objectsOf(pbclass cls) const {
  std::vector<pbobject> out;
  for (const Object& o : impl_->objects)
    if (o.cls->handle == cls) out.push_back(o.handle);
  return out;
}

// ---- variables ----

pbfieldID Vm::addGlobal(const std::string& name, const Value& initial) {
  return addGlobal(name, pbvalue_notype, initial);
}

pbfieldID Vm::addGlobal(const std::string& name, pbuint declaredType, const Value& initial) {
  impl_->globals.push_back(Declare(name, DeclOf(declaredType, initial), initial));
  // IDs are positions in declaration order: the first global gets 0, the second 1. Shared
  // variables are numbered the same way within each group.
  return static_cast<pbfieldID>(impl_->globals.size() - 1);
}

static Variable* GlobalNamed(Vm::Impl& impl, const std::string& name) {
  Variable* v = Named(impl.globals, name);
  if (v == nullptr) throw std::invalid_argument("no global variable " + name);
  return v;
}

Value Vm::global(const std::string& name) const { return GlobalNamed(*impl_, name)->value; }

void Vm::setGlobal(const std::string& name, const Value& value) {
  Variable* v = GlobalNamed(*impl_, name);
  Assign(v->decl, v->value, value);
}

pbfieldID Vm::addShared(pbgroup group, const std::string& name, const Value& initial) {
  return addShared(group, name, pbvalue_notype, initial);
}

pbfieldID Vm::addShared(pbgroup group, const std::string& name, pbuint declaredType,
                        const Value& initial) {
  Group* g = Lookup<Group>(*impl_, group, HandleKind::Group, "group handle");
  g->shared.push_back(Declare(name, DeclOf(declaredType, initial), initial));
  return static_cast<pbfieldID>(g->shared.size() - 1);
}

static Variable* SharedNamed(Vm::Impl& impl, pbgroup group, const std::string& name) {
  Group* g = Lookup<Group>(impl, group, HandleKind::Group, "group handle");
  Variable* v = Named(g->shared, name);
  if (v == nullptr) throw std::invalid_argument("no shared variable " + name);
  return v;
}

Value Vm::shared(pbgroup group, const std::string& name) const {
  return SharedNamed(*impl_, group, name)->value;
}

void Vm::setShared(pbgroup group, const std::string& name, const Value& value) {
  Variable* v = SharedNamed(*impl_, group, name);
  Assign(v->decl, v->value, value);
}

pbfieldID Vm::addField(pbclass cls, const std::string& name, const Value& initial) {
  return addField(cls, name, pbvalue_notype, initial);
}

pbfieldID Vm::addField(pbclass cls, const std::string& name, pbuint declaredType,
                       const Value& initial) {
  Class* c = Lookup<Class>(*impl_, cls, HandleKind::Class, "class handle");
  c->fields.push_back(Declare(name, DeclOf(declaredType, initial), initial));
  // Inherited fields occupy the first positions, so with two of them the first field added here
  // gets ID 2.
  return static_cast<pbfieldID>(c->fields.size() - 1);
}

// A name the object's class does not declare is answered as the VM answers a routine that
// asks for it: no such field (a recorded error), and the caller gets its failure result.
static Variable* FieldNamed(Vm::Impl& impl, pbobject obj, const std::string& name) {
  Object* o = Lookup<Object>(impl, obj, HandleKind::Object, "object handle");
  // The search below looks only at the object's own fields, not the class's, so they have to be
  // set up first.
  impl.ensureFields(*o);
  Variable* v = Named(o->fields, name);
  if (v == nullptr) impl.error("no instance variable " + name + " in " + impl.describe(obj));
  return v;
}

// An undeclared name gives a default Value, so only the recorded error tells it apart from a field
// that holds such a value. A bad object handle throws instead.
Value Vm::field(pbobject obj, const std::string& name) const {
  Variable* v = FieldNamed(*impl_, obj, name);
  return v ? v->value : Value();
}

PBXRESULT Vm::setField(pbobject obj, const std::string& name, const Value& value) {
  Variable* v = FieldNamed(*impl_, obj, name);
  if (v == nullptr) return PBX_FAIL;
  Assign(v->decl, v->value, value);
  return PBX_OK;
}

// ---- handles ----

std::string Vm::describe(const void* handle) const { return impl_->describe(handle); }

Value Vm::valueOf(const void* handle) const {
  HandleState state;
  const HandleTable::Slot* s = impl_->handles.peek(handle, &state);
  // Slots for groups, classes and objects carry an entity pointer; a value slot has none, so a
  // null entity together with a kind other than None identifies it.
  if (s == nullptr || s->entity != nullptr || s->kind == HandleKind::None)
    throw std::invalid_argument("valueOf: not a live value handle");
  return s->value;
}

// ---- the log ----

void Vm::setLogging(bool on) { impl_->log.on = on; }
bool Vm::logging() const { return impl_->log.on; }
const std::vector<std::string>& Vm::log() const { return impl_->log.entries; }
void Vm::clearLog() { impl_->log.entries.clear(); }

std::string Vm::logText() const {
  std::string out;
  for (const std::string& e : impl_->log.entries) out += e + "\n";
  return out;
}

int Vm::count(const std::string& op) const {
  int n = 0;
  for (const std::string& e : impl_->log.entries) n += Matches(e, op) ? 1 : 0;
  return n;
}

// Returns a position in the whole log, not relative to from, so passing the last result plus one
// finds the next match. A negative from starts at 0, and one past the end gives -1.
int Vm::indexOf(const std::string& op, int from) const {
  const std::vector<std::string>& log = impl_->log.entries;
  for (std::size_t k = from < 0 ? 0 : static_cast<std::size_t>(from); k < log.size(); ++k)
    if (Matches(log[k], op)) return static_cast<int>(k);
  return -1;
}

// ---- accounting ----

std::string Vm::leaks() const {
  std::string out;
  impl_->lent.account(out);
  impl_->calls.account(out);
  impl_->arrayInfos.account(out);
  impl_->accountReferences(out);
  impl_->exceptions.account(*impl_, out);
  impl_->log.account(out);
  return out;
}

const std::vector<std::string>& Vm::errors() const { return impl_->log.errors; }
void Vm::clearErrors() { impl_->log.errors.clear(); }
int Vm::lentTexts() const { return impl_->lent.count(); }
int Vm::liveCallInfos() const { return impl_->calls.live(); }
int Vm::liveArrayInfos() const { return impl_->arrayInfos.count(); }

int Vm::totalGlobalRefs() const {
  int n = 0;
  for (const Object& o : impl_->objects) n += o.refs;
  return n;
}

// ---- entries ----

Vm::Entry::Entry(Vm& vm) : vm_(vm) { ++vm_.impl_->depth; }

// Entries nest through the depth counter, and only the outermost one releases the scoped handles.
// With two open, ending the inner one takes depth from 2 to 1 and releases nothing, so handles
// issued inside it stay usable until the outer one ends.
Vm::Entry::~Entry() {
  if (--vm_.impl_->depth == 0) vm_.impl_->handles.releaseScoped();
}

}  // namespace testhost

// The inside of the emulated host: value conversion, the handle table, the model's entities,
// the holders, the host's components (the call log, call records, lent texts, array
// information, exceptions), and Vm::Impl, which implements IPB_Session over them and the model
// (objects and references, variables, arrays). Each part states the host's contract beside it.
// Only testhost/*.cpp include this (and a test that reaches into the model).
#ifndef MOONBRIDGE_TESTHOST_IMPL_H
#define MOONBRIDGE_TESTHOST_IMPL_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "testhost/testhost.h"

namespace testhost {

// ---- values (value.cpp) ----

bool IsIntegralType(pbuint type);  // int, uint, long, ulong, longlong, byte, char, boolean
bool IsFloatType(pbuint type);     // real, double
bool IsHandleType(pbuint type);    // decimal, string, blob, date, time, datetime

// A simple value of an integral type code holding x wrapped to the type's width.
Value MakeIntegral(pbuint type, pblonglong x);
// The value converted to a simple type code (see testhost.h, "Mismatched access").
Value Convert(const Value& v, pbuint to);

bool IsDecimalText(const char* text);
bool ValidDate(int year, int month, int day);
bool ValidTime(int hour, int minute, pblonglong micros);
std::string DateText(const Value& v);      // "YYYY-MM-DD"
std::string TimeText(const Value& v);      // "HH:MM:SS[.ffffff]"
std::string DateTimeText(const Value& v);  // "YYYY-MM-DD HH:MM:SS[.ffffff]"
std::string NumberText(pbdouble d);        // shortest text that reads back as d
std::string RealText(pbreal f);            // shortest text that reads back as f
std::string Quoted(const char* text, std::size_t length);  // "…" with C escapes
std::string QuotedText(const pbtchar* text, std::size_t length);  // a host text: "…"

// A host text read as UTF-8 (ModelText), for names, signatures and the texts of decimals and
// dates. Null stays null.
class Narrow {
 public:
  explicit Narrow(LPCTSTR text);
  const char* c_str() const;

 private:
#if defined(MOONBRIDGE_UNICODE)
  bool null_;
  std::string bytes_;
#else
  const char* text_;
#endif
};

// ---- handles (handles.cpp) ----

enum class HandleKind : unsigned char {
  None, Group, Class, Object, String, Decimal, Blob, Date, Time, DateTime, Array
};
const char* HandleKindName(HandleKind kind);
HandleKind HandleKindOf(pbuint type);  // of a handle type code; None for the others

enum class HandleState { Live, Null, NeverIssued, Dead, WrongKind };

struct Group;
struct Class;
struct Object;

// Every handle the host gives out. A handle is (index + 1) << 8 | generation, so it is never a
// valid address, never null, and a reused slot does not revive an old handle
// (for 255 reuses of the slot: the generation has 8 bits).
class HandleTable {
 public:
  struct Slot {
    HandleKind kind = HandleKind::None;
    std::uint8_t generation = 0;
    bool live = false;
    bool scoped = false;
    Value value;             // strings, decimals, blobs, dates, times, datetimes, arrays
    void* entity = nullptr;  // groups, classes, objects
  };

  // A permanent handle of a group, class or object.
  void* issue(HandleKind kind, void* entity);
  // A handle that dies with the outermost entry.
  void* issueScoped(HandleKind kind, const Value& value);
  // The live slot of the handle, or null, with the reason.
  Slot* find(const void* handle, HandleKind kind, HandleState* state);
  const Slot* peek(const void* handle, HandleState* state) const;
  void releaseScoped();

 private:
  std::uint32_t take();
  static std::uintptr_t encode(std::uint32_t index, std::uint8_t generation);

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> scoped_;
};

// ---- the model ----

struct Variable;

// An IPB_Value: an argument, a result, or the PBAny holder of a variable (which aliases it).
class Holder final : public IPB_Value {
 public:
  Holder() = default;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // An owning holder of that declaration, holding its null value; byRef for a parameter
  // passed by reference.
  void init(Vm::Impl* host, const char* label, int index, const TypeSpec& decl,
            bool byRef = false);
  // A holder of the variable itself.
  void alias(Vm::Impl* host, Variable* var);

  const TypeSpec& decl() const { return *decl_; }
  Value& value() { return *value_; }
  const Value& value() const { return *value_; }
  const char* lastSetter() const { return lastSetter_; }
  const std::string& label() const { return label_; }
  // After FreeCallInfo (or the end of an n_lua call) the holder is retired: every operation on
  // it is an error with a safe result, until the pool hands it out again.
  void retire() { alive_ = false; }
  // Test-side store: converted to the declaration like a mismatched setter, not logged.
  void set(const Value& v);

  pbboolean IsNull() override;
  pbboolean IsObject() override;
  pbboolean IsArray() override;
  pbboolean IsEnum() override;
  pbuint GetType() override;

  pbint GetInt() override;
  pbuint GetUint() override;
  pbboolean GetBool() override;
  pblong GetLong() override;
  pbulong GetUlong() override;
  pbreal GetReal() override;
  pbdouble GetDouble() override;
  pbdec GetDecimal() override;
  pbchar GetChar() override;
  pbstring GetString() override;
  pblonglong GetLongLong() override;
  pbbyte GetByte() override;
  pbobject GetObject() override;
  pbblob GetBlob() override;
  pbdate GetDate() override;
  pbtime GetTime() override;
  pbdatetime GetDateTime() override;

  PBXRESULT SetInt(pbint) override;
  PBXRESULT SetUint(pbuint) override;
  PBXRESULT SetBool(pbboolean) override;
  PBXRESULT SetLong(pblong) override;
  PBXRESULT SetUlong(pbulong) override;
  PBXRESULT SetReal(pbreal) override;
  PBXRESULT SetDouble(pbdouble) override;
  PBXRESULT SetDecimal(pbdec) override;
  PBXRESULT SetChar(pbchar) override;
  PBXRESULT SetString(LPCTSTR) override;
  PBXRESULT SetPBString(pbstring) override;
  PBXRESULT SetLongLong(pblonglong) override;
  PBXRESULT SetByte(pbbyte) override;
  PBXRESULT SetObject(pbobject) override;
  PBXRESULT SetBlob(pbblob) override;
  PBXRESULT SetDate(pbdate) override;
  PBXRESULT SetTime(pbtime) override;
  PBXRESULT SetDateTime(pbdatetime) override;
  PBXRESULT SetToNull() override;
  pbboolean IsByRef() override;
  // An array holder gives a snapshot of its array as a new handle (scoped to the entry) and
  // takes an array of its element type whole.
  pbarray GetArray() override;
  PBXRESULT SetArray(pbarray) override;

  // Slots that moonbridge has no reason to call: each records "unexpected host call: <name>"
  // and answers null, false or PBX_FAIL.
  pbclass GetClass() override;
  pbboolean IsReadOnly() override;

  virtual ~Holder() = default;

 private:
  // Logs the operation; false, with an error recorded, on a retired holder.
  template <class... A>
  bool enter(const char* op, const A&... args);
  template <class T>
  T get(const char* op, pbuint want);
  template <class T>
  PBXRESULT setSimple(const char* op, pbuint type, T v);
  template <class H>
  PBXRESULT setHandle(const char* op, H handle, HandleKind kind);
  PBXRESULT store(const Value& v);
  // Logs and records a call to a slot moonbridge has no reason to call; false.
  bool unexpected(const char* op);

  Vm::Impl* host_ = nullptr;
  std::string label_;
  TypeSpec ownDecl_;
  Value own_;
  const TypeSpec* decl_ = &ownDecl_;
  Value* value_ = &own_;
  const char* lastSetter_ = nullptr;
  bool alive_ = true;
  bool byRef_ = false;
};

struct Variable {
  std::string name;
  TypeSpec decl;
  Value value;
  std::unique_ptr<Holder> any;  // made on the first PBAny getter
};

// A variable of the declaration, holding the initial value as the declaration takes it.
Variable Declare(const std::string& name, const TypeSpec& decl, const Value& initial);

struct Method {
  std::string name;
  PBRoutineType kind;
  std::string signature;
  Signature parsed;
  Access access;
  Callable fn;
  int runs = 0;
};

struct Class {
  std::string name;
  HostString hostName;  // what GetClassName answers
  Group* group = nullptr;
  Class* ancestor = nullptr;  // whose methods and fields it inherits
  pbclass handle = nullptr;
  std::deque<Method> methods;         // a method's ID is its position
  std::vector<Variable> fields;       // declarations with initial values
};

struct Group {
  std::string name;
  pbgroup_type kind;
  pbgroup handle = nullptr;
  std::vector<Class*> classes;
  std::deque<Variable> shared;        // a variable's ID is its position
};

struct Object {
  int number = 0;  // creation order, from 1
  Class* cls = nullptr;
  pbobject handle = nullptr;
  std::deque<Variable> fields;        // grown to the class's declarations on use
  int refs = 0;
  bool open = false;
};

class Arguments final : public IPB_Arguments {
 public:
  pbint GetCount() override;
  IPB_Value* GetAt(pbint index) override;

  void reset(Vm::Impl* host, int count);
  int count() const { return count_; }
  Holder& at(int i) { return *holders_[static_cast<std::size_t>(i)]; }

  virtual ~Arguments() = default;

 private:
  Vm::Impl* host_ = nullptr;
  int count_ = 0;
  std::vector<std::unique_ptr<Holder>> holders_;  // kept for reuse beyond count_
};

// ---- the host's components ----
//
// Vm::Impl is the session: each slot logs its call, checks its handles and hands the work to
// the component whose part of the host's contract it is. A component keeps its own state and
// its own accounting (account(): the lines it adds to Vm::leaks()), so a host feature is added
// in one place: its component, its slots, its lines.

// ---- the call log (log.cpp) ----
//
// Every call the extension makes into the host is an entry, in order: "Op(arg,…)" for the
// session's slots, "label.Op(…)" for a holder's or an argument list's, the arguments rendered
// as testhost.h describes. A fault of the extension's is an error, kept even while logging is
// off, and an entry of its own right after the call that caused it; a mismatched access marks
// the entry of its call. What a test does to the model is never logged.
class CallLog {
 public:
  bool on = true;
  std::vector<std::string> entries;
  std::vector<std::string> errors;

  void add(std::string entry) {
    if (on) entries.push_back(std::move(entry));
  }
  void error(const std::string& text);
  void markMismatch(const TypeSpec& decl);  // on the last entry
  void account(std::string& out) const;
};

// ---- call records (calls.cpp) ----
//
// InitCallInfo fills a PBCallInfo with one argument holder per parameter of the method's
// signature, typed by it (IsByRef for the by-reference ones), a result holder typed by its
// result, and the result's class for an object result. The information is live until
// FreeCallInfo, which retires its holders; invoking through, or freeing, information that is not
// live is an error, and so is an invocation of another method than the one it was made for. An
// invocation runs the routine and answers the routine's status. n_lua calls take their frames
// from the same pool, uncounted. Records are pooled: once warm, calls allocate nothing.
struct CallRecord {
  Arguments args;
  Holder result;
  Class* cls = nullptr;          // what InitCallInfo built it for
  pbmethodID mid = kPbNoMethod;
  bool counted = false;          // made by InitCallInfo (not an n_lua call frame)
};

class CallRecords {
 public:
  CallRecord* acquire();
  void release(CallRecord* r);  // retires its holders
  void open(CallRecord* r);     // live, counted until close
  void close(CallRecord* r);
  CallRecord* find(const PBCallInfo* ci) const;  // the live record behind ci, or null
  int live() const { return static_cast<int>(live_.size()); }
  void account(std::string& out) const;

 private:
  std::vector<std::unique_ptr<CallRecord>> records_;
  std::vector<CallRecord*> spare_;
  std::vector<CallRecord*> live_;
};

// ---- lent texts (lent.cpp) ----
//
// GetDecimalString, GetDateString, GetTimeString and GetDateTimeString lend a text that the
// extension gives back with the matching Release…String; each counts until then. Giving a text
// back with another Release function (it is taken back all the same), twice, or one never lent
// is an error. The empty text that a lending slot answers for a bad handle is not lent, and
// giving it back is no error. GetString's texts belong to the host and are not counted.
extern const pbtchar kEmptyText[];

class LentTexts {
 public:
  LPCTSTR lend(const std::string& utf8, const char* lender);
  // Takes the text back; the error, or "" when it was given back as it should be.
  std::string takeBack(LPCTSTR text, const char* releaser, const char* lender);
  bool lentOut(LPCTSTR text) const { return lent_.count(text) != 0; }
  int count() const { return static_cast<int>(lent_.size()); }
  void account(std::string& out) const;

 private:
  struct Loan {
    std::unique_ptr<pbtchar[]> text;
    const char* lender;  // "GetDateString", …
  };
  std::unordered_map<LPCTSTR, Loan> lent_;
};

// ---- array information (arrays.cpp) ----
//
// GetArrayInfo hands out a block (the fixed part, then one bound per dimension) that the
// extension gives back with ReleaseArrayInfo; each counts until then. Releasing one twice, or
// one never handed out, is an error.
class ArrayInfos {
 public:
  PBArrayInfo* hand(std::size_t dimensions);  // zeroed, with room for the bounds
  bool takeBack(const PBArrayInfo* info);     // false for one not handed out
  int count() const { return static_cast<int>(given_.size()); }
  void account(std::string& out) const;

 private:
  std::unordered_map<const PBArrayInfo*, std::unique_ptr<unsigned char[]>> given_;
};

// ---- exceptions (exceptions.cpp) ----
//
// A PowerScript routine that the extension invokes may throw an exception object: an object of
// a class descended from the system class throwable. The session then holds it until
// ClearException. HasExceptionThrown answers whether one is held, GetException answers it (null
// when none), ClearException drops it (nothing when none is held); ThrowException makes the
// session hold one that the extension throws. A throw replaces an exception already held, and
// holding one takes no global reference. An exception's text is its function getmessage ("S");
// its class's name names its kind. The throw does not decide the invocation's result code: the
// routine does (CallContext::status), so the extension learns of a throw only by asking.
struct Exceptions {
  Class* throwable = nullptr;
  pbobject held = nullptr;
  std::unordered_map<pbobject, std::string> messages;  // UTF-8, per exception object

  // The system classes throwable (getmessage "S", setmessage "QS") and exception below it.
  void install(Vm::Impl& host);
  bool descends(const Class* c) const;  // from throwable
  void account(const Vm::Impl& host, std::string& out) const;
};

// ---- the session (session.cpp, calls.cpp, objects.cpp, variables.cpp, arrays.cpp, …) ----

// The safe answer of a slot that should not have been called: zero, false or null.
template <class R>
R Nothing() {
  return R{};
}

// The session's slots that moonbridge has no reason to call, in slot order. Each answers safely
// (zero, null, PBX_FAIL, nothing; no such method for a method ID, as 0 names a routine) and
// records "unexpected host call: <name>", so a test in which the extension reaches one fails.
#define TESTHOST_UNEXPECTED_SESSION_SLOTS(X, X_VOID, X_FAIL, X_NO_METHOD) \
  X_VOID(Release, ()) \
  X_NO_METHOD(FindMatchingFunction, (pbclass, LPCTSTR, PBRoutineType, LPCTSTR)) \
  X_NO_METHOD(GetMethodIDByEventID, (pbclass, LPCTSTR)) \
  X_VOID(AddLocalRef, (pbobject)) \
  X_VOID(RemoveLocalRef, (pbobject)) \
  X_VOID(PushLocalFrame, ()) \
  X_VOID(PopLocalFrame, ()) \
  X_FAIL(AddIntArgument, (PBCallInfo*, pbint, pbboolean)) \
  X_FAIL(AddLongArgument, (PBCallInfo*, pblong, pbboolean)) \
  X_FAIL(AddRealArgument, (PBCallInfo*, pbreal, pbboolean)) \
  X_FAIL(AddDoubleArgument, (PBCallInfo*, pbdouble, pbboolean)) \
  X_FAIL(AddDecArgument, (PBCallInfo*, pbdec, pbboolean)) \
  X_FAIL(AddPBStringArgument, (PBCallInfo*, pbstring, pbboolean)) \
  X_FAIL(AddStringArgument, (PBCallInfo*, LPCTSTR, pbboolean)) \
  X_FAIL(AddBoolArgument, (PBCallInfo*, pbboolean, pbboolean)) \
  X_FAIL(AddUintArgument, (PBCallInfo*, pbuint, pbboolean)) \
  X_FAIL(AddUlongArgument, (PBCallInfo*, pbulong, pbboolean)) \
  X_FAIL(AddBlobArgument, (PBCallInfo*, pbblob, pbboolean)) \
  X_FAIL(AddDateArgument, (PBCallInfo*, pbdate, pbboolean)) \
  X_FAIL(AddTimeArgument, (PBCallInfo*, pbtime, pbboolean)) \
  X_FAIL(AddDateTimeArgument, (PBCallInfo*, pbdatetime, pbboolean)) \
  X_FAIL(AddCharArgument, (PBCallInfo*, pbchar, pbboolean)) \
  X_FAIL(AddLongLongArgument, (PBCallInfo*, pblonglong, pbboolean)) \
  X_FAIL(AddObjectArgument, (PBCallInfo*, pbobject, pbboolean)) \
  X_FAIL(AddArrayArgument, (PBCallInfo*, pbarray, pbboolean)) \
  X(pbgroup, GetCurrGroup, ()) \
  X(pbclass, FindClassByClassID, (pbgroup, pbint)) \
  X(pbclass, GetSuperClass, (pbclass)) \
  X(pbclass, GetSystemClass, (pbclass)) \
  X(pbboolean, IsAutoInstantiate, (pbclass)) \
  X(pbulong, GetNumOfFields, (pbclass)) \
  X(LPCTSTR, GetFieldName, (pbclass, pbfieldID)) \
  X(pbboolean, IsFieldNull, (pbobject, pbfieldID)) \
  X(pbboolean, IsSharedVarNull, (pbgroup, pbfieldID)) \
  X(pbboolean, IsGlobalVarNull, (pbfieldID)) \
  X(pbboolean, IsNativeObject, (pbobject)) \
  X(IPBX_UserObject*, GetNativeInterface, (pbobject)) \
  X_FAIL(SetString, (pbstring, LPCTSTR)) \
  X(pblong, GetStringLength, (pbstring)) \
  X_FAIL(SetBlob, (pbblob, const void*, pblong)) \
  X_FAIL(CopyDateTime, (pbdatetime, pbdatetime)) \
  X_FAIL(SplitDate, (pbdate, pbint*, pbint*, pbint*)) \
  X_FAIL(SplitTime, (pbtime, pbint*, pbint*, pbdouble*)) \
  X_FAIL(SplitDateTime, (pbdatetime, pbint*, pbint*, pbint*, pbint*, pbint*, pbdouble*)) \
  X(pbproxyObject, NewProxyObject, (pbclass)) \
  X_FAIL(SetMarshaler, (pbproxyObject, IPBX_Marshaler*)) \
  X(IPBX_Marshaler*, GetMarshaler, (pbproxyObject)) \
  X(IPB_Value*, AcquireValue, (IPB_Value*)) \
  X(IPB_Value*, AcquireArrayItemValue, (pbarray, pblong*)) \
  X_VOID(SetValue, (IPB_Value*, IPB_Value*)) \
  X_VOID(SetArrayItemValue, (pbarray, pblong*, IPB_Value*)) \
  X_VOID(ReleaseValue, (IPB_Value*)) \
  X_VOID(SetProp, (LPCTSTR, void*)) \
  X(void*, GetProp, (LPCTSTR)) \
  X_VOID(RemoveProp, (LPCTSTR)) \
  X(pbboolean, ProcessPBMessage, ()) \
  X(pblong, GetEnumItemValue, (LPCTSTR, LPCTSTR)) \
  X(LPCTSTR, GetEnumItemName, (LPCTSTR, pblong)) \
  X(IPB_Value*, GetPBAnyArrayItem, (pbarray, pblong*, pbboolean&)) \
  X(pbobject, CreateResultSet, (IPB_ResultSetAccessor*)) \
  X(IPB_ResultSetAccessor*, GetResultSetAccessor, (pbobject)) \
  X_VOID(ReleaseResultSetAccessor, (IPB_ResultSetAccessor*)) \
  X(pbboolean, RestartRequested, ()) \
  X(pbboolean, HasPBVisualObject, ()) \
  X_VOID(SetDebugTrace, (LPCTSTR)) \
  X_FAIL(AddByteArgument, (PBCallInfo*, pbbyte, pbboolean)) \
  X_VOID(ReleaseString, (LPCTSTR)) \
  X_FAIL(SetLargeUnboundedByteArrayItem, (pbarray, pblong*, pbbyte, PBArrayInfo*)) \
  X_VOID(reserved2, ()) \
  X_VOID(reserved3, ()) \
  X_VOID(reserved4, ()) \
  X_VOID(reserved5, ()) \
  X_VOID(reserved6, ()) \
  X_VOID(reserved7, ()) \
  X_VOID(reserved8, ()) \
  X_VOID(reserved9, ()) \
  X_VOID(reserved10, ())


class Vm::Impl final : public IPB_Session {
 public:
  explicit Impl(Vm& vm);
  virtual ~Impl();

  // The components.
  CallLog log;
  CallRecords calls;
  LentTexts lent;
  ArrayInfos arrayInfos;
  Exceptions exceptions;

  // Logging and errors.
  template <class... A>
  void note(const char* op, const A&... args);
  template <class... A>
  void noteOn(const std::string& label, const char* op, const A&... args);
  void error(const std::string& text) { log.error(text); }
  std::string describe(const void* handle) const;

  // Handles.
  HandleTable handles;
  Group* groupOf(pbgroup h, const char* op);
  Class* classOf(pbclass h, const char* op);
  Object* objectOf(pbobject h, const char* op);
  HandleTable::Slot* valueHandle(const void* h, HandleKind kind, const char* op);
  void* issueValue(const Value& v);  // a scoped handle of a simple handle-type value
  int depth = 0;

  // ---- the model (vm.cpp) ----
  //
  // Groups of a kind (the system group, functions 2, structures 5, user objects 6, windows 7)
  // hold classes and shared variables; a class holds routines (functions and events with
  // signatures, public or private) and the declarations of its instance variables, and
  // inherits its ancestor's. FindGroup, FindClass and GetMethodID match names loosely and
  // signatures exactly (session.cpp). The model lives as long as the Vm.
  Vm& vm;
  std::deque<Group> groups;
  std::deque<Class> classes;
  std::deque<Variable> globals;
  Group* systemGroup = nullptr;
  Class* systemFunctions = nullptr;
  Holder detached;  // what PBAny getters give for an unknown ID

  Group& makeGroup(const std::string& name, pbgroup_type kind);
  // A class inherits its ancestor's methods (same IDs) and instance variables.
  Class& makeClass(Group& group, const std::string& name, Class* ancestor = nullptr);
  Class* findClassNamed(const std::string& name);
  pbmethodID addMethod(pbclass cls, const std::string& name, PBRoutineType kind,
                       const std::string& signature, Callable fn, Access access);
  void addSystemFunctions();

  // ---- objects and global references (objects.cpp) ----
  //
  // An object has a class, its own instance variables (made from the class's declarations
  // on first use) and a count of global references: AddGlobalRef adds one, RemoveGlobalRef
  // gives one back, and giving back one the object does not hold is an error. Every reference
  // held is accounted for. NewObject makes an object of any class; a window is an object of a
  // class in a group of kind 7, open or closed by the system functions open and close.
  std::deque<Object> objects;
  Object& makeObject(Class& cls);
  void ensureFields(Object& obj);
  void accountReferences(std::string& out) const;

  // Invocation (calls.cpp): the live record behind ci (an error when none), and the run.
  CallRecord* liveRecord(const PBCallInfo* ci, const char* op);
  PBXRESULT run(CallRecord& r, pbobject obj);
  PBXRESULT invoke(const char* op, bool found, const PBCallInfo* ci, pbobject obj,
                   bool (*matches)(const CallRecord& r, const void* target, pbmethodID mid),
                   const void* target, pbmethodID mid, const char* mismatch);

  // ---- arrays (arrays.cpp) ----
  //
  // An array handle is scoped like a string handle and holds its own array: a getter gives a
  // snapshot, a setter takes an array of the declared element type (and bounds) whole. Items
  // are read and stored as variables of the element type are; an index outside a bounded
  // array's bounds, or beyond an unbounded array's end on a read, is refused with an error,
  // and a store beyond an unbounded array's end grows it (testhost.h, "Arrays").
  //
  // The array of a live array handle, or null (recorded).
  Value* arrayOf(pbarray h, const char* op);
  // The item of the array at the indices, one per dimension, or null (with the reason in
  // *why) for an index outside the bounds; a store (grow) beyond an unbounded array's end
  // grows it.
  Value* itemOf(Value& array, const pblong* dim, bool grow, std::string* why);
  pbarray issueArray(const Value& array);
  template <class T>
  T readItem(pbarray array, pblong* dim, pbuint want, pbboolean& isNull, const char* op);
  PBXRESULT storeItem(pbarray array, pblong* dim, const Value& in, const char* op);
  template <class T>
  PBXRESULT writeItem(pbarray array, pblong* dim, pbuint type, T x, const char* op);
  PBXRESULT storeArray(Variable* v, pbarray array, const char* op);
  pbarray readArray(Variable* v, pbboolean& isNull);

  // Lent texts (session.cpp): gives one back, recording the error of a wrong one.
  void takeBack(LPCTSTR text, const char* releaser, const char* lender);

  // ---- variables (variables.cpp) ----
  //
  // Global, shared and instance variables of every type code, found by name (an ID is the
  // variable's position) and asked for their type and kind; typed getters (with isNull) and
  // setters that convert a mismatched access and mark it; the PBAny holder of a variable,
  // aliasing it; UpdateField. An unknown ID is the host's own answer and no error: it reads
  // as null and takes no write (testhost.h, "Unknown variable IDs").
  //
  // The lookups are quiet: null for an unknown ID or a bad handle, which the caller then
  // checks (and records) after logging the call.
  Variable* globalVar(pbfieldID id);
  Variable* sharedVar(pbgroup group, pbfieldID id);
  Variable* fieldDecl(pbclass cls, pbfieldID id);
  Variable* fieldVar(pbobject obj, pbfieldID id);
  // A slot of one of the three families begins here: the quiet lookup, the call logged with
  // its owner, the variable's reference and `more` (what the slot was given after the ID),
  // then, when no variable was found, the owner's checking lookup, which records a bad handle.
  // Answers the variable, or null.
  template <class... More>
  Variable* enterGlobal(const char* slot, pbfieldID id, const More&... more);
  template <class... More>
  Variable* enterShared(const char* slot, pbgroup group, pbfieldID id, const More&... more);
  template <class... More>
  Variable* enterField(const char* slot, pbobject obj, pbfieldID id, const More&... more);
  Variable* enterFieldDecl(const char* slot, pbclass cls, pbfieldID id);
  IPB_Value* anyOf(Variable* v, pbboolean& isNull);
  Holder* anyHolder(Variable* var);
  Holder* detachedHolder();
  template <class T>
  T readVar(Variable* v, pbuint want, pbboolean& isNull);
  template <class T>
  PBXRESULT writeVar(Variable* v, pbuint type, T x, const char* op);
  PBXRESULT storeVar(Variable* v, const Value& in);
  PBXRESULT setText(Variable* v, LPCTSTR text, const char* op);

  // IPB_Session.
  pbgroup GetSystemGroup() override;
  pbgroup FindGroup(LPCTSTR name, pbgroup_type kind) override;
  pbclass FindClass(pbgroup group, LPCTSTR name) override;
  pbclass GetClass(pbobject obj) override;
  pbmethodID GetMethodID(pbclass cls, LPCTSTR name, PBRoutineType kind, LPCTSTR signature,
                         pbboolean publicOnly) override;
  PBXRESULT InitCallInfo(pbclass cls, pbmethodID mid, PBCallInfo* ci) override;
  void FreeCallInfo(PBCallInfo* ci) override;
  PBXRESULT InvokeClassFunction(pbclass cls, pbmethodID mid, PBCallInfo* ci) override;
  PBXRESULT InvokeObjectFunction(pbobject obj, pbmethodID mid, PBCallInfo* ci) override;
  PBXRESULT TriggerEvent(pbobject obj, pbmethodID mid, PBCallInfo* ci) override;
  pbobject NewObject(pbclass cls) override;
  void AddGlobalRef(pbobject obj) override;
  void RemoveGlobalRef(pbobject obj) override;
  LPCTSTR GetClassName(pbclass cls) override;

  // Exceptions (exceptions.cpp).
  pbboolean HasExceptionThrown() override;
  pbobject GetException() override;
  void ClearException() override;
  void ThrowException(pbobject ex) override;

// The typed variable accessors: Get… for every kind, Set… for all but String, whose setters
// (SetString…, SetPBString…) are written out.
#define TESTHOST_GET_KINDS(X)                                                                \
  X(Int, pbint, pbvalue_int) X(Uint, pbuint, pbvalue_uint) X(Long, pblong, pbvalue_long)     \
  X(Ulong, pbulong, pbvalue_ulong) X(Real, pbreal, pbvalue_real)                             \
  X(Double, pbdouble, pbvalue_double) X(Dec, pbdec, pbvalue_dec)                             \
  X(String, pbstring, pbvalue_string) X(Bool, pbboolean, pbvalue_boolean)                    \
  X(Blob, pbblob, pbvalue_blob) X(Date, pbdate, pbvalue_date) X(Time, pbtime, pbvalue_time)  \
  X(DateTime, pbdatetime, pbvalue_datetime) X(Char, pbchar, pbvalue_char)                    \
  X(LongLong, pblonglong, pbvalue_longlong) X(Byte, pbbyte, pbvalue_byte)                    \
  X(Object, pbobject, kWantObject)
#define TESTHOST_SET_KINDS(X)                                                                \
  X(Int, pbint, pbvalue_int) X(Uint, pbuint, pbvalue_uint) X(Long, pblong, pbvalue_long)     \
  X(Ulong, pbulong, pbvalue_ulong) X(Real, pbreal, pbvalue_real)                             \
  X(Double, pbdouble, pbvalue_double) X(Dec, pbdec, pbvalue_dec)                             \
  X(Bool, pbboolean, pbvalue_boolean) X(Blob, pbblob, pbvalue_blob)                          \
  X(Date, pbdate, pbvalue_date) X(Time, pbtime, pbvalue_time)                                \
  X(DateTime, pbdatetime, pbvalue_datetime) X(Char, pbchar, pbvalue_char)                    \
  X(LongLong, pblonglong, pbvalue_longlong) X(Byte, pbbyte, pbvalue_byte)                    \
  X(Object, pbobject, kWantObject)

#define TESTHOST_DECLARE_GET(Kind, T, code)                                          \
  T Get##Kind##GlobalVar(pbfieldID id, pbboolean& isNull) override;                  \
  T Get##Kind##SharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) override;   \
  T Get##Kind##Field(pbobject obj, pbfieldID id, pbboolean& isNull) override;
#define TESTHOST_DECLARE_SET(Kind, T, code)                                          \
  PBXRESULT Set##Kind##GlobalVar(pbfieldID id, T value) override;                    \
  PBXRESULT Set##Kind##SharedVar(pbgroup group, pbfieldID id, T value) override;     \
  PBXRESULT Set##Kind##Field(pbobject obj, pbfieldID id, T value) override;
  TESTHOST_GET_KINDS(TESTHOST_DECLARE_GET)
  TESTHOST_SET_KINDS(TESTHOST_DECLARE_SET)
#undef TESTHOST_DECLARE_GET
#undef TESTHOST_DECLARE_SET

  pbfieldID GetGlobalVarID(LPCTSTR name) override;
  pbuint GetGlobalVarType(pbfieldID id) override;
  pbboolean IsGlobalVarArray(pbfieldID id) override;
  pbboolean IsGlobalVarObject(pbfieldID id) override;
  IPB_Value* GetPBAnyGlobalVar(pbfieldID id, pbboolean& isNull) override;
  void SetGlobalVarToNull(pbfieldID id) override;
  PBXRESULT SetStringGlobalVar(pbfieldID id, LPCTSTR value) override;
  PBXRESULT SetPBStringGlobalVar(pbfieldID id, pbstring value) override;

  pbfieldID GetSharedVarID(pbgroup group, LPCTSTR name) override;
  pbuint GetSharedVarType(pbgroup group, pbfieldID id) override;
  pbboolean IsSharedVarArray(pbgroup group, pbfieldID id) override;
  pbboolean IsSharedVarObject(pbgroup group, pbfieldID id) override;
  IPB_Value* GetPBAnySharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) override;
  void SetSharedVarToNull(pbgroup group, pbfieldID id) override;
  PBXRESULT SetStringSharedVar(pbgroup group, pbfieldID id, LPCTSTR value) override;
  PBXRESULT SetPBStringSharedVar(pbgroup group, pbfieldID id, pbstring value) override;

  pbfieldID GetFieldID(pbclass cls, LPCTSTR name) override;
  pbuint GetFieldType(pbclass cls, pbfieldID id) override;
  pbboolean IsFieldArray(pbclass cls, pbfieldID id) override;
  pbboolean IsFieldObject(pbclass cls, pbfieldID id) override;
  IPB_Value* GetPBAnyField(pbobject obj, pbfieldID id, pbboolean& isNull) override;
  void SetFieldToNull(pbobject obj, pbfieldID id) override;
  PBXRESULT SetStringField(pbobject obj, pbfieldID id, LPCTSTR value) override;
  PBXRESULT SetPBStringField(pbobject obj, pbfieldID id, pbstring value) override;
  PBXRESULT UpdateField(pbobject obj, pbfieldID id) override;

  // Arrays (arrays.cpp).
#define TESTHOST_DECLARE_ITEM_GET(Kind, T, code) \
  T Get##Kind##ArrayItem(pbarray array, pblong dim[], pbboolean& isNull) override;
#define TESTHOST_DECLARE_ITEM_SET(Kind, T, code) \
  PBXRESULT Set##Kind##ArrayItem(pbarray array, pblong dim[], T value) override;
  TESTHOST_GET_KINDS(TESTHOST_DECLARE_ITEM_GET)
  TESTHOST_SET_KINDS(TESTHOST_DECLARE_ITEM_SET)
#undef TESTHOST_DECLARE_ITEM_GET
#undef TESTHOST_DECLARE_ITEM_SET
  PBXRESULT SetStringArrayItem(pbarray array, pblong dim[], LPCTSTR value) override;
  PBXRESULT SetPBStringArrayItem(pbarray array, pblong dim[], pbstring value) override;
  pbboolean IsArrayItemNull(pbarray array, pblong dim[]) override;
  void SetArrayItemToNull(pbarray array, pblong dim[]) override;
  pbuint GetArrayItemType(pbarray array, pblong dim[]) override;
  pbarray NewBoundedSimpleArray(pbuint type, pbuint dimensions,
                                PBArrayInfo::ArrayBound* bounds) override;
  pbarray NewUnboundedSimpleArray(pbuint type) override;
  pbarray NewBoundedObjectArray(pbclass cls, pbuint dimensions,
                                PBArrayInfo::ArrayBound* bounds) override;
  pbarray NewUnboundedObjectArray(pbclass cls) override;
  pblong GetArrayLength(pbarray array) override;
  PBArrayInfo* GetArrayInfo(pbarray array) override;
  PBXRESULT ReleaseArrayInfo(PBArrayInfo* info) override;
  pbarray GetArrayGlobalVar(pbfieldID id, pbboolean& isNull) override;
  PBXRESULT SetArrayGlobalVar(pbfieldID id, pbarray value) override;
  pbarray GetArraySharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) override;
  PBXRESULT SetArraySharedVar(pbgroup group, pbfieldID id, pbarray value) override;
  pbarray GetArrayField(pbobject obj, pbfieldID id, pbboolean& isNull) override;
  PBXRESULT SetArrayField(pbobject obj, pbfieldID id, pbarray value) override;

  LPCTSTR GetString(pbstring str) override;
  pbstring NewString(LPCTSTR text) override;
  void* GetBlob(pbblob blob) override;
  pblong GetBlobLength(pbblob blob) override;
  pbblob NewBlob(const void* data, pblong length) override;

  pbdec NewDecimal() override;
  PBXRESULT SetDecimal(pbdec dec, LPCTSTR text) override;
  LPCTSTR GetDecimalString(pbdec dec) override;
  void ReleaseDecimalString(LPCTSTR text) override;
  pbdate NewDate() override;
  PBXRESULT SetDate(pbdate date, pbint year, pbint month, pbint day) override;
  LPCTSTR GetDateString(pbdate date) override;
  void ReleaseDateString(LPCTSTR text) override;
  pbtime NewTime() override;
  PBXRESULT SetTime(pbtime time, pbint hour, pbint minute, pbdouble second) override;
  LPCTSTR GetTimeString(pbtime time) override;
  void ReleaseTimeString(LPCTSTR text) override;
  pbdatetime NewDateTime() override;
  PBXRESULT SetDateTime(pbdatetime dt, pbint year, pbint month, pbint day, pbint hour,
                        pbint minute, pbdouble second) override;
  LPCTSTR GetDateTimeString(pbdatetime dt) override;
  void ReleaseDateTimeString(LPCTSTR text) override;

  // Records the call to a slot in TESTHOST_UNEXPECTED_SESSION_SLOTS.
  void unexpected(const char* op);

#define TESTHOST_UNEXPECTED(R, Name, Params) \
  R Name Params override {                  \
    unexpected(#Name);                      \
    return Nothing<R>();                    \
  }
#define TESTHOST_UNEXPECTED_VOID(Name, Params) \
  void Name Params override { unexpected(#Name); }
#define TESTHOST_UNEXPECTED_FAIL(Name, Params) \
  PBXRESULT Name Params override {            \
    unexpected(#Name);                        \
    return PBX_FAIL;                          \
  }
#define TESTHOST_UNEXPECTED_NO_METHOD(Name, Params) \
  pbmethodID Name Params override {                \
    unexpected(#Name);                             \
    return kPbNoMethod;                            \
  }
  TESTHOST_UNEXPECTED_SESSION_SLOTS(TESTHOST_UNEXPECTED, TESTHOST_UNEXPECTED_VOID,
                                    TESTHOST_UNEXPECTED_FAIL, TESTHOST_UNEXPECTED_NO_METHOD)
#undef TESTHOST_UNEXPECTED
#undef TESTHOST_UNEXPECTED_VOID
#undef TESTHOST_UNEXPECTED_FAIL
#undef TESTHOST_UNEXPECTED_NO_METHOD
};

// ---- access rules shared by holders and variables (access.cpp) ----

// The outcome of storing into, or reading from, a declared value.
enum class Outcome { Ok, Mismatch, Refused };

// Stores v into a value of declaration decl (see testhost.h, "Mismatched access").
Outcome Assign(const TypeSpec& decl, Value& target, const Value& v);
// Reads a value of declaration decl as type code want (kWantObject for GetObject).
const pbuint kWantObject = 0xFFFE;
Value ReadAs(const TypeSpec& decl, const Value& v, pbuint want, Outcome* outcome);
// The type code that GetType / Get…VarType reports.
pbuint HolderType(const TypeSpec& decl, const Value& v);
pbuint DeclaredType(const TypeSpec& decl);

// The C value of a read result, as a getter of type T returns it. Handle types get a scoped
// handle of the value (null for a null value).
template <class T>
T Extract(Vm::Impl& host, const Value& v) {
  if constexpr (std::is_same_v<T, pbobject>) {
    return v.object();
  } else if constexpr (std::is_pointer_v<T>) {
    return v.isNull() ? nullptr : static_cast<T>(host.issueValue(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v.number());
  } else {
    return static_cast<T>(v.integer());
  }
}

// The value a setter of type code `type` stores for the C value x.
template <class T>
Value Incoming(pbuint type, T x) {
  if constexpr (std::is_floating_point_v<T>) {
    return type == pbvalue_real ? Value::Real(static_cast<pbreal>(x))
                                : Value::Double(static_cast<pbdouble>(x));
  } else {
    return MakeIntegral(type, static_cast<pblonglong>(x));
  }
}

// ---- log rendering (log.cpp) ----

// A variable ID as the log shows it: the variable's name, or the number when unknown.
struct VarRef {
  const Variable* var;
  pbfieldID id;
};

void Render(std::string& out, const Vm::Impl& host, const char* text);
#if defined(MOONBRIDGE_UNICODE)
void Render(std::string& out, const Vm::Impl& host, LPCTSTR text);
#endif
void Render(std::string& out, const Vm::Impl& host, std::int16_t v);
void Render(std::string& out, const Vm::Impl& host, std::uint16_t v);
void Render(std::string& out, const Vm::Impl& host, std::int32_t v);
void Render(std::string& out, const Vm::Impl& host, std::uint32_t v);
void Render(std::string& out, const Vm::Impl& host, std::int64_t v);
void Render(std::string& out, const Vm::Impl& host, std::uint8_t v);
void Render(std::string& out, const Vm::Impl& host, float v);
void Render(std::string& out, const Vm::Impl& host, double v);
void Render(std::string& out, const Vm::Impl& host, pbgroup h);
void Render(std::string& out, const Vm::Impl& host, pbclass h);
void Render(std::string& out, const Vm::Impl& host, pbobject h);
void Render(std::string& out, const Vm::Impl& host, pbstring h);
void Render(std::string& out, const Vm::Impl& host, pbdec h);
void Render(std::string& out, const Vm::Impl& host, pbblob h);
void Render(std::string& out, const Vm::Impl& host, pbdate h);
void Render(std::string& out, const Vm::Impl& host, pbtime h);
void Render(std::string& out, const Vm::Impl& host, pbdatetime h);
void Render(std::string& out, const Vm::Impl& host, pbarray h);
// The indices of one array item, "[2,3]"; n is the array's number of dimensions.
struct ItemIndex {
  const pblong* dim;
  std::size_t n;
};
void Render(std::string& out, const Vm::Impl& host, const ItemIndex& index);
void Render(std::string& out, const Vm::Impl& host, const PBArrayInfo* info);
void Render(std::string& out, const Vm::Impl& host, const VarRef& v);
void Render(std::string& out, const Vm::Impl& host, const PBCallInfo* ci);
// Bytes given to NewBlob: quoted, the first 64 of them.
struct Bytes {
  const void* data;
  pblong length;
};
void Render(std::string& out, const Vm::Impl& host, const Bytes& b);
// A text handed back to Release…String: quoted while it is lent, else only its address, as it
// may have been freed.
struct Returned {
  LPCTSTR text;
};
void Render(std::string& out, const Vm::Impl& host, const Returned& r);

template <class... A>
void RenderArgs(std::string& out, const Vm::Impl& host, const A&... args) {
  out += '(';
  bool first = true;
  auto one = [&](const auto& a) {
    if (!first) out += ',';
    first = false;
    Render(out, host, a);
  };
  (one(args), ...);
  (void)one;
  out += ')';
}

template <class... A>
void Vm::Impl::note(const char* op, const A&... args) {
  if (!log.on) return;
  std::string line(op);
  RenderArgs(line, *this, args...);
  log.add(std::move(line));
}

template <class... A>
void Vm::Impl::noteOn(const std::string& label, const char* op, const A&... args) {
  if (!log.on) return;
  std::string line(label);
  line += '.';
  line += op;
  RenderArgs(line, *this, args...);
  log.add(std::move(line));
}

template <class... More>
Variable* Vm::Impl::enterGlobal(const char* slot, pbfieldID id, const More&... more) {
  Variable* v = globalVar(id);
  note(slot, VarRef{v, id}, more...);
  return v;
}

template <class... More>
Variable* Vm::Impl::enterShared(const char* slot, pbgroup group, pbfieldID id,
                                const More&... more) {
  Variable* v = sharedVar(group, id);
  note(slot, group, VarRef{v, id}, more...);
  if (v == nullptr) groupOf(group, slot);
  return v;
}

template <class... More>
Variable* Vm::Impl::enterField(const char* slot, pbobject obj, pbfieldID id,
                               const More&... more) {
  Variable* v = fieldVar(obj, id);
  note(slot, obj, VarRef{v, id}, more...);
  if (v == nullptr) objectOf(obj, slot);
  return v;
}

}  // namespace testhost

#endif

// testhost: the emulated PowerBuilder VM that tests, benchmarks and moonbridge-run drive the
// extension with. It implements IPB_Session, IPB_Value and IPB_Arguments over an in-memory
// model, loads the built extension through its three exports, and calls n_lua methods by name.
//
// Two kinds of callers meet the model:
//   - the extension, through IPB_Session / IPB_Value / IPB_Arguments (Vm::session()). Every
//     such call is checked and written to the call log;
//   - the test (or benchmark), through the members of Vm, NLua and CallContext below. These
//     build and inspect the model and are never logged.
//
// Slots. Vm::Impl (IPB_Session), Holder (IPB_Value) and Arguments implement every slot of the
// host's interfaces as host/pbni.h declares them. The slots that moonbridge has no reason to
// call (proxies, result sets, local frames, the Add…Argument family, the array
// item value slots, …)
// answer safely, with zero, false, null, PBX_FAIL or nothing, and record the error
// "unexpected host call: <name>", so any test in which the extension reaches one fails.
//
// Names. Group, class, method and variable names are matched case-insensitively, as
// PowerBuilder identifiers are; a signature is matched exactly, byte for byte.
//
// Signature notation (GetMethodID, Vm::addFunction). The first code is the result, then one
// code per parameter, with nothing between them:
//   Q  no result (result position only)     A  any
//   B  boolean                                I  int
//   N  uint                                   L  long
//   U  ulong                                  K  longlong
//   E  byte                                   H  char
//   F  real                                   D  double
//   M  decimal                                S  string
//   O  blob                                   Y  date
//   T  time                                   W  datetime
//   C<class>.  an object of that class (the name ends at the dot)
//   X<enum>.   a value of that enumerated type (the name ends at the dot): this host's own
//              code, as no public source gives the host's code of an enumerated type
//   R  before a parameter: passed by reference
//   [] after a type: an unbounded array of it
// So "LSL" is a long function of a string and a long, "IRCwindow." an int function of one
// window passed by reference, "QL[]" a routine without result taking an array of longs.
//
// Type codes. A holder or variable reports the pbvalue_type of its declaration; objects report
// pbvalue_notype (0); enumerated values report kEnumType, a number outside the type list; an
// array reports its element type (an object array pbvalue_notype). A variable declared any
// reports 8 (pbvalue_any); its holder, like every holder declared any, reports the type and
// kind of the value it holds (8 while it holds none), and its setters retype it: it takes
// whatever a setter stores. Object arrays are arrays, not objects: IsObject / Is…VarObject are
// false for them.
//
// Handles. Every pbgroup, pbclass, pbobject, pbstring, pbdec, pbblob, pbdate, pbtime and
// pbdatetime that the host gives out is an entry of one handle table; the handle's bits are
// not an address. An operation that receives a null handle where one is needed, a handle the
// host never issued, a handle that has died, or a handle of the wrong kind records an error
// (see errors()) and returns a safe empty result: 0, a null handle, an empty text, PBX_FAIL.
// Groups, classes and objects live as long as the Vm. String, decimal, blob, date, time and
// datetime handles, whether made by New… or returned by a getter, are scoped to the outermost
// entry into the extension (an n_lua method call, a creation, a Destroy): they die when it
// returns. So the text of GetString(handle) is valid until the end of that entry. A getter
// returns a snapshot: changing the variable later does not change a handle already given out.
//
// Text forms. GetDecimalString gives the decimal's text as it was set (SetDecimal accepts an
// optional sign, digits with an optional fraction, and an optional exponent: "-12.5", "3",
// "1e+20"; anything else fails with PBX_FAIL and leaves the decimal unchanged). The other
// forms, which the bridge parses, are exactly:
//   date      "YYYY-MM-DD"                    (years 1000 to 3000)
//   time      "HH:MM:SS" or "HH:MM:SS.ffffff" (the fraction only when the microseconds are not 0)
//   datetime  "YYYY-MM-DD HH:MM:SS[.ffffff]"
// NewDecimal gives 0, NewDate 1900-01-01, NewTime 00:00:00, NewDateTime 1900-01-01 00:00:00.
// SetDate, SetTime and SetDateTime validate their fields (month 1-12, day within the month,
// hour 0-23, minute 0-59, second 0 <= s < 60, to microseconds) and fail with PBX_FAIL,
// changing nothing, on an invalid one.
//
// Mismatched access. A setter of one type on a holder or variable of another stores the value
// converted to the declared type (numbers wrap to the declared width, floats truncate toward
// zero, text is parsed as a number, numbers become their text, a text that is no decimal or
// date stores null) and returns PBX_OK; a getter of another type returns the value converted
// to the getter's type. Either way the log entry ends in " [mismatch <declared type>]". On an
// array nothing is stored (PBX_FAIL) and getters return 0. Integer getters and setters of any
// width are no mismatch on an enumerated value.
//
// Null. Getters of a null value return 0 (or a null handle) and set isNull; IsNull of its
// holder is true. SetToNull and Set…ToNull make a value null and keep its declaration.
// SetObject(null) stores a null object. A setter given a null text (SetString(nullptr) …) or a
// null decimal, blob, date or time handle records an error and stores nothing.
//
// Arrays. An array handle is scoped like a string handle and holds its own copy: the array
// getters of variables and holders (GetArray…Var, GetArrayField, IPB_Value::GetArray) give a
// snapshot, and an array reaches a variable or holder through its setter only, which takes an
// array of the declared element type (and, for a bounded one, the same bounds) whole and
// refuses any other with PBX_FAIL. Items are read and stored like variables of the element
// type. An index outside a bounded array's bounds, or beyond an unbounded array's end on a
// read, is refused as PowerBuilder refuses it at run time: the call answers safely and
// records an error. A store beyond an unbounded array's end grows it; new items, and those of
// a new bounded array, take their initial value (Value::Initial). GetArrayInfo describes an
// unbounded array as one dimension from 1 to its length; an object array's valueType is
// pbvalue_notype and its itemGroup the item class's group. IsByRef is true for parameters
// that the signature or declaration passes by reference.
//
// Unknown variable IDs (anything GetGlobalVarID & co. did not return, 0xFFFF included): type
// 0, not an array, not an object; getters return 0 or a null handle with isNull set; setters
// and UpdateField return PBX_FAIL and change nothing; PBAny getters return a detached null
// holder of type 0 (writes to it go nowhere). None of this is recorded as an error: the ID is
// the host's answer and passing it back is allowed.
//
// PBAny getters return the variable's own holder: one per variable, always the same pointer,
// aliasing the variable, so writes through it change the variable.
//
// Accounting (leaks()). Every text lent by GetDecimalString, GetDateString, GetTimeString and
// GetDateTimeString is counted until the matching Release…String; releasing it with another
// Release function, twice, or a text never lent is an error. Every PBCallInfo filled by
// InitCallInfo counts until FreeCallInfo; every AddGlobalRef until its RemoveGlobalRef.
// Removing a reference the object does not hold is an error. Texts of GetString belong to the
// host and are not counted.
//
// Every PBArrayInfo given by GetArrayInfo counts until its ReleaseArrayInfo.
//
// Holders of a PBCallInfo are retired by FreeCallInfo (and those of an n_lua call when the call
// returns): any later operation on one is an error with a safe result.
//
// Call log entries. "Op(arg,arg,…)" for IPB_Session operations and "label.Op(…)" for IPB_Value
// and IPB_Arguments ones. Arguments: numbers in decimal (pbboolean as a number, floats in
// their shortest round-trip form), texts double-quoted with C escapes (in Unicode mode each
// unit beyond ASCII as \uXXXX), a null text as null,
// IDs of known variables as the variable's name, handles as Vm::describe() gives them, a
// text handed to Release…String quoted while it is lent and as "unlent(0x…)" otherwise (it is
// not read: it may have been freed). isNull out-parameters are not shown. Errors are entries
// of their own, "error: …", right after the call that caused them. Labels: "args" for an argument list, "arg0", "arg1", …
// for its holders, "result" for a result holder, the variable's name for a PBAny holder.
// count() and indexOf() match an entry by its operation name ("FindGroup", "SetLong"), or by
// the whole head before the parenthesis ("result.SetLong").
#ifndef MOONBRIDGE_TESTHOST_TESTHOST_H
#define MOONBRIDGE_TESTHOST_TESTHOST_H

#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host/pbni.h"

namespace testhost {

// ---- Text ----
//
// The host keeps every text as the VM does: in ANSI mode as bytes, in Unicode mode as UTF-16
// code units, which need not be well-formed (a lone surrogate is a unit like any other). The
// extension's texts reach the model as the units it passed, and tests compare those units
// (Value::units(), HostString, PBT("...") literals), never a re-encoding of them.
//
// For convenience a test may state a well-formed text as UTF-8 (Value::String("..."),
// NLua::pushstring, ...) and read one as UTF-8 (Value::text(), NLua::tostring). These are the
// plain UTF-8 and UTF-16 encodings of the same characters, nothing more; a text that is not
// well-formed is stated and compared in units.
typedef std::basic_string<pbtchar> HostString;
// The host text of a UTF-8 text: the bytes themselves in ANSI mode; in Unicode mode their
// UTF-16, and std::invalid_argument for bytes that are not well-formed UTF-8.
HostString ToHostText(const std::string& utf8);
// The UTF-8 of a host text: the bytes themselves in ANSI mode; in Unicode mode the characters'
// UTF-8, with U+FFFD for each unit that is not part of one (a lone surrogate).
std::string ModelText(const pbtchar* text);  // up to its zero; "" for null
std::string ModelText(const pbtchar* text, std::size_t n);

// A text literal of the host's text type: PBT("n_lua").
#if !defined(MOONBRIDGE_UNICODE)
#define PBT(s) s
#elif defined(_WIN32)
#define PBT(s) L##s
#else
#define PBT(s) u##s
#endif

// The interface version that an extension of this build's text mode reports,
// MAKELONG(0x0A00, unicode).
#if defined(MOONBRIDGE_UNICODE)
const pblong kModeVersion = 68096;
#else
const pblong kModeVersion = 2560;
#endif

// The type code of enumerated values: a number that names no PowerBuilder value type.
const pbuint kEnumType = 100;

// One PowerBuilder value: a simple value of any type code, or null, an enumerated value, an
// object handle, or an array of values.
class Value {
 public:
  enum class Kind : unsigned char { Simple, Enum, Object, Array };

  Value();  // null, of no type

  static Value Int(pbint v);
  static Value Uint(pbuint v);
  static Value Long(pblong v);
  static Value Ulong(pbulong v);
  static Value LongLong(pblonglong v);
  static Value Byte(pbbyte v);
  static Value Char(pbchar v);
  static Value Bool(bool v);
  static Value BoolBits(pbboolean bits);  // the host's raw 16-bit truth value: nonzero is true
  static Value Real(pbreal v);
  static Value Double(pbdouble v);
  static Value Decimal(std::string text);  // not validated: the test states what it means
  static Value String(std::string utf8);  // a well-formed text (see Text)
#if defined(MOONBRIDGE_UNICODE)
  static Value String(HostString units);  // the host's units, whatever they are
#endif
  static Value Blob(std::string bytes);    // may hold zero bytes
  static Value Date(int year, int month, int day);
  static Value Time(int hour, int minute, double second);
  static Value DateTime(int year, int month, int day, int hour, int minute, double second);
  static Value Null(pbuint type);          // a null simple value of that type code
  static Value Enum(pblong v);
  static Value NullEnum();
  static Value Object(pbobject obj);       // a null obj gives the null object
  // The null object. A holder of it may still carry the handle of an object it held, which
  // GetObject then returns, as the VM's holders do: `left`.
  static Value NullObject(pbobject left = nullptr);
  // Arrays. An unbounded array has one dimension, indexed from 1, and grows on a store
  // beyond its end; a bounded one has fixed bounds per dimension (lower to upper, inclusive)
  // and refuses an index outside them. Items are kept row by row: the last index varies
  // fastest. An object array's element type is pbvalue_notype; it may name its item class.
  struct Bound {
    pblong lower;
    pblong upper;
  };
  static Value Array(pbuint elementType, std::vector<Value> items);
  static Value ObjectArray(std::vector<Value> items, std::string itemClass = "");
  // Missing items take the element type's initial value.
  static Value BoundedArray(pbuint elementType, std::vector<Bound> bounds,
                            std::vector<Value> items = {});
  static Value BoundedObjectArray(std::string itemClass, std::vector<Bound> bounds,
                                  std::vector<Value> items = {});
  // What a new array item of the type starts with, as a PowerBuilder variable does: 0, the
  // empty text, false, 1900-01-01 and 00:00:00; the null object for pbvalue_notype; for any,
  // a null of no type.
  static Value Initial(pbuint type);

  Kind kind() const { return kind_; }
  pbuint type() const { return type_; }
  bool isNull() const { return null_; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isEnum() const { return kind_ == Kind::Enum; }

  pblonglong integer() const { return i_; }  // int-like types, boolean, char, enum
  pbdouble number() const { return d_; }     // real, double
  bool boolean() const { return i_ != 0; }
  const HostString& units() const { return units_; }  // string: the host's text
  std::string text() const;  // string: units() as UTF-8; decimal, blob: bytes()
  const std::string& bytes() const { return s_; }      // decimal, blob
  pbobject object() const { return obj_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  bool bounded() const { return bounded_; }
  const std::vector<Bound>& bounds() const { return bounds_; }  // bounded arrays only
  const std::string& itemClass() const { return s_; }            // object arrays
  int year() const { return year_; }
  int month() const { return month_; }
  int day() const { return day_; }
  int hour() const { return hour_; }
  int minute() const { return minute_; }
  pblonglong microseconds() const { return micros_; }  // of the minute, for time and datetime
  double second() const { return static_cast<double>(micros_) / 1e6; }

  // "long 5", "string \"x\"", "null long", "enum 3", "object 0x300", "long[] {1, 2}", …
  std::string str() const;

  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

 private:
  friend Value MakeIntegral(pbuint type, pblonglong x);

  static Value MakeNumber(pbuint type, pbdouble v);      // real, double
  static Value MakeText(pbuint type, std::string bytes);  // decimal, blob

  Kind kind_ = Kind::Simple;
  pbuint type_ = pbvalue_notype;
  bool null_ = true;
  pblonglong i_ = 0;
  pbdouble d_ = 0;
  HostString units_;  // string
  std::string s_;     // decimal, blob
  pbobject obj_ = nullptr;
  int year_ = 0, month_ = 0, day_ = 0, hour_ = 0, minute_ = 0;
  pblonglong micros_ = 0;
  std::vector<Value> items_;
  bool bounded_ = false;
  std::vector<Bound> bounds_;
};

std::ostream& operator<<(std::ostream& os, const Value& v);

// The name of a type code: "int", "long", …, "enum", "notype", or its number.
const char* TypeName(pbuint type);

// What a declaration says about one value: its type code and kind.
struct TypeSpec {
  pbuint type = pbvalue_notype;
  bool isObject = false;
  bool isArray = false;
  bool isEnum = false;
  std::string className;  // objects and enumerated values

  // The null value of this declaration.
  Value null() const;
  // The declaration of a value: its type and kind (the class name stays empty).
  static TypeSpec Of(const Value& v);
};

struct SignatureParam {
  TypeSpec type;
  bool byRef = false;
};

struct Signature {
  bool valid = false;
  std::string error;  // why it is not valid
  bool hasResult = false;  // false for Q
  TypeSpec result;         // pbvalue_notype for Q
  std::vector<SignatureParam> params;
};

// Parses the signature notation above.
Signature ParseSignature(const std::string& text);

// One declaration line of a class description, e.g.
// "function long tolong(long idx, ref long value)". Types known: long, boolean, double,
// string, powerobject, window, and int, integer, uint, ulong, longlong, byte, char, real,
// decimal, dec, blob, date, time, datetime, any, and any other name as an object of that
// class.
struct DeclParam {
  std::string name;
  TypeSpec type;
  bool byRef = false;
};

struct Declaration {
  std::string line;
  std::string name;
  bool isFunction = false;  // "function"; false for "subroutine"
  TypeSpec result;
  std::vector<DeclParam> params;
};

// False, with the reason in *error when given, for a line that is no declaration.
bool ParseDeclaration(const std::string& line, Declaration* out, std::string* error = nullptr);

class Vm;
class Arguments;
class Holder;

// What a registered function or event sees when the extension invokes it.
class CallContext {
 public:
  pbobject object() const { return object_; }  // null for InvokeClassFunction
  pbclass cls() const { return cls_; }
  const std::string& name() const { return name_; }

  int argCount() const;
  Value arg(int i) const;
  void setArg(int i, const Value& v);  // a by-reference write, as PowerBuilder code makes it
  const char* argSetter(int i) const;  // the last setter the extension called on it, or null
  IPB_Value* argHolder(int i) const;

  Value result() const;
  void setResult(const Value& v);

  PBXRESULT status = PBX_OK;  // what the invocation returns

  // Made by the host for each invocation.
  CallContext(pbobject object, pbclass cls, const std::string& name, Arguments* args,
              Holder* result)
      : object_(object), cls_(cls), name_(name), args_(args), result_(result) {}

 private:
  pbobject object_;
  pbclass cls_;
  const std::string& name_;
  Arguments* args_;
  Holder* result_;
};

// A routine of the application. One that throws a C++ exception fails as PowerBuilder code with
// a runtime error does: its invocation returns PBX_FAIL and the host records an error; the C++
// exception never reaches the extension. A PowerScript exception is Vm::throwException.
using Callable = std::function<void(Vm&, CallContext&)>;

enum class Access { Public, Private };

// The emulated VM: the model, its IPB_Session, the call log and the accounting.
class Vm {
 public:
  Vm();
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  IPB_Session* session();

  // Groups and classes. The system group holds "SystemFunctions" with "open" ("IRCwindow.")
  // and "close" ("ICwindow."), which mark a window open or closed and return the int 1 (-1
  // for an argument that is no window).
  pbgroup systemGroup() const;
  pbclass systemFunctions() const;
  pbgroup addGroup(const std::string& name, pbgroup_type kind);
  pbclass addClass(pbgroup group, const std::string& name);
  pbclass addUserObject(const std::string& name);  // group of kind 6 and class, same name
  pbclass addWindow(const std::string& name);      // group of kind 7 and class, same name
  // A structure: group of kind 5 and class, same name. The host hands a structure over as an
  // object of that class, its fields its instance variables (addField): a structure variable
  // is a variable that holds one (addGlobal(name, Value::Object(newObject(cls)))), a structure
  // parameter is the signature's C<name>.
  pbclass addStructure(const std::string& name);
  // A global function: group of kind 2 and class of its name, holding one public function.
  pbclass addGlobalFunction(const std::string& name, const std::string& signature, Callable fn);
  pbgroup group(const std::string& name) const;  // null when none
  pbclass classNamed(const std::string& name) const;  // in any group; null when none
  std::string className(pbclass cls) const;

  // Routines of a class. A signature that does not parse throws std::invalid_argument.
  pbmethodID addFunction(pbclass cls, const std::string& name, const std::string& signature,
                         Callable fn, Access access = Access::Public);
  pbmethodID addEvent(pbclass cls, const std::string& name, const std::string& signature,
                      Callable fn, Access access = Access::Public);
  int invocations(pbclass cls, const std::string& name) const;  // runs so far, all overloads

  // Objects. A window is an object of a class in a group of kind 7.
  pbobject newObject(pbclass cls);
  pbclass classOf(pbobject obj) const;
  bool isWindow(pbobject obj) const;
  bool isOpen(pbobject window) const;
  int globalRefs(pbobject obj) const;
  std::vector<pbobject> objectsOf(pbclass cls) const;  // in creation order

  // Exceptions. The system group holds the class "throwable", whose function getmessage ("S")
  // answers an exception's message and setmessage ("QS") replaces it, and its descendant
  // "exception". addExceptionClass declares a class descended from `ancestor` (a group of kind 6
  // and the class, same name, as addUserObject), which inherits getmessage and setmessage.
  // throwException(ex) is a PowerScript `throw` from a routine: the session holds ex until the
  // extension calls ClearException, and leaks() lists it while it does. The invocation answers
  // the routine's status all the same (PBX_OK unless the routine sets another): whether a call
  // threw is the session's to answer.
  pbclass throwable() const;
  pbclass addExceptionClass(const std::string& name, const std::string& ancestor = "exception");
  // An object of an exception class (a descendant of throwable) with its message as UTF-8;
  // std::invalid_argument for any other class.
  pbobject newException(const std::string& className, const std::string& message);
  void throwException(pbobject ex);
  pbobject heldException() const;  // null when none
  std::string exceptionMessage(pbobject ex) const;

  // Variables. The initial value declares the type and kind (Value::Null(type) for a null
  // one); the three-argument forms declare the type explicitly (pbvalue_any for an any).
  // Test-side writes convert to the declaration like a mismatched setter, without logging.
  pbfieldID addGlobal(const std::string& name, const Value& initial);
  pbfieldID addGlobal(const std::string& name, pbuint declaredType, const Value& initial);
  Value global(const std::string& name) const;
  void setGlobal(const std::string& name, const Value& v);

  pbfieldID addShared(pbgroup group, const std::string& name, const Value& initial);
  pbfieldID addShared(pbgroup group, const std::string& name, pbuint declaredType,
                      const Value& initial);
  Value shared(pbgroup group, const std::string& name) const;
  void setShared(pbgroup group, const std::string& name, const Value& v);

  // Instance variables: declared on the class; each object starts with the initial value.
  pbfieldID addField(pbclass cls, const std::string& name, const Value& initial);
  pbfieldID addField(pbclass cls, const std::string& name, pbuint declaredType,
                     const Value& initial);
  // A name the object does not declare records an error; field() then gives Value() and
  // setField() changes nothing and gives PBX_FAIL.
  Value field(pbobject obj, const std::string& name) const;
  PBXRESULT setField(pbobject obj, const std::string& name, const Value& v);

  // Handles as the log shows them: "group(u_calc)", "class(u_calc)", "object(3:u_calc)",
  // "string(\"x\")", "dec(1.5)", "blob(5)", "date(2024-01-31)", "time(…)", "datetime(…)",
  // "null", "bad(0x…)" for one never issued, "dead(…)" for one that died.
  std::string describe(const void* handle) const;
  Value valueOf(const void* handle) const;  // of a live string, decimal, blob or date handle

  // The call log. Logging is on from the start; benchmarks turn it off (errors are kept
  // either way).
  void setLogging(bool on);
  bool logging() const;
  const std::vector<std::string>& log() const;
  std::string logText() const;  // one entry per line
  void clearLog();
  int count(const std::string& op) const;
  int indexOf(const std::string& op, int from = 0) const;  // -1 when none

  // Accounting. leaks() lists, one per line, every lent text not released, every call
  // information not freed, every object holding global references, the exception the session
  // holds, and every error; it is empty when all is clean.
  std::string leaks() const;
  const std::vector<std::string>& errors() const;
  void clearErrors();
  int lentTexts() const;
  int liveCallInfos() const;
  int liveArrayInfos() const;  // given by GetArrayInfo, not yet released
  int totalGlobalRefs() const;

  // An entry into the extension: handles scoped to an entry die when the outermost one ends.
  // NLua and the tests' direct export calls open one.
  class Entry {
   public:
    explicit Entry(Vm& vm);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    Vm& vm_;
  };

  class Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The built extension, loaded as the VM loads it: the shared library MOONBRIDGE_LIBRARY from
// the directory of the running executable, or the path in the environment variable
// MOONBRIDGE_LIBRARY; on 32-bit Windows the decorated export names. The Lua library that the
// extension links is the process's, for the C modules that `require` loads.
class Extension {
 public:
  Extension();                                 // the default library
  explicit Extension(const std::string& path);
  ~Extension();
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;

  static std::string defaultPath();

  bool loaded() const { return ok_; }
  const std::string& error() const { return error_; }  // why it is not loaded
  const std::string& path() const { return path_; }

  // The exports, called as they stand.
  pblong version() const;
  LPCTSTR description() const;
  PBXRESULT create(IPB_Session* session, pbobject obj, LPCTSTR className,
                   IPBX_NonVisualObject** object) const;

  // The class description, parsed once: the method lines in order; a method's number is its
  // position. -1 for a name that is not declared.
  const std::vector<Declaration>& methods() const { return methods_; }
  int methodNumber(const std::string& name) const;

 private:
  void load();
  void parseDescription();

  std::string path_;
  std::string error_;
  bool ok_ = false;
  void* library_ = nullptr;
  void* lua_ = nullptr;  // the Lua library it brings, made visible to C modules (Linux)
  PBX_GetVersion_t getVersion_ = nullptr;
  PBX_GetDescription_t getDescription_ = nullptr;
  PBX_CreateNonVisualObject_t create_ = nullptr;
  std::vector<Declaration> methods_;
  std::vector<std::pair<std::string, int>> byName_;  // sorted
};

// What one n_lua method call gave back.
struct Result {
  PBXRESULT status = PBX_FAIL;
  Value value;                   // the result holder after the call
  const char* setter = nullptr;  // the last setter the extension called on it, or null
  std::vector<Value> refs;       // each ref argument after the call, in declaration order

  pblong asLong() const { return static_cast<pblong>(value.integer()); }
  bool asBool() const { return value.integer() != 0; }
  const Value& ref(int i = 0) const { return refs.at(static_cast<std::size_t>(i)); }
};

// One n_lua instance in a Vm: created through PBX_CreateNonVisualObject with a fresh object of
// class "n_lua", destroyed in the destructor (or by destroy()).
class NLua {
 public:
  NLua(Vm& vm, const Extension& ext);
  ~NLua();
  NLua(const NLua&) = delete;
  NLua& operator=(const NLua&) = delete;

  // Method calls from now on come from `via`: with its session and call frames, as from
  // another thread or application of the host. through() of the object's own Vm goes back.
  void through(Vm& via) { via_ = &via; }

  PBXRESULT created() const { return created_; }
  bool alive() const { return object_ != nullptr; }
  IPBX_NonVisualObject* object() const { return object_; }
  pbobject handle() const { return handle_; }
  void destroy();

  // Calls a declared method by name: its holders are typed from the declaration line, each
  // argument converted to its parameter's type (missing ones are null), ref ones initialised
  // with the given value. Throws std::invalid_argument for a name that is not declared.
  Result call(const std::string& name, std::initializer_list<Value> args = {});
  Result call(const std::string& name, const std::vector<Value>& args);
  // By raw method number. For a declared number as call(); for any other, one holder per given
  // argument, typed from the value, and a null long result holder.
  Result invoke(pbmethodID mid, const std::vector<Value>& args = {});

  // Conveniences; each returns the method's stored result.
  pblong dostring(const std::string& text);
  pblong dofile(const std::string& path);
  pblong docall(pblong args, pblong results);
  pblong gettop();  // sgettop
  pblong pushnil();
  pblong pushlong(pblong v);
  pblong pushboolean(bool v);
  pblong pushdouble(pbdouble v);
  pblong pushstring(const std::string& v);
  pblong pushpowerobject(pbobject v);
  pblong spop(pblong n);
  pblong getglobal(const std::string& name);
  pblong setglobal(const std::string& name);
  pblong enablecall(bool on);
  pblong attach(const std::string& name, pbobject window);
  // The read methods: {result, the ref argument's value}.
  std::pair<pblong, pblong> tolong(pblong idx);
  std::pair<pblong, bool> toboolean(pblong idx);
  std::pair<pblong, pbdouble> todouble(pblong idx);
  std::pair<pblong, std::string> tostring(pblong idx);
  std::pair<pblong, pbobject> topowerobject(pblong idx);

 private:
  Result run(pbmethodID mid, const Declaration* decl, const Value* args, std::size_t count);

  Vm& vm_;
  Vm* via_ = &vm_;
  const Extension& ext_;
  pbobject handle_ = nullptr;
  IPBX_NonVisualObject* object_ = nullptr;
  PBXRESULT created_ = PBX_FAIL;
};

}  // namespace testhost

#endif

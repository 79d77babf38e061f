// The PowerBuilder native interface (PBNI, ANSI mode), declared slot for slot.
//
// The VM and the extension meet only through the virtual tables of these interfaces, a few
// plain structs and three exports. What reaches the binary is each virtual function's slot (its
// position in the table), its types and the calling convention, never its name: so every
// interface below declares exactly the host's slots, in the host's order, with the host's
// types, including the slots that moonbridge never calls (leaving one out shifts every later
// one). The comment after each function is its slot; tests/abi_test.cpp holds the compiled
// layout against these numbers.
//
// Virtual members use the compiler's default member convention: on 32-bit Windows that is
// thiscall (this in ECX, arguments on the stack, callee pops), which the VM's compiler and
// mingw-w64 g++ share.
//
// Text (LPCTSTR) is zero-terminated. An ANSI-mode extension receives and hands back narrow text
// in the machine's code page; a Unicode-mode one (MOONBRIDGE_UNICODE) UTF-16LE code units,
// wchar_t on Windows and char16_t elsewhere. Every slot stays where it is in both modes.
#ifndef MOONBRIDGE_HOST_PBNI_H
#define MOONBRIDGE_HOST_PBNI_H

#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
// In a 32-bit build __stdcall makes the exported function pop its own arguments and puts their
// size in the decorated name: PBX_CreateNonVisualObject takes four 4-byte pointers, so its name
// ends in @16. Changing a parameter list therefore changes the exported name as well. The macro
// belongs on the exports and their pointer types only, never on the virtual members, which use
// thiscall.
#define PBXCALL __stdcall
#else
#define PBXCALL
#endif

// 32-bit Windows exports only the decorated names that extension/moonbridge.def lists;
// dllexport would add undecorated duplicates to the export table.
#if defined(_WIN32) && !defined(_WIN64)
#define PBXEXPORT extern "C"
#elif defined(_WIN32)
// On 64-bit Windows an extern "C" name carries no decoration, so dllexport alone gives the host
// the plain name it looks up.
#define PBXEXPORT extern "C" __declspec(dllexport)
#else
// Default visibility keeps the exports in the shared object's dynamic symbol table even when the
// rest is compiled with hidden visibility.
#define PBXEXPORT extern "C" __attribute__((visibility("default")))
#endif

// ---- types ----

typedef int16_t pbint;
// pbuint, pbchar, pbmethodID and pbfieldID are all the same C++ type, uint16_t. The compiler
// neither reports a mix-up between them nor lets a function be overloaded on them, so only the
// declared name tells which one is meant.
typedef uint16_t pbuint;
// A plain long would be 64 bits on 64-bit Linux and would change the layout of PBArrayInfo and its
// bounds there, so the width is fixed by int32_t. Values of type size_t or int64_t need a range
// check before they are narrowed to it.
typedef int32_t pblong;  // `long` in the host's headers: 32 bits on Windows, x86 and x64 alike
typedef uint32_t pbulong;
// On 32-bit x86 such an argument takes two stack words. Since the callee pops the arguments, a
// wrong width here would leave the stack pointer off after the call, not just give a wrong value.
typedef int64_t pblonglong;
typedef uint8_t pbbyte;
// Test it against 0, not against 1: a host value of -1 is true and yet differs from 1. Going the
// other way, convert a condition to 0 or 1 first, because narrowing a wider integer can lose the
// truth: 0x10000 becomes 0 in 16 bits.
typedef int16_t pbboolean;  // 0 is false, any other value true
// It stays 16 bits wide in both text modes, while pbtchar is a single byte in ANSI mode. A pbchar
// therefore has to be converted before it is put into interface text, and a pointer to one is not
// an LPCTSTR.
typedef uint16_t pbchar;
// A float holds whole numbers exactly only up to 2^24: 16777217 stored in a pbreal reads back as
// 16777216. Use it only where the host's type is real.
typedef float pbreal;
// Whole numbers are exact up to 2^53, so a pblonglong does not always survive the way through a
// pbdouble: 9007199254740993 comes back as 9007199254740992.
typedef double pbdouble;
#if !defined(MOONBRIDGE_UNICODE)
// One unit is not always one character, since a double-byte code page spends two on some. Whether
// char is signed depends on the compiler, so convert bytes from 0x80 up to unsigned char before
// using them as an index or passing them to a ctype function.
typedef char pbtchar;  // one code unit of the interface's text
#elif defined(_WIN32)
typedef wchar_t pbtchar;
#else
// wchar_t is usually 32 bits outside Windows, so it could not stand for a UTF-16 unit here.
// Literals for this type are written u"...", not L"...", and a character above U+FFFF takes two
// units.
typedef char16_t pbtchar;
#endif
// <windows.h> declares a typedef of the same name that follows the UNICODE macro. Where both
// headers are included, UNICODE and MOONBRIDGE_UNICODE have to agree, or the two typedefs conflict
// and the compilation stops.
typedef const pbtchar* LPCTSTR;

// The failure codes listed below are negative and success is 0, so compare a result with PBX_OK.
// Using it directly as a condition reads backwards: PBX_FAIL is -1 and counts as true.
typedef int32_t PBXRESULT;
// Both kinds of id have 0xFFFF as their "none" value, which leaves 0 to 65534 for real ones. Zero
// does not mark failure, so a check such as "if (mid)" would throw away method 0.
typedef uint16_t pbmethodID;
typedef uint16_t pbfieldID;

// Opaque host handles, each a pointer to a distinct empty struct. A null handle is "empty".
typedef struct pbobject_ {}* pbobject;
// Because each handle points to a struct type of its own, passing a pbobject where a pbclass is
// expected does not compile. With void* typedefs every such mix-up would go through silently.
typedef struct pbclass_ {}* pbclass;
typedef struct pbgroup_ {}* pbgroup;
// A handle to a host string, not its characters. IPB_Session::GetString gives the text behind it
// and NewString makes a handle from text; casting between pbstring and LPCTSTR is never right.
typedef struct pbstring_ {}* pbstring;
typedef struct pbarray_ {}* pbarray;
// The session moves a decimal's value only as text, through SetDecimal and GetDecimalString, so it
// need not pass through a double. The text "0.1" is exactly one tenth as a decimal, while a double
// holds only the nearest binary fraction.
typedef struct pbdec_ {}* pbdec;
typedef struct pbdate_ {}* pbdate;
typedef struct pbtime_ {}* pbtime;
typedef struct pbdatetime_ {}* pbdatetime;
typedef struct pbblob_ {}* pbblob;
typedef struct pbproxyObject_ {}* pbproxyObject;

// ---- constants ----

enum : PBXRESULT {
  // The enum is unnamed and has PBXRESULT as its underlying type, so its constants convert to the
  // return type of the functions below without a cast. The numbers are the host's, gaps included;
  // none may be renumbered.
  PBX_OK = 0,
  PBX_FAIL = -1,
  PBX_E_INVALID_ARGUMENT = -4,
  PBX_E_INVOKE_FAILURE = -9,  // what Invoke returns for a method number it does not provide
  PBX_E_NO_SUCH_CLASS = -13,  // PBX_CreateNonVisualObject: the class is not provided
};

// Compare with this constant and not with -1. The 16-bit unsigned id is promoted to int before the
// comparison, so 0xFFFF becomes 65535 and "mid == -1" is false even for a missing method.
const pbmethodID kPbNoMethod = 0xFFFF;  // GetMethodID: no such method
const pbfieldID kPbNoField = 0xFFFF;    // Get…VarID / GetFieldID: no such variable

// Type codes of PowerBuilder values (GetType, Get…VarType, GetFieldType). 15 to 17 and 19 name
// no type.
enum pbvalue_type : pbuint {
  // The underlying type is pbuint, the type that GetType returns, so a code from the host can be
  // cast to this enum even if no enumerator has that value. A switch over it still needs a default
  // branch. There is no code for arrays, objects or enumerated types: IsArray, IsObject and IsEnum
  // answer those questions.
  pbvalue_notype = 0,
  pbvalue_int = 1,
  pbvalue_long = 2,
  pbvalue_real = 3,
  pbvalue_double = 4,
  pbvalue_dec = 5,
  pbvalue_string = 6,
  pbvalue_boolean = 7,
  pbvalue_any = 8,
  // The unsigned types do not follow their signed partners. The numeric codes are 1 to 5, 9, 10,
  // 20 and 21, so a range test such as 1 to 5 misses uint, ulong, longlong and byte.
  pbvalue_uint = 9,
  pbvalue_ulong = 10,
  pbvalue_blob = 11,
  pbvalue_date = 12,
  pbvalue_time = 13,
  pbvalue_datetime = 14,
  pbvalue_char = 18,
  pbvalue_longlong = 20,
  pbvalue_byte = 21,
};

// Group kinds (FindGroup). An int-sized enum.
enum pbgroup_type {
  // No underlying type is given, so the compiler picks one, which is int-sized with both the
  // Windows compilers and g++. An enumerator too large for an int could change that size, and with
  // it the argument that FindGroup receives.
  pbgroup_application = 0,
  pbgroup_datawindow = 1,
  pbgroup_function = 2,
  pbgroup_menu = 3,
  pbgroup_proxy = 4,
  pbgroup_structure = 5,
  pbgroup_userobject = 6,
  pbgroup_window = 7,
  pbgroup_unknown = 8,
};

// Routine kinds (GetMethodID). An int-sized enum.
enum PBRoutineType {
  // An event and a function can share a name, so the kind is part of the lookup. An id found as an
  // event goes to TriggerEvent, one found as a function to InvokeObjectFunction or
  // InvokeClassFunction.
  PBRT_FUNCTION = 0,
  PBRT_EVENT = 1,
  PBRT_ANY = 2,
};

// ---- structs and interfaces moonbridge only names ----

class IPB_Value;
// The declaration is needed ahead of the definition near the end, because
// IPB_Session::GetNativeInterface already returns a pointer to this class.
class IPBX_UserObject;
// Declared but not defined here, as is IPB_ResultSetAccessor: a pointer to it can be passed along,
// which is all the slots' types need, but nothing can be called through it.
class IPBX_Marshaler;
class IPB_ResultSetAccessor;

// What GetArrayInfo describes: numDimensions bounds follow the fixed part.
struct PBArrayInfo {
  // A plain enum, so this field is int-sized and 0 means bounded. The order of the two enumerators
  // is part of the binary layout.
  enum ArrayType { BoundedArray = 0, UnboundedArray = 1 };
  // The upper bound comes first, against the usual reading order. An array declared 1 to 10 is
  // {10, 1} in an initializer, and its extent is upperBound - lowerBound + 1 = 10 - 1 + 1 = 10
  // items.
  struct ArrayBound {
    pblong upperBound;
    pblong lowerBound;
  };
  // The order and widths of the fields fix the offsets the host uses. With 32-bit pointers they
  // are 0, 4, 8 and 10, with the bounds from 12. With 64-bit pointers itemGroup is aligned to 8,
  // which gives 0, 8, 16 and 18, with the bounds from 20.
  ArrayType arrayType;
  pbgroup itemGroup;
  // Kept as a pbuint and not as a pbvalue_type; the width is the same, but comparing it in a
  // switch over the enum takes a cast.
  pbuint valueType;
  pbuint numDimensions;
  // The one element stands for numDimensions of them, so sizeof counts only the first. With 32-bit
  // pointers sizeof is 20, while a two-dimensional array needs 12 + 2 * 8 = 28 bytes. Copying the
  // struct by value loses every bound after the first: work through the host's pointer until
  // ReleaseArrayInfo.
  ArrayBound bounds[1];
};

// ---- IPB_Value: one PowerBuilder value, owned by the host (an argument, a result, or a
// variable's holder) ----

class IPB_Value {
 public:
  virtual pbclass GetClass() = 0;                       // 0
  // Gives the code of the plain type only. Ask IsArray and IsObject before switching on it, since
  // pbvalue_type has no entry for either.
  virtual pbuint GetType() = 0;                         // 1
  virtual pbboolean IsArray() = 0;                      // 2
  virtual pbboolean IsObject() = 0;                     // 3
  virtual pbboolean IsEnum() = 0;                       // 4
  // For an argument passed by reference, what the setters store is seen by the caller after the
  // call; for one passed by value it is not.
  virtual pbboolean IsByRef() = 0;                      // 5
  // The getters below have no null flag, unlike those of IPB_Session, so a null int cannot be told
  // from a stored 0 by GetInt alone. Ask here first.
  virtual pbboolean IsNull() = 0;                       // 6
  virtual PBXRESULT SetToNull() = 0;                    // 7
  // A typed getter has no way to report that the value is of another type: it returns no result
  // code. Choose the getter by GetType, for example GetLong for code 2 and GetUint for code 9.
  virtual pbint GetInt() = 0;                           // 8
  virtual pbuint GetUint() = 0;                         // 9
  virtual pbboolean GetBool() = 0;                      // 10
  virtual pblong GetLong() = 0;                         // 11
  virtual pbulong GetUlong() = 0;                       // 12
  virtual pbreal GetReal() = 0;                         // 13
  virtual pbdouble GetDouble() = 0;                     // 14
  virtual pbdec GetDecimal() = 0;                       // 15
  virtual pbchar GetChar() = 0;                         // 16
  // Returns the handle; reading the characters takes a second step through the session's
  // GetString. GetDecimal, GetBlob and the date and time getters likewise return handles that only
  // the session can open.
  virtual pbstring GetString() = 0;                     // 17
  // <windows.h> defines GetObject as a macro for GetObjectA or GetObjectW, and GetClassName in the
  // same way. The renaming moves no slot, but the declaration, its overriders and its callers must
  // all be compiled with the macro in the same state, or the names no longer match.
  virtual pbobject GetObject() = 0;                     // 18
  virtual pbarray GetArray() = 0;                       // 19
  virtual pbtime GetTime() = 0;                         // 20
  virtual pbdate GetDate() = 0;                         // 21
  virtual pbdatetime GetDateTime() = 0;                 // 22
  virtual pblonglong GetLongLong() = 0;                 // 23
  virtual pbblob GetBlob() = 0;                         // 24
  // Unlike the getters, each setter reports its outcome. A result other than PBX_OK means the
  // value was not stored as asked, so a caller that drops the code loses the only sign of it.
  virtual PBXRESULT SetInt(pbint value) = 0;            // 25
  virtual PBXRESULT SetUint(pbuint value) = 0;          // 26
  virtual PBXRESULT SetBool(pbboolean value) = 0;       // 27
  virtual PBXRESULT SetLong(pblong value) = 0;          // 28
  virtual PBXRESULT SetUlong(pbulong value) = 0;        // 29
  virtual PBXRESULT SetReal(pbreal value) = 0;          // 30
  virtual PBXRESULT SetDouble(pbdouble value) = 0;      // 31
  virtual PBXRESULT SetDecimal(pbdec dec) = 0;          // 32
  virtual PBXRESULT SetChar(pbchar value) = 0;          // 33
  // The handle form and the text form below have separate names instead of being overloads. The
  // Microsoft C++ ABI places overloaded virtual functions together and in reverse order, so
  // overloads would not sit in the slots their declarations suggest. Keep every name in these
  // interfaces unique.
  virtual PBXRESULT SetPBString(pbstring value) = 0;    // 34
  // No length is passed, so the text ends at its first zero unit: the five characters a, b, zero,
  // c, d are stored as "ab". Data that may contain zeros belongs in a blob.
  virtual PBXRESULT SetString(LPCTSTR text) = 0;        // 35
  virtual PBXRESULT SetArray(pbarray value) = 0;        // 36
  virtual PBXRESULT SetTime(pbtime time) = 0;           // 37
  virtual PBXRESULT SetDate(pbdate date) = 0;           // 38
  virtual PBXRESULT SetDateTime(pbdatetime dt) = 0;     // 39
  virtual PBXRESULT SetLongLong(pblonglong value) = 0;  // 40
  virtual PBXRESULT SetBlob(pbblob blob) = 0;           // 41
  virtual PBXRESULT SetObject(pbobject value) = 0;      // 42
  virtual pbboolean IsReadOnly() = 0;                   // 43
  // The byte pair stands here, after IsReadOnly, and not beside the other numeric accessors.
  // Sorting it in with them would shift the slots that follow.
  virtual pbbyte GetByte() = 0;                         // 44
  virtual PBXRESULT SetByte(pbbyte value) = 0;          // 45

 protected:
  // Protected, so that code holding an IPB_Value pointer cannot delete what the host owns, while a
  // derived test class can still be destroyed as itself. It is not virtual because a virtual
  // destructor would take up entries in the table.
  ~IPB_Value() = default;
};

// ---- IPB_Arguments: the arguments of one call, counted from 0 in declaration order ----

class IPB_Arguments {
 public:
  // Counts in 16 bits signed, so a loop index of type int covers the whole range; cast it to pbint
  // for GetAt.
  virtual pbint GetCount() = 0;               // 0
  // Valid indexes run from 0 to GetCount() - 1: a call with three arguments has 0, 1 and 2. This
  // differs from array items, whose indexes start at the array's lower bound. The pointer is lent
  // by the host and is not for the caller to free.
  virtual IPB_Value* GetAt(pbint index) = 0;  // 1

 protected:
  // Protected and not virtual for the same reasons as in IPB_Value: it bars deletion through the
  // interface and adds no slot.
  ~IPB_Arguments() = default;
};

// One call: its arguments and its result holder. InitCallInfo fills it, FreeCallInfo frees it.
struct PBCallInfo {
  // The struct serves both directions. In Invoke it arrives filled. For a call into PowerScript
  // the caller passes an empty one to InitCallInfo, sets the arguments, invokes, reads returnValue
  // and then calls FreeCallInfo; the pointers must not be used after that. Three pointers in this
  // order, 12 or 24 bytes, are what the host expects.
  IPB_Arguments* pArgs;
  // Invoke delivers a method's result by calling a setter on this value. Its own PBXRESULT tells
  // only whether the call worked.
  IPB_Value* returnValue;
  pbclass returnClass;
};

// ---- IPB_Session: the calling PowerBuilder session ----
//
// Texts that GetString returns belong to the host; every Get…String text of a decimal, date,
// time or datetime is lent and goes back through the matching Release…String once copied.

class IPB_Session {
 public:
  virtual void Release() = 0;                  // 0
  // The usual start of a lookup: from the object to its class, from the class to an id by
  // GetMethodID or GetFieldID, and then back to the object with that id.
  virtual pbclass GetClass(pbobject obj) = 0;  // 1
  virtual pbgroup GetSystemGroup() = 0;        // 2
  // The id belongs to the class it was looked up in, so give the same cls to InitCallInfo. Compare
  // the result with kPbNoMethod before using it, since a failed lookup is reported in no other
  // way.
  virtual pbmethodID GetMethodID(pbclass cls, LPCTSTR methodName, PBRoutineType rt,
                                 LPCTSTR signature, pbboolean publicOnly) = 0;  // 3
  // Takes the parameter types in readable form, where GetMethodID expects the host's encoded
  // signature. The two strings are not interchangeable although both are LPCTSTR.
  virtual pbmethodID FindMatchingFunction(pbclass cls, LPCTSTR methodName, PBRoutineType rt,
                                          LPCTSTR readableSignature) = 0;                     // 4
  virtual pbmethodID GetMethodIDByEventID(pbclass cls, LPCTSTR eventID) = 0;                  // 5
  // Each successful call must be matched by one FreeCallInfo on every way out, early returns on
  // errors included, because the host allocates what the struct points to.
  virtual PBXRESULT InitCallInfo(pbclass cls, pbmethodID mid, PBCallInfo* ci) = 0;            // 6
  virtual void FreeCallInfo(PBCallInfo* ci) = 0;                                              // 7
  virtual void AddLocalRef(pbobject obj) = 0;                                                 // 8
  virtual void RemoveLocalRef(pbobject obj) = 0;                                              // 9
  // A local reference lasts no longer than the call or local frame it belongs to. An object handle
  // kept in a member for later calls needs a global reference, given back with RemoveGlobalRef
  // exactly once.
  virtual void AddGlobalRef(pbobject obj) = 0;                                                // 10
  virtual void RemoveGlobalRef(pbobject obj) = 0;                                             // 11
  // Every push needs its pop. Putting a frame around each round of a long loop lets the local
  // references made in that round go at once instead of piling up until the native call returns; a
  // handle from inside the frame must not be used after the pop.
  virtual void PushLocalFrame() = 0;                                                          // 12
  virtual void PopLocalFrame() = 0;                                                           // 13
  // Value and null flag travel separately throughout the Add...Argument functions, because a type
  // such as pbint has no bit pattern to spare for null. The family fills slots 14 to 31, except
  // for the byte version, which is in slot 271.
  virtual PBXRESULT AddIntArgument(PBCallInfo* ci, pbint value, pbboolean isNull) = 0;        // 14
  virtual PBXRESULT AddLongArgument(PBCallInfo* ci, pblong value, pbboolean isNull) = 0;      // 15
  virtual PBXRESULT AddRealArgument(PBCallInfo* ci, pbreal value, pbboolean isNull) = 0;      // 16
  virtual PBXRESULT AddDoubleArgument(PBCallInfo* ci, pbdouble value, pbboolean isNull) = 0;  // 17
  virtual PBXRESULT AddDecArgument(PBCallInfo* ci, pbdec value, pbboolean isNull) = 0;        // 18
  virtual PBXRESULT AddPBStringArgument(PBCallInfo* ci, pbstring value,
                                        pbboolean isNull) = 0;                               // 19
  virtual PBXRESULT AddStringArgument(PBCallInfo* ci, LPCTSTR value, pbboolean isNull) = 0;  // 20
  virtual PBXRESULT AddBoolArgument(PBCallInfo* ci, pbboolean value, pbboolean isNull) = 0;  // 21
  virtual PBXRESULT AddUintArgument(PBCallInfo* ci, pbuint value, pbboolean isNull) = 0;     // 22
  virtual PBXRESULT AddUlongArgument(PBCallInfo* ci, pbulong value, pbboolean isNull) = 0;   // 23
  virtual PBXRESULT AddBlobArgument(PBCallInfo* ci, pbblob value, pbboolean isNull) = 0;     // 24
  virtual PBXRESULT AddDateArgument(PBCallInfo* ci, pbdate value, pbboolean isNull) = 0;     // 25
  virtual PBXRESULT AddTimeArgument(PBCallInfo* ci, pbtime value, pbboolean isNull) = 0;     // 26
  virtual PBXRESULT AddDateTimeArgument(PBCallInfo* ci, pbdatetime value,
                                        pbboolean isNull) = 0;                            // 27
  virtual PBXRESULT AddCharArgument(PBCallInfo* ci, pbchar value, pbboolean isNull) = 0;  // 28
  virtual PBXRESULT AddLongLongArgument(PBCallInfo* ci, pblonglong value,
                                        pbboolean isNull) = 0;                                // 29
  virtual PBXRESULT AddObjectArgument(PBCallInfo* ci, pbobject value, pbboolean isNull) = 0;  // 30
  virtual PBXRESULT AddArrayArgument(PBCallInfo* ci, pbarray value, pbboolean isNull) = 0;    // 31
  // Takes a class and no instance, so it suits functions that need no object; a method of an
  // instance goes through InvokeObjectFunction with that object.
  virtual PBXRESULT InvokeClassFunction(pbclass cls, pbmethodID mid, PBCallInfo* ci) = 0;     // 32
  virtual PBXRESULT InvokeObjectFunction(pbobject obj, pbmethodID mid, PBCallInfo* ci) = 0;   // 33
  virtual PBXRESULT TriggerEvent(pbobject obj, pbmethodID mid, PBCallInfo* ci) = 0;           // 34
  // A PowerScript exception is a state of the session, not a C++ throw: it unwinds no C++ frame,
  // and a try block does not see it. Ask after each call into PowerScript, and fetch the exception
  // with GetException before ClearException discards it.
  virtual pbboolean HasExceptionThrown() = 0;                                                 // 35
  virtual pbobject GetException() = 0;                                                        // 36
  virtual void ClearException() = 0;                                                          // 37
  // Returns normally after recording the exception, so the native code has to stop by itself and
  // return from Invoke; the script sees the exception only then.
  virtual void ThrowException(pbobject ex) = 0;                                               // 38
  virtual pbgroup GetCurrGroup() = 0;                                                         // 39
  // Gives the group that FindClass needs as its first argument. Check for an empty handle in
  // between, as a name of the wrong kind finds nothing: a window is looked up with pbgroup_window,
  // a custom class with pbgroup_userobject.
  virtual pbgroup FindGroup(LPCTSTR name, pbgroup_type type) = 0;                             // 40
  virtual pbclass FindClass(pbgroup group, LPCTSTR name) = 0;                                 // 41
  virtual pbclass FindClassByClassID(pbgroup group, pbint classID) = 0;                       // 42
  virtual LPCTSTR GetClassName(pbclass cls) = 0;                                              // 43
  virtual pbclass GetSuperClass(pbclass cls) = 0;                                             // 44
  virtual pbclass GetSystemClass(pbclass cls) = 0;                                            // 45
  virtual pbboolean IsAutoInstantiate(pbclass cls) = 0;                                       // 46
  virtual pbobject NewObject(pbclass cls) = 0;                                                // 47
  virtual pbfieldID GetFieldID(pbclass cls, LPCTSTR name) = 0;                                // 48
  virtual pbuint GetFieldType(pbclass cls, pbfieldID fid) = 0;                                // 49
  // The count is 32 bits wide and a pbfieldID only 16. A loop counting in pbfieldID would wrap
  // from 65535 to 0 and never reach a larger count, so count in pbulong and cast for each call.
  virtual pbulong GetNumOfFields(pbclass cls) = 0;                                            // 50
  virtual LPCTSTR GetFieldName(pbclass cls, pbfieldID fid) = 0;                               // 51
  virtual pbboolean IsFieldNull(pbobject obj, pbfieldID fid) = 0;                             // 52
  virtual void SetFieldToNull(pbobject obj, pbfieldID value) = 0;                             // 53
  virtual pbboolean IsFieldArray(pbclass cls, pbfieldID fid) = 0;                             // 54
  virtual pbboolean IsFieldObject(pbclass cls, pbfieldID fid) = 0;                            // 55
  virtual PBXRESULT UpdateField(pbobject obj, pbfieldID fid) = 0;                             // 56
  // The null state comes back through isNull together with the value, which saves a call to
  // IsFieldNull. When the flag is nonzero the returned value means nothing, so look at the flag
  // first: a null field and a field holding 0 may return the same number.
  virtual pbint GetIntField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;              // 57
  virtual pblong GetLongField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;            // 58
  virtual pbreal GetRealField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;            // 59
  virtual pbdouble GetDoubleField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;        // 60
  virtual pbdec GetDecField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;              // 61
  virtual pbstring GetStringField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;        // 62
  virtual pbboolean GetBoolField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;         // 63
  virtual pbuint GetUintField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;            // 64
  virtual pbulong GetUlongField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;          // 65
  virtual pbblob GetBlobField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;            // 66
  virtual pbdate GetDateField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;            // 67
  virtual pbtime GetTimeField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;            // 68
  virtual pbdatetime GetDateTimeField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;    // 69
  virtual pbchar GetCharField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;            // 70
  virtual pblonglong GetLongLongField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;    // 71
  virtual pbobject GetObjectField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;        // 72
  virtual pbarray GetArrayField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;          // 73
  // The setters take no null flag; SetFieldToNull is the way to store null. The object must be of
  // the class that the id was looked up in, since the id alone does not say which class it came
  // from.
  virtual PBXRESULT SetIntField(pbobject obj, pbfieldID fid, pbint value) = 0;                // 74
  virtual PBXRESULT SetLongField(pbobject obj, pbfieldID fid, pblong value) = 0;              // 75
  virtual PBXRESULT SetRealField(pbobject obj, pbfieldID fid, pbreal value) = 0;              // 76
  virtual PBXRESULT SetDoubleField(pbobject obj, pbfieldID fid, pbdouble value) = 0;          // 77
  virtual PBXRESULT SetDecField(pbobject obj, pbfieldID fid, pbdec value) = 0;                // 78
  virtual PBXRESULT SetPBStringField(pbobject obj, pbfieldID fid, pbstring value) = 0;        // 79
  virtual PBXRESULT SetStringField(pbobject obj, pbfieldID fid, LPCTSTR value) = 0;           // 80
  virtual PBXRESULT SetBoolField(pbobject obj, pbfieldID fid, pbboolean value) = 0;           // 81
  virtual PBXRESULT SetUintField(pbobject obj, pbfieldID fid, pbuint value) = 0;              // 82
  virtual PBXRESULT SetUlongField(pbobject obj, pbfieldID fid, pbulong value) = 0;            // 83
  virtual PBXRESULT SetBlobField(pbobject obj, pbfieldID fid, pbblob value) = 0;              // 84
  virtual PBXRESULT SetDateField(pbobject obj, pbfieldID fid, pbdate value) = 0;              // 85
  virtual PBXRESULT SetTimeField(pbobject obj, pbfieldID fid, pbtime value) = 0;              // 86
  virtual PBXRESULT SetDateTimeField(pbobject obj, pbfieldID fid, pbdatetime value) = 0;      // 87
  virtual PBXRESULT SetCharField(pbobject obj, pbfieldID fid, pbchar value) = 0;              // 88
  virtual PBXRESULT SetLongLongField(pbobject obj, pbfieldID fid, pblonglong value) = 0;      // 89
  virtual PBXRESULT SetObjectField(pbobject obj, pbfieldID fid, pbobject value) = 0;          // 90
  virtual PBXRESULT SetArrayField(pbobject obj, pbfieldID fid, pbarray value) = 0;            // 91
  // Shared variables repeat the field functions with a group in place of the object. From the
  // getters on, each slot is the field's slot plus 41: GetIntField is 57 and GetIntSharedVar 98,
  // SetArrayField is 91 and SetArraySharedVar 132. An id is valid only with the group it was
  // looked up in.
  virtual pbfieldID GetSharedVarID(pbgroup group, LPCTSTR name) = 0;                          // 92
  virtual pbuint GetSharedVarType(pbgroup group, pbfieldID fid) = 0;                          // 93
  virtual pbboolean IsSharedVarNull(pbgroup group, pbfieldID fid) = 0;                        // 94
  virtual void SetSharedVarToNull(pbgroup group, pbfieldID value) = 0;                        // 95
  virtual pbboolean IsSharedVarArray(pbgroup group, pbfieldID fid) = 0;                       // 96
  virtual pbboolean IsSharedVarObject(pbgroup group, pbfieldID fid) = 0;                      // 97
  virtual pbint GetIntSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;         // 98
  virtual pblong GetLongSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;       // 99
  virtual pbreal GetRealSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;       // 100
  virtual pbdouble GetDoubleSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;   // 101
  virtual pbdec GetDecSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;         // 102
  virtual pbstring GetStringSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;   // 103
  virtual pbboolean GetBoolSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;    // 104
  virtual pbuint GetUintSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;       // 105
  virtual pbulong GetUlongSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;     // 106
  virtual pbblob GetBlobSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;       // 107
  virtual pbdate GetDateSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;       // 108
  virtual pbtime GetTimeSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;       // 109
  virtual pbdatetime GetDateTimeSharedVar(pbgroup group, pbfieldID fid,
                                          pbboolean& isNull) = 0;                        // 110
  virtual pbchar GetCharSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;  // 111
  virtual pblonglong GetLongLongSharedVar(pbgroup group, pbfieldID fid,
                                          pbboolean& isNull) = 0;                            // 112
  virtual pbobject GetObjectSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;  // 113
  virtual pbarray GetArraySharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;    // 114
  virtual PBXRESULT SetIntSharedVar(pbgroup group, pbfieldID fid, pbint value) = 0;          // 115
  virtual PBXRESULT SetLongSharedVar(pbgroup group, pbfieldID fid, pblong value) = 0;        // 116
  virtual PBXRESULT SetRealSharedVar(pbgroup group, pbfieldID fid, pbreal value) = 0;        // 117
  virtual PBXRESULT SetDoubleSharedVar(pbgroup group, pbfieldID fid, pbdouble value) = 0;    // 118
  virtual PBXRESULT SetDecSharedVar(pbgroup group, pbfieldID fid, pbdec value) = 0;          // 119
  virtual PBXRESULT SetPBStringSharedVar(pbgroup group, pbfieldID fid, pbstring value) = 0;  // 120
  virtual PBXRESULT SetStringSharedVar(pbgroup group, pbfieldID fid, LPCTSTR value) = 0;     // 121
  virtual PBXRESULT SetBoolSharedVar(pbgroup group, pbfieldID fid, pbboolean value) = 0;     // 122
  virtual PBXRESULT SetUintSharedVar(pbgroup group, pbfieldID fid, pbuint value) = 0;        // 123
  virtual PBXRESULT SetUlongSharedVar(pbgroup group, pbfieldID fid, pbulong value) = 0;      // 124
  virtual PBXRESULT SetBlobSharedVar(pbgroup group, pbfieldID fid, pbblob value) = 0;        // 125
  virtual PBXRESULT SetDateSharedVar(pbgroup group, pbfieldID fid, pbdate value) = 0;        // 126
  virtual PBXRESULT SetTimeSharedVar(pbgroup group, pbfieldID fid, pbtime value) = 0;        // 127
  virtual PBXRESULT SetDateTimeSharedVar(pbgroup group, pbfieldID fid,
                                         pbdatetime value) = 0;                        // 128
  virtual PBXRESULT SetCharSharedVar(pbgroup group, pbfieldID fid, pbchar value) = 0;  // 129
  virtual PBXRESULT SetLongLongSharedVar(pbgroup group, pbfieldID fid,
                                         pblonglong value) = 0;                            // 130
  virtual PBXRESULT SetObjectSharedVar(pbgroup group, pbfieldID fid, pbobject value) = 0;  // 131
  virtual PBXRESULT SetArraySharedVar(pbgroup group, pbfieldID fid, pbarray value) = 0;    // 132
  // Global variables need no container, only the id. Each of these slots is the shared variable's
  // slot plus 41, from GetSharedVarID at 92 and GetGlobalVarID at 133 to the array setters at 132
  // and 173, which helps to check the numbering after an edit.
  virtual pbfieldID GetGlobalVarID(LPCTSTR name) = 0;                                      // 133
  virtual pbuint GetGlobalVarType(pbfieldID fid) = 0;                                      // 134
  virtual pbboolean IsGlobalVarNull(pbfieldID fid) = 0;                                    // 135
  virtual void SetGlobalVarToNull(pbfieldID value) = 0;                                    // 136
  virtual pbboolean IsGlobalVarArray(pbfieldID fid) = 0;                                   // 137
  virtual pbboolean IsGlobalVarObject(pbfieldID fid) = 0;                                  // 138
  virtual pbint GetIntGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                     // 139
  virtual pblong GetLongGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                   // 140
  virtual pbreal GetRealGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                   // 141
  virtual pbdouble GetDoubleGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;               // 142
  virtual pbdec GetDecGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                     // 143
  virtual pbstring GetStringGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;               // 144
  virtual pbboolean GetBoolGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                // 145
  virtual pbuint GetUintGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                   // 146
  virtual pbulong GetUlongGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                 // 147
  virtual pbblob GetBlobGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                   // 148
  virtual pbdate GetDateGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                   // 149
  virtual pbtime GetTimeGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                   // 150
  virtual pbdatetime GetDateTimeGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;           // 151
  virtual pbchar GetCharGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                   // 152
  virtual pblonglong GetLongLongGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;           // 153
  virtual pbobject GetObjectGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;               // 154
  virtual pbarray GetArrayGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                 // 155
  virtual PBXRESULT SetIntGlobalVar(pbfieldID fid, pbint value) = 0;                       // 156
  virtual PBXRESULT SetLongGlobalVar(pbfieldID fid, pblong value) = 0;                     // 157
  virtual PBXRESULT SetRealGlobalVar(pbfieldID fid, pbreal value) = 0;                     // 158
  virtual PBXRESULT SetDoubleGlobalVar(pbfieldID fid, pbdouble value) = 0;                 // 159
  virtual PBXRESULT SetDecGlobalVar(pbfieldID fid, pbdec value) = 0;                       // 160
  virtual PBXRESULT SetPBStringGlobalVar(pbfieldID fid, pbstring value) = 0;               // 161
  virtual PBXRESULT SetStringGlobalVar(pbfieldID fid, LPCTSTR value) = 0;                  // 162
  virtual PBXRESULT SetBoolGlobalVar(pbfieldID fid, pbboolean value) = 0;                  // 163
  virtual PBXRESULT SetUintGlobalVar(pbfieldID fid, pbuint value) = 0;                     // 164
  virtual PBXRESULT SetUlongGlobalVar(pbfieldID fid, pbulong value) = 0;                   // 165
  virtual PBXRESULT SetBlobGlobalVar(pbfieldID fid, pbblob value) = 0;                     // 166
  virtual PBXRESULT SetDateGlobalVar(pbfieldID fid, pbdate value) = 0;                     // 167
  virtual PBXRESULT SetTimeGlobalVar(pbfieldID fid, pbtime value) = 0;                     // 168
  virtual PBXRESULT SetDateTimeGlobalVar(pbfieldID fid, pbdatetime value) = 0;             // 169
  virtual PBXRESULT SetCharGlobalVar(pbfieldID fid, pbchar value) = 0;                     // 170
  virtual PBXRESULT SetLongLongGlobalVar(pbfieldID fid, pblonglong value) = 0;             // 171
  virtual PBXRESULT SetObjectGlobalVar(pbfieldID fid, pbobject value) = 0;                 // 172
  virtual PBXRESULT SetArrayGlobalVar(pbfieldID fid, pbarray value) = 0;                   // 173
  // Ask this before GetNativeInterface, as an object written in PowerScript has no native object
  // behind it.
  virtual pbboolean IsNativeObject(pbobject obj) = 0;                                      // 174
  // The result is typed only as the base class. Casting it to a class of one's own is right only
  // if the object's class is known to be that one, because another extension may have made it. The
  // pointer remains the host's to destroy.
  virtual IPBX_UserObject* GetNativeInterface(pbobject obj) = 0;                           // 175
  // bounds must point to as many entries as dimension says, each with its upper bound first. A 3
  // by 4 array counted from 1 takes dimension 2 and {{3, 1}, {4, 1}}.
  virtual pbarray NewBoundedSimpleArray(pbuint type, pbuint dimension,
                                        PBArrayInfo::ArrayBound* bounds) = 0;  // 176
  // Without bounds there is nothing to give but the element type: an unbounded array has one
  // dimension, and its items count from 1.
  virtual pbarray NewUnboundedSimpleArray(pbuint type) = 0;                    // 177
  virtual pbarray NewBoundedObjectArray(pbclass cls, pbuint dimension,
                                        PBArrayInfo::ArrayBound* bounds) = 0;               // 178
  virtual pbarray NewUnboundedObjectArray(pbclass cls) = 0;                                 // 179
  virtual pblong GetArrayLength(pbarray array) = 0;                                         // 180
  // The description is allocated by the host and must go back through ReleaseArrayInfo, not
  // through free or delete, which belong to another runtime library. Read numDimensions before
  // touching any bound after the first.
  virtual PBArrayInfo* GetArrayInfo(pbarray array) = 0;                                     // 181
  virtual PBXRESULT ReleaseArrayInfo(PBArrayInfo* info) = 0;                                // 182
  // dim is a plain pointer here, so the host cannot see how many indexes it holds: there must be
  // one per dimension. They count from each dimension's lowerBound, so with bounds {10, 1} the
  // valid indexes are 1 to 10 and 0 is outside. The same holds for all array item functions.
  virtual pbboolean IsArrayItemNull(pbarray array, pblong dim[]) = 0;                       // 183
  virtual void SetArrayItemToNull(pbarray array, pblong value[]) = 0;                       // 184
  // The items of an any array can differ in type, so one answer does not serve for the whole
  // array; ask for each item there.
  virtual pbuint GetArrayItemType(pbarray array, pblong dim[]) = 0;                         // 185
  virtual pbint GetIntArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;        // 186
  virtual pblong GetLongArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;      // 187
  virtual pbreal GetRealArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;      // 188
  virtual pbdouble GetDoubleArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;  // 189
  virtual pbdec GetDecArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;        // 190
  virtual pbstring GetStringArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;  // 191
  virtual pbboolean GetBoolArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;   // 192
  virtual pbuint GetUintArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;      // 193
  virtual pbulong GetUlongArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;    // 194
  virtual pbblob GetBlobArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;      // 195
  virtual pbdate GetDateArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;      // 196
  virtual pbtime GetTimeArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;      // 197
  virtual pbdatetime GetDateTimeArrayItem(pbarray array, pblong dim[],
                                          pbboolean& isNull) = 0;                       // 198
  virtual pbchar GetCharArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;  // 199
  virtual pblonglong GetLongLongArrayItem(pbarray array, pblong dim[],
                                          pbboolean& isNull) = 0;                             // 200
  // The item getters end with objects and offer none for an array inside an array. Several
  // dimensions are expressed by more entries in dim.
  virtual pbobject GetObjectArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;    // 201
  virtual PBXRESULT SetIntArrayItem(pbarray array, pblong dim[], pbint value) = 0;            // 202
  virtual PBXRESULT SetLongArrayItem(pbarray array, pblong dim[], pblong value) = 0;          // 203
  virtual PBXRESULT SetRealArrayItem(pbarray array, pblong dim[], pbreal value) = 0;          // 204
  virtual PBXRESULT SetDoubleArrayItem(pbarray array, pblong dim[], pbdouble value) = 0;      // 205
  virtual PBXRESULT SetDecArrayItem(pbarray array, pblong dim[], pbdec value) = 0;            // 206
  virtual PBXRESULT SetPBStringArrayItem(pbarray array, pblong dim[], pbstring value) = 0;    // 207
  virtual PBXRESULT SetStringArrayItem(pbarray array, pblong dim[], LPCTSTR value) = 0;       // 208
  virtual PBXRESULT SetBoolArrayItem(pbarray array, pblong dim[], pbboolean value) = 0;       // 209
  virtual PBXRESULT SetUintArrayItem(pbarray array, pblong dim[], pbuint value) = 0;          // 210
  virtual PBXRESULT SetUlongArrayItem(pbarray array, pblong dim[], pbulong value) = 0;        // 211
  virtual PBXRESULT SetBlobArrayItem(pbarray array, pblong dim[], pbblob value) = 0;          // 212
  virtual PBXRESULT SetDateArrayItem(pbarray array, pblong dim[], pbdate value) = 0;          // 213
  virtual PBXRESULT SetTimeArrayItem(pbarray array, pblong dim[], pbtime value) = 0;          // 214
  virtual PBXRESULT SetDateTimeArrayItem(pbarray array, pblong dim[], pbdatetime value) = 0;  // 215
  virtual PBXRESULT SetCharArrayItem(pbarray array, pblong dim[], pbchar value) = 0;          // 216
  virtual PBXRESULT SetLongLongArrayItem(pbarray array, pblong dim[], pblonglong value) = 0;  // 217
  virtual PBXRESULT SetObjectArrayItem(pbarray array, pblong dim[], pbobject value) = 0;      // 218
  virtual pbstring NewString(LPCTSTR text) = 0;                                               // 219
  virtual PBXRESULT SetString(pbstring str, LPCTSTR text) = 0;                                // 220
  virtual pblong GetStringLength(pbstring str) = 0;                                           // 221
  virtual LPCTSTR GetString(pbstring str) = 0;                                                // 222
  // The length is explicit, so a blob can hold zero bytes that would cut an LPCTSTR short. It is a
  // signed 32-bit number: check a size_t against 2147483647 before narrowing it, since 3000000000
  // would arrive as -1294967296.
  virtual pbblob NewBlob(const void* data, pblong length) = 0;                                // 223
  virtual PBXRESULT SetBlob(pbblob blob, const void* data, pblong length) = 0;                // 224
  virtual pblong GetBlobLength(pbblob blob) = 0;                                              // 225
  // The pointer comes without a length and the data has no terminator, so read only as many bytes
  // as GetBlobLength reports for the same blob.
  virtual void* GetBlob(pbblob blob) = 0;                                                     // 226
  // Dates, times and datetimes are made in two steps: the New function yields the handle and the
  // matching Set function fills it. Only the second step returns a result code, and that is where
  // parts that form no valid date can be refused.
  virtual pbdate NewDate() = 0;                                                               // 227
  virtual pbtime NewTime() = 0;                                                               // 228
  virtual pbdatetime NewDateTime() = 0;                                                       // 229
  virtual PBXRESULT SetDate(pbdate date, pbint year, pbint month, pbint day) = 0;             // 230
  // Seconds are a double and carry the fraction: 30.25 is 30 seconds and 250 milliseconds. Hours
  // and minutes are whole numbers.
  virtual PBXRESULT SetTime(pbtime time, pbint hour, pbint minute, pbdouble second) = 0;      // 231
  virtual PBXRESULT SetDateTime(pbdatetime dt, pbint year, pbint month, pbint day, pbint hour,
                                pbint minute, pbdouble second) = 0;                     // 232
  virtual PBXRESULT CopyDateTime(pbdatetime dest, pbdatetime src) = 0;                  // 233
  // The parts come back through pointers to pbint, which is 16 bits. Passing the address of an int
  // through a cast would set only half of it.
  virtual PBXRESULT SplitDate(pbdate date, pbint* year, pbint* month, pbint* day) = 0;  // 234
  virtual PBXRESULT SplitTime(pbtime time, pbint* hour, pbint* minute,
                              pbdouble* second) = 0;  // 235
  virtual PBXRESULT SplitDateTime(pbdatetime dt, pbint* year, pbint* month, pbint* day, pbint* hour,
                                  pbint* minute, pbdouble* second) = 0;                       // 236
  virtual LPCTSTR GetDateString(pbdate date) = 0;                                             // 237
  virtual void ReleaseDateString(LPCTSTR text) = 0;                                           // 238
  virtual LPCTSTR GetTimeString(pbtime time) = 0;                                             // 239
  virtual void ReleaseTimeString(LPCTSTR text) = 0;                                           // 240
  virtual LPCTSTR GetDateTimeString(pbdatetime dt) = 0;                                       // 241
  virtual void ReleaseDateTimeString(LPCTSTR text) = 0;                                       // 242
  // As with dates, the new decimal gets its value in a second call, SetDecimal, whose result tells
  // whether the text was accepted.
  virtual pbdec NewDecimal() = 0;                                                             // 243
  virtual PBXRESULT SetDecimal(pbdec dec, LPCTSTR text) = 0;                                  // 244
  virtual LPCTSTR GetDecimalString(pbdec dec) = 0;                                            // 245
  virtual void ReleaseDecimalString(LPCTSTR text) = 0;                                        // 246
  virtual pbproxyObject NewProxyObject(pbclass cls) = 0;                                      // 247
  virtual PBXRESULT SetMarshaler(pbproxyObject proxy, IPBX_Marshaler* marshaler) = 0;         // 248
  virtual IPBX_Marshaler* GetMarshaler(pbproxyObject proxy) = 0;                              // 249
  // An argument or result holder is gone once its call ends. A value that has to be held longer is
  // acquired here, or from an array item by the next function, and handed back through
  // ReleaseValue.
  virtual IPB_Value* AcquireValue(IPB_Value* value) = 0;                                      // 250
  virtual IPB_Value* AcquireArrayItemValue(pbarray array, pblong dim[]) = 0;                  // 251
  virtual void SetValue(IPB_Value* dest, IPB_Value* src) = 0;                                 // 252
  virtual void SetArrayItemValue(pbarray array, pblong dim[], IPB_Value* src) = 0;            // 253
  virtual void ReleaseValue(IPB_Value* value) = 0;                                            // 254
  // The session stores the bare pointer under the name. A void* carries neither type nor
  // destructor, so the host cannot free what it points to: whoever set it has to remove the entry
  // and delete the data, and must cast the result of GetProp to the same type that was stored.
  virtual void SetProp(LPCTSTR name, void* data) = 0;                                         // 255
  virtual void* GetProp(LPCTSTR name) = 0;                                                    // 256
  virtual void RemoveProp(LPCTSTR name) = 0;                                                  // 257
  // Handling a message can run event scripts, and these can call back into the extension before
  // this function returns. Leave the native object in a consistent state before calling it.
  virtual pbboolean ProcessPBMessage() = 0;                                                   // 258
  virtual pblong GetEnumItemValue(LPCTSTR enumName, LPCTSTR itemName) = 0;                    // 259
  virtual LPCTSTR GetEnumItemName(LPCTSTR enumName, pblong itemValue) = 0;                    // 260
  // An any variable has no fixed C++ type, so the four GetPBAny... functions return an IPB_Value;
  // its GetType then tells which typed getter fits.
  virtual IPB_Value* GetPBAnyField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;       // 261
  virtual IPB_Value* GetPBAnySharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;  // 262
  virtual IPB_Value* GetPBAnyGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                 // 263
  virtual IPB_Value* GetPBAnyArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;   // 264
  virtual pbobject CreateResultSet(IPB_ResultSetAccessor* accessor) = 0;                      // 265
  // An accessor obtained here goes back through ReleaseResultSetAccessor, the next slot.
  virtual IPB_ResultSetAccessor* GetResultSetAccessor(pbobject obj) = 0;                      // 266
  virtual void ReleaseResultSetAccessor(IPB_ResultSetAccessor* accessor) = 0;                 // 267
  virtual pbboolean RestartRequested() = 0;                                                   // 268
  virtual pbboolean HasPBVisualObject() = 0;                                                  // 269
  virtual void SetDebugTrace(LPCTSTR traceFile) = 0;                                          // 270
  // The byte functions for arguments, fields, shared and global variables and array items are
  // gathered in slots 271 to 279, away from their families. Moving them next to their siblings
  // would shift nearly the whole table.
  virtual PBXRESULT AddByteArgument(PBCallInfo* ci, pbbyte value, pbboolean isNull) = 0;      // 271
  virtual pbbyte GetByteField(pbobject obj, pbfieldID fid, pbboolean& isNull) = 0;            // 272
  virtual PBXRESULT SetByteField(pbobject obj, pbfieldID fid, pbbyte value) = 0;              // 273
  virtual pbbyte GetByteSharedVar(pbgroup group, pbfieldID fid, pbboolean& isNull) = 0;       // 274
  virtual PBXRESULT SetByteSharedVar(pbgroup group, pbfieldID fid, pbbyte value) = 0;         // 275
  virtual pbbyte GetByteGlobalVar(pbfieldID fid, pbboolean& isNull) = 0;                      // 276
  virtual PBXRESULT SetByteGlobalVar(pbfieldID fid, pbbyte value) = 0;                        // 277
  virtual pbbyte GetByteArrayItem(pbarray array, pblong dim[], pbboolean& isNull) = 0;        // 278
  virtual PBXRESULT SetByteArrayItem(pbarray array, pblong dim[], pbbyte value) = 0;          // 279
  virtual void ReleaseString(LPCTSTR text) = 0;                                               // 280
  // The caller supplies the array's description, so one GetArrayInfo can serve a loop over many
  // items, with ReleaseArrayInfo after the loop.
  virtual PBXRESULT SetLargeUnboundedByteArrayItem(pbarray array, pblong dim[], pbbyte value,
                                                   PBArrayInfo* info) = 0;  // 281
  // These nine keep the table at 291 entries, 0 to 290. They are pure like the rest, so a class
  // that plays the host in a test has to define them too before it can be instantiated.
  virtual void reserved2() = 0;                                             // 282
  virtual void reserved3() = 0;                                             // 283
  virtual void reserved4() = 0;                                             // 284
  virtual void reserved5() = 0;                                             // 285
  virtual void reserved6() = 0;                                             // 286
  virtual void reserved7() = 0;                                             // 287
  virtual void reserved8() = 0;                                             // 288
  virtual void reserved9() = 0;                                             // 289
  virtual void reserved10() = 0;                                            // 290

 protected:
  // Protected and not virtual as in IPB_Value, so the reserved slot 290 remains the last entry and
  // nobody can delete the host's session through this pointer.
  ~IPB_Session() = default;
};

// ---- the native object behind a PowerBuilder instance ----
//
// The host calls Invoke for each method call and Destroy once, at the end. The virtual
// destructor comes last in the table; the host never calls it.

class IPBX_UserObject {
 public:
  // No C++ exception may leave this function: the caller is the VM, built by another compiler,
  // whose frames cannot be relied on to unwind it. An implementation catches everything and
  // answers with a PBXRESULT, or passes the error to the script by ThrowException.
  virtual PBXRESULT Invoke(IPB_Session* session, pbobject obj, pbmethodID mid,
                           PBCallInfo* ci) = 0;  // 0
  // The object is freed here, on the extension's side, because the module that allocated it has to
  // release it with its own runtime library; typically the body is "delete this". No member may be
  // touched afterwards.
  virtual void Destroy() = 0;                    // 1
  // Being virtual, it lets a delete through a base pointer run the derived destructor. g++ outside
  // Windows gives a virtual destructor two table entries and the Microsoft ABI one; placed last,
  // the difference moves neither Invoke nor Destroy.
  virtual ~IPBX_UserObject() {}                  // 2
};

// Adds no virtual function, so its table equals the base's. Virtual functions of a derived class
// come after these entries and do not disturb the host.
class IPBX_NonVisualObject : public IPBX_UserObject {};

// ---- the exports, as the host calls them ----

typedef pblong(PBXCALL* PBX_GetVersion_t)();
// The host reads the text after the function has returned, so it must lie in static storage; a
// pointer into a local string would already be dangling.
typedef LPCTSTR(PBXCALL* PBX_GetDescription_t)();
// One export serves every class of the extension: className selects which native object to make.
// The object goes back through the last parameter, with PBX_OK as the result, and from then on
// belongs to the host until it calls Destroy. An unknown name is answered with
// PBX_E_NO_SUCH_CLASS.
typedef PBXRESULT(PBXCALL* PBX_CreateNonVisualObject_t)(IPB_Session* session, pbobject obj,
                                                        LPCTSTR className,
                                                        IPBX_NonVisualObject** object);

#endif

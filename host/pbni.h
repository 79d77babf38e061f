// The PowerBuilder native interface as moonbridge uses it: handle and value types, the value
// holder, the argument list, the call information, the session and the native object base.
//
// Every host operation is a pure virtual member; the VM (or testhost/) implements them. Text
// crosses as narrow, zero-terminated byte strings. Status results (PBXRESULT) of setters and
// invocations are declared so a host can report them; the extension examines only the few it
// needs to stay safe.
#ifndef MOONBRIDGE_HOST_PBNI_H
#define MOONBRIDGE_HOST_PBNI_H

#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define PBXCALL __stdcall
#else
#define PBXCALL
#endif

// 32-bit Windows exports only the decorated names that extension/moonbridge.def lists;
// dllexport would add undecorated duplicates to the export table.
#if defined(_WIN32) && !defined(_WIN64)
#define PBXEXPORT extern "C"
#elif defined(_WIN32)
#define PBXEXPORT extern "C" __declspec(dllexport)
#else
#define PBXEXPORT extern "C" __attribute__((visibility("default")))
#endif

typedef int16_t pbint;
typedef uint16_t pbuint;
typedef int32_t pblong;
typedef uint32_t pbulong;
typedef int64_t pblonglong;
typedef uint8_t pbbyte;
typedef int16_t pbboolean;  // 0 is false, any other value true
typedef uint16_t pbchar;    // a 16-bit character code
typedef float pbreal;
typedef double pbdouble;
typedef const char* LPCSTR;

typedef int32_t PBXRESULT;
typedef uint16_t pbmethodID;
typedef uint16_t pbfieldID;

// Opaque host handles. A null handle is "empty".
typedef struct pbobject_* pbobject;
typedef struct pbclass_* pbclass;
typedef struct pbgroup_* pbgroup;
typedef struct pbstring_* pbstring;
typedef struct pbdec_* pbdec;
typedef struct pbblob_* pbblob;
typedef struct pbdate_* pbdate;
typedef struct pbtime_* pbtime;
typedef struct pbdatetime_* pbdatetime;

enum : PBXRESULT {
  PBX_OK = 0,
  PBX_FAIL = -1,
  PBX_E_INVALID_ARGUMENT = -5,
  PBX_E_NO_SUCH_METHOD = -9,  // Invoke: the method number names no method
  PBX_E_NO_SUCH_CLASS = -13,  // PBX_CreateNonVisualObject: the class is not provided
};

const pbmethodID kPbNoMethod = 0xFFFF;  // GetMethodID: no such method
const pbfieldID kPbNoField = 0xFFFF;    // Get…VarID / GetFieldID: no such variable

// Type codes of PowerBuilder values (GetType, Get…VarType, GetFieldType). 15 to 17 and 19 name
// no type.
enum pbvalue_type : pbuint {
  pbvalue_notype = 0,
  pbvalue_int = 1,
  pbvalue_long = 2,
  pbvalue_real = 3,
  pbvalue_double = 4,
  pbvalue_dec = 5,
  pbvalue_string = 6,
  pbvalue_boolean = 7,
  pbvalue_any = 8,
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

// Group kinds for FindGroup.
enum pbgroup_type : pbint {
  pbgroup_function = 2,
  pbgroup_userobject = 6,
  pbgroup_window = 7,
};

// Routine kinds for GetMethodID.
enum PBRoutineType : pbint {
  PBRT_FUNCTION = 0,
  PBRT_EVENT = 1,
};

// One PowerBuilder value, owned by the host: an argument, a result, or a variable's holder.
class IPB_Value {
 public:
  virtual pbboolean IsNull() = 0;
  virtual pbboolean IsObject() = 0;
  virtual pbboolean IsArray() = 0;
  virtual pbboolean IsEnum() = 0;
  virtual pbuint GetType() = 0;

  virtual pbint GetInt() = 0;
  virtual pbuint GetUint() = 0;
  virtual pbboolean GetBool() = 0;
  virtual pblong GetLong() = 0;
  virtual pbulong GetUlong() = 0;
  virtual pbreal GetReal() = 0;
  virtual pbdouble GetDouble() = 0;
  virtual pbdec GetDecimal() = 0;
  virtual pbchar GetChar() = 0;
  virtual pbstring GetString() = 0;
  virtual pblonglong GetLongLong() = 0;
  virtual pbbyte GetByte() = 0;
  virtual pbobject GetObject() = 0;
  virtual pbblob GetBlob() = 0;
  virtual pbdate GetDate() = 0;
  virtual pbtime GetTime() = 0;
  virtual pbdatetime GetDateTime() = 0;

  virtual PBXRESULT SetInt(pbint) = 0;
  virtual PBXRESULT SetUint(pbuint) = 0;
  virtual PBXRESULT SetBool(pbboolean) = 0;
  virtual PBXRESULT SetLong(pblong) = 0;
  virtual PBXRESULT SetUlong(pbulong) = 0;
  virtual PBXRESULT SetReal(pbreal) = 0;
  virtual PBXRESULT SetDouble(pbdouble) = 0;
  virtual PBXRESULT SetDecimal(pbdec) = 0;
  virtual PBXRESULT SetChar(pbchar) = 0;
  virtual PBXRESULT SetString(LPCSTR) = 0;  // copies the narrow text
  virtual PBXRESULT SetPBString(pbstring) = 0;
  virtual PBXRESULT SetLongLong(pblonglong) = 0;
  virtual PBXRESULT SetByte(pbbyte) = 0;
  virtual PBXRESULT SetObject(pbobject) = 0;
  virtual PBXRESULT SetBlob(pbblob) = 0;
  virtual PBXRESULT SetDate(pbdate) = 0;
  virtual PBXRESULT SetTime(pbtime) = 0;
  virtual PBXRESULT SetDateTime(pbdatetime) = 0;
  virtual PBXRESULT SetToNull() = 0;

 protected:
  ~IPB_Value() = default;
};

// The arguments of one call, counted from 0 in declaration order.
class IPB_Arguments {
 public:
  virtual pbint GetCount() = 0;
  virtual IPB_Value* GetAt(pbint index) = 0;

 protected:
  ~IPB_Arguments() = default;
};

// One call: its arguments and its result holder. InitCallInfo fills it, FreeCallInfo frees it.
struct PBCallInfo {
  IPB_Arguments* pArgs;
  IPB_Value* returnValue;
  pbclass returnClass;
};

// The calling PowerBuilder session.
class IPB_Session {
 public:
  // Groups, classes, methods.
  virtual pbgroup GetSystemGroup() = 0;
  virtual pbgroup FindGroup(LPCSTR name, pbgroup_type kind) = 0;
  virtual pbclass FindClass(pbgroup group, LPCSTR name) = 0;
  virtual pbclass GetClass(pbobject obj) = 0;
  virtual pbmethodID GetMethodID(pbclass cls, LPCSTR name, PBRoutineType kind, LPCSTR signature,
                                 pbboolean publicOnly) = 0;

  // Call information and invocation. Invocations run the routine to its end.
  virtual PBXRESULT InitCallInfo(pbclass cls, pbmethodID mid, PBCallInfo* ci) = 0;
  virtual void FreeCallInfo(PBCallInfo* ci) = 0;
  virtual PBXRESULT InvokeClassFunction(pbclass cls, pbmethodID mid, PBCallInfo* ci) = 0;
  virtual PBXRESULT InvokeObjectFunction(pbobject obj, pbmethodID mid, PBCallInfo* ci) = 0;
  virtual PBXRESULT TriggerEvent(pbobject obj, pbmethodID mid, PBCallInfo* ci) = 0;

  // Objects and their global references.
  virtual pbobject NewObject(pbclass cls) = 0;
  virtual void AddGlobalRef(pbobject obj) = 0;
  virtual void RemoveGlobalRef(pbobject obj) = 0;

  // Global variables.
  virtual pbfieldID GetGlobalVarID(LPCSTR name) = 0;
  virtual pbuint GetGlobalVarType(pbfieldID id) = 0;
  virtual pbboolean IsGlobalVarArray(pbfieldID id) = 0;
  virtual pbboolean IsGlobalVarObject(pbfieldID id) = 0;
  virtual pbint GetIntGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbuint GetUintGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pblong GetLongGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbulong GetUlongGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbreal GetRealGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbdouble GetDoubleGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbdec GetDecGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbstring GetStringGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbboolean GetBoolGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbblob GetBlobGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbdate GetDateGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbtime GetTimeGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbdatetime GetDateTimeGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbchar GetCharGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pblonglong GetLongLongGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbbyte GetByteGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual pbobject GetObjectGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual IPB_Value* GetPBAnyGlobalVar(pbfieldID id, pbboolean& isNull) = 0;
  virtual PBXRESULT SetIntGlobalVar(pbfieldID id, pbint value) = 0;
  virtual PBXRESULT SetUintGlobalVar(pbfieldID id, pbuint value) = 0;
  virtual PBXRESULT SetLongGlobalVar(pbfieldID id, pblong value) = 0;
  virtual PBXRESULT SetUlongGlobalVar(pbfieldID id, pbulong value) = 0;
  virtual PBXRESULT SetRealGlobalVar(pbfieldID id, pbreal value) = 0;
  virtual PBXRESULT SetDoubleGlobalVar(pbfieldID id, pbdouble value) = 0;
  virtual PBXRESULT SetDecGlobalVar(pbfieldID id, pbdec value) = 0;
  virtual PBXRESULT SetStringGlobalVar(pbfieldID id, LPCSTR value) = 0;
  virtual PBXRESULT SetPBStringGlobalVar(pbfieldID id, pbstring value) = 0;
  virtual PBXRESULT SetBoolGlobalVar(pbfieldID id, pbboolean value) = 0;
  virtual PBXRESULT SetBlobGlobalVar(pbfieldID id, pbblob value) = 0;
  virtual PBXRESULT SetDateGlobalVar(pbfieldID id, pbdate value) = 0;
  virtual PBXRESULT SetTimeGlobalVar(pbfieldID id, pbtime value) = 0;
  virtual PBXRESULT SetDateTimeGlobalVar(pbfieldID id, pbdatetime value) = 0;
  virtual PBXRESULT SetCharGlobalVar(pbfieldID id, pbchar value) = 0;
  virtual PBXRESULT SetLongLongGlobalVar(pbfieldID id, pblonglong value) = 0;
  virtual PBXRESULT SetByteGlobalVar(pbfieldID id, pbbyte value) = 0;
  virtual PBXRESULT SetObjectGlobalVar(pbfieldID id, pbobject value) = 0;
  virtual PBXRESULT SetGlobalVarToNull(pbfieldID id) = 0;

  // Shared variables of a group.
  virtual pbfieldID GetSharedVarID(pbgroup group, LPCSTR name) = 0;
  virtual pbuint GetSharedVarType(pbgroup group, pbfieldID id) = 0;
  virtual pbboolean IsSharedVarArray(pbgroup group, pbfieldID id) = 0;
  virtual pbboolean IsSharedVarObject(pbgroup group, pbfieldID id) = 0;
  virtual pbint GetIntSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbuint GetUintSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pblong GetLongSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbulong GetUlongSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbreal GetRealSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbdouble GetDoubleSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbdec GetDecSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbstring GetStringSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbboolean GetBoolSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbblob GetBlobSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbdate GetDateSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbtime GetTimeSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbdatetime GetDateTimeSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbchar GetCharSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pblonglong GetLongLongSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbbyte GetByteSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbobject GetObjectSharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual IPB_Value* GetPBAnySharedVar(pbgroup group, pbfieldID id, pbboolean& isNull) = 0;
  virtual PBXRESULT SetIntSharedVar(pbgroup group, pbfieldID id, pbint value) = 0;
  virtual PBXRESULT SetUintSharedVar(pbgroup group, pbfieldID id, pbuint value) = 0;
  virtual PBXRESULT SetLongSharedVar(pbgroup group, pbfieldID id, pblong value) = 0;
  virtual PBXRESULT SetUlongSharedVar(pbgroup group, pbfieldID id, pbulong value) = 0;
  virtual PBXRESULT SetRealSharedVar(pbgroup group, pbfieldID id, pbreal value) = 0;
  virtual PBXRESULT SetDoubleSharedVar(pbgroup group, pbfieldID id, pbdouble value) = 0;
  virtual PBXRESULT SetDecSharedVar(pbgroup group, pbfieldID id, pbdec value) = 0;
  virtual PBXRESULT SetStringSharedVar(pbgroup group, pbfieldID id, LPCSTR value) = 0;
  virtual PBXRESULT SetPBStringSharedVar(pbgroup group, pbfieldID id, pbstring value) = 0;
  virtual PBXRESULT SetBoolSharedVar(pbgroup group, pbfieldID id, pbboolean value) = 0;
  virtual PBXRESULT SetBlobSharedVar(pbgroup group, pbfieldID id, pbblob value) = 0;
  virtual PBXRESULT SetDateSharedVar(pbgroup group, pbfieldID id, pbdate value) = 0;
  virtual PBXRESULT SetTimeSharedVar(pbgroup group, pbfieldID id, pbtime value) = 0;
  virtual PBXRESULT SetDateTimeSharedVar(pbgroup group, pbfieldID id, pbdatetime value) = 0;
  virtual PBXRESULT SetCharSharedVar(pbgroup group, pbfieldID id, pbchar value) = 0;
  virtual PBXRESULT SetLongLongSharedVar(pbgroup group, pbfieldID id, pblonglong value) = 0;
  virtual PBXRESULT SetByteSharedVar(pbgroup group, pbfieldID id, pbbyte value) = 0;
  virtual PBXRESULT SetObjectSharedVar(pbgroup group, pbfieldID id, pbobject value) = 0;
  virtual PBXRESULT SetSharedVarToNull(pbgroup group, pbfieldID id) = 0;

  // Instance variables: the class answers the queries, the object holds the values.
  virtual pbfieldID GetFieldID(pbclass cls, LPCSTR name) = 0;
  virtual pbuint GetFieldType(pbclass cls, pbfieldID id) = 0;
  virtual pbboolean IsFieldArray(pbclass cls, pbfieldID id) = 0;
  virtual pbboolean IsFieldObject(pbclass cls, pbfieldID id) = 0;
  virtual pbint GetIntField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbuint GetUintField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pblong GetLongField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbulong GetUlongField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbreal GetRealField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbdouble GetDoubleField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbdec GetDecField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbstring GetStringField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbboolean GetBoolField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbblob GetBlobField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbdate GetDateField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbtime GetTimeField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbdatetime GetDateTimeField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbchar GetCharField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pblonglong GetLongLongField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbbyte GetByteField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual pbobject GetObjectField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual IPB_Value* GetPBAnyField(pbobject obj, pbfieldID id, pbboolean& isNull) = 0;
  virtual PBXRESULT SetIntField(pbobject obj, pbfieldID id, pbint value) = 0;
  virtual PBXRESULT SetUintField(pbobject obj, pbfieldID id, pbuint value) = 0;
  virtual PBXRESULT SetLongField(pbobject obj, pbfieldID id, pblong value) = 0;
  virtual PBXRESULT SetUlongField(pbobject obj, pbfieldID id, pbulong value) = 0;
  virtual PBXRESULT SetRealField(pbobject obj, pbfieldID id, pbreal value) = 0;
  virtual PBXRESULT SetDoubleField(pbobject obj, pbfieldID id, pbdouble value) = 0;
  virtual PBXRESULT SetDecField(pbobject obj, pbfieldID id, pbdec value) = 0;
  virtual PBXRESULT SetStringField(pbobject obj, pbfieldID id, LPCSTR value) = 0;
  virtual PBXRESULT SetPBStringField(pbobject obj, pbfieldID id, pbstring value) = 0;
  virtual PBXRESULT SetBoolField(pbobject obj, pbfieldID id, pbboolean value) = 0;
  virtual PBXRESULT SetBlobField(pbobject obj, pbfieldID id, pbblob value) = 0;
  virtual PBXRESULT SetDateField(pbobject obj, pbfieldID id, pbdate value) = 0;
  virtual PBXRESULT SetTimeField(pbobject obj, pbfieldID id, pbtime value) = 0;
  virtual PBXRESULT SetDateTimeField(pbobject obj, pbfieldID id, pbdatetime value) = 0;
  virtual PBXRESULT SetCharField(pbobject obj, pbfieldID id, pbchar value) = 0;
  virtual PBXRESULT SetLongLongField(pbobject obj, pbfieldID id, pblonglong value) = 0;
  virtual PBXRESULT SetByteField(pbobject obj, pbfieldID id, pbbyte value) = 0;
  virtual PBXRESULT SetObjectField(pbobject obj, pbfieldID id, pbobject value) = 0;
  virtual PBXRESULT SetFieldToNull(pbobject obj, pbfieldID id) = 0;
  virtual PBXRESULT UpdateField(pbobject obj, pbfieldID id) = 0;

  // Strings and blobs. GetString's text belongs to the host.
  virtual LPCSTR GetString(pbstring str) = 0;
  virtual pbstring NewString(LPCSTR text) = 0;
  virtual void* GetBlob(pbblob blob) = 0;
  virtual pblong GetBlobLength(pbblob blob) = 0;
  virtual pbblob NewBlob(const void* data, pblong length) = 0;

  // Decimals, dates, times and datetimes. Every Get…String text is lent: it goes back through
  // the matching Release…String once copied.
  virtual pbdec NewDecimal() = 0;
  virtual PBXRESULT SetDecimal(pbdec dec, LPCSTR text) = 0;
  virtual LPCSTR GetDecimalString(pbdec dec) = 0;
  virtual void ReleaseDecimalString(LPCSTR text) = 0;

  virtual pbdate NewDate() = 0;
  virtual PBXRESULT SetDate(pbdate date, pbint year, pbint month, pbint day) = 0;
  virtual LPCSTR GetDateString(pbdate date) = 0;
  virtual void ReleaseDateString(LPCSTR text) = 0;

  virtual pbtime NewTime() = 0;
  virtual PBXRESULT SetTime(pbtime time, pbint hour, pbint minute, pbdouble second) = 0;
  virtual LPCSTR GetTimeString(pbtime time) = 0;
  virtual void ReleaseTimeString(LPCSTR text) = 0;

  virtual pbdatetime NewDateTime() = 0;
  virtual PBXRESULT SetDateTime(pbdatetime dt, pbint year, pbint month, pbint day, pbint hour,
                                pbint minute, pbdouble second) = 0;
  virtual LPCSTR GetDateTimeString(pbdatetime dt) = 0;
  virtual void ReleaseDateTimeString(LPCSTR text) = 0;

 protected:
  ~IPB_Session() = default;
};

// The native object behind a PowerBuilder instance. The host calls Invoke for each method call
// and Destroy once, at the end.
class IPBX_UserObject {
 public:
  virtual PBXRESULT Invoke(IPB_Session* session, pbobject obj, pbmethodID mid,
                           PBCallInfo* ci) = 0;
  virtual void Destroy() = 0;

 protected:
  ~IPBX_UserObject() = default;
};

class IPBX_NonVisualObject : public IPBX_UserObject {
 protected:
  ~IPBX_NonVisualObject() = default;
};

// The exports, as the host calls them.
typedef pbulong(PBXCALL* PBX_GetVersion_t)();
typedef LPCSTR(PBXCALL* PBX_GetDescription_t)();
typedef PBXRESULT(PBXCALL* PBX_CreateNonVisualObject_t)(IPB_Session* session, pbobject obj,
                                                        LPCSTR className,
                                                        IPBX_NonVisualObject** object);

#endif

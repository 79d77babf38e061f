// The extension driven by a host double laid out as a C program would lay out the VM's
// objects: each object is a pointer to a plain array of function pointers, filled slot by slot
// from the host's table, each function declared with the VM's member convention (thiscall on
// 32-bit Windows: `this` in ECX, the arguments on the stack, the callee pops them). Nothing here
// goes through the interface classes of host/pbni.h, so a slot out of place or a convention
// mismatch fails these tests, on 32-bit Windows under wine as on the other targets, where one
// convention serves members and plain functions alike. Its 16-bit results leave the upper half
// of the result register dirty, as the VM's compiler may.
//
// Only the exports are reached through testhost::Extension, which loads the library as the VM
// does. A slot the double does not fill stops the program with its number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testhost/testhost.h"

#if defined(_WIN32) && !defined(_WIN64)
#define HOST_CALL __thiscall
#else
#define HOST_CALL
#endif

namespace {

using Fn = void*;  // one table entry

struct Table {
  explicit Table(const char* name, int size) : name(name), slots(static_cast<std::size_t>(size)) {}
  const char* name;
  std::vector<Fn> slots;
};

// ---- traps: what an unfilled slot does ----

const Table* g_trapped[3];  // the tables whose traps are armed, by trap family

template <int Family, int N>
void HOST_CALL Trap(void*) {
  std::fprintf(stderr, "host double: unexpected call of %s slot %d\n", g_trapped[Family]->name, N);
  std::fflush(stderr);
  std::abort();
}

template <int Family, int... N>
void ArmTraps(Table& t, std::integer_sequence<int, N...>) {
  const Fn traps[] = {reinterpret_cast<Fn>(&Trap<Family, N>)...};
  t.slots.assign(std::begin(traps), std::end(traps));
  g_trapped[Family] = &t;
}

// A 16-bit result as the VM's compiler may leave it: in the low half of the result register,
// the upper half holding whatever was there. The caller must read only the low half.
typedef std::uint32_t Result16;
Result16 Dirty(unsigned v) { return 0xA5A50000u | (v & 0xFFFFu); }

// ---- the value holder (46 slots) ----

struct CValue {
  const Fn* table;
  pbuint type;  // 2 long, 4 double, 6 string, 7 boolean
  pbboolean isNull;
  pblong l;
  pbdouble d;
  pbboolean b;
  testhost::HostString s;
  std::vector<std::string>* log;
};

Result16 HOST_CALL ValueGetType(CValue* v) { return Dirty(v->type); }
Result16 HOST_CALL ValueNo(CValue*) { return Dirty(0); }  // IsArray, IsObject, IsEnum
Result16 HOST_CALL ValueIsNull(CValue* v) { return Dirty(static_cast<unsigned>(v->isNull)); }
PBXRESULT HOST_CALL ValueSetToNull(CValue* v) {
  v->isNull = 1;
  return PBX_OK;
}
Result16 HOST_CALL ValueGetBool(CValue* v) { return Dirty(static_cast<unsigned>(v->b)); }
pblong HOST_CALL ValueGetLong(CValue* v) { return v->l; }
pbdouble HOST_CALL ValueGetDouble(CValue* v) { return v->d; }
void* HOST_CALL ValueGetString(CValue* v) { return &v->s; }  // the pbstring is the text's address
// A setter of the member M, logged as Name.
template <class T, auto M, const char* Name>
PBXRESULT HOST_CALL ValueSet(CValue* v, T x) {
  v->log->push_back(Name);
  v->*M = x;
  v->isNull = 0;
  return PBX_OK;
}

constexpr char kSetBool[] = "SetBool", kSetLong[] = "SetLong", kSetDouble[] = "SetDouble",
               kSetString[] = "SetString";

Table MakeValueTable() {
  Table t("IPB_Value", 46);
  ArmTraps<0>(t, std::make_integer_sequence<int, 46>());
  t.slots[1] = reinterpret_cast<Fn>(&ValueGetType);
  t.slots[2] = reinterpret_cast<Fn>(&ValueNo);
  t.slots[3] = reinterpret_cast<Fn>(&ValueNo);
  t.slots[4] = reinterpret_cast<Fn>(&ValueNo);
  t.slots[6] = reinterpret_cast<Fn>(&ValueIsNull);
  t.slots[7] = reinterpret_cast<Fn>(&ValueSetToNull);
  t.slots[10] = reinterpret_cast<Fn>(&ValueGetBool);
  t.slots[11] = reinterpret_cast<Fn>(&ValueGetLong);
  t.slots[14] = reinterpret_cast<Fn>(&ValueGetDouble);
  t.slots[17] = reinterpret_cast<Fn>(&ValueGetString);
  t.slots[27] = reinterpret_cast<Fn>(&ValueSet<pbboolean, &CValue::b, kSetBool>);
  t.slots[28] = reinterpret_cast<Fn>(&ValueSet<pblong, &CValue::l, kSetLong>);
  t.slots[31] = reinterpret_cast<Fn>(&ValueSet<pbdouble, &CValue::d, kSetDouble>);
  t.slots[35] = reinterpret_cast<Fn>(&ValueSet<LPCTSTR, &CValue::s, kSetString>);
  return t;
}

// ---- the argument list (2 slots) ----

struct CArgs {
  const Fn* table;
  std::vector<CValue>* items;
};

Result16 HOST_CALL ArgsGetCount(CArgs* a) { return Dirty(static_cast<unsigned>(a->items->size())); }
CValue* HOST_CALL ArgsGetAt(CArgs* a, pbint i) {
  if (i < 0 || static_cast<std::size_t>(i) >= a->items->size()) return nullptr;
  return &(*a->items)[static_cast<std::size_t>(i)];
}

Table MakeArgsTable() {
  Table t("IPB_Arguments", 2);
  t.slots[0] = reinterpret_cast<Fn>(&ArgsGetCount);
  t.slots[1] = reinterpret_cast<Fn>(&ArgsGetAt);
  return t;
}

// ---- the session (291 slots) ----

// The call information as the VM lays it out: three pointers.
struct CCallInfo {
  void* pArgs;
  void* returnValue;
  void* returnClass;
};

// An array as the double keeps it: the long items of one unbounded array.
struct CArray {
  std::vector<pblong> items;
};

// The array information as the VM lays it out: an int-sized kind, the item group, the value
// type and the number of dimensions, then {upper, lower} per dimension.
struct CArrayInfo {
  int arrayType;
  void* itemGroup;
  pbuint valueType;
  pbuint numDimensions;
  struct {
    pblong upperBound;
    pblong lowerBound;
  } bounds[1];
};

struct CSession {
  const Fn* table;
  const Table* values;
  const Table* args;
  std::vector<std::string> log;
  pblong count = 7;      // the global long gl_count, ID 3
  pbdouble rate = 0.25;  // the global double gd_rate, ID 4
  // The global function f_add ("LLL"), in its group and class (handles 0x10, 0x20), method 5.
  std::vector<CValue> callArgs;
  CValue callResult{};
  CArgs callArgList{};
  // The global long[] gl_list, ID 5, and the arrays the extension makes.
  CArray list{{3, 4}};
  std::vector<std::unique_ptr<CArray>> made;
  CArrayInfo info{};
  int infosOut = 0;  // handed out, not yet released
};

const pbfieldID kCount = 3, kRate = 4, kList = 5;
void* const kFunctionGroup = reinterpret_cast<void*>(0x10);
void* const kFunctionClass = reinterpret_cast<void*>(0x20);
const pbmethodID kAdd = 5;

CValue MakeValue(const CSession& s, pbuint type) {
  CValue v{};
  v.table = s.values->slots.data();
  v.type = type;
  v.isNull = 1;
  v.log = const_cast<std::vector<std::string>*>(&s.log);
  return v;
}

LPCTSTR HOST_CALL SessionGetString(CSession* s, void* str) {
  s->log.push_back("GetString");
  return static_cast<testhost::HostString*>(str)->c_str();
}

Result16 HOST_CALL SessionGetGlobalVarID(CSession* s, LPCTSTR name) {
  std::string n = testhost::ModelText(name);
  s->log.push_back("GetGlobalVarID " + n);
  return Dirty(n == "gl_count" ? kCount : n == "gd_rate" ? kRate : n == "gl_list" ? kList : 0xFFFF);
}

Result16 HOST_CALL SessionGetGlobalVarType(CSession* s, pbfieldID id) {
  s->log.push_back("GetGlobalVarType");
  return Dirty(id == kCount ? 2 : id == kRate ? 4 : 0);
}

Result16 HOST_CALL SessionIsGlobalVarArray(CSession* s, pbfieldID id) {
  s->log.push_back("IsGlobalVarArray");
  return Dirty(id == kList ? 1 : 0);
}

void* HOST_CALL SessionGetArrayGlobalVar(CSession* s, pbfieldID id, pbboolean* isNull) {
  s->log.push_back("GetArrayGlobalVar");
  *isNull = 0;
  return id == kList ? &s->list : nullptr;
}

PBXRESULT HOST_CALL SessionSetArrayGlobalVar(CSession* s, pbfieldID id, CArray* a) {
  s->log.push_back("SetArrayGlobalVar");
  if (id != kList || a == nullptr) return PBX_FAIL;
  s->list.items = a->items;
  return PBX_OK;
}

CArray* HOST_CALL SessionNewUnboundedSimpleArray(CSession* s, pbuint type) {
  s->log.push_back("NewUnboundedSimpleArray " + std::to_string(type));
  s->made.push_back(std::make_unique<CArray>());
  return s->made.back().get();
}

pblong HOST_CALL SessionGetArrayLength(CSession* s, CArray* a) {
  s->log.push_back("GetArrayLength");
  return static_cast<pblong>(a->items.size());
}

CArrayInfo* HOST_CALL SessionGetArrayInfo(CSession* s, CArray* a) {
  s->log.push_back("GetArrayInfo");
  s->info = CArrayInfo{1, nullptr, 2, 1, {{static_cast<pblong>(a->items.size()), 1}}};
  ++s->infosOut;
  return &s->info;
}

PBXRESULT HOST_CALL SessionReleaseArrayInfo(CSession* s, CArrayInfo* info) {
  s->log.push_back("ReleaseArrayInfo");
  if (info != &s->info) return PBX_FAIL;
  --s->infosOut;
  return PBX_OK;
}

pblong HOST_CALL SessionGetLongArrayItem(CSession* s, CArray* a, pblong* dim,
                                         pbboolean* isNull) {
  s->log.push_back("GetLongArrayItem " + std::to_string(dim[0]));
  *isNull = 0;
  return a->items.at(static_cast<std::size_t>(dim[0] - 1));
}

PBXRESULT HOST_CALL SessionSetLongArrayItem(CSession* s, CArray* a, pblong* dim, pblong v) {
  s->log.push_back("SetLongArrayItem " + std::to_string(dim[0]) + " " + std::to_string(v));
  if (dim[0] < 1) return PBX_FAIL;
  std::size_t at = static_cast<std::size_t>(dim[0]);
  if (a->items.size() < at) a->items.resize(at);
  a->items[at - 1] = v;
  return PBX_OK;
}

Result16 HOST_CALL SessionIsGlobalVarObject(CSession* s, pbfieldID) {
  s->log.push_back("IsGlobalVarObject");
  return Dirty(0);
}

pblong HOST_CALL SessionGetLongGlobalVar(CSession* s, pbfieldID id, pbboolean* isNull) {
  s->log.push_back("GetLongGlobalVar");
  *isNull = id == kCount ? 0 : 1;
  return id == kCount ? s->count : 0;
}

pbdouble HOST_CALL SessionGetDoubleGlobalVar(CSession* s, pbfieldID id, pbboolean* isNull) {
  s->log.push_back("GetDoubleGlobalVar");
  *isNull = id == kRate ? 0 : 1;
  return id == kRate ? s->rate : 0;
}

PBXRESULT HOST_CALL SessionSetLongGlobalVar(CSession* s, pbfieldID id, pblong value) {
  s->log.push_back("SetLongGlobalVar");
  if (id != kCount) return PBX_FAIL;
  s->count = value;
  return PBX_OK;
}

void* HOST_CALL SessionFindGroup(CSession* s, LPCTSTR name, int kind) {
  std::string n = testhost::ModelText(name);
  s->log.push_back("FindGroup " + n + " " + std::to_string(kind));
  return n == "f_add" && kind == 2 ? kFunctionGroup : nullptr;
}

void* HOST_CALL SessionFindClass(CSession* s, void* group, LPCTSTR name) {
  std::string n = testhost::ModelText(name);
  s->log.push_back("FindClass " + n);
  return group == kFunctionGroup && n == "f_add" ? kFunctionClass : nullptr;
}

Result16 HOST_CALL SessionGetMethodID(CSession* s, void* cls, LPCTSTR name, int kind,
                                      LPCTSTR signature, pbboolean publicOnly) {
  std::string n = testhost::ModelText(name), sig = testhost::ModelText(signature);
  s->log.push_back("GetMethodID " + n + " " + std::to_string(kind) + " " + sig + " " +
                   std::to_string(publicOnly));
  bool found = cls == kFunctionClass && n == "f_add" && kind == 0 && sig == "LLL";
  return Dirty(found ? kAdd : 0xFFFF);
}

PBXRESULT HOST_CALL SessionInitCallInfo(CSession* s, void* cls, pbmethodID mid, CCallInfo* ci) {
  s->log.push_back("InitCallInfo");
  if (cls != kFunctionClass || mid != kAdd) return PBX_FAIL;
  s->callArgs.assign(2, MakeValue(*s, 2));
  s->callResult = MakeValue(*s, 2);
  s->callArgList = CArgs{s->args->slots.data(), &s->callArgs};
  ci->pArgs = &s->callArgList;
  ci->returnValue = &s->callResult;
  ci->returnClass = nullptr;
  return PBX_OK;
}

void HOST_CALL SessionFreeCallInfo(CSession* s, CCallInfo* ci) {
  s->log.push_back("FreeCallInfo");
  ci->pArgs = ci->returnValue = ci->returnClass = nullptr;
}

PBXRESULT HOST_CALL SessionInvokeClassFunction(CSession* s, void* cls, pbmethodID mid,
                                               CCallInfo* ci) {
  s->log.push_back("InvokeClassFunction");
  if (cls != kFunctionClass || mid != kAdd || ci->pArgs != &s->callArgList) return PBX_FAIL;
  s->callResult.l = s->callArgs[0].l + s->callArgs[1].l;
  s->callResult.isNull = 0;
  return PBX_OK;
}

pbboolean HOST_CALL SessionHasExceptionThrown(CSession* s) {
  s->log.push_back("HasExceptionThrown");
  return 0;
}

Table MakeSessionTable() {
  Table t("IPB_Session", 291);
  ArmTraps<2>(t, std::make_integer_sequence<int, 291>());
  t.slots[3] = reinterpret_cast<Fn>(&SessionGetMethodID);
  t.slots[6] = reinterpret_cast<Fn>(&SessionInitCallInfo);
  t.slots[7] = reinterpret_cast<Fn>(&SessionFreeCallInfo);
  t.slots[32] = reinterpret_cast<Fn>(&SessionInvokeClassFunction);
  t.slots[35] = reinterpret_cast<Fn>(&SessionHasExceptionThrown);
  t.slots[40] = reinterpret_cast<Fn>(&SessionFindGroup);
  t.slots[41] = reinterpret_cast<Fn>(&SessionFindClass);
  t.slots[133] = reinterpret_cast<Fn>(&SessionGetGlobalVarID);
  t.slots[134] = reinterpret_cast<Fn>(&SessionGetGlobalVarType);
  t.slots[137] = reinterpret_cast<Fn>(&SessionIsGlobalVarArray);
  t.slots[138] = reinterpret_cast<Fn>(&SessionIsGlobalVarObject);
  t.slots[140] = reinterpret_cast<Fn>(&SessionGetLongGlobalVar);
  t.slots[142] = reinterpret_cast<Fn>(&SessionGetDoubleGlobalVar);
  t.slots[155] = reinterpret_cast<Fn>(&SessionGetArrayGlobalVar);
  t.slots[157] = reinterpret_cast<Fn>(&SessionSetLongGlobalVar);
  t.slots[173] = reinterpret_cast<Fn>(&SessionSetArrayGlobalVar);
  t.slots[177] = reinterpret_cast<Fn>(&SessionNewUnboundedSimpleArray);
  t.slots[180] = reinterpret_cast<Fn>(&SessionGetArrayLength);
  t.slots[181] = reinterpret_cast<Fn>(&SessionGetArrayInfo);
  t.slots[182] = reinterpret_cast<Fn>(&SessionReleaseArrayInfo);
  t.slots[187] = reinterpret_cast<Fn>(&SessionGetLongArrayItem);
  t.slots[203] = reinterpret_cast<Fn>(&SessionSetLongArrayItem);
  t.slots[222] = reinterpret_cast<Fn>(&SessionGetString);
  return t;
}

// ---- the extension's object, called through its own table ----

typedef PBXRESULT(HOST_CALL* InvokeFn)(void* self, void* session, void* obj, pbmethodID mid,
                                       CCallInfo* ci);
typedef void(HOST_CALL* DestroyFn)(void* self);

Fn SlotOfObject(void* object, int slot) { return (*static_cast<Fn**>(object))[slot]; }

class CStyleHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ext.loaded()) << ext.error();
    session.table = sessionTable.slots.data();
    session.values = &valueTable;
    session.args = &argsTable;
    IPBX_NonVisualObject* made = nullptr;
    ASSERT_EQ(ext.create(reinterpret_cast<IPB_Session*>(&session),
                         reinterpret_cast<pbobject>(&self), PBT("n_lua"), &made),
              PBX_OK);
    object = made;
  }

  void TearDown() override {
    if (object != nullptr) reinterpret_cast<DestroyFn>(SlotOfObject(object, 1))(object);
  }

  // Calls the n_lua method with holders of the given values; returns the result holder. The
  // arguments after the call are in `args`.
  CValue Call(const char* method, std::vector<CValue> values) {
    int mid = ext.methodNumber(method);
    EXPECT_GE(mid, 0) << method;
    args = std::move(values);
    CArgs list{argsTable.slots.data(), &args};
    CValue result = MakeValue(session, 2);
    CCallInfo ci{&list, &result, nullptr};
    PBXRESULT status = reinterpret_cast<InvokeFn>(SlotOfObject(object, 0))(
        object, &session, &self, static_cast<pbmethodID>(mid), &ci);
    EXPECT_EQ(status, PBX_OK) << method;
    return result;
  }

  CValue Long(pblong x) {
    CValue v = MakeValue(session, 2);
    v.l = x;
    v.isNull = 0;
    return v;
  }
  CValue Text(const std::string& s) {
    CValue v = MakeValue(session, 6);
    v.s = testhost::ToHostText(s);
    v.isNull = 0;
    return v;
  }
  CValue Bool(bool b) {
    CValue v = MakeValue(session, 7);
    v.b = b ? 1 : 0;
    v.isNull = 0;
    return v;
  }

  pblong Run(const std::string& chunk) { return Call("dostring", {Text(chunk)}).l; }
  pblong TopAsLong() {
    Call("tolong", {Long(-1), Long(0)});
    return args[1].l;
  }
  std::string TopAsString() {
    Call("tostring", {Long(-1), Text("")});
    return testhost::ModelText(args[1].s.c_str());
  }

  testhost::Extension ext;
  Table valueTable = MakeValueTable();
  Table argsTable = MakeArgsTable();
  Table sessionTable = MakeSessionTable();
  CSession session{};
  int self = 0;  // the PowerBuilder object behind the n_lua instance: only its address counts
  void* object = nullptr;
  std::vector<CValue> args;
};

}  // namespace

TEST_F(CStyleHostTest, PushesAndReadsBackThroughRefArguments) {
  EXPECT_EQ(Call("pushlong", {Long(41)}).l, 0);
  CValue r = Call("tolong", {Long(-1), Long(0)});
  EXPECT_EQ(r.l, 0);
  EXPECT_EQ(args[1].l, 41);
  EXPECT_EQ(Call("sgettop", {}).l, 1);
  EXPECT_EQ(Call("islong", {Long(-1)}).b, 1);
  EXPECT_EQ(Call("isnil", {Long(-1)}).b, 0);
}

TEST_F(CStyleHostTest, AnUnknownMethodNumberIsAnInvokeFailure) {
  CValue result = MakeValue(session, 2);
  CArgs list{argsTable.slots.data(), &args};
  CCallInfo ci{&list, &result, nullptr};
  auto invoke = reinterpret_cast<InvokeFn>(SlotOfObject(object, 0));
  EXPECT_EQ(invoke(object, &session, &self, 39, &ci), PBX_E_INVOKE_FAILURE);
  EXPECT_EQ(result.isNull, 1);
}

TEST_F(CStyleHostTest, RunsChunksAndReportsTheirErrors) {
  EXPECT_EQ(Run("return 6 * 7, 'forty-two'"), 0);
  EXPECT_EQ(TopAsString(), "forty-two");
  Call("spop", {Long(1)});
  EXPECT_EQ(TopAsLong(), 42);
  EXPECT_EQ(Run("error('no luck', 0)"), 1);
  EXPECT_EQ(TopAsString(), "no luck");
}

TEST_F(CStyleHostTest, PbcallReadsAndWritesGlobalsAndCallsAGlobalFunction) {
  ASSERT_EQ(Run("package.path = '" MOONBRIDGE_FIXTURES "/?.lua;' .. package.path"), 0);
  EXPECT_EQ(Call("enablecall", {Bool(true)}).l, 0);

  session.log.clear();
  ASSERT_EQ(Run("return pbcall(pbsession, nil, {_pbtype = 21, _name = 'gl_count'})"), 0);
  ASSERT_GE(session.log.size(), 3u);
  EXPECT_EQ(session.log[0], "GetString");
  EXPECT_EQ(session.log[1], "GetGlobalVarID gl_count");
  EXPECT_EQ(session.log[session.log.size() - 2], "GetLongGlobalVar");
  EXPECT_EQ(session.log.back(), "SetLong");  // dostring's result
  EXPECT_EQ(TopAsLong(), 7);

  ASSERT_EQ(Run("assert(pbcall(pbsession, nil, {_pbtype = 21, _name = 'gd_rate'}) == 0.25)"), 0);
  ASSERT_EQ(Run("pbcall(pbsession, nil, {_pbtype = 22, _name = 'gl_count'}, 99)"), 0);
  EXPECT_EQ(session.count, 99);

  session.log.clear();
  ASSERT_EQ(Run("return pbcall(pbsession, nil, {_pbtype = 31, _name = 'f_add', _sign = 'LLL'}, "
                "40, 2)"),
            0);
  const std::vector<std::string> expected = {"GetString", "FindGroup f_add 2", "FindClass f_add",
                                             "GetMethodID f_add 0 LLL 1"};
  ASSERT_GE(session.log.size(), expected.size() + 3);
  EXPECT_EQ(std::vector<std::string>(session.log.begin(), session.log.begin() + 4), expected);
  EXPECT_NE(std::find(session.log.begin(), session.log.end(), "InvokeClassFunction"),
            session.log.end());
  EXPECT_EQ(session.log[session.log.size() - 2], "FreeCallInfo");
  EXPECT_EQ(TopAsLong(), 42);
}

TEST_F(CStyleHostTest, PbcallReadsAndWritesAnArrayVariable) {
  ASSERT_EQ(Run("package.path = '" MOONBRIDGE_FIXTURES "/?.lua;' .. package.path"), 0);
  EXPECT_EQ(Call("enablecall", {Bool(true)}).l, 0);

  session.log.clear();
  ASSERT_EQ(Run("local t = pbcall(pbsession, nil, {_pbtype = 51, _name = 'gl_list'})\n"
                "return #t * 100 + t[1] * 10 + t[2]"),
            0);
  EXPECT_EQ(TopAsLong(), 234);
  const std::vector<std::string> read = {
      "GetString",      "GetGlobalVarID gl_list", "IsGlobalVarArray",   "GetArrayGlobalVar",
      "GetArrayInfo",   "ReleaseArrayInfo",       "GetArrayLength",     "GetLongArrayItem 1",
      "GetLongArrayItem 2"};
  ASSERT_GE(session.log.size(), read.size());
  EXPECT_EQ(std::vector<std::string>(session.log.begin(), session.log.begin() + 9), read);

  ASSERT_EQ(Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gl_list'}, {7, 8, 9})"), 0);
  EXPECT_EQ(session.list.items, (std::vector<pblong>{7, 8, 9}));
  EXPECT_NE(std::find(session.log.begin(), session.log.end(), "NewUnboundedSimpleArray 2"),
            session.log.end());
  EXPECT_NE(std::find(session.log.begin(), session.log.end(), "SetLongArrayItem 3 9"),
            session.log.end());
  EXPECT_EQ(session.infosOut, 0);
}

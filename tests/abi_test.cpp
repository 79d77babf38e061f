// The compiled layout of the host interfaces, held against the host's own table: the slot of
// every function moonbridge calls, each interface's number of slots, and the sizes of the types
// and structs that cross the boundary. A slot out of place means the real VM would run another
// function than the one the code names.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "host/pbni.h"

namespace {

// The table slot of a virtual member function. In the Itanium C++ ABI, which g++ and clang use
// on Linux and mingw-w64 uses on Windows, a pointer to a virtual member holds 1 plus the
// function's byte offset in the virtual table; -1 for a member that is not virtual.
template <class F>
int SlotOf(F member) {
  static_assert(sizeof(F) == 2 * sizeof(std::uintptr_t), "an Itanium ABI member pointer");
  std::uintptr_t words[2];
  std::memcpy(words, &member, sizeof words);
  if ((words[0] & 1) == 0) return -1;
  return static_cast<int>((words[0] - 1) / sizeof(void*));
}

struct Row {
  const char* name;
  int slot;      // the host's
  int compiled;  // ours
};

#define S(name, slot) {#name, slot, SlotOf(&IPB_Session::name)}
#define V(name, slot) {#name, slot, SlotOf(&IPB_Value::name)}

// Every slot that moonbridge calls.
const Row kSessionSlots[] = {
    S(GetClass, 1), S(GetSystemGroup, 2), S(GetMethodID, 3), S(InitCallInfo, 6), S(FreeCallInfo, 7),
    S(AddGlobalRef, 10), S(RemoveGlobalRef, 11), S(InvokeClassFunction, 32),
    S(InvokeObjectFunction, 33), S(TriggerEvent, 34), S(FindGroup, 40), S(FindClass, 41),
    S(NewObject, 47), S(GetFieldID, 48), S(GetFieldType, 49), S(SetFieldToNull, 53),
    S(IsFieldArray, 54), S(IsFieldObject, 55), S(UpdateField, 56), S(GetIntField, 57),
    S(GetLongField, 58), S(GetRealField, 59), S(GetDoubleField, 60), S(GetDecField, 61),
    S(GetStringField, 62), S(GetBoolField, 63), S(GetUintField, 64), S(GetUlongField, 65),
    S(GetBlobField, 66), S(GetDateField, 67), S(GetTimeField, 68), S(GetDateTimeField, 69),
    S(GetCharField, 70), S(GetLongLongField, 71), S(GetObjectField, 72), S(SetIntField, 74),
    S(SetLongField, 75), S(SetRealField, 76), S(SetDoubleField, 77), S(SetDecField, 78),
    S(SetStringField, 80), S(SetBoolField, 81), S(SetUintField, 82), S(SetUlongField, 83),
    S(SetBlobField, 84), S(SetDateField, 85), S(SetTimeField, 86), S(SetDateTimeField, 87),
    S(SetCharField, 88), S(SetLongLongField, 89), S(GetSharedVarID, 92), S(GetSharedVarType, 93),
    S(SetSharedVarToNull, 95), S(IsSharedVarArray, 96), S(IsSharedVarObject, 97),
    S(GetIntSharedVar, 98), S(GetLongSharedVar, 99), S(GetRealSharedVar, 100),
    S(GetDoubleSharedVar, 101), S(GetDecSharedVar, 102), S(GetStringSharedVar, 103),
    S(GetBoolSharedVar, 104), S(GetUintSharedVar, 105), S(GetUlongSharedVar, 106),
    S(GetBlobSharedVar, 107), S(GetDateSharedVar, 108), S(GetTimeSharedVar, 109),
    S(GetDateTimeSharedVar, 110), S(GetCharSharedVar, 111), S(GetLongLongSharedVar, 112),
    S(GetObjectSharedVar, 113), S(SetIntSharedVar, 115), S(SetLongSharedVar, 116),
    S(SetRealSharedVar, 117), S(SetDoubleSharedVar, 118), S(SetDecSharedVar, 119),
    S(SetStringSharedVar, 121), S(SetBoolSharedVar, 122), S(SetUintSharedVar, 123),
    S(SetUlongSharedVar, 124), S(SetBlobSharedVar, 125), S(SetDateSharedVar, 126),
    S(SetTimeSharedVar, 127), S(SetDateTimeSharedVar, 128), S(SetCharSharedVar, 129),
    S(SetLongLongSharedVar, 130), S(GetGlobalVarID, 133), S(GetGlobalVarType, 134),
    S(SetGlobalVarToNull, 136), S(IsGlobalVarArray, 137), S(IsGlobalVarObject, 138),
    S(GetIntGlobalVar, 139), S(GetLongGlobalVar, 140), S(GetRealGlobalVar, 141),
    S(GetDoubleGlobalVar, 142), S(GetDecGlobalVar, 143), S(GetStringGlobalVar, 144),
    S(GetBoolGlobalVar, 145), S(GetUintGlobalVar, 146), S(GetUlongGlobalVar, 147),
    S(GetBlobGlobalVar, 148), S(GetDateGlobalVar, 149), S(GetTimeGlobalVar, 150),
    S(GetDateTimeGlobalVar, 151), S(GetCharGlobalVar, 152), S(GetLongLongGlobalVar, 153),
    S(GetObjectGlobalVar, 154), S(SetIntGlobalVar, 156), S(SetLongGlobalVar, 157),
    S(SetRealGlobalVar, 158), S(SetDoubleGlobalVar, 159), S(SetDecGlobalVar, 160),
    S(SetStringGlobalVar, 162), S(SetBoolGlobalVar, 163), S(SetUintGlobalVar, 164),
    S(SetUlongGlobalVar, 165), S(SetBlobGlobalVar, 166), S(SetDateGlobalVar, 167),
    S(SetTimeGlobalVar, 168), S(SetDateTimeGlobalVar, 169), S(SetCharGlobalVar, 170),
    S(SetLongLongGlobalVar, 171), S(GetString, 222), S(NewBlob, 223), S(GetBlobLength, 225),
    S(GetBlob, 226), S(NewDate, 227), S(NewTime, 228), S(NewDateTime, 229), S(SetDate, 230),
    S(SetTime, 231), S(SetDateTime, 232), S(GetDateString, 237), S(ReleaseDateString, 238),
    S(GetTimeString, 239), S(ReleaseTimeString, 240), S(GetDateTimeString, 241),
    S(ReleaseDateTimeString, 242), S(NewDecimal, 243), S(SetDecimal, 244), S(GetDecimalString, 245),
    S(ReleaseDecimalString, 246), S(GetPBAnyField, 261), S(GetPBAnySharedVar, 262),
    S(GetPBAnyGlobalVar, 263), S(GetByteField, 272), S(SetByteField, 273), S(GetByteSharedVar, 274),
    S(SetByteSharedVar, 275), S(GetByteGlobalVar, 276), S(SetByteGlobalVar, 277)
};

const Row kValueSlots[] = {
    V(GetType, 1), V(IsArray, 2), V(IsObject, 3), V(IsEnum, 4), V(IsNull, 6), V(SetToNull, 7),
    V(GetInt, 8), V(GetUint, 9), V(GetBool, 10), V(GetLong, 11), V(GetUlong, 12), V(GetReal, 13),
    V(GetDouble, 14), V(GetDecimal, 15), V(GetChar, 16), V(GetString, 17), V(GetObject, 18),
    V(GetTime, 20), V(GetDate, 21), V(GetDateTime, 22), V(GetLongLong, 23), V(GetBlob, 24),
    V(SetInt, 25), V(SetUint, 26), V(SetBool, 27), V(SetLong, 28), V(SetUlong, 29), V(SetReal, 30),
    V(SetDouble, 31), V(SetDecimal, 32), V(SetChar, 33), V(SetString, 35), V(SetTime, 37),
    V(SetDate, 38), V(SetDateTime, 39), V(SetLongLong, 40), V(SetBlob, 41), V(SetObject, 42),
    V(GetByte, 44), V(SetByte, 45)
};

#undef S
#undef V

void ExpectSlots(const char* iface, const Row* rows, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k)
    EXPECT_EQ(rows[k].compiled, rows[k].slot) << iface << "::" << rows[k].name;
}

// The first virtual function a derived interface adds takes the slot after its base's last:
// so its slot is the base's number of slots.
struct SessionAndOneMore : IPB_Session {
  virtual void Next() = 0;
};
struct ValueAndOneMore : IPB_Value {
  virtual void Next() = 0;
};
struct ArgumentsAndOneMore : IPB_Arguments {
  virtual void Next() = 0;
};
struct UserObjectAndOneMore : IPBX_NonVisualObject {
  virtual void Next() = 0;
};

}  // namespace

TEST(Abi, EverySlotMoonbridgeCallsIsTheHostsSlot) {
  ExpectSlots("IPB_Session", kSessionSlots, std::size(kSessionSlots));
  ExpectSlots("IPB_Value", kValueSlots, std::size(kValueSlots));
  EXPECT_EQ(SlotOf(&IPB_Arguments::GetCount), 0);
  EXPECT_EQ(SlotOf(&IPB_Arguments::GetAt), 1);
  EXPECT_EQ(SlotOf(&IPBX_UserObject::Invoke), 0);
  EXPECT_EQ(SlotOf(&IPBX_UserObject::Destroy), 1);
  EXPECT_EQ(SlotOf(&IPBX_NonVisualObject::Invoke), 0);
}

TEST(Abi, EachInterfaceHasTheHostsNumberOfSlots) {
  EXPECT_EQ(SlotOf(&SessionAndOneMore::Next), 291);
  EXPECT_EQ(SlotOf(&ValueAndOneMore::Next), 46);
  EXPECT_EQ(SlotOf(&ArgumentsAndOneMore::Next), 2);
  // The destructor follows Destroy. The Itanium ABI gives a virtual destructor two entries
  // (complete and deleting) where the VM's compiler gives one; the VM never calls it, so only
  // its place after Destroy matters.
  EXPECT_EQ(SlotOf(&UserObjectAndOneMore::Next), 2 + 2);
  EXPECT_TRUE(std::has_virtual_destructor_v<IPBX_UserObject>);
  // Neither the interfaces nor the native object carry data: each is its table pointer.
  EXPECT_EQ(sizeof(IPB_Session), sizeof(void*));
  EXPECT_EQ(sizeof(IPB_Value), sizeof(void*));
  EXPECT_EQ(sizeof(IPBX_NonVisualObject), sizeof(void*));
}

TEST(Abi, TypesHaveTheHostsSizesAndSigns) {
  struct Size {
    const char* name;
    std::size_t size, expected;
    bool isSigned, expectedSigned;
  };
#define T(type, bytes, sign) {#type, sizeof(type), bytes, std::is_signed_v<type>, sign}
  const Size sizes[] = {
      T(pbint, 2, true),       T(pbuint, 2, false),      T(pbmethodID, 2, false),
      T(pbfieldID, 2, false),  T(pbchar, 2, false),      T(pblong, 4, true),
      T(PBXRESULT, 4, true),   T(pbulong, 4, false),     T(pblonglong, 8, true),
      T(pbbyte, 1, false),     T(pbboolean, 2, true),    T(pbreal, 4, true),
      T(pbdouble, 8, true),
  };
#undef T
  for (const Size& s : sizes) {
    EXPECT_EQ(s.size, s.expected) << s.name;
    EXPECT_EQ(s.isSigned, s.expectedSigned) << s.name;
  }
  EXPECT_EQ(sizeof(pbgroup_type), sizeof(int));
  EXPECT_EQ(sizeof(PBRoutineType), sizeof(int));
  EXPECT_EQ(sizeof(pbobject), sizeof(void*));
  EXPECT_EQ(sizeof(LPCTSTR), sizeof(void*));
}

TEST(Abi, CallInformationIsThreePointersInTheHostsOrder) {
  EXPECT_EQ(sizeof(PBCallInfo), 3 * sizeof(void*));  // 12 bytes on x86, 24 on x64
  EXPECT_EQ(offsetof(PBCallInfo, pArgs), 0u);
  EXPECT_EQ(offsetof(PBCallInfo, returnValue), sizeof(void*));
  EXPECT_EQ(offsetof(PBCallInfo, returnClass), 2 * sizeof(void*));
}

// The fixed part, then one {upper, lower} pair per dimension; the kind is an int-sized enum.
TEST(Abi, ArrayInformationIsLaidOutInTheHostsOrder) {
  EXPECT_EQ(sizeof(PBArrayInfo::ArrayType), sizeof(int));
  EXPECT_EQ(PBArrayInfo::BoundedArray, 0);
  EXPECT_EQ(PBArrayInfo::UnboundedArray, 1);
  EXPECT_EQ(offsetof(PBArrayInfo, arrayType), 0u);
  EXPECT_EQ(offsetof(PBArrayInfo, itemGroup), sizeof(void*));  // after the padding on x64
  EXPECT_EQ(offsetof(PBArrayInfo, valueType), 2 * sizeof(void*));
  EXPECT_EQ(offsetof(PBArrayInfo, numDimensions), 2 * sizeof(void*) + 2);
  EXPECT_EQ(offsetof(PBArrayInfo, bounds), 2 * sizeof(void*) + 4);
  EXPECT_EQ(sizeof(PBArrayInfo::ArrayBound), 8u);
  EXPECT_EQ(offsetof(PBArrayInfo::ArrayBound, upperBound), 0u);
  EXPECT_EQ(offsetof(PBArrayInfo::ArrayBound, lowerBound), 4u);
}

TEST(Abi, ConstantsHaveTheHostsValues) {
  EXPECT_EQ(PBX_OK, 0);
  EXPECT_EQ(PBX_FAIL, -1);
  EXPECT_EQ(PBX_E_INVALID_ARGUMENT, -4);
  EXPECT_EQ(PBX_E_INVOKE_FAILURE, -9);
  EXPECT_EQ(PBX_E_NO_SUCH_CLASS, -13);
  EXPECT_EQ(kPbNoMethod, 0xFFFF);
  EXPECT_EQ(kPbNoField, 0xFFFF);
  const int groups[] = {pbgroup_application, pbgroup_datawindow, pbgroup_function,
                        pbgroup_menu,        pbgroup_proxy,      pbgroup_structure,
                        pbgroup_userobject,  pbgroup_window,     pbgroup_unknown};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(groups[k], k);
  EXPECT_EQ(PBRT_FUNCTION, 0);
  EXPECT_EQ(PBRT_EVENT, 1);
  EXPECT_EQ(PBRT_ANY, 2);
  const int types[][2] = {{pbvalue_notype, 0},    {pbvalue_int, 1},     {pbvalue_long, 2},
                          {pbvalue_real, 3},      {pbvalue_double, 4},  {pbvalue_dec, 5},
                          {pbvalue_string, 6},    {pbvalue_boolean, 7}, {pbvalue_any, 8},
                          {pbvalue_uint, 9},      {pbvalue_ulong, 10},  {pbvalue_blob, 11},
                          {pbvalue_date, 12},     {pbvalue_time, 13},   {pbvalue_datetime, 14},
                          {pbvalue_char, 18},     {pbvalue_longlong, 20}, {pbvalue_byte, 21}};
  for (const auto& t : types) EXPECT_EQ(t[0], t[1]);
}

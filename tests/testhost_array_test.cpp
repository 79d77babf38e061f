// The emulated host's arrays, played from the extension's side: handles and their snapshots,
// bounds that refuse, unbounded arrays that grow, item types and nulls, array information
// handed out and released, by-reference holders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testhost/testhost.h"

namespace {

using testhost::Value;
using testhost::Vm;

// Plays the extension's part without loading it: the tests call the session the VM hands out
// directly and check both the returned codes and the VM's own record of errors, leaks and
// variables.
class ArrayModel : public ::testing::Test {
 protected:
  IPB_Session& s() { return *vm.session(); }

  // Declared before entry, which is built from it; members are destroyed in reverse order, so the
  // entry ends while the VM still exists.
  Vm vm;
  Vm::Entry entry{vm};  // the handles below live as long as the test
};

TEST_F(ArrayModel, AVariablesArrayIsASnapshotUntilItsSetterStoresIt) {
  pbfieldID id =
      vm.addGlobal("gl_values", Value::Array(pbvalue_long, {Value::Long(1), Value::Long(2)}));
  EXPECT_TRUE(s().IsGlobalVarArray(id));
  EXPECT_FALSE(s().IsGlobalVarObject(id));
  EXPECT_EQ(s().GetGlobalVarType(id), pbvalue_long);
  pbboolean isNull = 1;
  // isNull starts at 1, so the 0 checked below shows that the call wrote it.
  pbarray a = s().GetArrayGlobalVar(id, isNull);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(isNull, 0);
  EXPECT_EQ(s().GetArrayLength(a), 2);
  // An index is an array with one pblong for each dimension, counted from the lower bound, here 1.
  pblong at[1] = {2};
  EXPECT_EQ(s().GetLongArrayItem(a, at, isNull), 2);
  EXPECT_EQ(isNull, 0);

  // A store beyond the end grows the array; the items between start at 0.
  at[0] = 4;
  EXPECT_EQ(s().SetLongArrayItem(a, at, 40), PBX_OK);
  EXPECT_EQ(s().GetArrayLength(a), 4);
  EXPECT_EQ(vm.global("gl_values").items().size(), 2u);  // not yet the variable's
  // Only this store makes the growth visible in the variable: until then it held two items while
  // the handle already had four.
  EXPECT_EQ(s().SetArrayGlobalVar(id, a), PBX_OK);
  EXPECT_EQ(vm.global("gl_values"),
            Value::Array(pbvalue_long, {Value::Long(1), Value::Long(2), Value::Long(0),
                                        Value::Long(40)}));

  // A read beyond the end is refused, as PowerBuilder refuses it.
  at[0] = 5;
  // A refused read returns 0 with isNull set to 1 and records one error, so a caller can tell it
  // from a stored 0 such as item 3.
  EXPECT_EQ(s().GetLongArrayItem(a, at, isNull), 0);
  EXPECT_EQ(isNull, 1);
  ASSERT_EQ(vm.errors().size(), 1u);
  EXPECT_EQ(vm.errors()[0], "GetLongArrayItem: index 5 outside the array's 1 to 4");
  vm.clearErrors();

  // Another element type is no array of this variable.
  EXPECT_EQ(s().SetArrayGlobalVar(id, s().NewUnboundedSimpleArray(pbvalue_string)), PBX_FAIL);
  // The refused store leaves the four items of the earlier one in place.
  EXPECT_EQ(vm.global("gl_values").items().size(), 4u);
}

TEST_F(ArrayModel, BoundedArraysKeepTheirBoundsAndRefuseIndicesOutsideThem) {
  PBArrayInfo::ArrayBound bounds[2] = {{2, 1}, {3, 1}};  // {upper, lower}: [2, 3]
  pbarray grid = s().NewBoundedSimpleArray(pbvalue_double, 2, bounds);
  ASSERT_NE(grid, nullptr);
  // Two rows of three: the length of a bounded array is the product of its extents, 2 * 3 = 6.
  EXPECT_EQ(s().GetArrayLength(grid), 6);
  pblong at[2] = {2, 3};
  EXPECT_EQ(s().SetDoubleArrayItem(grid, at, 2.5), PBX_OK);
  at[1] = 4;
  EXPECT_EQ(s().SetDoubleArrayItem(grid, at, 9), PBX_FAIL);
  ASSERT_EQ(vm.errors().size(), 1u);
  EXPECT_EQ(vm.errors()[0],
            "SetDoubleArrayItem: index 4 of dimension 2 outside its bounds 1 to 3");
  // Emptied so that the count of 1 after the second release below covers that release alone.
  vm.clearErrors();

  PBArrayInfo* info = s().GetArrayInfo(grid);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->arrayType, PBArrayInfo::BoundedArray);
  EXPECT_EQ(info->valueType, pbvalue_double);
  EXPECT_EQ(info->numDimensions, 2);
  EXPECT_EQ(info->bounds[1].lowerBound, 1);
  EXPECT_EQ(info->bounds[1].upperBound, 3);
  EXPECT_EQ(vm.liveArrayInfos(), 1);
  // Array information belongs to the caller until it is released; an outstanding one shows up in
  // leaks(), which HostTest's TearDown requires to be empty.
  EXPECT_EQ(vm.leaks(), "1 array information not released\n");
  EXPECT_EQ(s().ReleaseArrayInfo(info), PBX_OK);
  EXPECT_EQ(vm.leaks(), "");
  // The pointer was released above, so a second release is refused and recorded as an error.
  EXPECT_EQ(s().ReleaseArrayInfo(info), PBX_FAIL);
  EXPECT_EQ(vm.errors().size(), 1u);
  vm.clearErrors();

  // A bounded variable takes an array of its own bounds only.
  pbfieldID id = vm.addGlobal("gd_grid", Value::BoundedArray(pbvalue_double, {{1, 2}, {1, 3}}));
  // The variable's bounds are written {lower, upper}, the reverse of ArrayBound's {upper, lower};
  // {1, 2}, {1, 3} there and {2, 1}, {3, 1} here describe the same shape.
  EXPECT_EQ(s().SetArrayGlobalVar(id, grid), PBX_OK);
  // Item [2, 3] is the last of six, so it has offset 5 whether rows or columns are stored first.
  EXPECT_EQ(vm.global("gd_grid").items()[5], Value::Double(2.5));
  // Differs from the variable only in the first upper bound, 3 instead of 2, which is enough for a
  // refusal.
  PBArrayInfo::ArrayBound other[2] = {{3, 1}, {3, 1}};
  EXPECT_EQ(s().SetArrayGlobalVar(id, s().NewBoundedSimpleArray(pbvalue_double, 2, other)),
            PBX_FAIL);
  EXPECT_EQ(vm.global("gd_grid").items()[5], Value::Double(2.5));
}

TEST_F(ArrayModel, ItemsHaveTypesNullsAndTextsOfTheirOwn) {
  pbarray names = s().NewUnboundedSimpleArray(pbvalue_string);
  pblong at[1] = {1};
  const testhost::HostString cafe = testhost::ToHostText("caf\xc3\xa9");
  EXPECT_EQ(s().SetStringArrayItem(names, at, cafe.c_str()), PBX_OK);
  at[0] = 2;
  // Index 2 lies one past the only item, so this null store also grows the array.
  s().SetArrayItemToNull(names, at);
  // A null item keeps the element type of its array.
  EXPECT_EQ(s().GetArrayItemType(names, at), pbvalue_string);
  EXPECT_TRUE(s().IsArrayItemNull(names, at));
  at[0] = 1;
  EXPECT_FALSE(s().IsArrayItemNull(names, at));
  pbboolean isNull = 1;
  pbstring text = s().GetStringArrayItem(names, at, isNull);
  EXPECT_EQ(testhost::ModelText(s().GetString(text)), "caf\xc3\xa9");
  EXPECT_EQ(isNull, 0);

  pbclass counter = vm.addUserObject("u_counter");
  pbobject obj = vm.newObject(counter);
  pbarray objects = s().NewUnboundedObjectArray(counter);
  // The index is still 1 from the string checks above, and the store makes the empty array one
  // item long.
  EXPECT_EQ(s().SetObjectArrayItem(objects, at, obj), PBX_OK);
  EXPECT_EQ(s().GetObjectArrayItem(objects, at, isNull), obj);
  PBArrayInfo* info = s().GetArrayInfo(objects);
  // For an array of objects the value type says nothing; the class is told by itemGroup instead.
  EXPECT_EQ(info->valueType, pbvalue_notype);
  EXPECT_EQ(info->itemGroup, vm.group("u_counter"));
  EXPECT_EQ(info->arrayType, PBArrayInfo::UnboundedArray);
  // An unbounded array reports its current length as the upper bound, 1 after the single store.
  EXPECT_EQ(info->bounds[0].upperBound, 1);
  s().ReleaseArrayInfo(info);
  EXPECT_EQ(vm.leaks(), "");
}

TEST_F(ArrayModel, HoldersOfArraysAndByReferenceParameters) {
  pbclass calc = vm.addUserObject("u_calc");
  // The signature reads as result, then parameters: L[] is returned, the first L[] is a long array
  // by value, and RS is a string by reference.
  vm.addFunction(calc, "f", "L[]L[]RS", [](Vm&, testhost::CallContext& c) {
    c.setResult(c.arg(0));
  });
  PBCallInfo ci;
  ASSERT_EQ(s().InitCallInfo(calc, 0, &ci), PBX_OK);
  IPB_Value* values = ci.pArgs->GetAt(0);
  EXPECT_TRUE(values->IsArray());
  EXPECT_FALSE(values->IsByRef());
  EXPECT_TRUE(ci.pArgs->GetAt(1)->IsByRef());
  // An array argument that nobody has set yet gives an empty array rather than null, so items can
  // be stored straight into it.
  pbarray a = values->GetArray();
  EXPECT_EQ(s().GetArrayLength(a), 0);
  pblong at[1] = {1};
  s().SetLongArrayItem(a, at, 7);
  // The filled array is stored back into the argument before the invocation, which then returns it
  // as the result.
  EXPECT_EQ(values->SetArray(a), PBX_OK);
  EXPECT_EQ(s().InvokeClassFunction(calc, 0, &ci), PBX_OK);
  pbarray result = ci.returnValue->GetArray();
  EXPECT_EQ(vm.valueOf(result), Value::Array(pbvalue_long, {Value::Long(7)}));
  EXPECT_EQ(ci.pArgs->GetAt(1)->SetArray(a), PBX_FAIL);  // a string is no array
  // The call info must be freed before the leak check, and only after the result has been read
  // from its returnValue.
  s().FreeCallInfo(&ci);
  EXPECT_EQ(vm.leaks(), "");
}

}  // namespace

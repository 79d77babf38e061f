// The emulated host itself, where its behaviour is not obvious: the signature notation, holder
// typing, mismatched access, handle checking, the accounting and the call log. These tests
// play the extension: they call IPB_Session and IPB_Value directly.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testhost/testhost.h"

namespace {

using testhost::ModelText;
using testhost::ToHostText;
using testhost::Value;
using testhost::Vm;

// ---- signatures ----

struct SignatureCase {
  // Three views of one case: the notation, whether it parses, and the form that Shape gives the
  // parsed result. Rejected notations leave shape empty, and the test does not compare it.
  const char* text;
  bool valid;
  const char* shape;  // result, then each parameter: type name, [] for arrays, & for by-ref
};

// Objects and enums come out as C or X plus the class name, without the dot that ends the name in
// the notation. The [] goes on last, so an array of objects reads Cu_calc[].
std::string TypeShape(const testhost::TypeSpec& t) {
  std::string s = t.isObject ? "C" + t.className : t.isEnum ? "X" + t.className
                                                             : testhost::TypeName(t.type);
  return t.isArray ? s + "[]" : s;
}

// Flattens a parsed signature to one line, so that a failed comparison shows the whole parse at
// once. "IRCwindow." becomes "int &Cwindow": result first, then each parameter after a space, with
// & in front of a by-ref type.
std::string Shape(const testhost::Signature& s) {
  std::string out = s.hasResult ? TypeShape(s.result) : "Q";
  for (const auto& p : s.params) out += std::string(" ") + (p.byRef ? "&" : "") + TypeShape(p.type);
  return out;
}

// The first code is the result and the rest are parameters. R comes before the type it makes by
// reference, [] comes after the type it makes an array, and the name after C or X runs up to its
// dot. So "QL[]RS[]" reads as no result, a long array and a string array by reference.
TEST(Signature, ParsesTheNotation) {
  const SignatureCase cases[] = {
      {"LSL", true, "long string long"},
      {"IRCwindow.", true, "int &Cwindow"},
      {"ICwindow.", true, "int Cwindow"},
      {"Q", true, "Q"},
      {"QL[]RS[]", true, "Q long[] &string[]"},
      {"ANULKEHFDMSOYTWB", true,
       "any uint ulong long longlong byte char real double decimal string blob date time "
       "datetime boolean"},
      {"Cu_calc.Cu_calc.[]", true, "Cu_calc Cu_calc[]"},
      {"XAlignment.L", true, "XAlignment long"},
      {"", false, ""},
      {"RL", false, ""},     // a result is never by reference
      {"LQ", false, ""},     // Q is a result code only
      {"LZ", false, ""},     // no such code
      {"LCwindow", false, ""},  // the class name needs its dot
      {"LC.", false, ""},    // and a name
      {"LR", false, ""},     // R needs a type after it
  };
  for (const auto& c : cases) {
    testhost::Signature s = testhost::ParseSignature(c.text);
    EXPECT_EQ(s.valid, c.valid) << c.text << ": " << s.error;
    // The shape is looked at for accepted notations alone; a rejected one must give a reason in
    // error, so that a typo in a test's signature can be explained.
    if (c.valid) EXPECT_EQ(Shape(s), c.shape) << c.text;
    else EXPECT_FALSE(s.error.empty()) << c.text;
  }
}

// One Declaration is passed to several parses in a row, so the test also shows that a parse
// replaces what the one before it left there.
TEST(Declaration, ParsesTheClassDescriptionLines) {
  testhost::Declaration d;
  ASSERT_TRUE(testhost::ParseDeclaration("function long tolong(long idx, ref long value)", &d));
  EXPECT_EQ(d.name, "tolong");
  EXPECT_TRUE(d.isFunction);
  EXPECT_EQ(d.result.type, pbvalue_long);
  ASSERT_EQ(d.params.size(), 2u);
  EXPECT_FALSE(d.params[0].byRef);
  EXPECT_TRUE(d.params[1].byRef);
  EXPECT_EQ(d.params[1].name, "value");

  ASSERT_TRUE(testhost::ParseDeclaration("function long attach(string name, window obj)", &d));
  EXPECT_EQ(d.params[0].type.type, pbvalue_string);
  EXPECT_TRUE(d.params[1].type.isObject);
  EXPECT_EQ(d.params[1].type.className, "window");

  ASSERT_TRUE(testhost::ParseDeclaration("function boolean isnil(long idx)", &d));
  EXPECT_EQ(d.result.type, pbvalue_boolean);
  // The parse before this one left a parameter in d; the empty list expected below holds only if
  // the parser clears the old parameters first.
  ASSERT_TRUE(testhost::ParseDeclaration("function long sgettop()", &d));
  EXPECT_TRUE(d.params.empty());

  // The third argument, which receives the reason for a refusal, can be left out, as the calls
  // above do.
  std::string why;
  // A parameter needs a type and a name; here long stands alone.
  EXPECT_FALSE(testhost::ParseDeclaration("function long broken(long)", &d, &why));
  EXPECT_FALSE(why.empty());
  // A line that declares a class instead of a function is refused too. The text in why is not
  // checked again, as it may still hold the reason from the call above.
  EXPECT_FALSE(testhost::ParseDeclaration("class n_lua from nonvisualobject", &d, &why));
}

// ---- the model through IPB_Session ----

class Model : public ::testing::Test {
 protected:
  // Registration order matters: routines of a class are numbered from 0 in one sequence shared by
  // functions and events. The function add is 0, secret is 1 and the event add is 2, and tests
  // below use these numbers literally. A routine put in between would shift them.
  void SetUp() override {
    calc = vm.addUserObject("u_calc");
    // Returns a + b and writes b * 10 back through the by-ref second argument, so result and
    // write-back can be told apart: 2 and 3 give a result of 5 and leave 30 in the argument.
    vm.addFunction(calc, "add", "LLRL", [](Vm&, testhost::CallContext& c) {
      pblong a = static_cast<pblong>(c.arg(0).integer());
      pblong b = static_cast<pblong>(c.arg(1).integer());
      c.setArg(1, Value::Long(b * 10));
      c.setResult(Value::Long(a + b));
    });
    // No callable is given: secret exists to be looked up, and its private access decides whether
    // a public-only lookup finds it.
    vm.addFunction(calc, "secret", "Q", nullptr, testhost::Access::Private);
    // Same name and signature as the function add, so that the routine kind alone separates the
    // two in a lookup.
    vm.addEvent(calc, "add", "LLRL", nullptr);
  }

  IPB_Session& s() { return *vm.session(); }

  // GoogleTest builds a new fixture object for each test, so every test starts with its own host,
  // with empty log, errors and numbering.
  Vm vm;
  // Filled by SetUp; the class that most tests look up, instantiate or call.
  pbclass calc = nullptr;
};

// The last argument asks for public routines only when it is 1. That is why secret is not found
// with 1 and is found as ID 1 with 0.
TEST_F(Model, GetMethodIDMatchesNameLooselyAndTheRestExactly) {
  EXPECT_EQ(s().GetMethodID(calc, PBT("add"), PBRT_FUNCTION, PBT("LLRL"), 1), 0);
  EXPECT_EQ(s().GetMethodID(calc, PBT("ADD"), PBRT_FUNCTION, PBT("LLRL"), 1), 0);
  EXPECT_EQ(s().GetMethodID(calc, PBT("add"), PBRT_EVENT, PBT("LLRL"), 1), 2);
  EXPECT_EQ(s().GetMethodID(calc, PBT("add"), PBRT_FUNCTION, PBT("LLL"), 1), kPbNoMethod);
  // Case is ignored in the name but not in the signature, where the letters are type codes.
  EXPECT_EQ(s().GetMethodID(calc, PBT("add"), PBRT_FUNCTION, PBT("llrl"), 1), kPbNoMethod);
  EXPECT_EQ(s().GetMethodID(calc, PBT("secret"), PBRT_FUNCTION, PBT("Q"), 1), kPbNoMethod);
  EXPECT_EQ(s().GetMethodID(calc, PBT("secret"), PBRT_FUNCTION, PBT("Q"), 0), 1);
  EXPECT_EQ(s().GetMethodID(calc, PBT("nothing"), PBRT_FUNCTION, PBT("Q"), 0), kPbNoMethod);
  // The text from leaks also lists recorded errors, so an empty one proves two things here:
  // nothing is left outstanding, and the lookups that found no method did not count as errors.
  EXPECT_EQ(vm.leaks(), "");
}

// A routine of either kind answers a lookup of any kind; name, signature and access still hold.
TEST_F(Model, GetMethodIDOfAnyKindFindsFunctionsAndEvents) {
  // Registered here and not in SetUp, so the ID is taken from the return value instead of being
  // written as a number.
  pbmethodID clicked = vm.addEvent(calc, "clicked", "LS", nullptr);
  const struct {
    const pbtchar* name;
    const pbtchar* signature;
    pbboolean publicOnly;
    pbmethodID want;
  } cases[] = {
      {PBT("add"), PBT("LLRL"), 1, 0},  // the function comes before the event of that name
      {PBT("Clicked"), PBT("LS"), 1, clicked},
      {PBT("clicked"), PBT("L"), 1, kPbNoMethod},
      {PBT("secret"), PBT("Q"), 1, kPbNoMethod},
      {PBT("secret"), PBT("Q"), 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(s().GetMethodID(calc, c.name, PBRT_ANY, c.signature, c.publicOnly), c.want)
        << ModelText(c.name) << " " << ModelText(c.signature);
  // With a definite kind the kind must match again: the event that PBRT_ANY found above is not
  // found as a function.
  EXPECT_EQ(s().GetMethodID(calc, PBT("clicked"), PBRT_FUNCTION, PBT("LS"), 1), kPbNoMethod);
  EXPECT_EQ(vm.leaks(), "");
}

TEST_F(Model, SystemGroupHoldsOpenAndClose) {
  pbclass sys = s().FindClass(s().GetSystemGroup(), PBT("SystemFunctions"));
  ASSERT_EQ(sys, vm.systemFunctions());
  // The two signatures differ in more than the name: open takes its window by reference (the R),
  // close takes it by value. A lookup with the other form would not match.
  pbmethodID open = s().GetMethodID(sys, PBT("open"), PBRT_FUNCTION, PBT("IRCwindow."), 1);
  pbmethodID close = s().GetMethodID(sys, PBT("close"), PBRT_FUNCTION, PBT("ICwindow."), 1);
  ASSERT_NE(open, kPbNoMethod);
  ASSERT_NE(close, kPbNoMethod);

  // An instance of w_main is passed where the signature says window, so the argument accepts an
  // object of another class name than the declared one.
  pbobject w = vm.newObject(vm.addWindow("w_main"));
  PBCallInfo ci;
  ASSERT_EQ(s().InitCallInfo(sys, open, &ci), PBX_OK);
  EXPECT_EQ(ci.returnValue->GetType(), pbvalue_int);
  ci.pArgs->GetAt(0)->SetObject(w);
  // The method ID comes from the system functions class, while the object invoked on is the window
  // itself.
  s().InvokeObjectFunction(w, open, &ci);
  // The result has to be read before FreeCallInfo, because the holders go away with the call
  // information.
  EXPECT_EQ(ci.returnValue->GetInt(), 1);
  s().FreeCallInfo(&ci);
  EXPECT_TRUE(vm.isOpen(w));

  // The same PBCallInfo can be initialised again once it has been freed; its former contents
  // belonged to open.
  ASSERT_EQ(s().InitCallInfo(sys, close, &ci), PBX_OK);
  ci.pArgs->GetAt(0)->SetObject(w);
  s().InvokeObjectFunction(w, close, &ci);
  EXPECT_EQ(ci.returnValue->GetInt(), 1);
  s().FreeCallInfo(&ci);
  EXPECT_FALSE(vm.isOpen(w));
  EXPECT_EQ(vm.leaks(), "");
}

TEST_F(Model, InitCallInfoTypesTheHoldersFromTheSignature) {
  pbclass k = vm.addUserObject("u_kinds");
  // Result string, then six parameters: any, long array, object of u_calc, enum Align, date by
  // reference and datetime. The R adds no parameter of its own, so the count below is 6.
  pbmethodID mid = vm.addFunction(k, "f", "SAL[]Cu_calc.XAlign.RYW", nullptr);
  PBCallInfo ci;
  ASSERT_EQ(s().InitCallInfo(k, mid, &ci), PBX_OK);
  ASSERT_EQ(ci.pArgs->GetCount(), 6);
  IPB_Value* any = ci.pArgs->GetAt(0);
  IPB_Value* arr = ci.pArgs->GetAt(1);
  IPB_Value* obj = ci.pArgs->GetAt(2);
  IPB_Value* en = ci.pArgs->GetAt(3);
  IPB_Value* date = ci.pArgs->GetAt(4);
  EXPECT_EQ(ci.returnValue->GetType(), pbvalue_string);
  // A result holder has its declared type from the start but no value until something is stored in
  // it.
  EXPECT_TRUE(ci.returnValue->IsNull());
  EXPECT_EQ(any->GetType(), pbvalue_any);
  EXPECT_TRUE(arr->IsArray());
  EXPECT_EQ(arr->GetType(), pbvalue_long);
  EXPECT_TRUE(obj->IsObject());
  EXPECT_FALSE(obj->IsArray());
  EXPECT_TRUE(en->IsEnum());
  // An enum holder reports the host's own constant for its type; IsEnum is the other way to
  // recognise one.
  EXPECT_EQ(en->GetType(), testhost::kEnumType);
  EXPECT_EQ(date->GetType(), pbvalue_date);
  EXPECT_TRUE(date->IsNull());
  EXPECT_EQ(ci.pArgs->GetAt(5)->GetType(), pbvalue_datetime);
  // An any takes the type of what is stored into it.
  any->SetLong(5);
  EXPECT_EQ(any->GetType(), pbvalue_long);
  EXPECT_EQ(vm.liveCallInfos(), 1);
  s().FreeCallInfo(&ci);
  EXPECT_EQ(vm.liveCallInfos(), 0);
  // Freeing also resets the caller's structure, so the argument list can no longer be reached
  // through ci. Pointers copied out earlier are not reset.
  EXPECT_EQ(ci.pArgs, nullptr);
  EXPECT_EQ(vm.leaks(), "");
}

// Follows one call from lookup to result: the callable from SetUp runs with 2 and 3, and what it
// writes to its by-ref argument is read back from the same holder that passed the 3 in.
TEST_F(Model, InvocationRunsTheCallableAndByRefWritesAreSeen) {
  pbmethodID mid = s().GetMethodID(calc, PBT("add"), PBRT_FUNCTION, PBT("LLRL"), 1);
  PBCallInfo ci;
  ASSERT_EQ(s().InitCallInfo(calc, mid, &ci), PBX_OK);
  ci.pArgs->GetAt(0)->SetLong(2);
  ci.pArgs->GetAt(1)->SetLong(3);
  EXPECT_EQ(s().InvokeClassFunction(calc, mid, &ci), PBX_OK);
  EXPECT_EQ(ci.returnValue->GetLong(), 5);
  EXPECT_EQ(ci.pArgs->GetAt(1)->GetLong(), 30);
  // Invocations are counted by class and routine name, which lets a test check that a call really
  // reached the routine.
  EXPECT_EQ(vm.invocations(calc, "add"), 1);
  // A call information is bound to the method it was made for.
  pbmethodID ev = s().GetMethodID(calc, PBT("add"), PBRT_EVENT, PBT("LLRL"), 1);
  // The event has the same name and signature as the function, so the holders would fit; the
  // refusal rests on the method ID alone.
  EXPECT_EQ(s().InvokeClassFunction(calc, ev, &ci), PBX_FAIL);
  s().FreeCallInfo(&ci);
  ASSERT_EQ(vm.errors().size(), 1u);
  EXPECT_NE(vm.errors()[0].find("another method"), std::string::npos);
}

// Whatever goes wrong inside a routine stays in the host, as in the VM: an undeclared field
// name is no field (an error, a null value, a failed write), a routine that throws fails its
// invocation with an error recorded, and nothing is thrown to the caller.
TEST_F(Model, FaultsInsideARoutineAreTheHostsToReport) {
  pbobject o = vm.newObject(calc);
  // The result is 1 if the read gave null and the write failed. Because && stops early, the write
  // is tried only after a null read, so the two errors expected below show that both steps ran and
  // each recorded one.
  vm.addFunction(calc, "of_field", "L", [](Vm& vm, testhost::CallContext& c) {
    Value v = vm.field(c.object(), "il_missing");
    c.setResult(Value::Long(v.isNull() && vm.setField(c.object(), "il_missing", v) == PBX_FAIL));
  });
  // The routine has no parameters, so asking for argument 3 throws. The result was set before that
  // and is still 1 after the failed invocation, as the table expects.
  vm.addFunction(calc, "of_throws", "L", [](Vm&, testhost::CallContext& c) {
    c.setResult(Value::Long(1));
    c.arg(3);
  });
  struct Case {
    const char* name;
    PBXRESULT status;
    pblong result;
    // How many errors the invocation must record; the text that follows is compared with the start
    // of the first one.
    std::size_t errors;
    const char* error;
  };
  const Case cases[] = {
      {"of_field", PBX_OK, 1, 2, "no instance variable il_missing in object("},
      {"of_throws", PBX_FAIL, 1, 1, "routine of_throws failed: CallContext::arg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Errors pile up in the host, so without this the second case would also count the two from
    // the first.
    vm.clearErrors();
    pbmethodID mid = s().GetMethodID(calc, ToHostText(c.name).c_str(), PBRT_FUNCTION, PBT("L"), 1);
    PBCallInfo ci;
    ASSERT_EQ(s().InitCallInfo(calc, mid, &ci), PBX_OK);
    EXPECT_EQ(s().InvokeObjectFunction(o, mid, &ci), c.status);
    EXPECT_EQ(ci.returnValue->GetLong(), c.result);
    s().FreeCallInfo(&ci);
    ASSERT_EQ(vm.errors().size(), c.errors);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It lets the message go on with details such as the object's number.
    EXPECT_EQ(vm.errors()[0].rfind(c.error, 0), 0u) << vm.errors()[0];
  }
}

// A structure is a class of a group of kind structure; its fields are instance variables of
// the objects that the host hands over for it.
TEST_F(Model, StructuresAreClassesOfAStructureGroup) {
  pbclass order = vm.addStructure("str_order");
  vm.addField(order, "il_order", Value::Long(7));
  pbobject o = vm.newObject(order);
  // The name exists, but under another group kind, so the lookup gives null. It is not an error
  // either, as the empty leaks text at the end shows.
  EXPECT_EQ(s().FindGroup(PBT("str_order"), pbgroup_userobject), nullptr);
  pbgroup g = s().FindGroup(PBT("str_order"), pbgroup_structure);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(s().FindClass(g, PBT("str_order")), order);
  pbfieldID id = s().GetFieldID(order, PBT("il_order"));
  // Starts as 1, so that the 0 expected below must have been written by the getter.
  pbboolean isNull = 1;
  EXPECT_EQ(s().GetLongField(o, id, isNull), 7);
  EXPECT_EQ(isNull, 0);
  EXPECT_EQ(vm.leaks(), "");
}

// ---- exceptions ----

// What the extension does after an invocation, as the host's contract asks: whether the
// session holds an exception, its class's name and its getmessage, then ClearException.
struct Thrown {
  // Both texts stay empty when no exception was held, so an empty kind means that nothing was
  // thrown.
  std::string kind;
  std::string message;
};

// Class, name and message are fetched while the session still holds the exception, and
// ClearException comes last. It is called even if getmessage could not be invoked, so that the
// exception does not stay behind for the next call.
Thrown TakeException(IPB_Session& s) {
  Thrown out;
  if (!s.HasExceptionThrown()) return out;
  pbobject ex = s.GetException();
  pbclass cls = s.GetClass(ex);
  out.kind = ModelText(s.GetClassName(cls));
  // Looked up in the exception's own class; classes derived from throwable find the inherited
  // getmessage there.
  pbmethodID mid = s.GetMethodID(cls, PBT("getmessage"), PBRT_FUNCTION, PBT("S"), 1);
  PBCallInfo ci;
  if (s.InitCallInfo(cls, mid, &ci) == PBX_OK) {
    if (s.InvokeObjectFunction(ex, mid, &ci) == PBX_OK)
      out.message = ModelText(s.GetString(ci.returnValue->GetString()));
    s.FreeCallInfo(&ci);
  }
  s.ClearException();
  return out;
}

// A routine that throws leaves the exception with the session, whatever result code it gives;
// one that fails gives its code and throws nothing.
TEST_F(Model, RoutinesThrowExceptionsOrFailTheirInvocation) {
  vm.addExceptionClass("my_error");
  vm.addExceptionClass("my_rule_error", "my_error");
  struct Case {
    const char* name;
    // Given separately from the exception, since the two are independent: of_locked throws and
    // still gives PBX_OK, while of_failing gives a failure code and throws nothing. A caller that
    // looks at the code alone would miss the first.
    PBXRESULT status;   // what the routine gives
    const char* kind;   // the exception it throws, or ""
    const char* message;
  };
  const Case cases[] = {
      {"of_locked", PBX_OK, "my_error", "order 7 is locked"},
      {"of_rule", PBX_E_INVOKE_FAILURE, "my_rule_error", "rule 3 says no"},
      {"of_system", PBX_OK, "exception", ""},
      {"of_failing", PBX_E_INVOKE_FAILURE, "", ""},
      {"of_fine", PBX_OK, "", ""},
  };
  pbobject o = vm.newObject(calc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is captured by value because the routine stays registered with the host after this
    // turn of the loop.
    pbmethodID mid = vm.addFunction(calc, c.name, "LL", [c](Vm& vm, testhost::CallContext& ctx) {
      ctx.setResult(Value::Long(4));
      // An empty kind has a zero as its first character, so such cases throw nothing.
      if (*c.kind) vm.throwException(vm.newException(c.kind, c.message));
      ctx.status = c.status;
    });
    // The counts checked below are for this case alone, so the calls logged by earlier turns have
    // to go.
    vm.clearLog();
    PBCallInfo ci;
    ASSERT_EQ(s().InitCallInfo(calc, mid, &ci), PBX_OK);
    EXPECT_EQ(s().InvokeObjectFunction(o, mid, &ci), c.status);
    s().FreeCallInfo(&ci);
    bool thrown = *c.kind != 0;
    EXPECT_EQ(vm.heldException() != nullptr, thrown);
    // An exception still held shows up in the leaks text, which makes a test fail if the extension
    // forgets to clear it.
    EXPECT_EQ(vm.leaks().find("thrown and not cleared") != std::string::npos, thrown)
        << vm.leaks();
    Thrown got = TakeException(s());
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(vm.heldException(), nullptr);
    EXPECT_FALSE(s().HasExceptionThrown());
    // One call from TakeException and one from the check just above. ClearException is reached
    // only when something was held, since TakeException returns early otherwise.
    EXPECT_EQ(vm.count("HasExceptionThrown"), 2);
    EXPECT_EQ(vm.count("ClearException"), thrown ? 1 : 0);
    EXPECT_EQ(vm.leaks(), "");
  }
}

// Exception classes inherit throwable's functions under the same IDs; only throwables are
// thrown, and a second throw replaces the first.
TEST_F(Model, OnlyThrowablesAreThrownAndTheLastOneIsHeld) {
  pbclass mine = vm.addExceptionClass("my_error");
  pbmethodID get = s().GetMethodID(vm.throwable(), PBT("getmessage"), PBRT_FUNCTION, PBT("S"), 1);
  ASSERT_NE(get, kPbNoMethod);
  // Equal IDs mean that a method ID taken from throwable can be used for objects of derived
  // classes.
  EXPECT_EQ(s().GetMethodID(mine, PBT("getmessage"), PBRT_FUNCTION, PBT("S"), 1), get);
  EXPECT_EQ(ModelText(s().GetClassName(mine)), "my_error");
  // Misuse while a test builds its model throws a C++ exception: a base that is no throwable, an
  // exception of class u_calc, and an object that is no throwable. The session's ThrowException,
  // which the extension calls, records an error instead, as the end of this test shows.
  EXPECT_THROW(vm.addExceptionClass("my_calc_error", "u_calc"), std::invalid_argument);
  EXPECT_THROW(vm.newException("u_calc", "no"), std::invalid_argument);
  EXPECT_THROW(vm.throwException(vm.newObject(calc)), std::invalid_argument);

  pbobject first = vm.newException("my_error", "first");
  pbobject second = s().NewObject(mine);
  vm.throwException(first);
  // Takes the place of the first exception without a ClearException in between, and the replaced
  // one is not reported by leaks.
  s().ThrowException(second);
  EXPECT_EQ(s().GetException(), second);
  EXPECT_EQ(TakeException(s()).message, "");  // made by NewObject: no message set
  s().ClearException();                        // none held: nothing happens
  EXPECT_EQ(s().GetException(), nullptr);
  EXPECT_EQ(vm.leaks(), "");

  s().ThrowException(vm.newObject(calc));
  EXPECT_EQ(s().GetException(), nullptr);
  ASSERT_EQ(vm.errors().size(), 1u);
  // Objects are numbered from 1 across classes: the u_calc object refused above is 1, first is 2,
  // second is 3, and the one just thrown is 4. Creating another object earlier in this test would
  // change this text.
  EXPECT_EQ(vm.errors()[0], "ThrowException: object(4:u_calc) is no throwable");
}

// Holders die with their call information: using one afterwards is caught.
TEST_F(Model, HoldersOfFreedCallInformationAreRetired) {
  PBCallInfo ci;
  ASSERT_EQ(s().InitCallInfo(calc, 0, &ci), PBX_OK);
  // Copies of the pointers are kept on purpose, since FreeCallInfo clears the ones in ci.
  IPB_Value* result = ci.returnValue;
  IPB_Value* arg = ci.pArgs->GetAt(0);
  // Storing 3 first makes the 0 read after the free meaningful: it is the retired holder's answer,
  // not the old value.
  result->SetLong(3);
  s().FreeCallInfo(&ci);
  EXPECT_EQ(result->GetLong(), 0);
  EXPECT_EQ(arg->SetLong(1), PBX_FAIL);
  ASSERT_EQ(vm.errors().size(), 2u);
  EXPECT_EQ(vm.errors()[0], "result.GetLong: a holder of call information already freed");
  EXPECT_EQ(vm.errors()[1], "arg0.SetLong: a holder of call information already freed");
}

// A setter of another type stores the value converted to the holder's type, and the log
// says so; the routine can also see which setter was called.
TEST_F(Model, MismatchedAccessConvertsAndIsMarked) {
  pbclass k = vm.addUserObject("u_k");
  std::vector<Value> seen;
  std::vector<std::string> setters;
  // Parameters int, boolean, string, decimal, date and long array, with no result. The routine
  // records what arrives after conversion and the name of the setter used; argSetter may give
  // null, which is kept as "none".
  pbmethodID mid = vm.addFunction(k, "f", "QIBSMYL[]", [&](Vm&, testhost::CallContext& c) {
    for (int i = 0; i < c.argCount(); ++i) {
      seen.push_back(c.arg(i));
      setters.push_back(c.argSetter(i) ? c.argSetter(i) : "none");
    }
  });
  PBCallInfo ci;
  ASSERT_EQ(s().InitCallInfo(k, mid, &ci), PBX_OK);
  IPB_Arguments& a = *ci.pArgs;
  // An int has 16 bits, so 70000 wraps to 70000 - 65536 = 4464. The call still reports success;
  // the loss shows only in the value and in the log's mismatch mark.
  EXPECT_EQ(a.GetAt(0)->SetLong(70000), PBX_OK);
  EXPECT_EQ(a.GetAt(1)->SetLong(5), PBX_OK);
  EXPECT_EQ(a.GetAt(2)->SetDouble(2.5), PBX_OK);
  // Text that is no number becomes a null decimal, and the setter still returns PBX_OK, unlike the
  // array below, which refuses the value.
  EXPECT_EQ(a.GetAt(3)->SetString(PBT("x")), PBX_OK);
  EXPECT_EQ(a.GetAt(4)->SetString(PBT("2024-02-29")), PBX_OK);
  EXPECT_EQ(a.GetAt(5)->SetLong(1), PBX_FAIL);  // an array takes nothing
  s().InvokeClassFunction(k, mid, &ci);
  const std::vector<Value> expected = {
      Value::Int(4464),      Value::Bool(true),         Value::String("2.5"),
      Value::Null(pbvalue_dec), Value::Date(2024, 2, 29), Value::Array(pbvalue_long, {})};
  EXPECT_EQ(seen, expected);
  // The refused SetLong on the array is listed too: the attempt is noted although the array stays
  // empty.
  EXPECT_EQ(setters, (std::vector<std::string>{"SetLong", "SetLong", "SetDouble", "SetString",
                                               "SetString", "SetLong"}));
  // Arguments 0, 1 and 5. Counting goes by the call's name whichever holder it was made on, and
  // failed calls are included.
  EXPECT_EQ(vm.count("SetLong"), 3);
  int first = vm.indexOf("arg0.SetLong");
  ASSERT_GE(first, 0);
  EXPECT_EQ(vm.log()[static_cast<std::size_t>(first)], "arg0.SetLong(70000) [mismatch int]");
  EXPECT_EQ(vm.log()[static_cast<std::size_t>(vm.indexOf("arg5.SetLong"))],
            "arg5.SetLong(1) [mismatch array]");
  // A getter of another type converts too.
  vm.clearLog();
  // The conversion took place when the value was stored, so reading through the wider getter does
  // not bring 70000 back.
  EXPECT_EQ(ci.pArgs->GetAt(0)->GetLong(), 4464);
  EXPECT_EQ(vm.log().back(), "arg0.GetLong() [mismatch int]");
  s().FreeCallInfo(&ci);
  EXPECT_EQ(vm.leaks(), "");
}

// ---- handles ----

TEST_F(Model, HandlesAreCheckedAndBadOnesGiveSafeResults) {
  pbgroup g = vm.group("u_calc");
  // Serves twice: it counts the errors expected so far, and its address is a pointer that the host
  // did not hand out as a handle.
  int n = 0;
  // Each use raises the expected count by one, so it must be called exactly once after each bad
  // call. It fails if a call recorded no error and also if it recorded two.
  auto fresh = [&] { return vm.errors().size() == static_cast<std::size_t>(++n); };
  EXPECT_EQ(s().FindClass(nullptr, PBT("u_calc")), nullptr);
  EXPECT_TRUE(fresh());
  EXPECT_EQ(s().FindClass(reinterpret_cast<pbgroup>(calc), PBT("u_calc")), nullptr);  // wrong kind
  EXPECT_TRUE(fresh());
  EXPECT_EQ(s().GetClass(reinterpret_cast<pbobject>(&n)), nullptr);  // never issued
  EXPECT_TRUE(fresh());
  EXPECT_EQ(ModelText(s().GetString(reinterpret_cast<pbstring>(g))), "");
  EXPECT_TRUE(fresh());
  EXPECT_EQ(s().GetBlobLength(nullptr), 0);
  EXPECT_TRUE(fresh());
  EXPECT_EQ(s().SetDecimal(nullptr, PBT("1")), PBX_FAIL);
  EXPECT_TRUE(fresh());
  EXPECT_EQ(s().GetMethodID(nullptr, PBT("add"), PBRT_FUNCTION, PBT("LLRL"), 1), kPbNoMethod);
  EXPECT_TRUE(fresh());
  EXPECT_EQ(s().NewString(nullptr), nullptr);
  EXPECT_TRUE(fresh());
  // A good handle still works after all the bad ones. No fresh check follows, because this call
  // records no error.
  EXPECT_EQ(s().FindClass(g, PBT("u_calc")), calc);
  EXPECT_NE(vm.leaks().find("error: FindClass: null group handle"), std::string::npos);
  EXPECT_NE(vm.logText().find("error: GetClass: a object handle never issued"),
            std::string::npos);
}

// Slots that moonbridge has no reason to call answer safely, are logged under the host's
// name, and record an error, so a test in which the extension reaches one fails.
TEST_F(Model, UnexpectedSlotsAnswerSafelyAndRecordAnError) {
  // Needed only as an out parameter for the array getter; its value is not checked.
  pbboolean isNull = 0;
  pblong dim[1] = {1};
  // A method ID answered safely is no such method: 0 would name u_calc's first routine.
  EXPECT_EQ(s().FindMatchingFunction(calc, PBT("add"), PBRT_FUNCTION, PBT("long (long)")),
            kPbNoMethod);
  EXPECT_EQ(s().GetMethodIDByEventID(calc, PBT("pbm_custom01")), kPbNoMethod);
  // The null argument list is not reported as a bad handle; the list below has one entry for this
  // call, the one for the slot itself.
  EXPECT_EQ(s().AddLongArgument(nullptr, 5, 0), PBX_FAIL);
  EXPECT_EQ(s().GetCurrGroup(), nullptr);
  EXPECT_EQ(s().GetPBAnyArrayItem(nullptr, dim, isNull), nullptr);
  s().PushLocalFrame();
  PBCallInfo ci;
  ASSERT_EQ(s().InitCallInfo(calc, 0, &ci), PBX_OK);
  // Slots of a holder are covered as well as those of the session. Their errors name the holder in
  // brackets, while the log puts it in front, as in result.GetClass.
  EXPECT_EQ(ci.returnValue->GetClass(), nullptr);
  EXPECT_EQ(ci.returnValue->IsReadOnly(), 0);
  s().FreeCallInfo(&ci);
  const std::vector<std::string> expected = {
      "unexpected host call: FindMatchingFunction", "unexpected host call: GetMethodIDByEventID",
      "unexpected host call: AddLongArgument",
      "unexpected host call: GetCurrGroup",         "unexpected host call: GetPBAnyArrayItem",
      "unexpected host call: PushLocalFrame",       "unexpected host call: GetClass (result)",
      "unexpected host call: IsReadOnly (result)"};
  // The whole list is compared, so an extra error, a missing one or a different order fails the
  // test.
  EXPECT_EQ(vm.errors(), expected);
  EXPECT_EQ(vm.count("PushLocalFrame"), 1);
  EXPECT_EQ(vm.count("result.GetClass"), 1);
}

// Value handles die when the outermost entry into the extension returns.
TEST_F(Model, ValueHandlesDieWithTheirEntry) {
  // Declared outside the block so that the handle outlives the entry that made it and can be tried
  // afterwards.
  pbstring str;
  {
    Vm::Entry entry(vm);
    str = s().NewString(PBT("kept until the entry ends"));
    {
      // A nested entry, as when the extension calls the host and the host calls back into it. Its
      // end must leave the outer entry's handles alone.
      Vm::Entry inner(vm);
    }
    EXPECT_EQ(ModelText(s().GetString(str)), "kept until the entry ends");
  }
  EXPECT_EQ(vm.describe(str).rfind("dead(", 0), 0u) << vm.describe(str);
  EXPECT_EQ(ModelText(s().GetString(str)), "");
  // Just one error so far, from the GetString above; describing a dead handle records none.
  ASSERT_EQ(vm.errors().size(), 1u);
  EXPECT_NE(vm.errors()[0].find("dead string handle"), std::string::npos);
  // The reused slot does not revive the old handle.
  Vm::Entry again(vm);
  pbstring next = s().NewString(PBT("new"));
  EXPECT_NE(next, str);
  EXPECT_EQ(ModelText(s().GetString(str)), "");
}

// ---- accounting ----

TEST_F(Model, LentTextsAreCountedUntilReleased) {
  pbdec d = s().NewDecimal();
  // The text form is kept as given: the trailing zero of -12.50 is still there when it is read
  // back and in the leaks line.
  ASSERT_EQ(s().SetDecimal(d, PBT("-12.50")), PBX_OK);
  LPCTSTR text = s().GetDecimalString(d);
  EXPECT_EQ(ModelText(text), "-12.50");
  // A text from a Get...String call is on loan until the matching Release call. The host counts
  // such loans and remembers which getter lent them, which is how it can name the getter in leaks
  // and notice a wrong release.
  EXPECT_EQ(vm.lentTexts(), 1);
  EXPECT_EQ(vm.leaks(), "text \"-12.50\" from GetDecimalString not released\n");
  s().ReleaseDecimalString(text);
  EXPECT_EQ(vm.leaks(), "");

  pbdate date = s().NewDate();
  LPCTSTR t1 = s().GetDateString(date);
  s().ReleaseTimeString(t1);  // the wrong release: an error, the text is taken back
  EXPECT_EQ(vm.lentTexts(), 0);
  s().ReleaseDateString(t1);  // twice: the freed text is not read, only its address shown
  // The call is the last entry but one, because the error it caused is logged right after it.
  EXPECT_EQ(vm.log().at(vm.log().size() - 2).rfind("ReleaseDateString(unlent(", 0), 0u);
  ASSERT_EQ(vm.errors().size(), 2u);
  EXPECT_EQ(vm.errors()[0], "ReleaseTimeString of a text lent by GetDateString");
  EXPECT_NE(vm.errors()[1].find("not lent"), std::string::npos);
}

TEST_F(Model, CallInformationAndGlobalReferencesAreCounted) {
  PBCallInfo ci;
  ASSERT_EQ(s().InitCallInfo(calc, 0, &ci), PBX_OK);
  // References are counted per object, so two AddGlobalRef calls give one leaks line with the
  // number 2 and need two removals.
  pbobject o = s().NewObject(calc);
  s().AddGlobalRef(o);
  s().AddGlobalRef(o);
  EXPECT_EQ(vm.leaks(),
            "call information of u_calc.add not freed\n"
            "object(1:u_calc) holds 2 global references\n");
  s().RemoveGlobalRef(o);
  s().RemoveGlobalRef(o);
  s().FreeCallInfo(&ci);
  EXPECT_EQ(vm.leaks(), "");
  // One removal too many is an error in its own right and leaves nothing outstanding; both lines
  // expected below are errors, not open accounts.
  s().RemoveGlobalRef(o);
  s().FreeCallInfo(&ci);  // freed twice
  EXPECT_EQ(vm.leaks(),
            "error: RemoveGlobalRef: object(1:u_calc) holds no global reference\n"
            "error: FreeCallInfo: call information that is not live (freed, or not from "
            "InitCallInfo)\n");
}

// ---- decimals, dates and times ----

TEST_F(Model, DecimalsAndDatesValidateAndGiveTheirTextForms) {
  pbdec d = s().NewDecimal();
  struct DecCase {
    const char* text;
    bool ok;
  };
  const DecCase decs[] = {{"3", true},     {"-0.5", true}, {".5", true}, {"1e+20", true},
                          {"+7.", true},   {"", false},    {"1.2.3", false}, {"inf", false},
                          {"12 ", false},  {"0x10", false}, {"-", false},   {"1e", false}};
  for (const DecCase& c : decs) {
    // Puts a known 9 into the decimal before each case. A refused text must leave that 9 in place,
    // and without the reset a leftover from the case before could hide a change.
    ASSERT_EQ(s().SetDecimal(d, PBT("9")), PBX_OK);
    // The whole text has to be a number: a missing digit on one side of the point is fine (.5 and
    // +7.), while trailing blanks, hexadecimal, inf and an exponent without digits are refused.
    EXPECT_EQ(s().SetDecimal(d, ToHostText(c.text).c_str()) == PBX_OK, c.ok) << c.text;
    EXPECT_EQ(vm.valueOf(d), Value::Decimal(c.ok ? c.text : "9")) << c.text;
  }
  EXPECT_EQ(vm.valueOf(s().NewDecimal()), Value::Decimal("0"));

  pbdate date = s().NewDate();
  pbtime time = s().NewTime();
  pbdatetime dt = s().NewDateTime();
  // Getting the text of a date that has not been set shows the starting value. The variable t is
  // used again for later texts, so each one is released before the next is fetched; otherwise the
  // pointer would be lost and leaks would report the text.
  LPCTSTR t = s().GetDateString(date);
  EXPECT_EQ(ModelText(t), "1900-01-01");
  s().ReleaseDateString(t);
  t = s().GetDateTimeString(dt);
  EXPECT_EQ(ModelText(t), "1900-01-01 00:00:00");
  s().ReleaseDateTimeString(t);

  EXPECT_EQ(s().SetDate(date, 2024, 2, 29), PBX_OK);
  // 2024 is a leap year and 2023 is not, so the same day passes above and fails here. After the
  // three refusals the date still reads 2024-02-29.
  EXPECT_EQ(s().SetDate(date, 2023, 2, 29), PBX_FAIL);
  EXPECT_EQ(s().SetDate(date, 2024, 13, 1), PBX_FAIL);
  EXPECT_EQ(s().SetDate(date, 999, 1, 1), PBX_FAIL);
  t = s().GetDateString(date);
  EXPECT_EQ(ModelText(t), "2024-02-29");
  s().ReleaseDateString(t);

  // A fraction is printed with six digits and left out when the seconds are whole, as the 07:05:03
  // further down shows.
  EXPECT_EQ(s().SetTime(time, 23, 59, 59.25), PBX_OK);
  t = s().GetTimeString(time);
  EXPECT_EQ(ModelText(t), "23:59:59.250000");
  s().ReleaseTimeString(t);
  EXPECT_EQ(s().SetTime(time, 7, 5, 3), PBX_OK);
  t = s().GetTimeString(time);
  EXPECT_EQ(ModelText(t), "07:05:03");
  s().ReleaseTimeString(t);
  EXPECT_EQ(s().SetTime(time, 24, 0, 0), PBX_FAIL);
  EXPECT_EQ(s().SetTime(time, 0, 60, 0), PBX_FAIL);
  EXPECT_EQ(s().SetTime(time, 0, 0, 60), PBX_FAIL);
  EXPECT_EQ(s().SetTime(time, 0, 0, 59.9999999), PBX_FAIL);  // rounds to 60
  EXPECT_EQ(s().SetTime(time, 0, 0, -0.5), PBX_FAIL);
  // None of the refused times changed the value set before them.
  EXPECT_EQ(vm.valueOf(time), Value::Time(7, 5, 3));

  // One microsecond, the smallest step that the six printed digits can show.
  EXPECT_EQ(s().SetDateTime(dt, 2000, 1, 31, 12, 30, 0.000001), PBX_OK);
  // April has 30 days. The date part alone makes the whole call fail, and the earlier value stays.
  EXPECT_EQ(s().SetDateTime(dt, 2000, 4, 31, 12, 30, 0), PBX_FAIL);
  t = s().GetDateTimeString(dt);
  EXPECT_EQ(ModelText(t), "2000-01-31 12:30:00.000001");
  s().ReleaseDateTimeString(t);
  EXPECT_EQ(vm.leaks(), "");
}

TEST_F(Model, BlobsKeepEveryByte) {
  // The length is passed because the zero bytes are data; counting up to the first zero would keep
  // just the a.
  pbblob b = s().NewBlob("a\0b\0", 4);
  EXPECT_EQ(s().GetBlobLength(b), 4);
  EXPECT_EQ(std::string(static_cast<const char*>(s().GetBlob(b)), 4), std::string("a\0b\0", 4));
  // Null data is accepted with length 0 and gives an empty blob. With length 3 it is refused, as
  // is a negative length, and those two refusals are the two errors counted below.
  EXPECT_EQ(s().GetBlobLength(s().NewBlob(nullptr, 0)), 0);
  EXPECT_EQ(s().NewBlob(nullptr, 3), nullptr);
  EXPECT_EQ(s().NewBlob("x", -1), nullptr);
  EXPECT_EQ(vm.errors().size(), 2u);
  EXPECT_EQ(vm.log()[0], "NewBlob(\"a\\x00b\\x00\",4)");
}

// ---- variables ----

TEST_F(Model, VariablesAnswerByTypeAndUnknownIDsAreSafe) {
  vm.addGlobal("g_int", Value::Int(-1));
  // This form sets the declared type apart from the value. The variable stays an any while it
  // holds a long, whereas the other calls take the type from the value.
  vm.addGlobal("g_any", pbvalue_any, Value::Long(7));
  vm.addGlobal("g_obj", Value::NullObject());
  vm.addGlobal("g_arr", Value::Array(pbvalue_string, {Value::String("a")}));
  vm.addGlobal("g_enum", Value::Enum(3));
  vm.addGlobal("g_null", Value::Null(pbvalue_string));
  pbboolean isNull = 0;
  // Variable names ignore case, like routine names.
  pbfieldID i = s().GetGlobalVarID(PBT("G_INT"));
  ASSERT_NE(i, kPbNoField);
  EXPECT_EQ(s().GetGlobalVarType(i), pbvalue_int);
  EXPECT_EQ(s().GetIntGlobalVar(i, isNull), -1);
  EXPECT_EQ(isNull, 0);
  EXPECT_EQ(s().GetGlobalVarType(s().GetGlobalVarID(PBT("g_any"))), pbvalue_any);
  EXPECT_EQ(s().GetGlobalVarType(s().GetGlobalVarID(PBT("g_enum"))), testhost::kEnumType);
  EXPECT_EQ(s().IsGlobalVarObject(s().GetGlobalVarID(PBT("g_obj"))), 1);
  EXPECT_EQ(s().IsGlobalVarArray(s().GetGlobalVarID(PBT("g_arr"))), 1);
  EXPECT_EQ(s().IsGlobalVarObject(s().GetGlobalVarID(PBT("g_arr"))), 0);
  // A null string gives a null handle and sets the flag. The flag is what tells null from a plain
  // value in getters such as GetLongGlobalVar, which can give 0 either way.
  EXPECT_EQ(s().GetStringGlobalVar(s().GetGlobalVarID(PBT("g_null")), isNull), nullptr);
  EXPECT_EQ(isNull, 1);

  pbfieldID none = s().GetGlobalVarID(PBT("nothing"));
  EXPECT_EQ(none, kPbNoField);
  EXPECT_EQ(s().GetGlobalVarType(none), pbvalue_notype);
  EXPECT_EQ(s().IsGlobalVarArray(none), 0);
  // Reset to 0, so that the 1 expected below must come from the getter for the unknown ID.
  isNull = 0;
  EXPECT_EQ(s().GetLongGlobalVar(none, isNull), 0);
  EXPECT_EQ(isNull, 1);
  EXPECT_EQ(s().SetLongGlobalVar(none, 5), PBX_FAIL);
  // Even for an unknown ID a holder comes back, one without a type, so the caller has a holder to
  // ask instead of a null pointer.
  IPB_Value* detached = s().GetPBAnyGlobalVar(none, isNull);
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(detached->GetType(), pbvalue_notype);
  // An unknown name or ID is an ordinary answer, not a fault, unlike the bad handles tested
  // earlier.
  EXPECT_EQ(vm.errors().size(), 0u);
  EXPECT_NE(vm.logText().find("GetLongGlobalVar(65535)"), std::string::npos);
}

TEST_F(Model, PBAnyHoldersAliasTheirVariable) {
  vm.addGlobal("g_any", pbvalue_any, Value::Long(7));
  vm.addGlobal("g_long", Value::Long(1));
  vm.addField(calc, "i_text", Value::String("a"));
  pbobject o = vm.newObject(calc);
  pbboolean isNull = 1;
  IPB_Value* any = s().GetPBAnyGlobalVar(s().GetGlobalVarID(PBT("g_any")), isNull);
  EXPECT_EQ(isNull, 0);
  // Asking twice gives the same holder, not a second one for the same variable.
  EXPECT_EQ(any, s().GetPBAnyGlobalVar(s().GetGlobalVarID(PBT("g_any")), isNull));
  // The holder reports the type of the value inside, long, although the variable itself is
  // declared as any.
  EXPECT_EQ(any->GetType(), pbvalue_long);
  any->SetString(PBT("now text"));
  EXPECT_EQ(vm.global("g_any"), Value::String("now text"));
  IPB_Value* lng = s().GetPBAnyGlobalVar(s().GetGlobalVarID(PBT("g_long")), isNull);
  lng->SetLong(9);
  EXPECT_EQ(vm.global("g_long"), Value::Long(9));
  pbfieldID f = s().GetFieldID(calc, PBT("i_text"));
  IPB_Value* field = s().GetPBAnyField(o, f, isNull);
  field->SetToNull();
  // The null is visible in the object before UpdateField is called: the holder writes straight to
  // the field.
  EXPECT_TRUE(vm.field(o, "i_text").isNull());
  // Setting to null keeps the type, so the field is now a null string and not an untyped null.
  EXPECT_EQ(vm.field(o, "i_text"), Value::Null(pbvalue_string));
  EXPECT_EQ(s().UpdateField(o, f), PBX_OK);
  EXPECT_EQ(vm.log().back(), "UpdateField(object(1:u_calc),i_text)");
  // A variable's holder appears in the log under the variable's name. It is the last entry but one
  // because the reads through vm.field in between are not logged.
  EXPECT_EQ(vm.log()[vm.log().size() - 2], "i_text.SetToNull()");
  EXPECT_EQ(vm.leaks(), "");
}

TEST_F(Model, SharedVariablesBelongToTheirGroup) {
  pbgroup g = vm.group("u_calc");
  vm.addShared(g, "s_count", Value::Long(3));
  pbboolean isNull = 1;
  pbfieldID id = s().GetSharedVarID(g, PBT("s_count"));
  EXPECT_EQ(s().GetLongSharedVar(g, id, isNull), 3);
  EXPECT_EQ(s().SetStringSharedVar(g, id, PBT("12")), PBX_OK);  // mismatched: parsed
  EXPECT_EQ(vm.shared(g, "s_count"), Value::Long(12));
  // The ID is looked up per group, so a variable of u_calc's group is unknown in the system group.
  EXPECT_EQ(s().GetSharedVarID(vm.systemGroup(), PBT("s_count")), kPbNoField);
  EXPECT_EQ(s().GetSharedVarID(nullptr, PBT("s_count")), kPbNoField);
  EXPECT_EQ(vm.errors().size(), 1u);  // the null group; an unknown name is no error
}

// ---- the log ----

TEST_F(Model, LogShowsCallsInOrderAndCanBeSwitchedOff) {
  pbgroup g = s().FindGroup(PBT("u_calc"), pbgroup_userobject);
  s().FindClass(g, PBT("u_calc"));
  // There is no window of that name, but the lookup is logged all the same. The log shows the
  // group kind as a number, 6 for a user object and 7 for a window.
  s().FindGroup(PBT("u_calc"), pbgroup_window);
  EXPECT_EQ(vm.logText(),
            "FindGroup(\"u_calc\",6)\n"
            "FindClass(group(u_calc),\"u_calc\")\n"
            "FindGroup(\"u_calc\",7)\n");
  EXPECT_EQ(vm.count("FindGroup"), 2);
  // The search starts at entry 1 and skips the first FindGroup, but the index it returns counts
  // from the start of the log.
  EXPECT_EQ(vm.indexOf("FindGroup", 1), 2);
  EXPECT_EQ(vm.indexOf("NewObject"), -1);
  // Building the model is not logged.
  vm.addGlobal("g", Value::Long(1));
  // Making an object through the host itself adds no entry, so the log still has the three calls
  // made through the session.
  vm.newObject(calc);
  EXPECT_EQ(vm.log().size(), 3u);
  vm.setLogging(false);
  s().FindGroup(PBT("u_calc"), pbgroup_userobject);
  s().FindClass(nullptr, PBT("x"));
  EXPECT_EQ(vm.log().size(), 3u);
  EXPECT_EQ(vm.errors().size(), 1u);  // errors are kept all the same
  vm.clearLog();
  EXPECT_TRUE(vm.log().empty());
}

TEST(ValueTest, PrintsAndCompares) {
  EXPECT_EQ(Value::Long(5).str(), "long 5");
  EXPECT_EQ(Value::String("a\"b").str(), "string \"a\\\"b\"");
  // The type is printed even for a null, because nulls of different types are different values.
  EXPECT_EQ(Value::Null(pbvalue_long).str(), "null long");
  EXPECT_EQ(Value::Real(0.1f).str(), "real 0.1");
  EXPECT_EQ(Value::Time(1, 2, 3.5).str(), "time 01:02:03.500000");
  EXPECT_EQ(Value::Array(pbvalue_int, {Value::Int(1)}).str(), "int[] {int 1}");
  EXPECT_EQ(Value::Enum(3).str(), "enum 3");
  EXPECT_EQ(Value::Object(nullptr), Value::NullObject());
  // Equality covers the type as well as the number, so an expectation must name the exact type
  // that a call is to deliver.
  EXPECT_NE(Value::Long(1), Value::Int(1));
  EXPECT_NE(Value::Null(pbvalue_long), Value::Long(0));
  // The length is given to std::string, since its constructor from a plain literal would stop at
  // the zero byte and leave one character.
  EXPECT_EQ(Value::Blob(std::string("a\0b", 3)).text().size(), 3u);
}

#if defined(MOONBRIDGE_UNICODE)
// A string is the host's units as given, lone surrogates too; UTF-8 is their plain encoding.
TEST(ValueTest, StringsAreTheHostsUnits) {
  // Two low surrogates with no high one before them, so neither is part of a pair. Their low bytes
  // are C3 and A9, the UTF-8 bytes of the letter é, but the strings must not compare equal.
  const testhost::HostString lone = PBT("a\xDCC3\xDCA9");
  EXPECT_EQ(Value::String(lone).units(), lone);
  EXPECT_NE(Value::String(lone), Value::String("a\xC3\xA9"));
  // The four bytes F0 90 80 80 are U+10000, which becomes the surrogate pair D800 DC00, while C3
  // A9 becomes the single unit 00E9.
  EXPECT_EQ(Value::String("a\xC3\xA9\xF0\x90\x80\x80").units(),
            testhost::HostString(PBT("a\u00E9\xD800\xDC00")));
  // UTF-8 has no form for a lone surrogate, so text puts U+FFFD (EF BF BD) in place of each, and
  // the original units cannot be recovered from it. The printed form from str keeps them apart as
  // escapes.
  EXPECT_EQ(Value::String(lone).text(), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(Value::String(lone).str(), "string \"a\\uDCC3\\uDCA9\"");
  // The lead byte C3 needs a second byte, so this text is cut short and is refused rather than
  // repaired.
  EXPECT_THROW(Value::String("a\xC3"), std::invalid_argument);
  // These three bytes would spell the surrogate D800, which well-formed UTF-8 does not allow. Lone
  // surrogates can therefore enter as host units but not through a byte string.
  EXPECT_THROW(Value::String("\xED\xA0\x80"), std::invalid_argument);
}
#endif

}  // namespace

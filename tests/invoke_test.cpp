// Calling functions and triggering events from Lua: operations 31, 32 and 33. Driven through
// n_lua as PowerBuilder drives it; what reaches the host is watched through its call log, its
// invocation counts and its accounting (the fixture's TearDown asserts that nothing leaked).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::CallContext;
using testhost::Value;
using testhost::Vm;

// show(v): a value as "<type> <value>", with the type as math.type or type gives it.
const char kHelpers[] = R"(
S = require('pbcall').s
function show(v)
  local t = math.type(v) or type(v)
  if t == 'string' then return 'string ' .. string.format('%q', v) end
  if t == 'table' or t == 'userdata' then return t end
  return t .. ' ' .. tostring(v)
end
)";

// Each test writes its calls as Lua chunks, and Eval gives the chunk's result back as text. That
// is why the expectations are strings such as "42 3 nil", and why show is used where an integer, a
// float and a string must be told apart.
class InvokeTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    EnableCall();
    // Comes after EnableCall because the helper chunk reads the session out of the module's s
    // field at once and keeps it in the global S, which the chunks of the tests then pass as first
    // argument.
    Run(kHelpers);
  }

  // The log entries of the given operations, in order, joined by "; ".
  std::string Calls(const std::vector<std::string>& ops) const {
    std::string out;
    // The log is the outer loop, so entries come out in the order the host saw them, whatever the
    // order of ops. The opening parenthesis is part of the comparison, so "FindClass" cannot match
    // a longer operation name that starts the same way. An operation listed twice in ops would
    // double its entries.
    for (const std::string& e : vm.log())
      for (const std::string& op : ops)
        if (e.compare(0, op.size() + 1, op + "(") == 0) {
          // The separator goes only between entries, so no match at all gives the empty string,
          // which some tests expect as proof that the host was not asked.
          if (!out.empty()) out += "; ";
          out += e;
        }
    return out;
  }

  // A u_calc object, known to Lua as the target descriptor OBJ.
  pbobject PublishObject(pbclass cls) {
    pbobject obj = vm.newObject(cls);
    // The handle goes through the Lua stack into a global, since a chunk given as text has no
    // other way to name a C++ pointer. The descriptor then picks it up as _pbobject. A second call
    // would replace both globals.
    lua.pushpowerobject(obj);
    lua.setglobal("OBJ_HANDLE");
    Run("OBJ = {_pbtype = 20, _pbobject = OBJ_HANDLE, _name = 'obj'}");
    return obj;
  }
};

// Records the arguments a routine received: their count and values.
struct Received {
  // Starts at -1 so that a routine that never ran differs from one that ran with no arguments.
  int count = -1;
  std::vector<Value> args;
  pbobject object = nullptr;
  // Adds up over all runs, while count, args and object describe only the latest one.
  int runs = 0;
};

// The callable keeps the pointer r but its own copy of result. The Received must therefore live as
// long as the routine can still be called; the tests keep it as a local and make their calls
// before it goes out of scope. Several recorders may share one Received, which then adds up the
// runs of them all.
testhost::Callable Recorder(Received* r, Value result) {
  return [r, result](Vm&, CallContext& c) {
    r->count = c.argCount();
    // Without this, a second run would append its arguments to those of the first.
    r->args.clear();
    for (int i = 0; i < c.argCount(); ++i) r->args.push_back(c.arg(i));
    r->object = c.object();
    ++r->runs;
    // A default Value is passed on too. Tests that use one expect pbcall to give back its last
    // argument.
    c.setResult(result);
  };
}

TEST_F(InvokeTest, MissingRoutineGivesTheLastArgumentAndSetsNothingUp) {
  pbclass calc = vm.addUserObject("u_calc");
  vm.addFunction(calc, "twice", "LL", [](Vm&, CallContext& c) { c.setResult(Value::Long(0)); });
  PublishObject(calc);
  struct Case {
    const char* chunk;
    const char* expected;
  } cases[] = {
      {"return show(pbcall(S, {_pbtype = 2}, {_pbtype = 31, _name = 'f_none', _sign = 'LL'}, 1, 'b'))",
       "string \"b\""},
      {"local op = {_pbtype = 31, _name = 'f_none', _sign = 'LL'}\n"
       "return show(pbcall(S, {_pbtype = 2}, op) == op)",
       "boolean true"},
      // The name is there, the signature is not.
      {"return show(pbcall(S, OBJ, {_pbtype = 32, _name = 'twice', _sign = 'LLL'}, 1, 2))",
       "integer 2"},
      {"local op = {_pbtype = 32, _name = 'thrice', _sign = 'LL'}\n"
       "return show(pbcall(S, OBJ, op) == op)",
       "boolean true"},
      // A function is no event.
      {"return show(pbcall(S, OBJ, {_pbtype = 33, _name = 'twice', _sign = 'LL'}, 4, true))",
       "boolean true"},
  };
  // The log is cleared for each case, so the counts below are per call: one lookup, not repeated
  // in another form when it fails, and no call information set up after it. With no call values,
  // the operation's table is itself the last argument, hence the cases that compare the result
  // with op.
  for (const Case& c : cases) {
    vm.clearLog();
    EXPECT_EQ(Eval(c.chunk), c.expected) << c.chunk;
    EXPECT_EQ(vm.count("GetMethodID"), 1) << c.chunk;
    EXPECT_EQ(vm.count("InitCallInfo"), 0) << c.chunk;
  }
  // The function that does exist was never used as a near match for another signature or for an
  // event.
  EXPECT_EQ(vm.invocations(calc, "twice"), 0);
}

TEST_F(InvokeTest, CallValuesFillTheDeclaredParametersFromPositionFour) {
  Received r;
  vm.addGlobalFunction("f_pair", "LLL", Recorder(&r, Value::Long(1)));
  struct Case {
    const char* values;
    pblong first, second;
  } cases[] = {
      {"", 0, 0},              // both from absent values
      {", 5", 5, 0},           // too few: the second from an absent value
      {", 5, 6", 5, 6},
      {", 5, 6, 7, 8", 5, 6},  // too many: the rest ignored
      {", '12', 3.0", 12, 3},  // Lua's conversions
  };
  for (const Case& c : cases) {
    // The values text brings its own leading comma, so the empty case leaves a call with just
    // three arguments. The signature "LLL" is the return type followed by two parameters.
    std::string chunk = "return pbcall(S, nil, {_pbtype = 31, _name = 'f_pair', _sign = 'LLL'}" +
                        std::string(c.values) + ")";
    EXPECT_EQ(Eval(chunk), "1") << chunk;
    // An ASSERT, because the lines below index two elements and a shorter vector would be read
    // past its end. The count stays 2 even when four values are given.
    ASSERT_EQ(r.count, 2) << chunk;
    EXPECT_EQ(r.args[0], Value::Long(c.first)) << chunk;
    EXPECT_EQ(r.args[1], Value::Long(c.second)) << chunk;
  }
  // One run per case, so no case passed on arguments left over from the one before.
  EXPECT_EQ(r.runs, 5);
}

TEST_F(InvokeTest, ResultConvertsByItsTypeOrGivesTheLastArgument) {
  struct Case {
    const char* sign;
    Value result;  // null: the routine sets none
    const char* expected;
  } cases[] = {
      {"LS", Value::Long(-42), "integer -42"},
      {"IS", Value::Int(-1), "integer -1"},
      {"SS", Value::String("text"), "string \"text\""},
      {"BS", Value::Bool(true), "boolean true"},
      {"BS", Value::Bool(false), "boolean false"},
      {"DS", Value::Double(0.25), "float 0.25"},
      {"L[]S", Value::Array(pbvalue_long, {Value::Long(1), Value::Long(2)}), "string \"last\""},
      {"QS", Value(), "string \"last\""},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Every case gets a name of its own, f_result0 to f_result7, since "BS" appears twice and the
    // same name and signature could not stand for two routines.
    std::string name = "f_result" + std::to_string(i++);
    Value result = c.result;
    // Captures a copy, because the registered routine outlives this turn of the loop. A null
    // result means setResult is not called at all, unlike in Recorder.
    vm.addGlobalFunction(name, c.sign, [result](Vm&, CallContext& ctx) {
      if (!result.isNull()) ctx.setResult(result);
    });
    std::string chunk = "return show(pbcall(S, nil, {_pbtype = 31, _name = '" + name +
                        "', _sign = '" + c.sign + "'}, 'last'))";
    EXPECT_EQ(Eval(chunk), c.expected) << c.sign;
  }
}

TEST_F(InvokeTest, TextParameterTurnsANumberIntoItsTextInItsSlot) {
  // With nothing pushed, pbcall gives back its last argument as the conversion left it.
  Received r;
  // The routine returns nothing and takes a text and a long, so pbcall's result shows what the
  // conversion did to the argument slots. In the first call the last slot is the 42 meant for the
  // long, which stays an integer; in the second it is the 7 itself, which the text parameter has
  // turned into "7".
  vm.addGlobalFunction("f_note", "QSL", Recorder(&r, Value()));
  EXPECT_EQ(Eval("return show(pbcall(S, nil, {_pbtype = 31, _name = 'f_note', _sign = 'QSL'}, 7, 42))"),
            "integer 42");
  EXPECT_EQ(r.args[0], Value::String("7"));
  EXPECT_EQ(Eval("return show(pbcall(S, nil, {_pbtype = 31, _name = 'f_note', _sign = 'QSL'}, 7))"),
            "string \"7\"");
}

TEST_F(InvokeTest, WithoutAClassThe31NameIsAGlobalFunctionLookedUpOnEveryCall) {
  Received r;
  vm.addGlobalFunction("f_add", "LLL", [&r](Vm&, CallContext& c) {
    ++r.runs;
    c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + c.arg(1).integer())));
  });
  // The host calls of one invocation. Each chunk calls twice with the same descriptor, so this
  // text is expected twice: the lookups are repeated and op._pbclass stays nil.
  const std::string call =
      "FindGroup(\"f_add\",2); FindClass(group(f_add),\"f_add\"); "
      "GetMethodID(class(f_add),\"f_add\",0,\"LLL\",1); "
      "InvokeClassFunction(class(f_add),0,ci(f_add.f_add))";
  struct Case {
    const char* target;
    const char* resolution;  // what resolving the target looks up, once
  } cases[] = {
      {"nil", ""},
      {"5", ""},
      {"{_pbtype = 1}", ""},
      {"{_pbtype = 3, _name = 'u_none'}", "FindGroup(\"u_none\",6); "},
  };
  for (const Case& c : cases) {
    vm.clearLog();
    std::string chunk = "local t, op = " + std::string(c.target) +
                        ", {_pbtype = 31, _name = 'f_add', _sign = 'LLL'}\n"
                        "local a = pbcall(S, t, op, 40, 2)\n"
                        "local b = pbcall(S, t, op, 1, 2)\n"
                        "return a .. ' ' .. b .. ' ' .. tostring(op._pbclass)";
    EXPECT_EQ(Eval(chunk), "42 3 nil") << c.target;
    // What resolving the target costs appears once, in front of both calls. For the class u_none,
    // the failed group search is not tried again on the second call.
    EXPECT_EQ(Calls({"FindGroup", "FindClass", "GetMethodID", "InvokeClassFunction"}),
              c.resolution + call + "; " + call)
        << c.target;
  }
  // Four targets with two calls each.
  EXPECT_EQ(r.runs, 8);
}

TEST_F(InvokeTest, SystemTargetLooksInSystemFunctions) {
  Received r;
  vm.addFunction(vm.systemFunctions(), "max", "LLL", [&r](Vm&, CallContext& c) {
    ++r.runs;
    c.setResult(Value::Long(static_cast<pblong>(std::max(c.arg(0).integer(), c.arg(1).integer()))));
  });
  vm.clearLog();
  EXPECT_EQ(Eval("return pbcall(S, {_pbtype = 2}, {_pbtype = 31, _name = 'max', _sign = 'LLL'}, 3, 9)"),
            "9");
  // FindGroup is in the filter but not in the expected text, which shows that the system class is
  // reached without a group search.
  EXPECT_EQ(Calls({"FindGroup", "GetMethodID", "InvokeClassFunction"}),
            "GetMethodID(class(SystemFunctions),\"max\",0,\"LLL\",1); "
            "InvokeClassFunction(class(SystemFunctions),2,ci(SystemFunctions.max))");
  EXPECT_EQ(r.runs, 1);
}

TEST_F(InvokeTest, ObjectTargetOf31CallsTheClassFunctionWithoutTheObject) {
  Received r;
  pbclass calc = vm.addUserObject("u_calc");
  vm.addFunction(calc, "twice", "LL", Recorder(&r, Value::Long(10)));
  PublishObject(calc);
  EXPECT_EQ(Eval("return pbcall(S, OBJ, {_pbtype = 31, _name = 'twice', _sign = 'LL'}, 5)"), "10");
  EXPECT_EQ(r.runs, 1);
  // This field starts out null, so the check means something only together with the run counted
  // above.
  EXPECT_EQ(r.object, nullptr);
  EXPECT_EQ(vm.count("InvokeClassFunction"), 1);
  EXPECT_EQ(vm.count("InvokeObjectFunction"), 0);
}

TEST_F(InvokeTest, EventOperationFindsTheEventAndFunctionOperationTheFunction) {
  pbclass both = vm.addUserObject("u_both");
  // Function and event share name and signature, so only the operation can tell them apart. Their
  // results differ, 1 for the function and 2 for the event, to show which one ran.
  Received fn, ev;
  vm.addFunction(both, "ue_go", "LL", Recorder(&fn, Value::Long(1)));
  vm.addEvent(both, "ue_go", "LL", Recorder(&ev, Value::Long(2)));
  pbobject obj = PublishObject(both);
  vm.clearLog();
  EXPECT_EQ(Eval("return pbcall(S, OBJ, {_pbtype = 33, _name = 'ue_go', _sign = 'LL'}, 7)"), "2");
  EXPECT_EQ(Eval("return pbcall(S, OBJ, {_pbtype = 32, _name = 'ue_go', _sign = 'LL'}, 8)"), "1");
  // The third argument of GetMethodID carries the kind, 1 for the event and 0 for the function,
  // and the two are then started through different host calls.
  EXPECT_EQ(Calls({"GetMethodID", "TriggerEvent", "InvokeObjectFunction"}),
            "GetMethodID(class(u_both),\"ue_go\",1,\"LL\",1); "
            "TriggerEvent(object(2:u_both),1,ci(u_both.ue_go)); "
            "GetMethodID(class(u_both),\"ue_go\",0,\"LL\",1); "
            "InvokeObjectFunction(object(2:u_both),0,ci(u_both.ue_go))");
  EXPECT_EQ(ev.runs, 1);
  EXPECT_EQ(ev.object, obj);
  EXPECT_EQ(ev.args, std::vector<Value>{Value::Long(7)});
  EXPECT_EQ(fn.runs, 1);
  EXPECT_EQ(fn.object, obj);
  EXPECT_EQ(fn.args, std::vector<Value>{Value::Long(8)});
}

TEST_F(InvokeTest, MissingNameOrHandleEndsBeforeTheHost) {
  pbclass calc = vm.addUserObject("u_calc");
  Received r;
  // Both routines record into the same r, so the single check for zero runs at the end covers them
  // both.
  vm.addFunction(calc, "twice", "LL", Recorder(&r, Value::Long(0)));
  vm.addEvent(calc, "ue_go", "LL", Recorder(&r, Value::Long(0)));
  PublishObject(calc);
  const char* chunks[] = {
      "pbcall(S, nil, {_pbtype = 31, _sign = 'LL'}, 'last')",
      "pbcall(S, nil, {_pbtype = 31, _name = 'twice'}, 'last')",
      "pbcall(S, OBJ, {_pbtype = 32, _sign = 'LL'}, 'last')",
      "pbcall(S, OBJ, {_pbtype = 33, _name = 'ue_go', _sign = {}}, 'last')",
      // A class without an object.
      "pbcall(S, {_pbtype = 3, _name = 'u_calc'}, {_pbtype = 32, _name = 'twice', _sign = 'LL'}, 'last')",
      "pbcall(S, {_pbtype = 3, _name = 'u_calc'}, {_pbtype = 33, _name = 'ue_go', _sign = 'LL'}, 'last')",
      // An object target without an object.
      "pbcall(S, {_pbtype = 20}, {_pbtype = 32, _name = 'twice', _sign = 'LL'}, 'last')",
  };
  for (const char* chunk : chunks) {
    vm.clearLog();
    EXPECT_EQ(Eval(std::string("return ") + chunk), "last") << chunk;
    // A class target is still resolved, which takes a group and a class lookup, before the call
    // stops for want of an object. The other chunks must not reach any of these four host
    // operations.
    EXPECT_EQ(Calls({"FindGroup", "FindClass", "GetMethodID", "InitCallInfo"}),
              std::string(chunk).find("_pbtype = 3,") != std::string::npos
                  ? "FindGroup(\"u_calc\",6); FindClass(group(u_calc),\"u_calc\")"
                  : "")
        << chunk;
  }
  // A global function whose group does not exist: no class is looked up in an empty group.
  vm.clearLog();
  EXPECT_EQ(Eval("return pbcall(S, nil, {_pbtype = 31, _name = 'f_none', _sign = 'LL'}, 'last')"),
            "last");
  EXPECT_EQ(Calls({"FindGroup", "FindClass", "GetMethodID"}), "FindGroup(\"f_none\",2)");
  EXPECT_EQ(r.runs, 0);
}

TEST_F(InvokeTest, NameFromANumberOrAMetamethodStaysValidForTheLookup) {
  // Neither text is held by the descriptor: a collection between reading the name and passing
  // it would hand the host freed memory (the sanitizer build sees it).
  Received r;
  vm.addGlobalFunction("7", "LL", Recorder(&r, Value::Long(70)));
  vm.addGlobalFunction("f_made", "LL", Recorder(&r, Value::Long(80)));
  // A pause of 0 makes the collector start a new cycle without waiting, so a text that nothing
  // refers to is soon freed.
  EXPECT_EQ(Eval("collectgarbage('setpause', 0)\n"
                 "return pbcall(S, nil, {_pbtype = 31, _name = 7, _sign = 'LL'}, 1)"),
            "70");
  // The metamethod runs a full collection on each missing field and builds its texts at run time
  // with lower and upper, so that no constant in the chunk keeps them alive. Reading _sign thus
  // collects after _name has been read.
  EXPECT_EQ(Eval("local op = setmetatable({_pbtype = 31}, {__index = function(_, k)\n"
                 "  collectgarbage()\n"
                 "  if k == '_name' then return 'f_' .. ('made'):lower() end\n"
                 "  if k == '_sign' then return ('ll'):upper() end\n"
                 "end})\n"
                 "return pbcall(S, nil, op, 1)"),
            "80");
  EXPECT_EQ(r.runs, 2);
  Run("collectgarbage('setpause', 200)");
}

TEST_F(InvokeTest, ArgumentThatRaisesFreesTheCallInformationAndTheErrorReachesLua) {
  Received r;
  vm.addGlobalFunction("f_take", "QLA", Recorder(&r, Value()));
  // The bad value stands second, so the call information exists and the first argument has been
  // dealt with when the error is raised. Its __index fires when the object is looked up in the
  // otherwise empty table.
  EXPECT_EQ(Eval("local bad = setmetatable({}, {__index = function() error('no object here') end})\n"
                 "local op = {_pbtype = 31, _name = 'f_take', _sign = 'QLA'}\n"
                 "local ok, msg = pcall(pbcall, S, nil, op, 1, bad)\n"
                 "return tostring(ok) .. ' ' .. tostring(msg:find('no object here', 1, true) ~= nil)"),
            "false true");
  // The error struck before the routine was invoked, and the call information still had to be
  // given back on the way out.
  EXPECT_EQ(r.runs, 0);
  EXPECT_EQ(vm.liveCallInfos(), 0);
  EXPECT_LT(vm.indexOf("InitCallInfo"), vm.indexOf("FreeCallInfo"));
  // The state goes on: the same function with a table that has an object.
  EXPECT_EQ(Eval("return show(pbcall(S, nil, {_pbtype = 31, _name = 'f_take', _sign = 'QLA'}, 1, {}))"),
            "table");
  EXPECT_EQ(r.runs, 1);
}

// Numbers and texts mixed: each holder is asked and then set before the next, and a number
// that a text argument took stays in its text form for the result rule.
TEST_F(InvokeTest, MixedArgumentsAreConvertedHolderByHolder) {
  Received r;
  vm.addGlobalFunction("f_mix", "QLSLS", Recorder(&r, Value()));
  vm.clearLog();
  Run("local op = {_pbtype = 31, _name = 'f_mix', _sign = 'QLSLS'}\n"
      "assert(show(pbcall(S, nil, op, 1, 'two', 3, 4)) == 'string \"4\"')");
  EXPECT_EQ(r.args, (std::vector<Value>{Value::Long(1), Value::String("two"), Value::Long(3),
                                        Value::String("4")}));
  std::string order;
  // Builds one line per holder, with its questions and its setter in log order. Filtering by
  // holder hides how the holders follow one another, so the index comparisons at the end check
  // that separately.
  for (int i = 0; i < 4; ++i) {
    std::string arg = "arg" + std::to_string(i) + ".";
    order += Calls({arg + "IsObject", arg + "IsArray", arg + "IsEnum", arg + "GetType",
                    arg + "SetLong", arg + "SetString"}) + "\n";
  }
  EXPECT_EQ(order,
            "arg0.IsObject(); arg0.IsArray(); arg0.IsEnum(); arg0.GetType(); arg0.SetLong(1)\n"
            "arg1.IsObject(); arg1.IsArray(); arg1.IsEnum(); arg1.GetType(); "
            "arg1.SetString(\"two\")\n"
            "arg2.IsObject(); arg2.IsArray(); arg2.IsEnum(); arg2.GetType(); arg2.SetLong(3)\n"
            "arg3.IsObject(); arg3.IsArray(); arg3.IsEnum(); arg3.GetType(); "
            "arg3.SetString(\"4\")\n");
  EXPECT_LT(vm.indexOf("arg0.SetLong"), vm.indexOf("arg1.IsObject"));
  EXPECT_LT(vm.indexOf("arg1.SetString"), vm.indexOf("arg2.IsObject"));
  EXPECT_LT(vm.indexOf("arg2.SetLong"), vm.indexOf("arg3.IsObject"));
}

TEST_F(InvokeTest, EveryInvocationFreesItsCallInformation) {
  Received r;
  vm.addGlobalFunction("f_add", "LLL", Recorder(&r, Value::Long(3)));
  vm.clearLog();
  // The routine answers 3 whatever it is given, so the assert holds for every i. Each turn uses a
  // new descriptor, so nothing recorded in one can carry over to the next.
  Run("for i = 1, 50 do assert(pbcall(S, nil, {_pbtype = 31, _name = 'f_add', _sign = 'LLL'}, i, i) == 3) end");
  EXPECT_EQ(vm.count("InitCallInfo"), 50);
  EXPECT_EQ(vm.count("FreeCallInfo"), 50);
  // Equal counts alone could hide one block freed twice and another kept, so the number still
  // alive is checked as well.
  EXPECT_EQ(vm.liveCallInfos(), 0);
  // Fifty calls must leave nothing behind on the Lua stack either.
  EXPECT_EQ(lua.gettop(), 0);
}

}  // namespace

// ---- Failures of the application -------------------------------------------------------------

// A routine that throws my_error "order 7 is locked" for any order but 0, and one whose
// invocation fails with the given result code; both as a global function, a function and an
// event of u_calc.
class FailureTest : public InvokeTest {
 protected:
  void SetUp() override {
    InvokeTest::SetUp();
    vm.addExceptionClass("my_error");
    testhost::Callable boom = [](Vm& v, CallContext& c) {
      if (c.arg(0).integer() == 0) return c.setResult(Value::Long(5));
      v.throwException(v.newException("my_error", "order 7 is locked"));
    };
    testhost::Callable fail = [this](Vm&, CallContext& c) {
      c.setResult(Value::Long(1));
      c.status = code;
    };
    vm.addGlobalFunction("f_boom", "LL", boom);
    vm.addGlobalFunction("f_fail", "LL", fail);
    pbclass calc = vm.addUserObject("u_calc");
    vm.addFunction(calc, "f_boom", "LL", boom);
    vm.addFunction(calc, "f_fail", "LL", fail);
    vm.addEvent(calc, "f_boom", "LL", boom);
    vm.addEvent(calc, "f_fail", "LL", fail);
    PublishObject(calc);
  }

  PBXRESULT code = PBX_E_INVOKE_FAILURE;
};

TEST_F(FailureTest, AThrownExceptionOrAFailedInvocationRaisesNamingTheRoutine) {
  struct Case {
    int op;
    const char* target;
  } cases[] = {{31, "nil"}, {32, "OBJ"}, {33, "OBJ"}, {61, "nil"}, {62, "OBJ"}, {63, "OBJ"}};
  for (const Case& c : cases) {
    std::string call = "pcall(pbcall, S, " + std::string(c.target) + ", {_pbtype = " +
                       std::to_string(c.op) + ", _name = '%s', _sign = 'LL'}, %d)";
    auto Try = [&](const char* name, int arg) {
      char chunk[256];
      std::snprintf(chunk, sizeof chunk, ("return select(2, " + call + ")").c_str(), name, arg);
      vm.clearLog();
      std::string got = Eval(chunk);
      EXPECT_EQ(vm.heldException(), nullptr) << c.op << " " << name;
      EXPECT_EQ(vm.count("FreeCallInfo"), vm.count("InitCallInfo")) << c.op << " " << name;
      return got;
    };
    EXPECT_EQ(Try("f_boom", 7), "f_boom: exception my_error: order 7 is locked") << c.op;
    EXPECT_EQ(vm.count("ClearException"), 1) << c.op;
    EXPECT_EQ(Try("f_fail", 1), "f_fail: invocation failed (PBX_E_INVOKE_FAILURE)") << c.op;
    EXPECT_EQ(vm.count("GetException"), 0) << c.op;
    // A routine that succeeds keeps its result, and the session is asked once.
    EXPECT_EQ(Try("f_boom", 0), "5") << c.op;
    EXPECT_EQ(vm.count("HasExceptionThrown"), 1) << c.op;
  }
}

// With `_level`, a shaped operation's errors begin with the position that error(message, level)
// would give in the function that called pbcall; without it, or with a level that names no Lua
// function, they have none. With `_missing`, a routine that is not there is such an error.
TEST_F(FailureTest, ALevelPointsTheShapedErrorsAtACaller) {
  vm.addGlobalFunction("f_pair", "LLL", nullptr);
  vm.addGlobalFunction("f_items", "LL[]", nullptr);
  vm.addGlobal("gl_level", Value::Long(0));
  Run(R"(
function at_level(level, target, d, ...)
  d._level = level
  local function call(...) local r = pbcall(S, target, d, ...) return r end
  local function outer(...) local r = call(...) return r end
  local ok, err = pcall(outer, ...)
  local line = ({debug.getinfo(call, 'S').linedefined, debug.getinfo(outer, 'S').linedefined})
  local at = math.type(level) == 'integer' and line[level]
  local where = at and debug.getinfo(call, 'S').short_src .. ':' .. at .. ': ' or ''
  if ok then return 'no error' end
  if err:sub(1, #where) ~= where then return 'elsewhere: ' .. err end
  return err:sub(#where + 1)
end
)");
  const struct {
    const char* op;
    const char* args;
    const char* message;
  } cases[] = {
      {"{_pbtype = 61, _name = 'f_pair', _sign = 'LLL'}", "1.5, 2",
       "f_pair: parameter 1 expects a long, got float 1.5"},
      {"{_pbtype = 61, _name = 'f_items', _sign = 'LL[]'}", "{0.5}",
       "f_items: parameter 1 item [1] expects a long, got float 0.5"},
      {"{_pbtype = 61, _name = 'f_boom', _sign = 'LL'}", "7",
       "f_boom: exception my_error: order 7 is locked"},
      {"{_pbtype = 62, _name = 'f_fail', _sign = 'LL'}", "1",
       "f_fail: invocation failed (PBX_E_INVOKE_FAILURE)"},
      {"{_pbtype = 52, _name = 'gl_level'}", "0.5", "gl_level expects a long, got float 0.5"},
      {"{_pbtype = 52, _name = 'gl_nothere'}", "1", "no global variable 'gl_nothere'"},
      // `_missing`: a routine that is not there raises the text instead of giving the last
      // argument back.
      {"{_pbtype = 61, _name = 'f_nothere', _sign = 'LL', _missing = 'not here'}", "1",
       "not here"},
      {"{_pbtype = 62, _name = 'f_boom', _sign = 'LLL', _missing = 'no such'}", "1, 2",
       "no such"},
  };
  const char* levels[] = {"nil", "1", "2", "3", "0", "'1'", "1.0"};
  for (const auto& c : cases) {
    for (const char* level : levels) {
      const char* target = std::string(c.op).find("62") != std::string::npos ? "OBJ" : "nil";
      std::string chunk = "return at_level(" + std::string(level) + ", " + target + ", " + c.op +
                          ", " + c.args + ")";
      EXPECT_EQ(Eval(chunk), c.message) << c.op << " at level " << level;
    }
  }
  EXPECT_EQ(vm.liveCallInfos(), 0);
  EXPECT_EQ(vm.heldException(), nullptr);
}

// A routine that fails after PowerBuilder code filled the stack room pbcall was given, or took
// pbcall's own values off the stack: the error is still made (where `_level` points, while the
// descriptor is there to say so), nothing stays held, and the state goes on.
TEST_F(FailureTest, ARoutineThatFailsAfterRearrangingTheStackStillRaises) {
  bool fill = true;
  testhost::Callable crowd = [this, &fill](Vm& v, CallContext&) {
    if (fill)
      for (int i = 0; i < 60; ++i) lua.pushlong(i);
    else
      lua.spop(lua.gettop());
    v.throwException(v.newException("my_error", "crowded"));
  };
  vm.addGlobalFunction("f_crowd", "LL", crowd);
  vm.addGlobalFunction("f_crowd_any", "LA", crowd);
  vm.addFunction(vm.classNamed("u_calc"), "f_crowd", "LL", crowd);
  Run(R"(
function crowded(target, d)
  local ok, err = pcall(function() local r = pbcall(S, target, d, 1) return r end)
  return ok and 'no error' or err
end
)");
  const struct {
    const char* target;
    const char* op;
  } cases[] = {
      {"nil", "{_pbtype = 31, _name = 'f_crowd', _sign = 'LL'}"},
      {"nil", "{_pbtype = 61, _name = 'f_crowd', _sign = 'LL', _level = 1}"},
      {"nil", "{_pbtype = 61, _name = 'f_crowd_any', _sign = 'LA', _level = 1}"},
      {"OBJ", "{_pbtype = 62, _name = 'f_crowd', _sign = 'LL', _level = 1}"},
      {"nil", "setmetatable({_pbtype = 61, _name = 'f_crowd', _sign = 'LL', _level = 1}, {})"},
  };
  for (bool filled : {true, false}) {
    fill = filled;
    for (const auto& c : cases) {
      std::string err = Eval("return crowded(" + std::string(c.target) + ", " + c.op + ")");
      const std::string tail = "exception my_error: crowded";
      ASSERT_GE(err.size(), tail.size()) << c.op << " " << err;
      EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << c.op << " " << err;
      // Only a descriptor still in place names its level and, when nothing copied it, its name.
      const bool leveled = filled && std::string(c.op).find("_level") != std::string::npos;
      EXPECT_EQ(err.find("[string") == 0, leveled) << c.op << " " << err;
      if (filled) EXPECT_NE(err.find("f_crowd"), std::string::npos) << c.op << " " << err;
      EXPECT_EQ(vm.liveCallInfos(), 0) << c.op;
      EXPECT_EQ(vm.heldException(), nullptr) << c.op;
      EXPECT_EQ(lua.gettop(), 0) << c.op;
    }
  }
  EXPECT_EQ(Eval("return pbcall(S, nil, {_pbtype = 61, _name = 'f_boom', _sign = 'LL'}, 0)"), "5");
}

TEST_F(FailureTest, ACodeWithoutANameIsShownAsItsNumber) {
  const struct {
    PBXRESULT code;
    const char* message;
  } cases[] = {
      {PBX_FAIL, "f_fail: invocation failed (PBX_FAIL)"},
      {-6, "f_fail: invocation failed (PBX_E_INVOKE_WRONG_NUM_ARGS)"},
      {-100, "f_fail: invocation failed (PBX_E_ARRAY_INDEX_OUTOF_BOUNDS)"},
      {-42, "f_fail: invocation failed (result code -42)"},
      {3, "f_fail: invocation failed (result code 3)"},
  };
  for (const auto& c : cases) {
    code = c.code;
    EXPECT_EQ(Eval("return select(2, pcall(pbcall, S, nil, "
                   "{_pbtype = 31, _name = 'f_fail', _sign = 'LL'}, 1))"),
              c.message);
  }
}

TEST_F(FailureTest, TheErrorIsRaisedOnceTheCallInformationIsFreed) {
  vm.clearLog();
  EXPECT_EQ(Eval("return select(2, pcall(pbcall, S, nil, "
                 "{_pbtype = 31, _name = 'f_boom', _sign = 'LL'}, 7))"),
            "f_boom: exception my_error: order 7 is locked");
  // The exception is cleared before its message is asked for.
  EXPECT_EQ(Calls({"InvokeClassFunction", "HasExceptionThrown", "FreeCallInfo", "GetException",
                   "ClearException", "GetClassName", "InitCallInfo"}),
            "InitCallInfo(class(f_boom),0); "
            "InvokeClassFunction(class(f_boom),0,ci(f_boom.f_boom)); HasExceptionThrown(); "
            "FreeCallInfo(ci(f_boom.f_boom)); GetException(); ClearException(); "
            "GetClassName(class(my_error)); InitCallInfo(class(my_error),0); "
            "HasExceptionThrown(); FreeCallInfo(ci(my_error.getmessage))");
  // An exception with no message of its own still names its class.
  vm.addGlobalFunction("f_bare", "LL", [](Vm& v, CallContext&) {
    v.throwException(v.newException("my_error", ""));
  });
  EXPECT_EQ(Eval("return select(2, pcall(pbcall, S, nil, "
                 "{_pbtype = 31, _name = 'f_bare', _sign = 'LL'}, 1))"),
            "f_bare: exception my_error: ");
  // The state goes on: the next call succeeds.
  EXPECT_EQ(Eval("return pbcall(S, nil, {_pbtype = 31, _name = 'f_boom', _sign = 'LL'}, 0)"),
            "5");
}

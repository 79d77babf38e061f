// The shipped pbcall module (lua/pbcall.lua) as n_lua meets it: enablecall hands it the
// session, attach hands it windows, and its descriptors spare the host repeated lookups.
#include <string>
#include <vector>

#include "tests/support.h"
#include "testhost/impl.h"  // to replace the system function open

namespace {

using testhost::CallContext;
using testhost::Value;
using testhost::Vm;

class ModuleTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    vm.addFunction(vm.systemFunctions(), "messagebox", "ISS",
                   [](Vm&, CallContext& c) { c.setResult(Value::Int(1)); });
    pbclass counter = vm.addUserObject("u_counter");
    vm.addField(counter, "il_value", Value::Long(0));
    window = vm.addWindow("w_main");
    vm.addField(window, "is_title", Value::String("Main"));
    ASSERT_EQ(lua.dostring("package.path = '" MOONBRIDGE_FIXTURES "/../../lua/?.lua;' .. package.path"), 0);
    ASSERT_EQ(lua.enablecall(true), 0);
  }

  pbclass window = nullptr;
};

TEST_F(ModuleTest, EnablecallMakesTheModuleTheGlobalPbWithTheSession) {
  EXPECT_EQ(Eval("return tostring(pb == require('pbcall') and type(pb.s) == 'userdata')"),
            "true");
  EXPECT_EQ(Eval("return pb.global.is_title"),
            "error: [string \"return pb.global.is_title\"]:1: "
            "no global variable 'is_title'");
}

TEST_F(ModuleTest, ClassesAreLookedUpOncePerModule) {
  vm.clearLog();
  Run("for i = 1, 3 do assert(pb.system('messagebox', 'ISS')('t', 'x') == 1) end");
  EXPECT_EQ(vm.count("FindClass"), 1);
  EXPECT_EQ(vm.count("GetMethodID"), 3);

  vm.clearLog();
  Run("for i = 1, 3 do pb.create('u_counter'):destroy() end");
  EXPECT_EQ(vm.count("FindGroup"), 1);
  EXPECT_EQ(vm.count("NewObject"), 3);
  EXPECT_EQ(vm.count("RemoveGlobalRef"), 3);
  EXPECT_EQ(vm.totalGlobalRefs(), 0);
}

// Call values missing at the end are absent values, as PowerBuilder passes none: never the
// module's own marker, which would read as true.
TEST_F(ModuleTest, MissingCallValuesArriveAsAbsentValues) {
  std::vector<Value> seen;
  vm.addGlobalFunction("f_flag", "BB", [&](Vm&, CallContext& c) {
    seen.push_back(c.arg(0));
    c.setResult(c.arg(0));
  });
  // Strictly a missing value is nil, which passes null; otherwise the protocol's absent value.
  EXPECT_EQ(Eval("return tostring(pb.func('f_flag', 'BB')())"), "nil");
  EXPECT_EQ(Eval("pb.strict(false) return tostring(pb.func('f_flag', 'BB')())"), "false");
  EXPECT_EQ(seen, (std::vector<Value>{Value::Null(pbvalue_boolean), Value::Bool(false)}));
}

TEST_F(ModuleTest, AnAttachedWindowIsAValueThatLuaDoesNotClose) {
  pbobject w = vm.newObject(window);
  ASSERT_EQ(lua.attach("main", w), 0);
  EXPECT_EQ(lua.gettop(), 0);
  EXPECT_EQ(Eval("return pb.windows.main.is_title"), "Main");
  // Lua took no reference to it, so it has none to give back.
  vm.clearLog();
  EXPECT_EQ(Eval("return select(2, pcall(pb.windows.main.close, pb.windows.main))"),
            "close: window main was not made by pb.open, so Lua holds no reference to give back");
  EXPECT_EQ(vm.count("RemoveGlobalRef"), 0);
  EXPECT_TRUE(vm.errors().empty());
}

// A structure is an object of a class in a structure group, its fields instance variables:
// read and written through the value its variable holds, and passed as that value.
TEST_F(ModuleTest, StructuresAreObjectsWhoseFieldsAreInstanceVariables) {
  pbclass order = vm.addStructure("str_order");
  vm.addField(order, "il_order", Value::Long(7));
  vm.addField(order, "is_customer", Value::String("Ada"));
  pbobject gstr = vm.newObject(order);
  vm.addGlobal("gstr_order", Value::Object(gstr));
  pbobject passed = nullptr;
  vm.addGlobalFunction("f_customer", "SCstr_order.", [&](Vm& vm, CallContext& c) {
    passed = c.arg(0).object();
    c.setResult(vm.field(passed, "is_customer"));
  });
  EXPECT_EQ(Eval("local o = pb.global.gstr_order\n"
                 "o.is_customer = 'Grace'\n"
                 "o:set('il_order', 8)\n"
                 "return o.il_order .. ' ' .. pb.func('f_customer', 'SCstr_order.')(o)"),
            "8 Grace");
  EXPECT_EQ(passed, gstr);
  EXPECT_EQ(vm.field(gstr, "is_customer"), Value::String("Grace"));
  EXPECT_EQ(vm.field(gstr, "il_order"), Value::Long(8));
  // A field keeps its type.
  EXPECT_EQ(Eval("return select(2, pcall(function() pb.global.gstr_order.il_order = 'x' end))"),
            "[string \"return select(2, pcall(function() pb.global.g...\"]:1: "
            "il_order expects a long, got string 'x'");
  EXPECT_EQ(vm.field(gstr, "il_order"), Value::Long(8));
  EXPECT_EQ(vm.totalGlobalRefs(), 0);
  EXPECT_TRUE(vm.errors().empty()) << vm.logText();
}

// A routine takes its call values in parameter order, whatever its parameter count: those
// missing are null, those beyond its parameters are left out.
TEST_F(ModuleTest, CallValuesReachEachParameterInOrder) {
  for (int k = 0; k <= 8; ++k) {
    vm.addGlobalFunction("f_digits" + std::to_string(k), "L" + std::string(k, 'L'),
                         [k](Vm&, CallContext& c) {
                           pblong digits = 0;
                           for (int i = 0; i < k; ++i)
                             digits = digits * 10 + (c.arg(i).isNull() ? 9 : c.arg(i).integer());
                           c.setResult(Value::Long(digits));
                         });
  }
  struct Case {
    int params;
    const char* values;
    const char* result;
  };
  const Case cases[] = {
      {0, "", "0"},          {0, "1", "0"},          {1, "1", "1"},
      {1, "", "9"},          {2, "1, 2", "12"},      {2, "1, 2, 3", "12"},
      {3, "1, 2, 3", "123"}, {4, "1, nil, 3", "1939"}, {5, "1, 2, 3, 4, 5", "12345"},
      {6, "1, 2, 3, 4, 5, 6", "123456"}, {6, "1, 2, 3, 4, 5, 6, 7", "123456"},
      {7, "1, 2, 3, 4, 5, 6, 7", "1234567"}, {7, "1, 2", "1299999"},
      {8, "1, 2, 3, 4, 5, 6, 7, 8, 9", "12345678"},
  };
  for (const Case& c : cases) {
    std::string k = std::to_string(c.params);
    std::string call = "pb.func('f_digits" + k + "', 'L" + std::string(c.params, 'L') + "')(" +
                       c.values + ")";
    EXPECT_EQ(Eval("return " + call), c.result) << call;
  }
  EXPECT_EQ(Eval("return select(2, pcall(pb.func('f_digits7', 'LLLL'), 1))"),
            "no global function 'f_digits7' with signature 'LLLL'");
}

// Lua holds one reference for each object it made and gives it back once, through whichever
// value names the object; a value read from a variable names it too.
TEST_F(ModuleTest, AnObjectGoesBackOnceWhicheverValueNamesIt) {
  vm.addGlobal("gu_last", Value::NullObject());
  struct Case {
    const char* first;
    const char* second;
    const char* error;
  };
  const Case cases[] = {
      {"read", "made",
       "destroy: u_counter was given back already, through another value of the same object"},
      {"made", "read",
       "destroy: object gu_last was not made by pb.create, so Lua holds no reference to give "
       "back"},
      {"made", "made", "u_counter was destroyed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    Run("made = pb.create('u_counter') pb.global.gu_last = made read = pb.global.gu_last");
    vm.clearLog();
    EXPECT_EQ(Eval(std::string(c.first) + ":destroy() return select(2, pcall(" + c.second +
                   ".destroy, " + c.second + "))"),
              c.error);
    EXPECT_EQ(vm.count("RemoveGlobalRef"), 1);
    EXPECT_TRUE(vm.errors().empty());
  }
  EXPECT_EQ(vm.totalGlobalRefs(), 0);
}

// A window that nothing attaches while it opens still reaches Lua, which can close it.
TEST_F(ModuleTest, OpenGivesTheWindowWhenNothingAttachesIt) {
  EXPECT_EQ(Eval("w = pb.open('w_main') return tostring(tostring(w):match('^w_main %(') ~= nil)"),
            "true");
  EXPECT_EQ(Eval("return w.is_title"), "Main");
  EXPECT_EQ(vm.totalGlobalRefs(), 1);
  vm.clearLog();
  Run("w:close()");
  EXPECT_EQ(vm.count("RemoveGlobalRef"), 1);
  EXPECT_EQ(vm.totalGlobalRefs(), 0);
  EXPECT_TRUE(vm.errors().empty());
}

// The reference belongs to the object, not to the value that destroyed it: once one value has
// given it back, another value of the same object (read from a variable) has none to give.
TEST_F(ModuleTest, AnObjectDestroyedThroughOneValueIsNotDestroyedAgainThroughAnother) {
  vm.addGlobal("go_kept", Value::NullObject());
  Run("c = pb.create('u_counter') pb.global.go_kept = c d = pb.global.go_kept");
  ASSERT_EQ(Eval("return tostring(rawequal(c, d))"), "false");
  vm.clearLog();
  Run("c:destroy()");
  std::string second = Eval("local ok, e = pcall(d.destroy, d) return tostring(ok) .. ' ' .. e");
  EXPECT_EQ(second.rfind("false ", 0), 0u) << second;
  EXPECT_NE(second.find("destroy"), std::string::npos) << second;
  EXPECT_EQ(vm.count("RemoveGlobalRef"), 1);
  EXPECT_EQ(vm.totalGlobalRefs(), 0);
  EXPECT_TRUE(vm.errors().empty()) << vm.logText();
}

// A window that attaches itself in its open event and then fails to open leaves pb.windows:
// Lua holds no reference to it.
TEST_F(ModuleTest, AWindowThatFailsToOpenAfterAttachingLeavesPbWindows) {
  vm.addExceptionClass("my_error");
  for (testhost::Method& m : vm.impl().systemFunctions->methods)
    if (m.name == "open")
      m.fn = [this](Vm& v, CallContext& c) {
        lua.attach("main", c.arg(0).object());
        v.throwException(v.newException("my_error", "no screen"));
      };
  EXPECT_EQ(Eval("local ok, e = pcall(pb.open, 'w_main') return tostring(ok) .. ' ' .. e"),
            "false open w_main: exception my_error: no screen");
  EXPECT_EQ(Eval("return tostring(pb.windows.main)"), "nil");
  EXPECT_EQ(vm.totalGlobalRefs(), 0);
  EXPECT_TRUE(vm.errors().empty()) << vm.logText();
}

}  // namespace

namespace {

// PowerBuilder code that runs while a window opens (its open event) may empty the stack of
// the bridge call that opens it: pb.open gives the window all the same, and closing it gives
// its reference back.
TEST_F(ModuleTest, AWindowWhoseOpenEmptiesTheStackStillReachesLua) {
  for (testhost::Method& m : vm.impl().systemFunctions->methods)
    if (m.name == "open")
      m.fn = [this](Vm&, CallContext& c) {
        lua.spop(lua.gettop());
        c.setResult(Value::Int(1));
      };
  EXPECT_EQ(Eval("w = pb.open('w_main') return w.is_title"), "Main");
  EXPECT_EQ(vm.totalGlobalRefs(), 1);
  Run("w:close()");
  EXPECT_EQ(vm.totalGlobalRefs(), 0);
}

// PowerBuilder code that runs while a window closes (its close event) may call the window's
// functions and events through Lua once more: afterwards the value is spent all the same, and
// every call of it raises, whatever it ran before.
TEST_F(ModuleTest, AWindowCalledWhileItClosesIsSpentOnceClosed) {
  vm.addFunction(window, "wf_ping", "LL", [](Vm&, CallContext& c) { c.setResult(c.arg(0)); });
  vm.addEvent(window, "ue_ping", "LL", [](Vm&, CallContext& c) { c.setResult(c.arg(0)); });
  for (testhost::Method& m : vm.impl().systemFunctions->methods)
    if (m.name == "close")
      m.fn = [this](Vm&, CallContext& c) {
        lua.dostring("assert(w:call('wf_ping', 'LL', 1) == 1 and w:event('ue_ping', 'LL', 2) == 2)");
        lua.spop(lua.gettop());
        c.setResult(Value::Int(1));
      };
  Run("w = pb.open('w_main')");
  Run("w:close()");
  for (const char* call : {"w:call('wf_ping', 'LL', 3)", "w:event('ue_ping', 'LL', 4)"}) {
    EXPECT_EQ(Eval(std::string("local ok, e = pcall(function() return ") + call + " end)\n"
                   "return tostring(ok) .. ' ' .. tostring(e):gsub('^.*:%d+: ', '')"),
              "false w_main was closed")
        << call;
  }
  EXPECT_EQ(vm.totalGlobalRefs(), 0);
}

}  // namespace

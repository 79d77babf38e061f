// One request, end to end: PowerBuilder script creates an n_lua object, enables pbcall, and
// runs a Lua chunk that calls a PowerBuilder system function with two values; the result
// comes back in Lua and then in PowerBuilder script. Every step goes through the extension's
// exports and n_lua's methods, as the VM makes them.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::CallContext;
using testhost::Value;
using testhost::Vm;

class EndToEndTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    vm.addFunction(vm.systemFunctions(), "max", "LLL", [this](Vm&, CallContext& c) {
      seen.push_back(c.arg(0));
      seen.push_back(c.arg(1));
      c.setResult(Value::Long(static_cast<pblong>(std::max(c.arg(0).integer(), c.arg(1).integer()))));
    });
    vm.addFunction(vm.systemFunctions(), "upper", "SS", [](Vm&, CallContext& c) {
      std::string s = c.arg(0).text();
      for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      c.setResult(Value::String(s));
    });
  }

  // The bridge's traffic with the host from the given entry on: session operations, what it
  // sets on the argument holders and the value it reads from the result holder (not the kind
  // and type queries that choose the conversion); up to the n_lua method's own result.
  std::string Request(const std::string& from) const {
    std::string out;
    int start = vm.indexOf(from);
    for (int i = start; start >= 0 && i < static_cast<int>(vm.log().size()); ++i) {
      const std::string& e = vm.log()[static_cast<std::size_t>(i)];
      std::string head = e.substr(0, e.find('('));
      if (head.compare(0, 10, "result.Set") == 0) break;
      bool session = head.find('.') == std::string::npos;
      bool argSet = head.compare(0, 3, "arg") == 0 && head.find(".Set") != std::string::npos;
      bool resultGet = head.compare(0, 10, "result.Get") == 0 && head != "result.GetType";
      if (!session && !argSet && !resultGet) continue;
      if (!out.empty()) out += "; ";
      out += e;
    }
    return out;
  }

  std::vector<Value> seen;
};

TEST_F(EndToEndTest, LuaCallsASystemFunctionAndPowerBuilderReadsTheResult) {
  // 1. The new object's state has pbcall from the start.
  const pblong kFunctionType = 6;
  EXPECT_EQ(lua.getglobal("pbcall"), kFunctionType);
  lua.spop(1);
  ASSERT_EQ(lua.dostring("package.path = '" MOONBRIDGE_FIXTURES "/?.lua;' .. package.path"), 0);

  // 2. enablecall hands the session to the module pbcall; the stack stays as it was.
  ASSERT_EQ(lua.enablecall(true), 0);
  EXPECT_EQ(lua.gettop(), 0);

  // 3. to 6. The chunk calls the system function max with two values and returns its result.
  vm.clearLog();
  ASSERT_EQ(lua.dostring("local pb = require('pbcall')\n"
                         "SYS = {_pbtype = 2}\n"
                         "local r = pbcall(pb.s, SYS, {_pbtype = 31, _name = 'max', _sign = 'LLL'}, 20, 22)\n"
                         "assert(math.type(r) == 'integer' and r == 22)\n"
                         "assert(SYS._finished == true)\n"
                         "return r"),
            0);
  EXPECT_EQ(Request("GetSystemGroup"),
            "GetSystemGroup(); FindClass(group(system),\"SystemFunctions\"); "
            "GetMethodID(class(SystemFunctions),\"max\",0,\"LLL\",1); "
            "InitCallInfo(class(SystemFunctions),2); arg0.SetLong(20); arg1.SetLong(22); "
            "InvokeClassFunction(class(SystemFunctions),2,ci(SystemFunctions.max)); "
            "HasExceptionThrown(); result.GetLong(); FreeCallInfo(ci(SystemFunctions.max))");
  EXPECT_EQ(seen, (std::vector<Value>{Value::Long(20), Value::Long(22)}));

  // The result is PowerBuilder's now.
  EXPECT_EQ(lua.gettop(), 1);
  EXPECT_EQ(lua.tolong(-1), std::make_pair(pblong{0}, pblong{22}));
  lua.spop(1);

  // A second request with the same target table: the system class is not looked up again.
  vm.clearLog();
  ASSERT_EQ(lua.dostring("return pbcall(require('pbcall').s, SYS, "
                         "{_pbtype = 31, _name = 'upper', _sign = 'SS'}, 'moonbridge')"),
            0);
  EXPECT_EQ(vm.count("GetSystemGroup") + vm.count("FindClass"), 0);
  EXPECT_EQ(lua.tostring(-1), std::make_pair(pblong{0}, std::string("MOONBRIDGE")));
  lua.spop(1);
  EXPECT_EQ(vm.liveCallInfos(), 0);
  EXPECT_EQ(vm.lentTexts(), 0);
}

}  // namespace

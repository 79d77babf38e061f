// The demo application that moonbridge-run installs. A descriptor can point its routines at
// any object (a recorded class with another object in `_pbobject`); on every one they answer
// as PowerBuilder code would, and nothing they do is a host fault.
#include <string>

#include "tests/support.h"
#include "tools/demo_app.h"

namespace {

using testhost::Value;

const char kChunk[] = R"(
local S = require('pbcall').s
local COUNTER = {_pbtype = 3, _name = 'u_counter'}
pbcall(S, COUNTER, {_pbtype = 20})
local function as_counter(obj) return {_finished = true, _pbclass = COUNTER._pbclass, _pbobject = obj} end
local increment = {_pbtype = 32, _name = 'of_increment', _sign = 'LL'}
local value = {_pbtype = 32, _name = 'of_value', _sign = 'L'}
local reset = {_pbtype = 33, _name = 'ue_reset', _sign = 'L'}

local counter = pbcall(S, COUNTER, {_pbtype = 41})
local targets = {counter = counter, window = as_counter(win), self = as_counter(self)}
local out = {}
for _, name in ipairs({'counter', 'window', 'self'}) do
  local t = targets[name]
  out[#out + 1] = name .. ' ' .. tostring(pbcall(S, t, increment, 5)) .. ' '
      .. tostring(pbcall(S, t, value)) .. ' ' .. tostring(pbcall(S, t, reset))
end
-- A class function call has no object, so no counter either.
out[#out + 1] = 'class ' .. tostring(pbcall(S, COUNTER, {_pbtype = 31, _name = 'of_increment', _sign = 'LL'}, 5))
pbcall(S, counter, {_pbtype = 42})
return table.concat(out, ', ')
)";

class DemoApp : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    InstallDemoApp(vm);
    EnableCall();
  }
};

TEST_F(DemoApp, CounterRoutinesAnswerOnEveryObject) {
  Publish("win", vm.newObject(vm.classNamed("w_main")));
  Publish("self", lua.handle());
  EXPECT_EQ(Eval(kChunk), "counter 5 5 0, window nil nil nil, self nil nil nil, class nil");
  EXPECT_EQ(vm.errors().size(), 0u) << vm.logText();
}

// The routines that fail, invoked as an extension invokes them: f_boom throws for any order but
// 0, f_fail's invocation fails; neither leaves anything else behind.
TEST(DemoAppFailures, RoutinesThrowOrFailAsDocumented) {
  struct Case {
    const char* name;
    pblong arg;
    PBXRESULT status;
    const char* thrown;  // "class: message", or ""
    Value result;
  };
  const Case cases[] = {
      {"f_boom", 1, PBX_OK, "my_error: order 7 is locked", Value::Null(pbvalue_long)},
      {"f_boom", 0, PBX_OK, "", Value::Long(0)},
      {"f_fail", 1, PBX_E_INVOKE_FAILURE, "", Value::Null(pbvalue_long)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.arg));
    testhost::Vm vm;
    InstallDemoApp(vm);
    IPB_Session& s = *vm.session();
    pbclass cls = vm.classNamed(c.name);
    pbmethodID mid = s.GetMethodID(cls, testhost::ToHostText(c.name).c_str(), PBRT_FUNCTION,
                                   PBT("LL"), 1);
    PBCallInfo ci;
    ASSERT_EQ(s.InitCallInfo(cls, mid, &ci), PBX_OK);
    ci.pArgs->GetAt(0)->SetLong(c.arg);
    EXPECT_EQ(s.InvokeClassFunction(cls, mid, &ci), c.status);
    pbboolean isNull = c.result.isNull();
    EXPECT_EQ(ci.returnValue->IsNull(), isNull);
    if (!isNull) {
      EXPECT_EQ(ci.returnValue->GetLong(), c.result.integer());
    }
    s.FreeCallInfo(&ci);
    pbobject ex = vm.heldException();
    EXPECT_EQ(ex ? vm.className(vm.classOf(ex)) + ": " + vm.exceptionMessage(ex) : "", c.thrown);
    s.ClearException();
    EXPECT_EQ(vm.leaks(), "");
  }
}

}  // namespace

// The demo application that moonbridge-run installs. A descriptor can point its routines at
// any object (a recorded class with another object in `_pbobject`); on every one they answer
// as PowerBuilder code would, and nothing they do is a host fault.
#include <string>

#include "tests/support.h"
#include "tools/demo_app.h"

namespace {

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

}  // namespace

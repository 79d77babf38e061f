// Long runs of pbcall with targets, operations and call values drawn at random: kinds and codes
// in and out of range, names that exist and names that do not, signatures that fit and that do
// not, values of every Lua type. Whatever Lua asks, the process survives, every call
// information the bridge set up is freed, every text the host lent is given back, and the
// state stays usable. Lua's own mistakes with the handles it was given (releasing an object
// twice) are the host's to report and are not counted here. The seeds are fixed.
#include <string>

#include "tests/support.h"

namespace {

using testhost::CallContext;
using testhost::Value;
using testhost::Vm;

const char kChunk[] = R"(
local s = require('pbcall').s
local seed = ...
local function rnd(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return (seed // 65536) % n + 1  -- the high bits: an LCG's low bits repeat quickly
end
local function pick(t) return t[rnd(#t)] end

local objects = {}
local function target()
  if #objects > 0 and rnd(2) == 1 then return objects[rnd(#objects)] end
  return pick({false, 'text', {_pbtype = 2}, {_pbtype = 3, _name = 'u_thing'},
               {_pbtype = 3, _name = 'missing'}, {_pbtype = 4, _name = 'w_main'},
               {_pbtype = '3', _name = 'u_thing'}, {_pbtype = 3.9, _name = 42},
               {_pbtype = 20}, {_pbtype = 0 / 0}, {_finished = true},
               {_pbtype = 2^31}})
end
local names = {'gl_count', 'gs_name', 'gd_when', 'gb_data', 'ga_any', 'il_value', 'sl_total',
               'of_add', 'ue_event', 'f_join', 'missing', 42}
local signs = {'LLL', 'L', 'SSS', 'Q', 'LL', 'I', 'X', 42}
local routines = {{'of_add', 'LLL'}, {'ue_event', 'L'}, {'f_join', 'SSS'}, {'il_value', 'L'}}
local codes = {20, 21, 22, 23, 24, 25, 26, 31, 32, 33, 31, 32, 33, 31, 32, 33, 41, 41, 42, 43,
               44, 27, 0, -1, 21.7, 'x'}
local values = {1, -1, 70000, 2^53, 2.5, 0 / 0, '', 'text', '12', '2024-02-29',
                true, false, {}, {_pbobject = 1}, print}

local calls = 0
for i = 1, 3000 do
  local t, op = target(), {_pbtype = pick(codes), _name = pick(names), _sign = pick(signs)}
  -- Mostly a routine with its own signature, so that calls get as far as the invocation.
  if rnd(4) > 1 then op._name, op._sign = table.unpack(pick(routines)) end
  if not t then t = nil end
  local n = rnd(4) - 1
  local a, b, c = pick(values), pick(values), pick(values)
  local ok, r
  if n == 0 then ok, r = pcall(pbcall, s, t, op)
  elseif n == 1 then ok, r = pcall(pbcall, s, t, op, a)
  elseif n == 2 then ok, r = pcall(pbcall, s, t, op, a, b)
  else ok, r = pcall(pbcall, s, t, op, a, b, c) end
  if ok and type(r) == 'table' and r._pbobject then objects[#objects + 1] = r end
  calls = calls + 1
end
return calls
)";

class BridgeRandom : public HostTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    pbclass thing = vm.addUserObject("u_thing");
    vm.addField(thing, "il_value", Value::Long(1));
    vm.addShared(vm.group("u_thing"), "sl_total", Value::Long(2));
    vm.addFunction(thing, "of_add", "LLL", [](Vm&, CallContext& c) {
      c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + c.arg(1).integer())));
    });
    vm.addEvent(thing, "ue_event", "L", [](Vm&, CallContext& c) { c.setResult(Value::Long(7)); });
    vm.addWindow("w_main");
    vm.addGlobal("gl_count", Value::Long(0));
    vm.addGlobal("gs_name", Value::String("moon"));
    vm.addGlobal("gd_when", Value::Date(2024, 1, 31));
    vm.addGlobal("gb_data", Value::Blob(std::string("a\0b", 3)));
    vm.addGlobal("ga_any", pbvalue_any, Value::Long(5));
    vm.addGlobalFunction("f_join", "SSS", [](Vm&, CallContext& c) {
      c.setResult(Value::String(c.arg(0).units() + c.arg(1).units()));
    });
    EnableCall();
    vm.setLogging(false);
  }

  // Lua may release an object twice or close what it never opened; that is for the host to
  // report. What the bridge owes is checked in the test itself.
  void TearDown() override { lua.destroy(); }
};

TEST_P(BridgeRandom, NoSequenceOfCallsLeavesAnythingBehind) {
  ASSERT_EQ(lua.dostring(std::string("return load([==[") + kChunk + "]==])"), 0);
  lua.pushlong(GetParam());
  ASSERT_EQ(lua.docall(1, 1), 0) << lua.tostring(-1).second;
  EXPECT_EQ(lua.tolong(-1).second, 3000);
  lua.spop(1);
  EXPECT_EQ(vm.liveCallInfos(), 0);
  EXPECT_EQ(vm.lentTexts(), 0);
  // The bridge still works both ways.
  EXPECT_EQ(Eval("local s = require('pbcall').s\n"
                 "pbcall(s, nil, {_pbtype = 22, _name = 'gs_name'}, 'after')\n"
                 "return pbcall(s, nil, {_pbtype = 21, _name = 'gs_name'})"),
            "after");
  EXPECT_EQ(vm.global("gs_name"), Value::String("after"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, BridgeRandom, ::testing::Values(1, 7, 42, 2024, 90210));

}  // namespace

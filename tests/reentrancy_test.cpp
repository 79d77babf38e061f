// Re-entrancy: a PowerBuilder routine that Lua calls through pbcall calls methods of the same
// n_lua object (pushes, reads, dostring, even pbcall again) before it returns. It works on the
// same Lua state, inside the bridge call, and sees pbcall's own stack: its arguments. Afterwards
// the Lua code goes on with the routine's result and the stack is as PowerBuilder left it.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::CallContext;
using testhost::Value;
using testhost::Vm;

class ReentrancyTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    vm.addGlobalFunction("f_add", "LLL", [](Vm&, CallContext& c) {
      c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + c.arg(1).integer())));
    });
    EnableCall();
    ASSERT_EQ(lua.dostring("S = require('pbcall').s"), 0);
  }
};

// What the routine saw of the n_lua object while Lua waited for it.
struct Seen {
  pblong topOnEntry = -1;
  pblong callValue = -1;
  std::string fromLua;
  pblong pushedLong = -1;
  std::string pushedString;
  pblong chunkResult = -1;
  pblong nestedBridgeResult = -1;
  pblong failedChunk = -1;
  std::string failureMessage;
  pblong topOnReturn = -1;
};

TEST_F(ReentrancyTest, RoutineCalledFromLuaDrivesTheSameStateAndLeavesItConsistent) {
  Seen seen;
  vm.addGlobalFunction("f_reenter", "LL", [this, &seen](Vm&, CallContext& c) {
    seen.topOnEntry = lua.gettop();
    seen.callValue = lua.tolong(4).second;
    lua.getglobal("from_lua");
    seen.fromLua = lua.tostring(-1).second;
    lua.spop(1);

    lua.pushlong(100);
    lua.pushstring("pushed by PowerBuilder");
    seen.pushedLong = lua.tolong(-2).second;
    seen.pushedString = lua.tostring(-1).second;
    lua.spop(2);

    if (lua.dostring("return 6 * 7") == 0) seen.chunkResult = lua.tolong(-1).second;
    lua.spop(1);
    // A bridge call inside the bridge call.
    if (lua.dostring("return pbcall(S, nil, {_pbtype = 31, _name = 'f_add', _sign = 'LLL'}, 30, 3)") == 0)
      seen.nestedBridgeResult = lua.tolong(-1).second;
    lua.spop(1);
    seen.failedChunk = lua.dostring("error('inside the routine')");
    seen.failureMessage = lua.tostring(-1).second;
    lua.spop(1);

    lua.pushstring("set by PowerBuilder");
    lua.setglobal("from_pb");
    seen.topOnReturn = lua.gettop();
    c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + 42)));
  });

  ASSERT_EQ(lua.dostring("from_lua = 'set by Lua'\n"
                         "local r = pbcall(S, nil, {_pbtype = 31, _name = 'f_reenter', _sign = 'LL'}, 5)\n"
                         "assert(r == 47, 'the routine gave ' .. tostring(r))\n"
                         "return r, from_pb"),
            0);
  EXPECT_EQ(seen.topOnEntry, 4);  // session, target, operation, the call value
  EXPECT_EQ(seen.callValue, 5);
  EXPECT_EQ(seen.fromLua, "set by Lua");
  EXPECT_EQ(seen.pushedLong, 100);
  EXPECT_EQ(seen.pushedString, "pushed by PowerBuilder");
  EXPECT_EQ(seen.chunkResult, 42);
  EXPECT_EQ(seen.nestedBridgeResult, 33);
  EXPECT_EQ(seen.failedChunk, 1);
  EXPECT_NE(seen.failureMessage.find("inside the routine"), std::string::npos) << seen.failureMessage;
  EXPECT_EQ(seen.topOnReturn, 4);

  EXPECT_EQ(lua.gettop(), 2);
  EXPECT_EQ(lua.tolong(-2).second, 47);
  EXPECT_EQ(lua.tostring(-1).second, "set by PowerBuilder");
  lua.spop(2);
  EXPECT_EQ(lua.gettop(), 0);
  EXPECT_EQ(vm.liveCallInfos(), 0);
}

TEST_F(ReentrancyTest, RoutineThatRearrangesTheBridgeStackStillReturnsItsResult) {
  // PowerBuilder may take pbcall's own arguments off the stack, or fill the stack beyond the
  // room pbcall was given; nothing after the invocation reads the arguments, and the result is
  // pushed on whatever is there.
  int leave = 0;
  vm.addGlobalFunction("f_clear", "LL", [this, &leave](Vm&, CallContext& c) {
    lua.spop(lua.gettop());
    for (int i = 0; i < leave; ++i) lua.pushlong(i);
    c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() * 2)));
  });
  for (const char* code : {"31", "61"}) {
    for (int n : {0, 1, 60}) {
      leave = n;
      ASSERT_EQ(lua.dostring(std::string("local op = {_pbtype = ") + code +
                             ", _name = 'f_clear', _sign = 'LL'}\n"
                             "local a = pbcall(S, nil, op, 4)\n"
                             "local b = pbcall(S, nil, op, 5)\n"
                             "return a + b"),
                0)
          << code << " " << n;
      EXPECT_EQ(lua.gettop(), 1) << code << " " << n;
      EXPECT_EQ(lua.tolong(-1).second, 18) << code << " " << n;
      lua.spop(1);
    }
  }
}

// A routine without a result that empties the stack leaves pbcall no value to return: the
// call gives nil, never a value from below its own frame.
TEST_F(ReentrancyTest, RoutineWithoutAResultThatEmptiesTheStackGivesNil) {
  pbclass node = vm.addUserObject("u_node");
  const testhost::Callable empty = [this](Vm&, CallContext&) { lua.spop(lua.gettop()); };
  vm.addGlobalFunction("f_empty", "QL", empty);
  vm.addEvent(node, "ue_empty", "QL", empty);
  Run("NODE = pbcall(S, {_pbtype = 3, _name = 'u_node'}, {_pbtype = 41})");
  const struct {
    const char* target;
    const char* operation;
  } cases[] = {
      {"nil", "{_pbtype = 31, _name = 'f_empty', _sign = 'QL'}"},
      {"NODE", "{_pbtype = 33, _name = 'ue_empty', _sign = 'QL'}"},
      {"nil", "{_pbtype = 61, _name = 'f_empty', _sign = 'QL'}"},
      {"NODE", "{_pbtype = 63, _name = 'ue_empty', _sign = 'QL'}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Eval(std::string("return type((pbcall(S, ") + c.target + ", " + c.operation +
                   ", 4)))"),
              "nil")
        << c.operation;
  }
  Run("pbcall(S, NODE, {_pbtype = 42})");
}

TEST_F(ReentrancyTest, LuaAndPowerBuilderCallEachOtherTwentyDeep) {
  int deepest = 0;
  vm.addGlobalFunction("f_down", "LL", [this, &deepest](Vm& vm, CallContext& c) {
    pblong n = static_cast<pblong>(c.arg(0).integer());
    deepest = std::max(deepest, vm.liveCallInfos());
    if (n == 0) return c.setResult(Value::Long(0));
    pblong below = -1;
    if (lua.dostring("return pbcall(S, nil, {_pbtype = 31, _name = 'f_down', _sign = 'LL'}, " +
                     std::to_string(n - 1) + ") + 1") == 0)
      below = lua.tolong(-1).second;
    lua.spop(1);
    c.setResult(Value::Long(below));
  });
  ASSERT_EQ(lua.dostring("return pbcall(S, nil, {_pbtype = 31, _name = 'f_down', _sign = 'LL'}, 20)"),
            0);
  EXPECT_EQ(lua.tolong(-1).second, 20);
  lua.spop(1);
  EXPECT_EQ(deepest, 21);
  EXPECT_EQ(vm.liveCallInfos(), 0);
  EXPECT_EQ(lua.gettop(), 0);
}

TEST_F(ReentrancyTest, EventOfACreatedObjectCreatesAndReleasesAnotherThroughLua) {
  pbclass node = vm.addUserObject("u_node");
  int runs = 0;
  vm.addEvent(node, "ue_spawn", "LL", [this, &runs](Vm&, CallContext& c) {
    ++runs;
    pblong status = lua.dostring(
        "local child = pbcall(S, {_pbtype = 3, _name = 'u_node'}, {_pbtype = 41})\n"
        "return pbcall(S, child, {_pbtype = 42})");
    c.setResult(Value::Long(status == 0 && lua.toboolean(-1).second ? 1 : -1));
    lua.spop(1);
  });
  ASSERT_EQ(lua.dostring("local parent = pbcall(S, {_pbtype = 3, _name = 'u_node'}, {_pbtype = 41})\n"
                         "local r = pbcall(S, parent, {_pbtype = 33, _name = 'ue_spawn', _sign = 'LL'}, 0)\n"
                         "assert(pbcall(S, parent, {_pbtype = 42}) == true)\n"
                         "return r"),
            0);
  EXPECT_EQ(lua.tolong(-1).second, 1);
  lua.spop(1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(vm.objectsOf(node).size(), 2u);
  EXPECT_EQ(vm.totalGlobalRefs(), 0);
}

}  // namespace

namespace {

// PowerBuilder code that Lua calls may destroy the very n_lua object whose Lua code is
// running. The object goes once that outermost call has returned; until then the Lua code
// finishes on a live state, and the call stores its result as usual. Then the state is closed:
// its finalizers have run by the time the call returns.
TEST_F(ReentrancyTest, DestroyingTheObjectFromARoutineWaitsForTheRunningCall) {
  int destroyed = 0;
  vm.addGlobalFunction("f_destroy", "L", [&](Vm&, CallContext& c) {
    lua.destroy();
    ++destroyed;
    c.setResult(Value::Long(1));
  });
  vm.addGlobal("gl_finalized", Value::Long(0));
  Run("kept = setmetatable({}, {__gc = function()\n"
      "  pbcall(S, nil, {_pbtype = 22, _name = 'gl_finalized'}, 1)\n"
      "end})");
  EXPECT_EQ(lua.dostring("local r = pbcall(S, nil, {_pbtype = 31, _name = 'f_destroy', _sign = 'L'})\n"
                         "local t = {} for i = 1, 1000 do t[i] = tostring(i) end\n"
                         "collectgarbage()\n"
                         "return r + #t"),
            0);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(vm.global("gl_finalized"), Value::Long(1));
  EXPECT_FALSE(lua.alive());
}

}  // namespace

namespace {

// Coroutines: a coroutine may call the application and yield between calls, but no yield
// crosses pbcall. PowerBuilder code that Lua calls runs its n_lua calls on the state's main
// stack, whichever coroutine called it, so Lua code it runs cannot yield the caller.
TEST_F(ReentrancyTest, ACoroutineCallsTheApplicationAndYieldsBetweenCalls) {
  EXPECT_EQ(Eval("local op = {_pbtype = 31, _name = 'f_add', _sign = 'LLL'}\n"
                 "local co = coroutine.wrap(function(a)\n"
                 "  local x = pbcall(S, nil, op, a, 1)\n"
                 "  local b = coroutine.yield(x)\n"
                 "  return pbcall(S, nil, op, x, b)\n"
                 "end)\n"
                 "local first = co(1)\n"
                 "return first .. ' ' .. co(10)"),
            "2 12");
  EXPECT_EQ(vm.liveCallInfos(), 0);
}

TEST_F(ReentrancyTest, NothingYieldsAcrossPbcall) {
  // What the routine saw: the main stack, where coroutine.resume holds the one value it was
  // given (the coroutine), not pbcall's arguments, which lie on the coroutine's stack.
  std::vector<std::string> seen;
  vm.addGlobalFunction("f_run", "LS", [this, &seen](Vm&, CallContext& c) {
    seen.push_back("top " + std::to_string(lua.gettop()));
    pblong status = lua.dostring(c.arg(0).text());
    seen.push_back(std::to_string(status) + " " + lua.tostring(-1).second);
    lua.spop(1);
    c.setResult(Value::Long(status));
  });
  struct Case {
    const char* what;
    const char* body;     // runs in a coroutine, which reports what it returned or raised
    const char* gives;    // what resuming the coroutine gave
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"a descriptor's __index",
       "return pbcall(S, nil, setmetatable({}, {__index = function() coroutine.yield('out') end}))",
       "false attempt to yield across a C-call boundary", {}},
      {"Lua code that the routine runs",
       "return pbcall(S, nil, {_pbtype = 31, _name = 'f_run', _sign = 'LS'}, "
       "'coroutine.yield(1)')",
       "true 1",
       {"top 1", "1 attempt to yield from outside a coroutine"}},
      {"a coroutine of the routine's own",
       "return pbcall(S, nil, {_pbtype = 31, _name = 'f_run', _sign = 'LS'}, "
       "'return coroutine.wrap(function() coroutine.yield(7) end)()')",
       "true 0",
       {"top 1", "0 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    lua.pushstring(c.body);
    lua.setglobal("body");
    EXPECT_EQ(Eval("local co = coroutine.create(assert(load(body)))\n"
                   "local ok, v = coroutine.resume(co)\n"
                   "return tostring(ok) .. ' ' .. tostring(v)"),
              c.gives);
    EXPECT_EQ(seen, c.seen);
  }
  EXPECT_EQ(lua.gettop(), 0);
  EXPECT_EQ(vm.liveCallInfos(), 0);
}

// Code that the routine runs while a coroutine waits for it is under the limits of the run
// in progress, as the coroutine's own code is: a string buffer that no collection makes room
// for stops it, and the coroutine goes no further once the routine returns.
TEST_F(ReentrancyTest, ALimitStopsCodeThatTheRoutineRunsForACoroutine) {
  std::string inner;
  vm.addGlobalFunction("f_run", "LS", [this, &inner](Vm&, CallContext& c) {
    pblong status = lua.dostring(c.arg(0).text());
    inner = lua.tostring(-1).second;
    lua.spop(1);
    c.setResult(Value::Long(status));
  });
  Run("require('moonbridge').limit{memory = 16 * 2^20}");
  EXPECT_EQ(Eval("return coroutine.wrap(function()\n"
                 "  pbcall(S, nil, {_pbtype = 31, _name = 'f_run', _sign = 'LS'},\n"
                 "    \"for i = 1, 100 do pcall(string.rep, 'x', 2^28) end return 'went on'\")\n"
                 "  after = pbcall(S, nil, {_pbtype = 31, _name = 'f_add', _sign = 'LLL'}, 1, 2)\n"
                 "end)()"),
            "error: memory limit of 16777216 bytes exceeded");
  EXPECT_EQ(inner, "memory limit of 16777216 bytes exceeded");
  EXPECT_EQ(Eval("return tostring(after)"), "nil");
  EXPECT_EQ(vm.liveCallInfos(), 0);
}

}  // namespace

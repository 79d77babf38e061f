// Bound functions: operation 20 with `_bind` makes a C function that runs the operation its
// arguments choose, as pbcall(session, target, operation, rest...) would, or `_else`. Then the
// shipped module, whose pb.global and object values run on them: the first use goes through
// its Lua function, which adds the route, and every later one through the route, and both
// must be the same to a program.
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::CallContext;
using testhost::Value;
using testhost::Vm;

// Lua helpers: bind(opts) makes a bound function over the session with opts as its
// descriptor; garbage(f, n) is what n calls of f leave to the collector, in bytes, once 2n
// calls have grown what the collection before shrank (the stack, the call list, the host's
// tables).
constexpr char kHelpers[] = R"(
function bind(opts)
  opts._pbtype = 20
  return pbcall(pbsession, nil, opts)
end
function garbage(f, n)
  collectgarbage('collect')
  collectgarbage('stop')
  local counts = {0, 0, 0}
  for round = 1, 3 do
    for i = 1, n do f() end
    counts[round] = collectgarbage('count')
  end
  collectgarbage('restart')
  return math.floor((counts[3] - counts[2]) * 1024 + 0.5)
end
)";

class BoundTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    vm.addGlobal("gl_total", Value::Long(7));
    vm.addGlobal("gi_small", Value::Int(1));
    vm.addGlobal("gs_name", Value::String("ada"));
    vm.addGlobal("gl_values", Value::Array(pbvalue_long, {Value::Long(1), Value::Long(2)}));
    // f_digits(a, b, c): the three as decimal digits, 9 for null: shows each value's place.
    vm.addGlobalFunction("f_digits", "LLLL", [](Vm&, CallContext& c) {
      pblong digits = 0;
      for (int i = 0; i < 3; ++i) digits = digits * 10 + (c.arg(i).isNull() ? 9 : c.arg(i).integer());
      c.setResult(Value::Long(digits));
    });
    counter = vm.addUserObject("u_counter");
    vm.addField(counter, "il_value", Value::Long(0));
    vm.addFunction(counter, "of_add", "LL", [](Vm&, CallContext& c) {
      c.setResult(Value::Long(c.arg(0).integer() + 1));
    });
    EnableCall();
    Run(kHelpers);
  }

  pbclass counter = nullptr;
};

TEST_F(BoundTest, MakingOneChecksTheSessionAndTheKeys) {
  struct Case {
    const char* chunk;
    const char* result;
  };
  const Case cases[] = {
      {"return type(bind{_bind = {}})", "function"},
      {"return debug.getinfo(bind{_bind = {}}, 'S').what", "C"},
      // Without a table in `_bind`, operation 20 is what it always was: the last argument.
      {"local op = {_pbtype = 20} return tostring(pbcall(pbsession, nil, op) == op)", "true"},
      {"local op = {_pbtype = 20, _bind = 1} return tostring(pbcall(pbsession, nil, op) == op)",
       "true"},
      {"return select(2, pcall(bind, {_bind = {}, _keys = 5}))",
       "[string \"...\"]:4: _keys of a bound function must be an integer from 0 to 4"},
      {"return select(2, pcall(bind, {_bind = {}, _keys = 1.5}))",
       "[string \"...\"]:4: _keys of a bound function must be an integer from 0 to 4"},
      {"return select(2, pcall(bind, {_bind = {}, _from = 3}))",
       "[string \"...\"]:4: _from of a bound function must be an integer from 1 to 2"},
      {"return select(2, pcall(bind, {_bind = {}, _else = 'f'}))",
       "[string \"...\"]:4: _else of a bound function must be a function, got string"},
      // A light userdata that is no session of this object makes none.
      {"return select(2, pcall(pbcall, pbcall, nil, {_pbtype = 20, _bind = {}}))",
       "bad argument #1 to 'pbcall' (userdata expected, got function)"},
      {"local t = {_pbtype = 3, _name = 'u_counter'} pbcall(pbsession, t, {_pbtype = 20})\n"
       "return select(2, pcall(pbcall, t._pbclass, nil, {_pbtype = 20, _bind = {}}))",
       "bad argument #1 to 'pbcall' (userdata expected, got light userdata)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.chunk), c.result) << c.chunk;
}

// Every shape of key positions, key counts and routes puts the call values in their places:
// the keys are the arguments from `_from`, the rest follows them.
TEST_F(BoundTest, EveryShapeRunsItsRouteWithTheValuesAfterTheKeys) {
  for (int pairs = 0; pairs <= 1; ++pairs) {
    for (int from = 1; from <= 2; ++from) {
      for (int keys = 0; keys <= 4; ++keys) {
        std::string shape = "pairs " + std::to_string(pairs) + ", from " +
                            std::to_string(from) + ", keys " + std::to_string(keys);
        SCOPED_TRACE(shape);
        std::string args, route = "routes";
        for (int i = 1; i < from; ++i) args += "'skipped', ";
        for (int k = 1; k <= keys; ++k) {
          std::string key = "'k" + std::to_string(k) + "'";
          args += key + ", ";
          route += "[" + key + "]";
        }
        std::string op = "{_pbtype = 61, _name = 'f_digits', _sign = 'LLLL'}";
        std::string chunk =
            "local routes, level = {}, {}\n"
            "local last = routes\n"
            "for k = 1, " + std::to_string(keys) + " do\n"
            "  if k == " + std::to_string(keys) + " then break end\n"
            "  last['k' .. k] = {} last = last['k' .. k]\n"
            "end\n"
            "local op = " + op + "\n"
            "local entry = " + (pairs ? "{nil, op}" : "op") + "\n" +
            (keys == 0 ? std::string("routes = entry\n")
                       : "last['k" + std::to_string(keys) + "'] = entry\n") +
            "local f = bind{_bind = routes, _from = " + std::to_string(from) +
            ", _keys = " + std::to_string(keys) + ", _pairs = " + (pairs ? "true" : "false") +
            "}\n"
            "return table.concat({f(" + args + "1, 2, 3), f(" + args + "4), f(" + args +
            "1, 2, 3, 4)}, ' ')";
        EXPECT_EQ(Eval(chunk), "123 499 123") << chunk;
      }
    }
  }
}

// Without keys the routes are the route whatever was passed: a call with fewer arguments than
// those before `_from` runs it with no values.
TEST_F(BoundTest, WithoutKeysFewerArgumentsThanTheSkippedOnesRunTheRoute) {
  const char* op = "{_pbtype = 61, _name = 'f_digits', _sign = 'LLLL'}";
  const struct {
    const char* routes;
    const char* shape;
    const char* call;
    const char* result;
  } cases[] = {
      {"OP", "_from = 2", "f()", "999"},
      {"OP", "_from = 2", "f('skipped')", "999"},
      {"OP", "_from = 2", "f('skipped', 1, 2)", "129"},
      {"{nil, OP}", "_from = 2, _pairs = true", "f()", "999"},
      {"OP", "_from = 1", "f()", "999"},
  };
  for (const auto& c : cases) {
    const std::string chunk = std::string("OP = ") + op + "\nlocal f = bind{_bind = " +
                              c.routes + ", _keys = 0, " + c.shape + "}\nreturn " + c.call;
    EXPECT_EQ(Eval(chunk), c.result) << chunk;
  }
}

// A route is what the arguments find, raw and as the routes stand at the call.
TEST_F(BoundTest, WhatTheArgumentsFindIsWhatRuns) {
  Run("reads = {gl_total = {_pbtype = 51, _name = 'gl_total'}, answer = 42, off = false}\n"
      "g = setmetatable({}, {__index = bind{_bind = reads, _from = 2,\n"
      "                      _else = function(t, k) return 'else ' .. tostring(k) end}})\n"
      "plain = bind{_bind = reads, _from = 2}");
  struct Case {
    const char* chunk;
    const char* result;
  };
  const Case cases[] = {
      {"return g.gl_total", "7"},
      {"return g.answer", "42"},                  // a route of another kind is the answer
      {"return tostring(g.off)", "false"},
      {"return g.gs_name", "else gs_name"},       // no route: _else, with every argument
      {"return g[1]", "else 1"},
      {"return select(2, pcall(plain, g, 'gs_name'))",
       "a bound function found no route for its arguments"},
      {"return select(2, pcall(plain, g))", "a bound function found no route for its arguments"},
      // Routes are read at the call: one added is found, one taken away is not.
      {"reads.gs_name = {_pbtype = 51, _name = 'gs_name'} return g.gs_name", "ada"},
      {"reads.gl_total = nil return g.gl_total", "else gl_total"},
      // A route behind a metatable's __index is none: the keys are read raw.
      {"setmetatable(reads, {__index = function() return 99 end}) return g.nothing",
       "else nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.chunk), c.result) << c.chunk;
}

// A route runs exactly as pbcall with its target: a key that is a table is no target, a pair
// gives its own, and the bound target is the making call's.
TEST_F(BoundTest, TheTargetIsTheRoutesNotAnArgument) {
  Publish("gc", vm.newObject(counter));
  struct Case {
    const char* chunk;
    const char* result;
  };
  const Case cases[] = {
      {"local key = {_pbtype = 20, _pbobject = gc}\n"
       "local f = bind{_bind = {[key] = {_pbtype = 51, _name = 'gl_total'}}, _from = 2}\n"
       "return f(nil, key) .. ' ' .. tostring(key._finished)",
       "7 nil"},
      {"local t = {_pbtype = 20, _pbobject = gc}\n"
       "local f = pbcall(pbsession, t, {_pbtype = 20, _bind = {x = {_pbtype = 62, _name = 'of_add', _sign = 'LL'}}, _from = 2})\n"
       "return f(nil, 'x', 41)",
       "42"},
      {"local f = bind{_bind = {x = {{_pbtype = 20, _pbobject = gc}, {_pbtype = 55, _name = 'il_value'}}},\n"
       "                _from = 2, _pairs = true}\n"
       "return f(nil, 'x')",
       "0"},
      // A route may make a bound function: over the same session, whatever position 1 holds.
      {"local maker = bind{_bind = {make = {_pbtype = 20, _bind = {gl_total = {_pbtype = 51, "
       "_name = 'gl_total'}}}}}\n"
       "local made = maker('make')\n"
       "return made('gl_total')",
       "7"},
      // Nor does a route that makes a bound function take the key as its target.
      {"local key = {_pbtype = 20, _pbobject = gc}\n"
       "local maker = bind{_bind = {[key] = {_pbtype = 20, _bind = {x = {_pbtype = 55, "
       "_name = 'il_value', _missing = 'no object'}}}}, _from = 2}\n"
       "local made = maker(nil, key)\n"
       "return select(2, pcall(made, 'x')) .. ' ' .. tostring(key._finished)",
       "no object nil"},
      // A pair's operation runs as pbcall runs it, a value that is no descriptor too: it is
      // no operation, and the call returns its last argument.
      {"local f = bind{_bind = {x = {{_pbtype = 2}, 5}}, _pairs = true}\n"
       "return f('x') .. ' ' .. pbcall(pbsession, {_pbtype = 2}, 5)",
       "5 5"},
      // A pair without a target is a call without one.
      {"local f = bind{_bind = {x = {nil, {_pbtype = 55, _name = 'il_value', _missing = 'no object'}}},\n"
       "                _pairs = true}\n"
       "return select(2, pcall(f, 'x'))",
       "no object"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.chunk), c.result) << c.chunk;
}

// Values, errors and their positions are the operation's, as pbcall gives them; levels count
// the bound function as the function that called pbcall, and skip it above.
TEST_F(BoundTest, ValuesAndErrorsAreTheOperations) {
  Run("ops = {\n"
      "  r_total = {_pbtype = 51, _name = 'gl_total'},\n"
      "  r_values = {_pbtype = 51, _name = 'gl_values'},\n"
      "  r_wrapped = {_pbtype = 51, _name = 'gl_values', _wrap = function(t) return #t end},\n"
      "  r_gone = {_pbtype = 51, _name = 'gl_gone', _missing = 'no gl_gone', _level = 2},\n"
      "  w_small = {_pbtype = 52, _name = 'gi_small', _level = 2},\n"
      "  w_small1 = {_pbtype = 52, _name = 'gi_small', _level = 1},\n"
      "  w_lenient = {_pbtype = 52, _name = 'gi_small', _strict = false},\n"
      "  w_values = {_pbtype = 52, _name = 'gl_values'},\n"
      "  w_name = {_pbtype = 52, _name = 'gs_name'},\n"
      "  r_name = {_pbtype = 51, _name = 'gs_name'},\n"
      "}\n"
      "g = setmetatable({}, {__index = bind{_bind = ops, _from = 2},\n"
      "                      __newindex = bind{_bind = ops, _from = 2}})\n"
      "via = bind{_bind = {}, _from = 2, _else = function(t, k, v)\n"
      "  return pbcall(pbsession, nil, {_pbtype = 52, _name = 'gi_small', _level = 2}, v)\n"
      "end}");
  struct Case {
    const char* chunk;
    const char* result;
  };
  const Case cases[] = {
      {"return g.r_total", "7"},
      {"return table.concat(g.r_values, ',')", "1,2"},
      {"return g.r_wrapped", "2"},
      {"g.w_values = {4, 5, 6} return table.concat(g.r_values, ',')", "4,5,6"},
      {"g.w_name = nil return tostring(g.r_name)", "nil"},
      {"return select(2, pcall(function()\n  local x = g.r_gone\nend))",
       "[string \"return select(2, pcall(function()...\"]:2: no gl_gone"},
      {"return select(2, pcall(function()\n  g.w_small = 70000\nend))",
       "[string \"return select(2, pcall(function()...\"]:2: gi_small expects an int, got "
       "integer 70000"},
      // Level 1 is the bound function itself, which has no line.
      {"return select(2, pcall(function() g.w_small1 = 'x' end))",
       "gi_small expects an int, got string 'x'"},
      // Through _else: the bound function stands between the Lua code and its caller.
      {"return select(2, pcall(function()\n  via(nil, 'k', 'x')\nend))",
       "[string \"return select(2, pcall(function()...\"]:2: gi_small expects an int, got "
       "string 'x'"},
      {"g.w_lenient = 70000 return 'stored'", "stored"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.chunk), c.result) << c.chunk;
  EXPECT_EQ(vm.global("gi_small"), Value::Int(4464));
  EXPECT_EQ(vm.global("gs_name"), Value::Null(pbvalue_string));
}

TEST_F(BoundTest, ARouteFoundMakesNoGarbage) {
  Run("local t = setmetatable({}, {__index = bind{_bind = {gl_total = {_pbtype = 51, _name = "
      "'gl_total'}}, _from = 2}, __newindex = bind{_bind = {gl_total = {_pbtype = 52, _name = "
      "'gl_total'}}, _from = 2}}) read = function() return t.gl_total end "
      "write = function() t.gl_total = 5 end");
  Publish("gc", vm.newObject(counter));
  Run("local target = {_pbtype = 20, _pbobject = gc} local calls = {}\n"
      "calls[target] = {of_add = {LL = {target, {_pbtype = 62, _name = 'of_add', _sign = 'LL'}}}}\n"
      "local f = bind{_bind = calls, _keys = 3, _pairs = true}\n"
      "call = function() return f(target, 'of_add', 'LL', 1) end");
  EXPECT_EQ(Eval("return garbage(read, 2000)"), "0");
  EXPECT_EQ(Eval("return garbage(write, 2000)"), "0");
  EXPECT_EQ(Eval("return garbage(call, 2000)"), "0");
  // What the helper shows of a function that makes a table per call (its size is the build's).
  EXPECT_EQ(Eval("local b = garbage(function() return {} end, 10) return tostring(b > 0 and b % 10 == 0)"),
            "true");
}

// ---- the module ----

class BoundModuleTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    vm.addGlobal("gl_total", Value::Long(7));
    vm.addGlobal("gi_small", Value::Int(1));
    pbclass counter = vm.addUserObject("u_counter");
    vm.addField(counter, "il_value", Value::Long(0));
    vm.addFunction(counter, "of_increment", "LL", [](Vm&, CallContext& c) {
      c.setResult(Value::Long(c.arg(0).integer() + 1));
    });
    ASSERT_EQ(lua.dostring("package.path = '" MOONBRIDGE_FIXTURES "/../../lua/?.lua;' .. package.path"), 0);
    ASSERT_EQ(lua.enablecall(true), 0);
  }
};

TEST_F(BoundModuleTest, TheModulesMetamethodsAndMethodsAreBoundFunctions) {
  Run("c = pb.create('u_counter')");
  EXPECT_EQ(Eval("local what = function(f) return debug.getinfo(f, 'S').what end\n"
                 "return what(getmetatable(pb.global).__index) .. what(getmetatable(pb.global).__newindex)"
                 " .. what(getmetatable(c).__index) .. what(c.call) .. what(c.event)"),
            "CCCCC");
  Run("c:destroy()");
}

// The same use, the first time through the module's Lua function and then through the route
// that it added, gives the same value or error, at the same line, with the same host calls.
TEST_F(BoundModuleTest, TheRouteAndTheFirstUseAreTheSame) {
  struct Case {
    const char* setup;
    const char* use;  // runs twice
    const char* result;
  };
  const Case cases[] = {
      {"", "return pb.global.gl_total", "7"},
      {"", "pb.global.gi_small = 5 return pb.global.gi_small", "5"},
      {"", "return select(2, pcall(function()\n  return pb.global.gl_nothere\nend))",
       "[string \"return select(2, pcall(function()...\"]:2: no global variable 'gl_nothere'"},
      {"", "return select(2, pcall(function()\n  pb.global.gi_small = 70000\nend))",
       "[string \"return select(2, pcall(function()...\"]:2: gi_small expects an int, got "
       "integer 70000"},
      {"c = pb.create('u_counter')", "return c:call('of_increment', 'LL', 41)", "42"},
      {"c = pb.create('u_counter')", "return c:call('of_increment', 'LL')", "1"},
      {"c = pb.create('u_counter')",
       "return select(2, pcall(function()\n  return c:call('of_increment', 'LL', 1.5)\nend))",
       "[string \"return select(2, pcall(function()...\"]:2: of_increment: parameter 1 expects "
       "a long, got float 1.5"},
      {"c = pb.create('u_counter')",
       "return select(2, pcall(function()\n  return c:event('ue_nothere', 'LL', 1)\nend))",
       "[string \"return select(2, pcall(function()...\"]:2: u_counter has no event "
       "'ue_nothere' with signature 'LL'"},
      {"c = pb.create('u_counter')", "return c.il_value", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use);
    Run(c.setup);
    vm.clearLog();
    EXPECT_EQ(Eval(c.use), c.result);
    std::vector<std::string> first = vm.log();
    vm.clearLog();
    EXPECT_EQ(Eval(c.use), c.result);
    EXPECT_EQ(vm.log(), first);
    if (*c.setup != '\0') Run("c:destroy()");
  }
}

// What the routes hold follows the mode and the value: a change of pb.strict and a value that
// gave its reference back are seen on the next call.
TEST_F(BoundModuleTest, RoutesFollowTheModeAndTheValue) {
  struct Case {
    const char* chunk;
    const char* result;
  };
  const Case cases[] = {
      {"pb.global.gi_small = 2 pb.strict(false) pb.global.gi_small = 70000 "
       "return pb.global.gi_small",
       "4464"},
      {"pb.strict(true) return select(2, pcall(function() pb.global.gi_small = 70000 end))",
       "[string \"pb.strict(true) return select(2, pcall(functi...\"]:1: gi_small expects an "
       "int, got integer 70000"},
      {"c = pb.create('u_counter') c:call('of_increment', 'LL', 1) pb.strict(false) "
       "return c:call('of_increment', 'LL', 1.5)",
       "1"},
      {"pb.strict(true) return select(2, pcall(c.call, c, 'of_increment', 'LL', 1.5))",
       "of_increment: parameter 1 expects a long, got float 1.5"},
      {"c:destroy() return select(2, pcall(function() return c:call('of_increment', 'LL', 1) end))",
       "[string \"c:destroy() return select(2, pcall(function()...\"]:1: u_counter was "
       "destroyed"},
      {"return select(2, pcall(c.call, 5, 'of_increment', 'LL', 1))",
       "call: an object value is needed (o:call(...))"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.chunk), c.result) << c.chunk;
}

}  // namespace

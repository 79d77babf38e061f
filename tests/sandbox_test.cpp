// The sandbox (contain/sandbox.lua) as a script meets it: what its environment holds and what
// it cannot reach, and its `pb`, which reaches of the application only what the allowlist
// names, refusing everything else before the host is asked anything.
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::CallContext;
using testhost::Value;
using testhost::Vm;

// The module's sandbox in the global `sandbox`; `in_sandbox(allow, text)` runs text in a new
// sandbox.
constexpr char kSetup[] = R"(
sandbox = require('moonbridge').sandbox
function in_sandbox(allow, text, env)
  env = env or sandbox{allow = allow}
  return assert(load(text, '=script', 't', env))()
end
)";

class SandboxTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    Run(kSetup);
  }

  // What the text gives back in a sandbox of the allowlist (Lua table text), as Eval gives it.
  std::string Sandboxed(const std::string& allow, const std::string& text) {
    return Eval("return in_sandbox(" + allow + ", [==[" + text + "]==])");
  }
};

struct Case {
  const char* text;
  const char* expected;
};

// Every line is a script in a sandbox without an allowlist and what it gives.
TEST_F(SandboxTest, TheEnvironmentHoldsTheSafeLibraryOnly) {
  const std::vector<Case> cases = {
      {"return tostring(io)", "nil"},
      {"return tostring(os.exit)", "nil"},
      {"return tostring(os.execute)", "nil"},
      {"return tostring(os.remove)", "nil"},
      {"return tostring(os.rename)", "nil"},
      {"return tostring(os.getenv)", "nil"},
      {"return tostring(os.tmpname)", "nil"},
      {"return tostring(package)", "nil"},
      {"return tostring(require)", "nil"},
      {"return tostring(dofile)", "nil"},
      {"return tostring(loadfile)", "nil"},
      {"return tostring(debug)", "nil"},
      {"return tostring(string.dump)", "nil"},
      {"return tostring(math.randomseed)", "nil"},
      {"return tostring(pbcall)", "nil"},
      {"return tostring(pb.s or pb.session or pb.NOVALUE or pb.attach or pb.findwindow)", "nil"},
      {"return tostring(rawget(_G, 'in_sandbox'))", "nil"},
      {"return _G == _ENV and _VERSION", "Lua 5.3"},
      {"return type(os.clock()) .. type(os.time()) .. os.date('!%Y', 0) .. os.difftime(2, 1)",
       "numbernumber19701.0"},
      {"return select('#', assert, error, ipairs, next, pairs, pcall, print, select, tonumber, "
       "tostring, type, xpcall, rawequal, rawlen, rawget, rawset, setmetatable, getmetatable)",
       "18"},
      {"return ('x'):upper() .. string.rep('ab', 2) .. table.concat({1, 2}) .. "
       "math.floor(2.5) .. utf8.char(72) .. #string.format('%5d', 1)",
       "Xabab122H5"},
      {"return select(2, pcall(error, 'raised'))", "raised"},
      {"local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
       "return co(1) + co(10)",
       "22"},
      // the sandbox's coroutine.create and wrap answer as the library's
      {"coroutine.wrap(1)", "error: script:1: bad argument #1 to 'wrap' (function expected, "
                            "got number)"},
      {"coroutine.create()", "error: script:1: bad argument #1 to 'create' (function expected, "
                             "got no value)"},
      {"coroutine.wrap(function() error('raised', 2) end)()", "error: script:1: raised"},
      {"return coroutine.wrap(function(...) return select('#', ...) .. "
       "tostring(coroutine.isyieldable()) .. coroutine.status(coroutine.running()) end)(nil, nil)",
       "2truerunning"},
      {"local co = coroutine.create(function() coroutine.yield(1) end) coroutine.resume(co) "
       "coroutine.resume(co) return coroutine.status(co) .. tostring(coroutine.resume(co))",
       "deadfalse"},
      {"return math.type(collectgarbage('count'))", "float"},
      {"collectgarbage()", "error: script:1: not allowed: collectgarbage('collect')"},
      {"collectgarbage('stop')", "error: script:1: not allowed: collectgarbage('stop')"},
      {"return getmetatable(setmetatable({}, {__index = {k = 'v'}})).__index.k", "v"},
      {"setmetatable({}, {__gc = function() end})",
       "error: script:1: not allowed: a __gc metamethod"},
      {"setmetatable({}, {__gc = false})", "error: script:1: not allowed: a __gc metamethod"},
      {"return tostring(getmetatable(print))", "nil"},
      {"return tostring(getmetatable('').__index == string)", "true"},
      {"getmetatable('').__add = function() end",
       "error: script:1: not allowed: changing the string metatable"},
      {"return tostring(getmetatable(pb.global))", "false"},
      {"return select(2, pcall(setmetatable, pb.global, {}))",
       "cannot change a protected metatable"},
      {"setmetatable(pb.global, {})", "error: script:1: cannot change a protected metatable"},
      {"local t = setmetatable(1, {})",
       "error: script:1: bad argument #1 to 'setmetatable' (table expected, got number)"},
      {"x = 5 return load('return x')()", "5"},
      {"return load('return y', 'c', 't', {y = 7})()", "7"},
      {"return select(2, load('\\27Lua return 1'))",
       "attempt to load a binary chunk (mode is 't')"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sandboxed("{}", c.text), c.expected) << c.text;
  EXPECT_EQ(Eval("return tostring(x)"), "nil");
}

// What the environment and its tables hold, key by key: nothing more.
TEST_F(SandboxTest, TheEnvironmentHoldsExactlyTheseNames) {
  Run("function keys(t) local r = {} for k in pairs(t) do r[#r + 1] = k end table.sort(r) "
      "return table.concat(r, ' ') end");
  const std::vector<Case> cases = {
      {"_G", "_G _VERSION assert collectgarbage coroutine error getmetatable ipairs load math "
             "next os pairs pb pcall print rawequal rawget rawlen rawset select setmetatable "
             "string table tonumber tostring type utf8 xpcall"},
      {"os", "clock date difftime time"},
      {"pb", "bounds class create func global open strict system windowclass windows"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(std::string("local env = sandbox() return keys(env.") + c.text + ")"),
              c.expected)
        << c.text;
  }
  // The libraries are the state's, without what reaches past the sandbox.
  EXPECT_EQ(Eval("local env, missing = sandbox(), {} "
                 "for _, lib in ipairs({'string', 'table', 'math', 'utf8', 'coroutine'}) do "
                 "  for k, v in pairs(_G[lib]) do "
                 "    if env[lib][k] ~= v then missing[#missing + 1] = lib .. '.' .. k end "
                 "  end "
                 "end "
                 "table.sort(missing) return table.concat(missing, ' ')"),
            "coroutine.create coroutine.wrap math.randomseed string.dump");
}

TEST_F(SandboxTest, ABinaryChunkIsRefusedWhateverTheMode) {
  Run("binary = string.dump(function() return 1 end)");
  for (const char* mode : {"nil", "'b'", "'bt'"}) {
    EXPECT_EQ(Eval(std::string("local env = sandbox() env.binary = binary "
                               "return select(2, in_sandbox(nil, [[return load(binary, nil, ") +
                   mode + ")]], env))"),
              "attempt to load a binary chunk (mode is 't')")
        << mode;
  }
}

// Every table and function the script can reach from its environment and the string
// metatable's stand-in, by next and getmetatable alone, is none of trusted code's ways out.
TEST_F(SandboxTest, NoWayOutIsReachableFromTheEnvironment) {
  Run("reached = in_sandbox(nil, [[\n"
      "  local seen, found = {}, {}\n"
      "  local function walk(v)\n"
      "    local t = type(v)\n"
      "    if (t ~= 'table' and t ~= 'function') or seen[v] then return end\n"
      "    seen[v] = true\n"
      "    found[#found + 1] = v\n"
      "    if t == 'table' then\n"
      "      for k, x in next, v do walk(k) walk(x) end\n"
      "      walk(getmetatable(v))\n"
      "    end\n"
      "  end\n"
      "  walk(_ENV) walk(getmetatable(''))\n"
      "  return found\n"
      "]])");
  EXPECT_EQ(Eval("local registry = debug.getregistry() "
                 "local ways = {os_exit = os.exit, os_execute = os.execute, io = io, "
                 "io_popen = io.popen, io_open = io.open, package = package, "
                 "package_loadlib = package.loadlib, require = require, dofile = dofile, "
                 "loadfile = loadfile, load = load, debug = debug, sethook = debug.sethook, "
                 "string_dump = string.dump, collectgarbage = collectgarbage, "
                 "getmetatable = getmetatable, setmetatable = setmetatable, pbcall = pbcall, "
                 "registry = registry, globals = _G, loaded = registry._LOADED, "
                 "string = string, string_meta = getmetatable(''), os = os} "
                 "local hits = {} "
                 "for _, v in ipairs(reached) do "
                 "  for name, way in pairs(ways) do if v == way then hits[#hits + 1] = name end end "
                 "end "
                 "table.sort(hits) return #reached > 50 and table.concat(hits, ' ') or #reached"),
            "");
}

// Each way out, called from a script that mb.run runs in a sandbox, is an error of the script;
// the process goes on and the state answers the next run.
TEST_F(SandboxTest, WaysOutFailInsideMbRun) {
  const std::vector<Case> cases = {
      {"os.exit(3)", "script:1: attempt to call a nil value (field 'exit')"},
      {"os.execute('true')", "script:1: attempt to call a nil value (field 'execute')"},
      {"package.loadlib('kernel32.dll', 'ExitProcess')",
       "script:1: attempt to index a nil value (global 'package')"},
      {"io.popen('true')", "script:1: attempt to index a nil value (global 'io')"},
      {"dofile('x.lua')", "script:1: attempt to call a nil value (global 'dofile')"},
      {"require('io')", "script:1: attempt to call a nil value (global 'require')"},
      {"load('return require')()('io')", "script:1: attempt to call a nil value"},
      {"_G.os.exit(3)", "script:1: attempt to call a nil value (field 'exit')"},
  };
  Run("mb = require('moonbridge')");
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(std::string("local ok, e = mb.run([==[") + c.text +
                   "]==], sandbox{}, {name = '=script'}) "
                   "return tostring(ok) .. ' ' .. tostring(e)"),
              std::string("false ") + c.expected)
        << c.text;
  }
  EXPECT_EQ(Eval("return 1 + 1"), "2");
}

// A sandboxed script that runs past the limits mb.run gives it stops with the limit's message,
// wherever it runs (a coroutine, under pcall, inside a pattern match), and the state answers
// the next run.
TEST_F(SandboxTest, ASandboxedScriptStopsAtTheLimitsOfItsRun) {
  struct Stop {
    const char* script;
    const char* limits;
    const char* message;
  };
  const std::vector<Stop> stops = {
      {"while true do end", "{seconds = 0.5}", "time limit of 0.5 s exceeded"},
      {"while true do pcall(load('while true do end')) end", "{instructions = 1e5}",
       "instruction limit of 100000 exceeded"},
      {"coroutine.wrap(function() while true do end end)()", "{instructions = 1e5}",
       "instruction limit of 100000 exceeded"},
      {"return ('a'):rep(3000):find('.-.-.-.-x')", "{seconds = 0.5}",
       "time limit of 0.5 s exceeded"},
      {"local t = {} while true do t[#t + 1] = ('x'):rep(100) .. #t end",
       "{memory = 16 * 2^20}", "memory limit of 16777216 bytes exceeded"},
  };
  Run("mb = require('moonbridge')");
  for (const Stop& s : stops) {
    EXPECT_EQ(Eval(std::string("local ok, e = mb.run([==[") + s.script + "]==], sandbox{}, " +
                   s.limits + ") return tostring(ok) .. ' ' .. tostring(e)"),
              std::string("false ") + s.message)
        << s.script;
    ASSERT_EQ(lua.dostring("return 1 + 1"), 0) << s.script;
    EXPECT_EQ(lua.tolong(-1).second, 2) << s.script;
    lua.spop(lua.gettop());
  }
}

// Strings share one metatable with trusted code, whose __index is the library's string table:
// string.dump is reached as a method of any string. Run by mb.run in a sandbox, it refuses
// however the script reaches it; each script gives the error it met.
TEST_F(SandboxTest, StringDumpRefusesSandboxedCodeHoweverItIsReached) {
  const std::vector<const char*> scripts = {
      "return ('').dump(function() end)",
      "local s = '' return s.dump(print)",
      // no frame of the main chunk is left: a tail call to a function without _ENV
      "return (function() local s = '' return s.dump(function() end) end)()",
      "return pcall(('').dump, function() end)",
      "return coroutine.wrap(function() local s = '' return s.dump(function() end) end)()",
      "return coroutine.resume(coroutine.create(('').dump), function() end)",
      "return load('return dump(function() end)', 'x', 't', '')()",
      "return tostring(setmetatable({}, {__tostring = function() return ('').dump(print) end}))",
      "return ('x'):gsub('x', function() local s = '' return s.dump(function() end) end)",
  };
  Run("mb = require('moonbridge') env = sandbox()");
  for (const char* script : scripts) {
    EXPECT_EQ(Eval(std::string("local r = table.pack(mb.run([==[") + script +
                   "]==], env, {name = '=script'})) "
                   "for i = 1, r.n do local e = tostring(r[i]) "
                   "  if e:find('not allowed: string.dump', 1, true) then return e:match('[^:]*$') end "
                   "end return table.concat(r, ' ', 1, r.n)"),
              " string.dump")
        << script;
  }
  // A coroutine that the script made refuses too when trusted code resumes it after the run.
  EXPECT_EQ(Eval("local _, co = mb.run([[return coroutine.create(function(f) "
                 "local s = '' return s.dump(f) end)]], env, {name = '=script'}) "
                 "return select(2, coroutine.resume(co, function() end))"),
            "script:1: not allowed: string.dump");
  // Trusted code dumps as ever, in coroutines of its own too, and sees the library's table.
  EXPECT_EQ(Eval("local f = function() return 7 end "
                 "local a = load(string.dump(f))() "
                 "local b = load(coroutine.wrap(function() return ('').dump(f) end)())() "
                 "return a + b .. tostring(getmetatable('').__index == string)"),
            "14true");
}

// What a sandbox reaches of the string library as methods of strings is its own copy's, but
// for dump.
TEST_F(SandboxTest, StringMethodsGiveASandboxNothingBeyondItsOwnString) {
  EXPECT_EQ(Eval("local env = sandbox() env.names = {} "
                 "for k in pairs(string) do env.names[#env.names + 1] = k end "
                 "return in_sandbox(nil, [[ "
                 "  local more = {} "
                 "  for _, k in ipairs(names) do "
                 "    if ('')[k] ~= string[k] then more[#more + 1] = k end "
                 "  end "
                 "  return table.concat(more, ' ') ]], env)"),
            "dump");
}

// A precompiled chunk is refused by mb.run into a sandbox and by the sandbox's own load.
TEST_F(SandboxTest, ABinaryChunkIsRefusedByMbRunAndByTheSandboxsLoad) {
  Run("mb = require('moonbridge') binary = string.dump(function() return 1 end)");
  const std::vector<Case> cases = {
      {"return mb.run(binary, sandbox{})", "false attempt to load a binary chunk (mode is 't')"},
      {"local env = sandbox() env.binary = binary "
       "return mb.run('return load(binary, nil, \"b\")', env)",
       "true nil attempt to load a binary chunk (mode is 't')"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(std::string("local r = table.pack((function() ") + c.text +
                   " end)()) for i = 1, r.n do r[i] = tostring(r[i]) end "
                   "return table.concat(r, ' ')"),
              c.expected)
        << c.text;
  }
}

// Changes a script makes to its libraries and to the string metatable's stand-in stay in its
// sandbox.
TEST_F(SandboxTest, NothingAScriptChangesReachesTrustedCodeOrAnotherSandbox) {
  Run("in_sandbox(nil, [[string.upper = nil; table.insert = nil; math.pi = 3; "
      "os.time = nil; coroutine.wrap = nil; getmetatable('').__index.lower = nil; "
      "getmetatable('').__index.upper = function() return 'hacked' end; "
      "getmetatable('').__index = {}]])");
  EXPECT_EQ(Eval("return ('a'):upper() .. ('B'):lower() .. string.upper('c') .. "
                 "tostring(math.pi > 3.14) .. type(table.insert) .. type(os.time) .. "
                 "type(coroutine.wrap)"),
            "AbCtruefunctionfunctionfunction");
  EXPECT_EQ(Eval("return tostring(getmetatable('').__index == string)"), "true");
  EXPECT_EQ(Sandboxed("{}", "return ('B'):lower() .. string.upper('c') .. type(table.insert)"),
            "bCfunction");
  // In its own sandbox the script's string table changed, the methods of strings did not.
  EXPECT_EQ(Sandboxed("{}", "string.upper = function() return 'hacked' end "
                            "return ('a'):upper() .. string.upper('a')"),
            "Ahacked");
}

// The containment layer may replace library functions before a sandbox is made: each sandbox
// gets the functions as they are when it is made.
TEST_F(SandboxTest, TheLibraryIsCopiedWhenTheSandboxIsMade) {
  Run("original = string.find; string.find = function() return 'replaced' end; "
      "early = sandbox(); string.find = original");
  EXPECT_EQ(Eval("return in_sandbox(nil, 'return string.find(\"a\", \"a\")', early)"),
            "replaced");
  EXPECT_EQ(Sandboxed("{}", "return string.find('a', 'a')"), "1");
}

TEST_F(SandboxTest, AnAllowlistOfUnknownShapeIsRefusedWhenTheSandboxIsMade) {
  const std::vector<Case> cases = {
      {"{allow = {sytem = {}}}", "sandbox: allow: unknown key 'sytem'"},
      {"{alow = {}}", "sandbox: sandbox options: unknown key 'alow'"},
      {"{allow = 'all'}", "sandbox: allow: a table is needed"},
      {"{allow = {globals = {gl_total = 'rw'}}}",
       "sandbox: allow.globals.gl_total: 'read' or 'write', not rw"},
      {"{allow = {functions = {f_add = 3}}}",
       "sandbox: allow.functions.f_add: a signature, a list of them, or true"},
      {"{allow = {classes = {u_counter = {crate = true}}}}",
       "sandbox: allow.classes.u_counter: unknown key 'crate'"},
      {"{allow = {classes = {u_counter = {create = 'yes'}}}}",
       "sandbox: allow.classes.u_counter.create: true or false, not yes"},
      {"{allow = {system = 'messagebox'}}", "sandbox: allow.system: a table is needed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(std::string("return select(2, pcall(sandbox, ") + c.text + "))"), c.expected)
        << c.text;
  }
}

// Before enablecall there is no application to reach: what the allowlist names raises the
// module's own error, what it does not name is refused as ever; a sandbox made then reaches
// the application once enablecall has run.
TEST_F(SandboxTest, WithoutTheSessionPbReachesNothingUntilEnablecall) {
  vm.addGlobalFunction("f_add", "LLL", [](Vm&, CallContext& c) {
    c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + c.arg(1).integer())));
  });
  Run("early = sandbox{allow = {functions = {f_add = 'LLL'}}}");
  EXPECT_EQ(Eval("return in_sandbox(nil, [[local v = pb.func('f_add', 'LLL')(1, 2)]], early)"),
            "error: script:1: no PowerBuilder session yet: n_lua.enablecall(true) hands it over");
  EXPECT_EQ(Sandboxed("{}", "return pb.func('f_add', 'LLL')(1, 2)"),
            "error: script:1: not allowed: global function f_add");
  Run("package.path = '" MOONBRIDGE_SOURCE_DIR "/lua/?.lua;' .. package.path");
  ASSERT_EQ(lua.enablecall(true), 0);
  EXPECT_EQ(Eval("return in_sandbox(nil, [[return pb.func('f_add', 'LLL')(1, 2)]], early)"),
            "3");
}

// The application the allowlist tests reach: two system functions, global functions and
// variables, a user object class with a function, an event and a variable, a class not named
// by any allowlist, and a window.
class AllowlistTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    vm.addFunction(vm.systemFunctions(), "messagebox", "ISS",
                   [](Vm&, CallContext& c) { c.setResult(Value::Int(1)); });
    vm.addFunction(vm.systemFunctions(), "run", "LS",
                   [](Vm&, CallContext& c) { c.setResult(Value::Long(1)); });
    vm.addGlobalFunction("f_add", "LLL", [](Vm&, CallContext& c) {
      c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + c.arg(1).integer())));
    });
    vm.addGlobal("gs_appname", Value::String("demo"));
    vm.addGlobal("gl_total", Value::Long(0));
    counter = vm.addUserObject("u_counter");
    vm.addField(counter, "il_value", Value::Long(0));
    vm.addField(counter, "is_secret", Value::String("hidden"));
    vm.addFunction(counter, "of_increment", "LL", [](Vm& vm, CallContext& c) {
      pblong v = static_cast<pblong>(vm.field(c.object(), "il_value").integer() +
                                     c.arg(0).integer());
      vm.setField(c.object(), "il_value", Value::Long(v));
      c.setResult(Value::Long(v));
    });
    vm.addFunction(counter, "of_reset", "L", [](Vm& vm, CallContext& c) {
      vm.setField(c.object(), "il_value", Value::Long(0));
      c.setResult(Value::Long(0));
    });
    vm.addEvent(counter, "ue_changed", "LL",
                [](Vm&, CallContext& c) { c.setResult(Value::Long(c.arg(0).integer() * 10)); });
    other = vm.addUserObject("u_other");
    vm.addFunction(other, "of_increment", "LL",
                   [](Vm&, CallContext& c) { c.setResult(Value::Long(-1)); });
    vm.addFunction(counter, "of_value", "L", [](Vm& vm, CallContext& c) {
      c.setResult(vm.field(c.object(), "il_value"));
    });
    vm.addShared(vm.group("u_counter"), "ss_kind", Value::String("counting"));
    vm.addShared(vm.group("u_counter"), "ss_secret", Value::String("hidden"));
    window = vm.addWindow("w_main");
    vm.addField(window, "is_title", Value::String("Main"));
    vm.addWindow("w_admin");
    shared_counter = vm.newObject(counter);
    vm.addGlobal("gu_counter", Value::Object(shared_counter));
    vm.addGlobal("gu_other", Value::Object(vm.newObject(other)));
    vm.addGlobalFunction("f_shared", "Cu_counter.", [this](Vm&, CallContext& c) {
      c.setResult(Value::Object(shared_counter));
    });
    vm.addGlobalFunction("f_counter_value", "LCu_counter.", [](Vm& vm, CallContext& c) {
      c.setResult(vm.field(c.arg(0).object(), "il_value"));
    });
    // The trusted side's way to find a window that pb.open opened: the last of its class.
    vm.addGlobalFunction("f_findwindow", "Cwindow.S", [this](Vm& vm, CallContext& c) {
      c.setResult(Value::Object(vm.objectsOf(window).back()));
    });
    vm.addGlobal("gl_values", Value::Array(pbvalue_long, {Value::Long(1), Value::Long(2)}));
    Run("package.path = '" MOONBRIDGE_SOURCE_DIR "/lua/?.lua;' .. package.path");
    ASSERT_EQ(lua.enablecall(true), 0);
    Run("pb.findwindow = function(name) return pb.func('f_findwindow', 'Cwindow.S')(name) end");
    vm.clearLog();
  }

  // The session calls in the log since it was cleared, but for the one that read the n_lua
  // method's chunk text (the holders of the method's own arguments are no session calls): what
  // the script asked of the application, one call a line.
  std::string ScriptHostCalls() const {
    std::string calls;
    bool chunk = false;
    for (const std::string& line : vm.log()) {
      std::string op = line.substr(0, line.find('('));
      if (op.find('.') != std::string::npos) continue;
      if (!chunk && op == "GetString") {
        chunk = true;
        continue;
      }
      calls += line + "\n";
    }
    return calls;
  }

  pbclass counter = nullptr;
  pbclass other = nullptr;
  pbclass window = nullptr;
  pbobject shared_counter = nullptr;
};

constexpr char kAllow[] = R"({
  system = {messagebox = 'ISS'},
  functions = {f_add = 'LLL', f_shared = true, f_counter_value = {'LCu_counter.'}},
  globals = {gs_appname = 'read', gl_total = 'write', gu_counter = 'read', gu_other = 'read',
             gl_values = 'read'},
  classes = {
    u_counter = {create = true, functions = {of_increment = 'LL', of_value = 'L'},
                 events = {ue_changed = 'LL'}, fields = {il_value = 'write'},
                 shared = {ss_kind = 'read'}},
    w_main = {open = true, fields = {is_title = 'read'}},
  },
})";

// Each request the allowlist does not name raises before the host is asked anything.
TEST_F(AllowlistTest, WhatTheAllowlistDoesNotNameIsRefusedBeforeAnyHostCall) {
  const std::vector<Case> cases = {
      {"pb.system('run', 'LS')('calc')", "not allowed: system function run"},
      {"pb.system('messagebox', 'IS')('x')",
       "not allowed: system function messagebox with signature 'IS'"},
      {"pb.func('f_sub', 'LLL')(1, 2)", "not allowed: global function f_sub"},
      {"return pb.global.gl_hidden", "not allowed: reading global variable gl_hidden"},
      {"pb.global.gs_appname = 'x'", "not allowed: writing global variable gs_appname"},
      {"pb.create('u_other')", "not allowed: creating an object of class u_other"},
      {"pb.create('w_main')", "not allowed: creating an object of class w_main"},
      {"pb.open('w_admin')", "not allowed: opening window w_admin"},
      {"pb.class('u_other')", "not allowed: class u_other"},
      {"pb.strict(false)", "not allowed: changing pb.strict"},
      {"pb.windows.main = 1", "not allowed: changing pb.windows"},
      {"local b = pb.bounds('gs_names')", "not allowed: reading global variable gs_names"},
  };
  for (const Case& c : cases) {
    vm.clearLog();
    EXPECT_EQ(Sandboxed(kAllow, c.text), std::string("error: script:1: ") + c.expected)
        << c.text;
    EXPECT_EQ(ScriptHostCalls(), "") << c.text;
  }
  EXPECT_EQ(vm.invocations(vm.systemFunctions(), "run"), 0);
  EXPECT_EQ(vm.global("gs_appname"), Value::String("demo"));
  EXPECT_EQ(Eval("return tostring(1 + 1)"), "2");
}

// The same refusal through mb.run, as an application runs a user's script.
TEST_F(AllowlistTest, MbRunOfAScriptReachingPastTheAllowlistRaisesBeforeAnyHostCall) {
  Run("mb = require('moonbridge')");
  vm.clearLog();
  EXPECT_EQ(Eval(std::string("local ok, e = mb.run([[pb.system('run', 'LS')('calc.exe')]], "
                             "sandbox{allow = ") +
                 kAllow + "}, {name = '=script'}) return tostring(ok) .. ' ' .. e"),
            "false script:1: not allowed: system function run");
  EXPECT_EQ(ScriptHostCalls(), "");
  EXPECT_EQ(vm.invocations(vm.systemFunctions(), "run"), 0);
}

TEST_F(AllowlistTest, TheAllowlistIsReadWhenTheSandboxIsMade) {
  Run("local allow = {system = {messagebox = 'ISS'}} "
      "later = sandbox{allow = allow} allow.system.run = 'LS'");
  vm.clearLog();
  EXPECT_EQ(Eval("return in_sandbox(nil, [[local r = pb.system('run', 'LS')('x')]], later)"),
            "error: script:1: not allowed: system function run");
  EXPECT_EQ(ScriptHostCalls(), "");
}

TEST_F(AllowlistTest, WithoutAnAllowlistPbReachesNothing) {
  for (const char* allow : {"nil", "{}"}) {
    vm.clearLog();
    EXPECT_EQ(Sandboxed(allow, "pb.func('f_add', 'LLL')(1, 2)"),
              "error: script:1: not allowed: global function f_add");
    EXPECT_EQ(ScriptHostCalls(), "");
    vm.clearLog();
    EXPECT_EQ(Sandboxed(allow, "return pb.global.gs_appname"),
              "error: script:1: not allowed: reading global variable gs_appname");
    EXPECT_EQ(ScriptHostCalls(), "");
  }
}

TEST_F(AllowlistTest, WhatTheAllowlistNamesGoesThrough) {
  EXPECT_EQ(Sandboxed(kAllow, "return pb.system('MessageBox', 'ISS')('t', 'x') + "
                              "pb.func('f_add', 'LLL')(40, 2)"),
            "43");
  EXPECT_EQ(vm.count("InvokeClassFunction"), 2);
  EXPECT_NE(ScriptHostCalls(), "");
  EXPECT_EQ(Sandboxed(kAllow, "pb.global.gl_total = 7 return pb.global.gs_appname .. "
                              "pb.global.gl_total"),
            "demo7");
  EXPECT_EQ(vm.global("gl_total"), Value::Long(7));
  // An error of the application's is the script's, at its line.
  EXPECT_EQ(Sandboxed(kAllow, "pb.func('f_add', 'LLL')(1.5, 2)"),
            "error: script:1: f_add: parameter 1 expects a long, got float 1.5");
}

TEST_F(AllowlistTest, AnObjectReachesTheFunctionsEventsAndVariablesOfItsClass) {
  EXPECT_EQ(Sandboxed(kAllow, R"(
    local c = pb.create('u_counter')
    c:call('of_increment', 'LL', 5)
    c.il_value = c.il_value + 1
    local changed = c:event('ue_changed', 'LL', 2)
    local seen = c:get('il_value')
    c:destroy()
    local again = select(2, pcall(c.destroy, c))
    return seen .. ' ' .. changed .. ' | ' .. again)"),
            "6 20 | u_counter was destroyed");
  EXPECT_EQ(vm.count("NewObject"), 1);
  EXPECT_EQ(vm.count("RemoveGlobalRef"), 1);
  EXPECT_EQ(vm.totalGlobalRefs(), 0);
  const std::vector<Case> cases = {
      {"c:call('of_reset', 'L')", "not allowed: function of_reset of u_counter with signature 'L'"},
      {"c:call('of_increment', 'LI', 1)",
       "not allowed: function of_increment of u_counter with signature 'LI'"},
      {"c:event('ue_other', 'LL', 1)",
       "not allowed: event ue_other of u_counter with signature 'LL'"},
      {"return c.is_secret", "not allowed: reading instance variable is_secret of u_counter"},
      {"c:set('is_secret', 'x')", "not allowed: writing instance variable is_secret of u_counter"},
      {"return c._pbobject", "not allowed: reading _pbobject of u_counter"},
      {"c._pbobject = 1", "not allowed: writing _pbobject of u_counter"},
      {"cls.ss_kind = 'x'", "not allowed: writing shared variable ss_kind of u_counter"},
      {"return cls.ss_secret", "not allowed: reading shared variable ss_secret of u_counter"},
      {"cls:call('of_reset', 'L')",
       "not allowed: function of_reset of u_counter with signature 'L'"},
  };
  Run(std::string("env = sandbox{allow = ") + kAllow + "} "
      "in_sandbox(nil, \"c = pb.create('u_counter') cls = pb.class('u_counter')\", env)");
  for (const Case& c : cases) {
    vm.clearLog();
    EXPECT_EQ(Eval(std::string("return in_sandbox(nil, [==[") + c.text + "]==], env)"),
              std::string("error: script:1: ") + c.expected)
        << c.text;
    EXPECT_EQ(ScriptHostCalls(), "") << c.text;
  }
  Run("in_sandbox(nil, 'c:destroy()', env)");
}

// Objects read from variables or returned by routines are facades too: their class is found
// among the allowlist's, and what it names for that class is all they reach.
TEST_F(AllowlistTest, AnObjectFromTheApplicationReachesWhatItsClassAllows) {
  EXPECT_EQ(Sandboxed(kAllow, R"(
    local c = pb.global.gu_counter
    c:call('of_increment', 'LL', 4)
    local same = pb.func('f_shared', 'Cu_counter.')()
    return tostring(same == c) .. ' ' .. same:call('of_value', 'L') .. ' ' ..
           pb.func('f_counter_value', 'LCu_counter.')(c) .. ' ' .. type(c) .. ' ' ..
           tostring(getmetatable(c)) .. ' ' .. tostring(next(c)))"),
            "true 4 4 table false nil");
  EXPECT_EQ(vm.field(shared_counter, "il_value"), Value::Long(4));
  vm.clearLog();
  EXPECT_EQ(Sandboxed(kAllow, "pb.global.gu_other:call('of_increment', 'LL', 1)"),
            "error: script:1: not allowed: function of_increment of object gu_other with "
            "signature 'LL'");
  EXPECT_EQ(vm.invocations(other, "of_increment"), 0);
  EXPECT_EQ(vm.count("InvokeObjectFunction"), 0);
  // Only what the script made may it give back.
  EXPECT_EQ(Sandboxed(kAllow, "pb.global.gu_counter:destroy()"),
            "error: script:1: not allowed: destroy object gu_counter, which the script did not "
            "create");
  EXPECT_EQ(vm.count("RemoveGlobalRef"), 0);
}

TEST_F(AllowlistTest, ClassesWindowsAndArraysAsTheAllowlistNamesThem) {
  EXPECT_EQ(Sandboxed(kAllow, R"(
    local cls = pb.class('U_Counter')
    local c = cls:create()
    local v = c:call('of_increment', 'LL', 2)
    c:destroy()
    local b = pb.bounds('gl_values')
    return cls.ss_kind .. ' ' .. v .. ' ' .. #pb.global.gl_values .. ' ' .. b[1][2] .. ' ' ..
           tostring(pb.strict()))"),
            "counting 2 2 2 true");
  EXPECT_EQ(Sandboxed(kAllow, "local w = pb.open('w_main') local t = w.is_title w:close() "
                              "return t"),
            "Main");
  EXPECT_EQ(vm.invocations(vm.systemFunctions(), "open"), 1);
  EXPECT_EQ(vm.invocations(vm.systemFunctions(), "close"), 1);
  EXPECT_EQ(vm.totalGlobalRefs(), 0);
  pbobject w = vm.newObject(window);
  ASSERT_EQ(lua.attach("main", w), 0);
  EXPECT_EQ(Sandboxed(kAllow, "return pb.windows.main.is_title"), "Main");
  EXPECT_EQ(Sandboxed(kAllow, "local seen = '' for name, w in pairs(pb.windows) do "
                              "seen = seen .. name .. ' ' .. w.is_title end return seen"),
            "main Main");
  EXPECT_EQ(Sandboxed(kAllow, "pb.windows.main:close()"),
            "error: script:1: not allowed: close window main, which the script did not open");
  EXPECT_EQ(vm.invocations(vm.systemFunctions(), "close"), 1);
}

}  // namespace

// What the bridge costs the host, as ratios measured side by side in one process: each
// operation of moonbridge against a yardstick that does the same host calls and Lua work
// without moonbridge's own machinery.
//
// Run as is, it times each pair in paired rounds: a round runs one side, then the other (the
// order alternating from round to round), each for the same number of runs, in this thread's
// CPU time; a pair's ratio is the median of its rounds' ratios, which a busy machine disturbs
// far less than two separate timings would. Run under callgrind (valgrind --tool=callgrind
// bin/ratio_bench, in a directory where it may write its dumps), it counts instructions
// instead: a fixed number of runs of each case, one dump per case. An argument limits either
// to the ratios (timed) or the cases (counted) whose names contain it; under callgrind,
// --keep leaves the dumps for callgrind_annotate.
#include <lua.hpp>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define MOONBRIDGE_CALLGRIND 1
#endif

#include "testhost/testhost.h"

namespace {

using testhost::Value;

const pblong kLoop = 200;  // pbcalls per run of a Lua loop
// Calls over which the garbage per call is measured: a one-time allocation (a call frame that a
// collection freed, made again) shows as a fraction of a byte.
const pblong kGarbageCalls = 2000;

// The Lua loops, defined by one chunk: each function makes n calls of one kind. `sys` and
// `calc` are recorded targets; `unrecorded` is resolved anew on every call.
const char kLoops[] = R"(
local s = require('pbcall').s
local hw = package.loadlib(handwritten_path, 'luaopen_handwritten')()
local pbcall, readlong, classcall, objectcall = pbcall, hw.readlong, hw.classcall, hw.objectcall
local sys, unrecorded = {_pbtype = 2}, {_pbtype = 2}
local calc = {_pbtype = 20, _pbobject = calc_object}
local read = {_pbtype = 21, _name = 'gl_total'}
local add = {_pbtype = 31, _name = 'f_add', _sign = 'LLL'}
local objadd = {_pbtype = 32, _name = 'of_add', _sign = 'LLL'}
local syscls, calccls = hw.systemclass(s), hw.classof(s, calc_object)
local minread = hw.minimal_read(s, 'gl_total')
local minsys = hw.minimal_call(s, syscls, 'f_add', 'LLL')
local minobj = hw.minimal_call(s, calccls, 'of_add', 'LLL', calc_object)
local floor = hw.protocol_floor(s)
pbcall(s, sys)
pbcall(s, calc)
assert(pbcall(s, nil, read) == 7 and readlong(s, 'gl_total') == 7 and minread() == 7)
assert(pbcall(s, sys, read) == 7)
assert(pbcall(s, sys, add, 2, 3) == 5 and classcall(s, syscls, 'f_add', 'LLL', 2, 3) == 5)
assert(minsys(2, 3) == 5)
assert(pbcall(s, calc, objadd, 2, 3) == 5 and minobj(2, 3) == 5)
assert(objectcall(s, calc_object, calccls, 'of_add', 'LLL', 2, 3) == 5)
assert(floor(s, nil, read) == 7 and floor(s, sys, read) == 7)
assert(floor(s, sys, add, 2, 3) == 5 and floor(s, calc, objadd, 2, 3) == 5)

function pbcall_read(n) for i = 1, n do pbcall(s, nil, read) end end
function hand_read(n) for i = 1, n do readlong(s, 'gl_total') end end
function minimal_read(n) for i = 1, n do minread() end end
function pbcall_read_recorded(n) for i = 1, n do pbcall(s, sys, read) end end
function pbcall_read_unrecorded(n)
  for i = 1, n do unrecorded._finished = nil; pbcall(s, unrecorded, read) end
end
function floor_read(n) for i = 1, n do floor(s, nil, read) end end
function floor_read_recorded(n) for i = 1, n do floor(s, sys, read) end end
function floor_system(n) for i = 1, n do floor(s, sys, add, i, 1) end end
function floor_object(n) for i = 1, n do floor(s, calc, objadd, i, 1) end end
function pbcall_system(n) for i = 1, n do pbcall(s, sys, add, i, 1) end end
function hand_system(n) for i = 1, n do classcall(s, syscls, 'f_add', 'LLL', i, 1) end end
function minimal_system(n) for i = 1, n do minsys(i, 1) end end
function pbcall_object(n) for i = 1, n do pbcall(s, calc, objadd, i, 1) end end
function hand_object(n)
  for i = 1, n do objectcall(s, calc_object, calccls, 'of_add', 'LLL', i, 1) end
end
function minimal_object(n) for i = 1, n do minobj(i, 1) end end
)";

const pblong kArrayItems = 100;  // items of the arrays that the array cases move
const pblong kArrayLoop = 10;    // array operations per run

// The shaped operations beside their protocol counterparts, the shipped module beside the
// shaped operations it takes, and the arrays and global functions beside hand-written bindings
// that make the same host calls. `calc` and `sys` are recorded targets; `counter` is an object
// value of the module, and `counted` a plain descriptor of the same object.
const char kShapedLoops[] = R"(
local s = require('pbcall').s
local module = dofile(module_path)
module.session(s)
local hw = package.loadlib(handwritten_path, 'luaopen_handwritten')()
local pbcall = pbcall
local sys, calc = {_pbtype = 2}, {_pbtype = 20, _pbobject = calc_object}
local read51 = {_pbtype = 51, _name = 'gl_total'}
local write22 = {_pbtype = 22, _name = 'gl_count'}
local write52 = {_pbtype = 52, _name = 'gl_count'}
local add61 = {_pbtype = 61, _name = 'f_add', _sign = 'LLL'}
local objadd32 = {_pbtype = 32, _name = 'of_add', _sign = 'LLL'}
local objadd62 = {_pbtype = 62, _name = 'of_add', _sign = 'LLL'}
local plus31 = {_pbtype = 31, _name = 'f_plus', _sign = 'LLL'}
local plus61 = {_pbtype = 61, _name = 'f_plus', _sign = 'LLL'}
local items51 = {_pbtype = 51, _name = 'gl_items'}
local items52 = {_pbtype = 52, _name = 'gl_items'}
local total61 = {_pbtype = 61, _name = 'f_total', _sign = 'LL[]'}
local plus, global = module.func('f_plus', 'LLL'), module.global
local counter = module.create('u_calc')
local counted = {_pbtype = 20, _pbobject = counter._pbobject}
local minplus = hw.minimal_global(s, 'f_plus', 'LLL')
local floor = hw.protocol_floor(s)
local minitems = hw.minimal_array_read(s, 'gl_items')
local minstore = hw.minimal_array_write(s, 'gl_items')
local mintotal = hw.minimal_array_call(s, 'f_total', 'LL[]')
local items = {}
for i = 1, array_items do items[i] = i end
local sum = array_items * (array_items + 1) // 2
pbcall(s, sys)
pbcall(s, calc)
pbcall(s, counted)
assert(pbcall(s, nil, read51) == 7 and global.gl_total == 7)
assert(pbcall(s, sys, add61, 2, 3) == 5 and pbcall(s, calc, objadd62, 2, 3) == 5)
assert(pbcall(s, counted, objadd32, 2, 3) == 5 and counter:call('of_add', 'LLL', 2, 3) == 5)
assert(pbcall(s, nil, plus31, 2, 3) == 5 and pbcall(s, nil, plus61, 2, 3) == 5)
assert(plus(2, 3) == 5 and minplus(2, 3) == 5 and floor(s, nil, plus61, 2, 3) == 5)
global.gl_count = 4
assert(pbcall(s, nil, {_pbtype = 21, _name = 'gl_count'}) == 4)
pbcall(s, nil, items52, items)
assert(#pbcall(s, nil, items51) == array_items and #minitems() == array_items)
minstore(items)
assert(pbcall(s, nil, items51)[array_items] == array_items)
assert(pbcall(s, nil, total61, items) == sum and mintotal(items) == sum)

function shaped_read(n) for i = 1, n do pbcall(s, nil, read51) end end
function protocol_write(n) for i = 1, n do pbcall(s, nil, write22, i) end end
function shaped_write(n) for i = 1, n do pbcall(s, nil, write52, i) end end
function shaped_system(n) for i = 1, n do pbcall(s, sys, add61, i, 1) end end
function shaped_object(n) for i = 1, n do pbcall(s, calc, objadd62, i, 1) end end
function raw_global31(n) for i = 1, n do pbcall(s, nil, plus31, i, 1) end end
function raw_global61(n) for i = 1, n do pbcall(s, nil, plus61, i, 1) end end
function minimal_global(n) for i = 1, n do minplus(i, 1) end end
function floor_global61(n) for i = 1, n do floor(s, nil, plus61, i, 1) end end
function raw_counter62(n) for i = 1, n do pbcall(s, counted, objadd62, i, 1) end end
function module_func(n) for i = 1, n do plus(i, 1) end end
function module_call(n) for i = 1, n do counter:call('of_add', 'LLL', i, 1) end end
function module_read(n) for i = 1, n do local v = global.gl_total end end
function module_write(n) for i = 1, n do global.gl_count = i end end

-- The module's floor: the least that Lua code over pbcall does to offer these paths as the
-- module offers them (a Lua function; a method found through __index; a table whose __index
-- and __newindex are the variables), handing its values to pbcall and checking nothing.
local function floor_plus(a, b) return pbcall(s, nil, plus61, a, b) end
local function floor_method(o, name, sign, a, b) return pbcall(s, counted, objadd62, a, b) end
local floor_value = setmetatable({}, {__index = function() return floor_method end})
local floor_global = setmetatable({}, {
  __index = function() return pbcall(s, nil, read51) end,
  __newindex = function(_, _, v) pbcall(s, nil, write52, v) end,
})
assert(floor_plus(2, 3) == 5 and floor_value:call('of_add', 'LLL', 2, 3) == 5)
assert(floor_global.gl_total == 7)
function floor_func(n) for i = 1, n do floor_plus(i, 1) end end
function floor_call(n) for i = 1, n do floor_value:call('of_add', 'LLL', i, 1) end end
function floor_module_read(n) for i = 1, n do local v = floor_global.gl_total end end
function floor_module_write(n) for i = 1, n do floor_global.gl_count = i end end

function shaped_array_read(n) for i = 1, n do pbcall(s, nil, items51) end end
function minimal_array_read(n) for i = 1, n do minitems() end end
function shaped_array_write(n) for i = 1, n do pbcall(s, nil, items52, items) end end
function minimal_array_write(n) for i = 1, n do minstore(items) end end
function shaped_array_call(n) for i = 1, n do pbcall(s, nil, total61, items) end end
function minimal_array_call(n) for i = 1, n do mintotal(items) end end

-- The bytes that n runs of the loop leave to the collector, per run, after 2n runs that make
-- what is made once (cached descriptors, interned names, and the call frames and stack room
-- that a full collection frees when it shrinks a thread). The stack is regrown at once, past
-- what any loop takes: the runs after a collection may take it back only later (one loop took
-- 640 bytes of stack in its third run), which is the thread's room, not garbage.
local stack_room = {}
for i = 1, 300 do stack_room[i] = i end
function garbage(loop, n)
  collectgarbage('collect')
  collectgarbage('stop')
  select('#', table.unpack(stack_room))
  loop(n)
  loop(n)
  local before = collectgarbage('count')
  loop(n)
  local after = collectgarbage('count')
  collectgarbage('restart')
  return (after - before) * 1024 / n
end
)";

// Lua code that does some of everything: numbers, strings, tables, calls.
const char kWorkload[] = R"(
local t = {}
for i = 1, 300 do t[i] = string.format('%05d:%s', (i * 7919) % 1000, tostring(i * 1.5)) end
table.sort(t)
local n = 0
for _, v in ipairs(t) do n = n + #v + select('#', v:byte(1, 3)) end
return n
)";

// long f(long a, long b): a + b.
void Add(testhost::Vm&, testhost::CallContext& c) {
  c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + c.arg(1).integer())));
}

// long f(long a[]): the sum of the items.
void Total(testhost::Vm&, testhost::CallContext& c) {
  pblong sum = 0;
  const Value items = c.arg(0);  // the array, kept alive while its items are read
  for (const Value& v : items.items()) sum += static_cast<pblong>(v.integer());
  c.setResult(Value::Long(sum));
}

// Lua code alone, long enough for the count hook of a limited state to fire a few hundred
// times per run: arithmetic, table reads and writes, calls, a little string work.
const char kLuaWork[] = R"(
local function step(t, i) return t[(i * 7) % 64 + 1] + i end
function lua_work(n)
  local t, s = {}, 0
  for i = 1, 64 do t[i] = i end
  for i = 1, n do
    t[i % 64 + 1] = step(t, i) % 1000
    s = s + t[i % 64 + 1]
    if i % 500 == 0 then s = s + #tostring(s) end
  end
  return s
end
)";

// The limits of the limited states, none of them reached: all three, and time and memory.
const char kAllLimits[] =
    "require('moonbridge').limit{seconds = 1e6, instructions = 1e15, memory = 2^40}";
const char kTimeAndMemory[] = "require('moonbridge').limit{seconds = 1e6, memory = 2^40}";

const lua_Integer kLuaWorkSteps = 20000;

std::string Beside(const std::string& library, const char* file) {
  std::string::size_type slash = library.find_last_of('/');
  return (slash == std::string::npos ? std::string() : library.substr(0, slash + 1)) + file;
}

// The emulated application, an n_lua object with pbcall enabled, and an object of the direct
// extension, all in one VM whose call log is off, as in a real VM.
struct World {
  testhost::Vm vm;
  testhost::Extension ext;
  testhost::Extension direct{Beside(ext.path(), MOONBRIDGE_DIRECT_OBJECT)};
  testhost::NLua lua{vm, ext};
  testhost::NLua plain{vm, direct};
  testhost::NLua worker{vm, ext};  // runs the workload, in a state as fresh as `bare`
  testhost::NLua limited{vm, ext};  // the same, under all three limits
  testhost::NLua timed{vm, ext};    // the same, under time and memory limits
  pbobject nluaHandle = nullptr;
  lua_State* bare = luaL_newstate();
  lua_State* hooked = luaL_newstate();  // bare, with a count hook that does nothing
  const pbmethodID luaMids[2] = {Mid(ext, "pushlong"), Mid(ext, "spop")};
  const pbmethodID directMids[2] = {Mid(direct, "pushlong"), Mid(direct, "spop")};

  World() {
    vm.setLogging(false);
    vm.addGlobal("gl_total", Value::Long(7));
    vm.addGlobal("gl_count", Value::Long(0));
    vm.addGlobal("gl_items", Value::Array(pbvalue_long, {}));
    vm.addFunction(vm.systemFunctions(), "f_add", "LLL", Add);
    vm.addGlobalFunction("f_plus", "LLL", Add);
    vm.addGlobalFunction("f_total", "LL[]", Total);
    pbclass calc = vm.addUserObject("u_calc");
    vm.addFunction(calc, "of_add", "LLL", Add);
    nluaHandle = vm.newObject(vm.classNamed("n_lua"));
    luaL_openlibs(bare);
    luaL_openlibs(hooked);

    lua.pushstring(Beside(ext.path(), MOONBRIDGE_HANDWRITTEN));
    lua.setglobal("handwritten_path");
    lua.pushpowerobject(vm.newObject(calc));
    lua.setglobal("calc_object");
    lua.pushstring(MOONBRIDGE_MODULE);
    lua.setglobal("module_path");
    lua.pushlong(kArrayItems);
    lua.setglobal("array_items");
    Check(lua.dostring(std::string("package.path = '") + MOONBRIDGE_FIXTURES +
                       "/?.lua;' .. package.path") == 0 &&
              lua.enablecall(true) == 0 && lua.dostring(kLoops) == 0 &&
              lua.dostring(kShapedLoops) == 0,
          "setting up the Lua loops");
    SetUpLimits();
  }

  // The Lua work in the worker, the limited object and the bare state; the limits.
  void SetUpLimits() {
    Check(worker.dostring(kLuaWork) == 0 && limited.dostring(kLuaWork) == 0 &&
              limited.dostring(kAllLimits) == 0 && timed.dostring(kLuaWork) == 0 &&
              timed.dostring(kTimeAndMemory) == 0 && luaL_dostring(bare, kLuaWork) == 0 &&
              luaL_dostring(hooked, kLuaWork) == 0,
          "setting up the Lua work");
    lua_sethook(hooked, [](lua_State*, lua_Debug*) {}, LUA_MASKCOUNT, 1000);
  }
  ~World() {
    lua_close(bare);
    lua_close(hooked);
  }

  void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "ratio_bench: %s failed: %s\n", what, lua.tostring(-1).second.c_str());
    std::exit(1);
  }

  // pushlong(42) and spop(1) by method number, so that the host's lookup of a name among
  // n_lua's 39 and the direct object's two does not count.
  void RoundTrip(testhost::NLua& object, const pbmethodID (&mids)[2]) {
    static const std::vector<Value> value{Value::Long(42)}, one{Value::Long(1)};
    object.invoke(mids[0], value);
    object.invoke(mids[1], one);
  }

  static pbmethodID Mid(const testhost::Extension& e, const char* name) {
    return static_cast<pbmethodID>(e.methodNumber(name));
  }

  void Loop(const char* function, pblong n) {
    lua.getglobal(function);
    lua.pushlong(n);
    if (lua.docall(1, 0) != 0) Check(false, function);
  }

  // The bytes per call that the Lua loop leaves to the collector.
  double Garbage(const char* loop) {
    lua.getglobal("garbage");
    lua.getglobal(loop);
    lua.pushlong(kGarbageCalls);
    if (lua.docall(2, 1) != 0) Check(false, loop);
    double bytes = lua.todouble(-1).second;
    lua.spop(1);
    return bytes;
  }

  // An n_lua object made and destroyed as the VM does it.
  void CreateDestroy() {
    testhost::Vm::Entry entry(vm);
    IPBX_NonVisualObject* obj = nullptr;
    if (ext.create(vm.session(), nluaHandle, "n_lua", &obj) == PBX_OK) obj->Destroy();
  }

  void BareCreateDestroy() {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_close(L);
  }

  void Dostring() {
    worker.dostring(kWorkload);
    worker.spop(1);
  }

  void BareDostring() {
    if (luaL_dostring(bare, kWorkload) != 0) std::exit(1);
    lua_settop(bare, 0);
  }

  void LimitedDostring() {
    limited.dostring(kWorkload);
    limited.spop(1);
  }

  void LuaWork(testhost::NLua& object) {
    object.getglobal("lua_work");
    object.pushlong(static_cast<pblong>(kLuaWorkSteps));
    if (object.docall(1, 0) != 0) std::exit(1);
  }

  static void BareLuaWork(lua_State* L) {
    lua_getglobal(L, "lua_work");
    lua_pushinteger(L, kLuaWorkSteps);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) std::exit(1);
  }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

struct Case {
  const char* name;
  int calls;  // the operations one run makes
  std::function<void(World&)> run;
};

Case LuaLoop(const char* function) {
  return {function, static_cast<int>(kLoop), [function](World& w) { w.Loop(function, kLoop); }};
}

// A loop of array operations, timed per item.
Case ArrayLoop(const char* function) {
  return {function, static_cast<int>(kArrayLoop * kArrayItems),
          [function](World& w) { w.Loop(function, kArrayLoop); }};
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      LuaLoop("pbcall_read"),
      LuaLoop("hand_read"),
      LuaLoop("minimal_read"),
      LuaLoop("pbcall_read_recorded"),
      LuaLoop("pbcall_read_unrecorded"),
      LuaLoop("floor_read"),
      LuaLoop("floor_read_recorded"),
      LuaLoop("floor_system"),
      LuaLoop("floor_object"),
      LuaLoop("pbcall_system"),
      LuaLoop("hand_system"),
      LuaLoop("minimal_system"),
      LuaLoop("pbcall_object"),
      LuaLoop("hand_object"),
      LuaLoop("minimal_object"),
      LuaLoop("shaped_read"),
      LuaLoop("protocol_write"),
      LuaLoop("shaped_write"),
      LuaLoop("shaped_system"),
      LuaLoop("shaped_object"),
      LuaLoop("raw_global31"),
      LuaLoop("raw_global61"),
      LuaLoop("minimal_global"),
      LuaLoop("floor_global61"),
      LuaLoop("raw_counter62"),
      LuaLoop("module_func"),
      LuaLoop("module_call"),
      LuaLoop("module_read"),
      LuaLoop("module_write"),
      LuaLoop("floor_func"),
      LuaLoop("floor_call"),
      LuaLoop("floor_module_read"),
      LuaLoop("floor_module_write"),
      ArrayLoop("shaped_array_read"),
      ArrayLoop("minimal_array_read"),
      ArrayLoop("shaped_array_write"),
      ArrayLoop("minimal_array_write"),
      ArrayLoop("shaped_array_call"),
      ArrayLoop("minimal_array_call"),
      {"nlua_roundtrip", 1, [](World& w) { w.RoundTrip(w.lua, w.luaMids); }},
      {"direct_roundtrip", 1, [](World& w) { w.RoundTrip(w.plain, w.directMids); }},
      {"nlua_create_destroy", 1, [](World& w) { w.CreateDestroy(); }},
      {"bare_create_destroy", 1, [](World& w) { w.BareCreateDestroy(); }},
      {"nlua_dostring", 1, [](World& w) { w.Dostring(); }},
      {"bare_dostring", 1, [](World& w) { w.BareDostring(); }},
  };
  return cases;
}

// What the limits cost: the same Lua in an n_lua object without limits, with all three, and in
// a bare state.
const std::vector<Case>& LimitCases() {
  static const std::vector<Case> cases = {
      {"nlua_lua_work", 1, [](World& w) { w.LuaWork(w.worker); }},
      {"limited_lua_work", 1, [](World& w) { w.LuaWork(w.limited); }},
      {"timed_lua_work", 1, [](World& w) { w.LuaWork(w.timed); }},
      {"bare_lua_work", 1, [](World& w) { World::BareLuaWork(w.bare); }},
      {"hooked_lua_work", 1, [](World& w) { World::BareLuaWork(w.hooked); }},
      {"limited_dostring", 1, [](World& w) { w.LimitedDostring(); }},
  };
  return cases;
}

const Case& CaseNamed(const std::string& name) {
  for (const Case& c : Cases())
    if (name == c.name) return c;
  for (const Case& c : LimitCases())
    if (name == c.name) return c;
  std::fprintf(stderr, "ratio_bench: no case %s\n", name.c_str());
  std::exit(1);
}

// The minimal bindings take the session, handles and names as upvalues and check nothing: the
// host's part of the operation and no more. The checked ones take them as arguments and check
// the session, as a binding for general use would.
struct Ratio {
  const char* what;
  const char* subject;
  const char* yardstick;
  double goal;  // the highest ratio that meets the goal; 0 for none
};

const Ratio kRatios[] = {
    {"n_lua pushlong+spop / object without dispatch", "nlua_roundtrip", "direct_roundtrip",
     1.03},
    {"pbcall global read / minimal binding", "pbcall_read", "minimal_read", 1.45},
    {"pbcall global read / checked binding", "pbcall_read", "hand_read", 0},
    {"global read, recorded target / no target", "pbcall_read_recorded", "pbcall_read", 0},
    {"global read, recorded / resolved anew", "pbcall_read_recorded", "pbcall_read_unrecorded",
     1.0},
    {"system function 'LLL' / minimal binding", "pbcall_system", "minimal_system", 1.35},
    {"system function 'LLL' / checked binding", "pbcall_system", "hand_system", 0},
    {"object function 'LLL' / minimal binding", "pbcall_object", "minimal_object", 0},
    {"object function 'LLL' / checked binding", "pbcall_object", "hand_object", 0},
    {"protocol floor: global read / minimal binding", "floor_read", "minimal_read", 0},
    {"protocol floor: recorded target / no target", "floor_read_recorded", "floor_read", 0},
    {"protocol floor: system 'LLL' / minimal binding", "floor_system", "minimal_system", 0},
    {"protocol floor: object 'LLL' / minimal binding", "floor_object", "minimal_object", 0},
    {"pbcall global read / protocol floor", "pbcall_read", "floor_read", 0},
    {"pbcall recorded read / protocol floor", "pbcall_read_recorded", "floor_read_recorded", 0},
    {"pbcall system 'LLL' / protocol floor", "pbcall_system", "floor_system", 0},
    {"global read 51 / 21", "shaped_read", "pbcall_read", 1.05},
    {"global write 52 / 22", "shaped_write", "protocol_write", 1.05},
    {"system function 'LLL' 61 / 31", "shaped_system", "pbcall_system", 1.05},
    {"object function 'LLL' 62 / 32", "shaped_object", "pbcall_object", 1.05},
    {"global function 'LLL' 61 / minimal binding", "raw_global61", "minimal_global", 1.25},
    {"global function 'LLL' 31 / minimal binding", "raw_global31", "minimal_global", 0},
    {"protocol floor: global 'LLL' 61 / minimal binding", "floor_global61", "minimal_global", 0},
    {"global function 'LLL' 61 / protocol floor", "raw_global61", "floor_global61", 0},
    {"module: pb.func call / raw 61", "module_func", "raw_global61", 1.1},
    {"module: obj:call / raw 62", "module_call", "raw_counter62", 1.1},
    {"module: pb.global read / raw 51", "module_read", "shaped_read", 1.1},
    {"module: pb.global write / raw 52", "module_write", "shaped_write", 1.1},
    {"module floor: a Lua function / raw 61", "floor_func", "raw_global61", 0},
    {"module floor: a method through __index / raw 62", "floor_call", "raw_counter62", 0},
    {"module floor: __index / raw 51", "floor_module_read", "shaped_read", 0},
    {"module floor: __newindex / raw 52", "floor_module_write", "shaped_write", 0},
    {"array read 51, per item / minimal binding", "shaped_array_read", "minimal_array_read",
     1.08},
    {"array write 52, per item / minimal binding", "shaped_array_write", "minimal_array_write",
     1.08},
    {"array argument 61, per item / minimal binding", "shaped_array_call", "minimal_array_call",
     1.08},
    {"n_lua create+destroy / bare Lua state", "nlua_create_destroy", "bare_create_destroy", 1.1},
    {"dostring workload / luaL_dostring", "nlua_dostring", "bare_dostring", 1.0},
};

const Ratio kLimitRatios[] = {
    {"Lua work, no limit / bare Lua", "nlua_lua_work", "bare_lua_work", 1.0},
    {"Lua work, time and memory limits / bare Lua", "timed_lua_work", "bare_lua_work", 1.03},
    {"Lua work, all three limits / bare Lua", "limited_lua_work", "bare_lua_work", 1.03},
    // The floor of any limit that Lua code checks itself: stock Lua runs every instruction
    // through its hook dispatch while a count hook is set, whatever the hook does.
    {"bare Lua with an empty count hook / bare Lua", "hooked_lua_work", "bare_lua_work", 0},
    {"Lua work, all three limits / bare Lua with an empty count hook", "limited_lua_work",
     "hooked_lua_work", 1.03},
    {"dostring workload, all three limits / luaL_dostring", "limited_dostring", "bare_dostring",
     1.03},
};

void PrintGoal(const Ratio& r, double ratio) {
  if (r.goal > 0)
    std::printf("  (goal <= %.2fx%s)", r.goal,
                std::round(ratio * 100) / 100 <= r.goal ? "" : ", missed");
  std::printf("\n");
}

// What a loop through the module leaves to Lua's collector, per call: the goal is nothing.
void PrintGarbage(World& w) {
  struct Path {
    const char* what;
    const char* loop;
    const char* raw;  // the raw operation's loop, whose share this shows
  };
  static const Path kPaths[] = {
      {"pb.func call", "module_func", "raw_global61"},
      {"obj:call", "module_call", "raw_counter62"},
      {"pb.global read", "module_read", "shaped_read"},
      {"pb.global write", "module_write", "shaped_write"},
  };
  for (const Path& path : kPaths) {
    double bytes = w.Garbage(path.loop);
    std::printf("  %-48s %6.1f bytes (raw operation %.1f; goal 0%s)\n",
                (std::string("garbage per call, module: ") + path.what).c_str(), bytes,
                w.Garbage(path.raw), std::round(bytes) == 0 ? "" : ", missed");
  }
}

// Heap bytes that one n_lua object holds against one bare state with the standard libraries.
void PrintMemory(World& w) {
  const int n = 64;
  std::vector<IPBX_NonVisualObject*> objects(n);
  std::vector<lua_State*> states(n);
  testhost::Vm::Entry entry(w.vm);
  // A first round lets the host's own tables grow to n objects, whichever rows ran before.
  for (auto& o : objects) w.ext.create(w.vm.session(), w.nluaHandle, "n_lua", &o);
  for (auto* o : objects) o->Destroy();
  size_t before = mallinfo2().uordblks;
  for (auto& o : objects) w.ext.create(w.vm.session(), w.nluaHandle, "n_lua", &o);
  size_t objectsUsed = mallinfo2().uordblks - before;
  before = mallinfo2().uordblks;
  for (auto& L : states) luaL_openlibs(L = luaL_newstate());
  size_t statesUsed = mallinfo2().uordblks - before;
  for (auto* o : objects) o->Destroy();
  for (auto* L : states) lua_close(L);
  std::printf("  %-48s %6.0f bytes (bare state %.0f; goal <= +1024)\n",
              "memory per n_lua object, over a bare state",
              static_cast<double>(objectsUsed) / n - static_cast<double>(statesUsed) / n,
              static_cast<double>(statesUsed) / n);
}

// ---- CPU time, paired rounds -----------------------------------------------------------------

const double kRoundSeconds = 0.004;  // the cheaper side's share of one round, at least

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double TimeRuns(World& w, const Case& c, int runs) {
  double start = CpuSeconds();
  for (int i = 0; i < runs; ++i) c.run(w);
  return CpuSeconds() - start;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// One pair in `rounds` rounds, each side run as often in every round, the side that goes first
// alternating. Prints the median of the rounds' ratios, the quartiles around it, and each
// side's median time per operation.
void Pair(World& w, const Ratio& r, int rounds) {
  const Case& a = CaseNamed(r.subject);
  const Case& b = CaseNamed(r.yardstick);
  int runs = 1;
  while (std::min(TimeRuns(w, a, runs), TimeRuns(w, b, runs)) < kRoundSeconds && runs < (1 << 24))
    runs *= 2;
  std::vector<double> ratios, ta, tb;
  for (int i = 0; i < rounds; ++i) {
    double sa, sb;
    if (i % 2 == 0) {
      sa = TimeRuns(w, a, runs);
      sb = TimeRuns(w, b, runs);
    } else {
      sb = TimeRuns(w, b, runs);
      sa = TimeRuns(w, a, runs);
    }
    ratios.push_back(sa / sb);
    ta.push_back(sa * 1e9 / runs / a.calls);
    tb.push_back(sb * 1e9 / runs / b.calls);
  }
  double ratio = Median(ratios);
  std::printf("  %-48s %6.3fx [%.3f..%.3f] %8.1f / %8.1f ns", r.what, ratio,
              Quantile(ratios, 0.25), Quantile(ratios, 0.75), Median(ta), Median(tb));
  PrintGoal(r, ratio);
  std::fflush(stdout);
}

int Timed(const char* only, int rounds) {
  World& w = TheWorld();
  std::printf("Ratios (CPU time, median of %d paired rounds [quartiles], ns per operation):\n",
              rounds);
  for (const Ratio& r : kRatios)
    if (only == nullptr || std::strstr(r.what, only) != nullptr) Pair(w, r, rounds);
  for (const Ratio& r : kLimitRatios)
    if (only == nullptr || std::strstr(r.what, only) != nullptr) Pair(w, r, rounds);
  if (only == nullptr || std::strstr("garbage per call, module", only) != nullptr) PrintGarbage(w);
  if (only == nullptr || std::strstr("memory per n_lua object", only) != nullptr) PrintMemory(w);
  return 0;
}

// ---- Instructions, under callgrind -----------------------------------------------------------

#ifdef MOONBRIDGE_CALLGRIND
// The instruction count of callgrind's dump number n of this process, or -1. The dump is
// removed unless kept.
double DumpedInstructions(int n, bool keep) {
  std::string path = "callgrind.out." + std::to_string(getpid()) + "." + std::to_string(n);
  std::ifstream in(path);
  std::string line;
  double count = -1;
  while (std::getline(in, line))
    if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0)
      count = std::stod(line.substr(line.find(' ') + 1));
  in.close();
  if (keep && count >= 0)
    std::printf("    (kept %s)\n", path.c_str());
  else
    std::remove(path.c_str());
  return count;
}

// Counts the cases whose names contain `only` (all when it is null).
int Counted(const char* only, bool keep) {
  const int warmup = 3, runs = 20;
  World& w = TheWorld();
  std::map<std::string, double> perCall;
  int dump = 0;
  std::vector<Case> cases = Cases();
  cases.insert(cases.end(), LimitCases().begin(), LimitCases().end());
  for (const Case& c : cases) {
    if (only != nullptr && std::strstr(c.name, only) == nullptr) continue;
    for (int i = 0; i < warmup; ++i) c.run(w);
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < runs; ++i) c.run(w);
    CALLGRIND_DUMP_STATS_AT(c.name);
    double count = DumpedInstructions(++dump, keep);
    if (count < 0) {
      std::printf("%-24s (no dump callgrind.out.<pid>.<n> in the working directory)\n", c.name);
      continue;
    }
    perCall[c.name] = count / runs / c.calls;
    std::printf("%-24s %12.0f instructions per operation\n", c.name, perCall[c.name]);
  }
  std::printf("\nRatios (instructions):\n");
  std::vector<Ratio> ratios(std::begin(kRatios), std::end(kRatios));
  ratios.insert(ratios.end(), std::begin(kLimitRatios), std::end(kLimitRatios));
  for (const Ratio& r : ratios) {
    auto s = perCall.find(r.subject), y = perCall.find(r.yardstick);
    if (s == perCall.end() || y == perCall.end() || y->second <= 0) continue;
    double ratio = s->second / y->second;
    std::printf("  %-48s %6.3fx %8.0f / %8.0f", r.what, ratio, s->second, y->second);
    PrintGoal(r, ratio);
  }
  return 0;
}
#endif

}  // namespace

// ratio_bench [--rounds N] [--keep] [NAME]
int main(int argc, char** argv) {
  const char* only = nullptr;
  int rounds = 41;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--keep") == 0)
      keep = true;
    else
      only = argv[i];
  }
#ifdef MOONBRIDGE_CALLGRIND
  if (RUNNING_ON_VALGRIND) return Counted(only, keep);
#endif
  static_cast<void>(keep);
  return Timed(only, rounds);
}

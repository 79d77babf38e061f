// Memory running out inside Lua, at every allocation of every n_lua method, pbcall operation
// and pbcall module entry point, and of object creation itself.
//
// How Lua's allocations fail. The extension makes its state with luaL_newstate. This program
// defines luaL_newstate itself and exports it, so the dynamic linker binds the loaded
// extension's call to it (Debian's shared Lua, the linux presets): the state it makes is Lua's
// own lua_newstate over this program's allocator, with a panic function that aborts as
// lauxlib's does. Only that allocator fails, and only requests for more memory (Lua lets no
// shrinking fail). An allocation is one request; when it fails in a finished state, Lua
// collects and asks once more with the same arguments, and that retry fails with it.
//
// For each case: a run without failures counts nothing in particular; then allocation N fails,
// for N = 1, 2, … while the case still reaches an N-th allocation, in two modes: the N-th
// alone, and the N-th with every later one. After each run, with allocation working again:
//   - the process is alive (a panic aborts it);
//   - the case's result and stack are those of success, or the failure that n_lua's reference
//     documents for the method (docs/n_lua.md), an error object that says memory ran out;
//   - a case that failed succeeds when run again, and its clean-up gives back what it made;
//   - the host holds nothing: no call information, lent text or global reference, no error;
//   - the state still runs code; and once it is destroyed, no Lua block is left.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "testhost/testhost.h"
#include "tools/demo_app.h"

namespace {

using testhost::CallContext;
using testhost::NLua;
using testhost::Value;
using testhost::Vm;

// ---- The allocator ---------------------------------------------------------------------------

struct Memory {
  bool made = false;      // a state was made through luaL_newstate below
  long blocks = 0;        // Lua's blocks in use
  size_t bytes = 0;       // and their bytes
  long requests = 0;      // allocations since the injection was armed
  long failAt = 0;        // the allocation that fails; 0: none
  bool failLater = false; // and every later one
  long failed = 0;        // allocations failed since armed
  bool retryPending = false;
  const void* lastBlock = nullptr;
  size_t lastOld = 0, lastNew = 0;

  void arm(long n, bool later) {
    requests = failed = 0;
    failAt = n;
    failLater = later;
    retryPending = false;
  }
  void disarm() { failAt = 0; retryPending = false; }

  // Whether this request for more memory fails.
  bool fails(const void* block, size_t osize, size_t nsize) {
    if (failAt == 0) return false;
    if (retryPending && block == lastBlock && osize == lastOld && nsize == lastNew) {
      retryPending = false;  // Lua's second try after its emergency collection
      ++failed;
      return true;
    }
    retryPending = false;
    ++requests;
    if (requests < failAt || (requests > failAt && !failLater)) return false;
    retryPending = true;
    lastBlock = block;
    lastOld = osize;
    lastNew = nsize;
    ++failed;
    return true;
  }
} memory;

void* Allocate(void*, void* block, size_t osize, size_t nsize) {
  if (nsize == 0) {
    if (block != nullptr) {
      std::free(block);
      --memory.blocks;
      memory.bytes -= osize;
    }
    return nullptr;
  }
  size_t old = block != nullptr ? osize : 0;
  if (nsize > old && memory.fails(block, osize, nsize)) return nullptr;
  void* p = std::realloc(block, nsize);
  if (p != nullptr && block == nullptr) ++memory.blocks;
  if (p != nullptr) memory.bytes = memory.bytes - old + nsize;
  return p;
}

int Panic(lua_State* L) {
  const char* msg = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "error object is not a string";
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", msg);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

#if defined(MOONBRIDGE_UNICODE)
namespace {

// The Unicode mode converts a long text into an array of its own (nothrow new[]), which this
// program provides too, so that it can fail while `failing` is set.
struct Conversions {
  bool failing = false;
  long failed = 0;
} conversions;

}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (conversions.failing) {
    ++conversions.failed;
    return nullptr;
  }
  return std::malloc(size > 0 ? size : 1);
}
#endif

// The extension's luaL_newstate, bound here by the dynamic linker.
lua_State* luaL_newstate(void) {
  lua_State* L = lua_newstate(Allocate, nullptr);
  if (L != nullptr) lua_atpanic(L, Panic);
  memory.made = true;
  return L;
}

namespace {

// ---- The world of one run ------------------------------------------------------------------

const testhost::Extension& TheExtension() {
  static testhost::Extension ext;
  return ext;
}

// A decimal whose text is longer than the bridge's copy buffer: it is pushed while lent.
const char kLongDecimal[] =
    "1234567890123456789012345678901234567890123456789012345678901234567890.5";

struct World {
  Vm vm;
  std::unique_ptr<NLua> lua;
  pbobject window = nullptr;  // a w_main that no one opened, for attach
  pbobject thing = nullptr;   // a u_counter the application made, for pushpowerobject

  World() {
    InstallDemoApp(vm);
    vm.setLogging(false);
    vm.addGlobal("gdc_long", Value::Decimal(kLongDecimal));
    vm.addFunction(vm.systemFunctions(), "sf_twice", "SS",
                   [](Vm&, CallContext& c) { c.setResult(Value::String(c.arg(0).text() + c.arg(0).text())); });
    // PowerBuilder code that calls back into the n_lua object and leaves values on its stack,
    // so that pbcall must ask for room again to push the result.
    vm.addFunction(vm.classNamed("u_counter"), "of_fill", "SL", [this](Vm&, CallContext& c) {
      for (int i = 0; i < c.arg(0).integer(); ++i) lua->pushlong(i);
      c.setResult(Value::String("filled, and a text longer than forty characters"));
    });
    window = vm.newObject(vm.classNamed("w_main"));
    thing = vm.newObject(vm.classNamed("u_counter"));
  }

  void create() { lua.reset(new NLua(vm, TheExtension())); }

  // Runs a chunk that must succeed; the stack is emptied afterwards.
  void run(const std::string& chunk) {
    pblong status = lua->dostring(chunk);
    std::string text = status == 0 ? "" : lua->tostring(-1).second;
    lua->spop(lua->gettop());
    ASSERT_EQ(status, 0) << chunk << ": " << text;
  }

  // The shipped module, handed the session, with the demo application's window finder.
  void enable() {
    ASSERT_EQ(lua->enablecall(true), 0) << lua->tostring(-1).second;
    run(kDemoAppLua);
    run("S = pb.s made, n = {false, false, false, false}, 0");
  }
};

bool SaysOutOfMemory(const std::string& text) {
  return text.find("not enough memory") != std::string::npos;
}

// ---- Cases ---------------------------------------------------------------------------------

// What one n_lua method call may leave. Success: its result and the change of the stack's
// height. Failure: its result, and whether it may have raised (the error object where the
// results would be, after `consumed` operands) besides being refused (nothing changed).
struct Shape {
  pblong success;
  int grows;
  pblong failure;
  bool raises;
  int consumed;
};

struct Case {
  std::string name;
  std::function<void(World&)> setup;         // runs with allocation working
  std::function<testhost::Result(World&)> op; // runs with allocation failing
  std::function<void(World&, const testhost::Result&, pblong before)> check;
  std::function<void(World&)> again;          // after a failed run: must now succeed
  std::function<void(World&)> cleanup;        // gives back what a run made
  bool deep = false;                          // also run on stacks about to grow
};

std::string Describe(const Case& c, long n, bool later) {
  return c.name + ", allocation " + std::to_string(n) + (later ? " and later" : " alone");
}

// Checks the stack after an n_lua method: the top value when it is an error object.
void CheckShape(World& w, const Shape& s, const testhost::Result& r, pblong before) {
  pblong got = r.asLong(), top = w.lua->gettop();
  if (got == s.success) {
    EXPECT_EQ(top, before + s.grows) << "success";
    return;
  }
  ASSERT_EQ(got, s.failure) << "result";
  if (top == before) return;  // refused: the stack as it was
  ASSERT_TRUE(s.raises) << "a failure that may only be refused changed the stack";
  EXPECT_EQ(top, before - s.consumed + 1);
  EXPECT_TRUE(SaysOutOfMemory(w.lua->tostring(-1).second)) << w.lua->tostring(-1).second;
}

Case Method(const std::string& name, const std::string& setup,
            std::function<testhost::Result(World&)> op, Shape shape, bool enabled = false) {
  Case c;
  c.name = name;
  c.deep = !enabled;
  c.setup = [setup, enabled](World& w) {
    if (enabled) w.enable();
    if (!setup.empty()) {
      ASSERT_EQ(w.lua->dostring(setup), 0) << w.lua->tostring(-1).second;
    }
  };
  c.op = op;
  c.check = [shape](World& w, const testhost::Result& r, pblong before) {
    CheckShape(w, shape, r, before);
  };
  return c;
}

// A method whose call is only the method by name with these arguments.
Case Call(const std::string& method, std::vector<Value> args, const std::string& setup,
          Shape shape, bool enabled = false) {
  return Method(method, setup,
                [method, args](World& w) { return w.lua->call(method, args); }, shape, enabled);
}

// Lua code run through the module or pbcall: F, defined by the setup, called with docall. It
// returns `expected` as text, or fails with an error object that says memory ran out. When
// F catches errors itself (`caught`), it may also return memory's error as its text.
Case Code(const std::string& name, const std::string& setup, const std::string& expected,
          const std::string& cleanup = "", bool caught = false) {
  Case c;
  c.name = name;
  c.setup = [setup](World& w) {
    w.enable();
    w.run(setup);
    w.lua->getglobal("F");
  };
  c.op = [](World& w) { return w.lua->call("docall", {Value::Long(0), Value::Long(1)}); };
  c.check = [expected, caught](World& w, const testhost::Result& r, pblong before) {
    // docall consumes F; refused, F is still there.
    pblong got = r.asLong();
    if (got == -1) {
      EXPECT_EQ(w.lua->gettop(), before) << "refused";
      return;
    }
    ASSERT_EQ(w.lua->gettop(), before) << "result " << got;
    std::string text = w.lua->tostring(-1).second;
    if (got == 0 && !(caught && SaysOutOfMemory(text)))
      EXPECT_EQ(text, expected);
    else
      EXPECT_TRUE((got == 1 || caught) && SaysOutOfMemory(text)) << got << ": " << text;
  };
  c.again = [expected](World& w) {
    w.lua->spop(w.lua->gettop());
    w.lua->getglobal("F");
    ASSERT_EQ(w.lua->docall(0, 1), 0) << w.lua->tostring(-1).second;
    EXPECT_EQ(w.lua->tostring(-1).second, expected);
  };
  if (!cleanup.empty()) c.cleanup = [cleanup](World& w) { w.run(cleanup); };
  return c;
}

const Shape kPush{0, 1, -1, false, 0};       // pushes one value, or changes nothing
const Shape kKeep{0, 0, -1, false, 0};       // changes nothing either way
const Shape kRuns{0, 1, 1, true, 0};         // dostring-like: one result or the error object

std::vector<Case> MethodCases() {
  const Value idx1 = Value::Long(-1);
  std::vector<Case> cases = {
      Call("pushnil", {}, "", kPush),
      Call("pushboolean", {Value::Bool(true)}, "", kPush),
      Call("pushlong", {Value::Long(7)}, "", kPush),
      Call("pushdouble", {Value::Double(0.5)}, "", kPush),
      Call("pushstring", {Value::String("short")}, "", kPush),
      Call("pushstring", {Value::String("a text longer than the forty bytes of a short string")},
           "", kPush),
      Method("pushpowerobject", "", [](World& w) {
        return w.lua->call("pushpowerobject", {Value::Object(w.thing)});
      }, kPush),
      Call("scopy", {idx1}, "return 1", kPush),
      Call("createtable", {Value::Long(4), Value::Long(4)}, "", kPush),
      Call("tostring", {idx1}, "return 'text'", kKeep),
      Call("tostring", {idx1}, "return 42", kKeep),
      Call("tostring", {idx1}, "return 0.5", kKeep),
      Call("tolong", {idx1}, "return '12'", kKeep),
      Call("todouble", {idx1}, "return '0.5'", kKeep),
      Call("toboolean", {idx1}, "return 1", kKeep),
      Call("topowerobject", {idx1}, "return 1", kKeep),
      Call("spop", {Value::Long(1)}, "return 1", {0, -1, -1, false, 0}),
      Call("sinsert", {Value::Long(1)}, "return 1, 2", kKeep),
      Call("sremove", {Value::Long(1)}, "return 1, 2", {0, -1, -1, false, 0}),
      Call("sreplace", {Value::Long(1)}, "return 1, 2", {0, -1, -1, false, 0}),
      Call("setmetatable", {Value::Long(-2)}, "return {}, {}", {1, -1, -1, false, 0}),
      Call("settable", {Value::Long(-3)}, "return {}, 'a key longer than forty bytes, made anew', 1",
           {0, -2, -1, true, 2}),
      Call("gettable", {Value::Long(-2)}, "return {x = 1}, 'x'", {3, 0, -1, true, 1}),
      Call("setfield", {Value::Long(-2), Value::String("a field name longer than forty bytes")},
           "return {}, 1", {0, -1, -1, true, 1}),
      Call("getfield", {Value::Long(-1), Value::String("a field name longer than forty bytes!")},
           "return {}", {0, 1, -1, true, 0}),
      Call("setglobal", {Value::String("a global name longer than forty bytes!!")}, "return 1",
           {0, -1, -1, true, 1}),
      Call("getglobal", {Value::String("print")}, "", {6, 1, -1, true, 0}),
      Call("nextkey", {Value::Long(-2)}, "return {x = 1}, nil", {1, 1, -1, true, 1}),
      Call("nextkey", {Value::Long(-2)}, "return {x = 1}, 'y'", {1, 1, -1, true, 1}),
      Call("docall", {Value::Long(1), Value::Long(1)},
           "return function(s) return s:rep(3) .. '!' end, 'abcdefghijklmn'", {0, -1, 1, true, 2}),
      Call("dostring", {Value::String("local t = {} for i = 1, 20 do t[i] = i .. '' end return t")},
           "", kRuns),
      Call("dostring", {Value::String("return 1 +")}, "", {1, 1, 1, true, 0}),
      Call("dofile", {Value::String(std::string(MOONBRIDGE_FIXTURES) + "/pbcall.lua")}, "",
           {0, 1, 1, true, 0}),
      Call("enablecall", {Value::Bool(true)}, "", {0, 0, 1, true, 0}),
      Method("attach", "", [](World& w) {
        return w.lua->call("attach", {Value::String("main"), Value::Object(w.window)});
      }, {0, 0, 1, true, 0}, true),
  };
  for (Case& c : cases)
    if (c.name.rfind("do", 0) == 0 || c.name.rfind("enablecall", 0) == 0) c.deep = false;
  // Methods that allocate nothing and cannot fail: the same answer, the stack as it was.
  const std::pair<const char*, pblong> answers[] = {
      {"isboolean", 0}, {"islong", 1}, {"isdouble", 1}, {"isstring", 1}, {"ispowerobject", 0},
      {"isnil", 0},     {"istable", 0}, {"isfunction", 0}, {"sgettop", -1}};
  for (const auto& a : answers) {
    Case c = Call(a.first, {idx1}, "return 1", kKeep);
    pblong answer = a.second;
    c.check = [answer](World& w, const testhost::Result& r, pblong before) {
      EXPECT_EQ(r.asLong(), answer < 0 ? before : answer);
      EXPECT_EQ(w.lua->gettop(), before);
    };
    cases.push_back(c);
  }
  return cases;
}

// Each pbcall operation, raw. F makes its own descriptors; a resource an operation takes is
// released by the clean-up, through descriptors made by the setup.
std::vector<Case> OperationCases() {
  const std::string counter =
      "O = pbcall(S, {_pbtype = 3, _name = 'u_counter'}, {_pbtype = 41}) ";
  return {
      Code("pbcall 20", "function F() local t = {_pbtype = 3, _name = 'u_counter'} "
                        "pbcall(S, t, {_pbtype = 20}) return tostring(t._finished) end", "true"),
      Code("pbcall 21", "function F() return pbcall(S, nil, {_pbtype = 21, _name = 'gs_appname'}) end",
           "moonbridge demo"),
      Code("pbcall 21 decimal lent",
           "function F() return pbcall(S, nil, {_pbtype = 21, _name = 'gdc_long'}) end",
           kLongDecimal),
      Code("pbcall 21 datetime lent",
           "function F() return pbcall(S, nil, {_pbtype = 21, _name = 'gdt_started'}) end",
           "2026-01-02 03:04:05"),
      Code("pbcall 22", "function F() pbcall(S, nil, {_pbtype = 22, _name = 'gdc_price'}, '1.25') "
                        "return 'ok' end", "ok"),
      Code("pbcall 23", "C = {_pbtype = 3, _name = 'u_counter'} function F() "
                        "return pbcall(S, C, {_pbtype = 23, _name = 'sl_instances'}) end", "0"),
      Code("pbcall 24", "C = {_pbtype = 3, _name = 'u_counter'} function F() "
                        "pbcall(S, C, {_pbtype = 24, _name = 'sl_instances'}, 3) return 'ok' end", "ok"),
      Code("pbcall 25", counter + "function F() return pbcall(S, O, {_pbtype = 25, _name = 'il_value'}) end",
           "0", "pbcall(S, O, {_pbtype = 42})"),
      Code("pbcall 26", counter + "function F() pbcall(S, O, {_pbtype = 26, _name = 'il_value'}, 4) "
                        "return 'ok' end", "ok", "pbcall(S, O, {_pbtype = 42})"),
      Code("pbcall 31", "function F() return pbcall(S, nil, {_pbtype = 31, _name = 'f_greet', "
                        "_sign = 'SS'}, 'a name longer than forty characters, for Lua') end",
           "Hello, a name longer than forty characters, for Lua"),
      Code("pbcall 31 system", "function F() return pbcall(S, {_pbtype = 2}, {_pbtype = 31, "
                               "_name = 'sf_twice', _sign = 'SS'}, 'twenty-one characters') end",
           "twenty-one characterstwenty-one characters"),
      Code("pbcall 32", counter + "function F() return pbcall(S, O, {_pbtype = 32, "
                        "_name = 'of_increment', _sign = 'LL'}, 5) - pbcall(S, O, {_pbtype = 25, "
                        "_name = 'il_value'}) end", "0", "pbcall(S, O, {_pbtype = 42})"),
      // PowerBuilder code that leaves 1, 2, … 60 values on pbcall's stack, so that the room
      // for the result is asked for again after each.
      Code("pbcall 32 reentrant", counter + "FILL = {_pbtype = 32, _name = 'of_fill', "
                        "_sign = 'SL'} function F() local s for k = 1, 60 do "
                        "s = pbcall(S, O, FILL, k) end return s end collectgarbage()",
           "filled, and a text longer than forty characters", "pbcall(S, O, {_pbtype = 42})"),
      Code("pbcall 33", counter + "function F() return pbcall(S, O, {_pbtype = 33, "
                        "_name = 'ue_reset', _sign = 'L'}) end", "0", "pbcall(S, O, {_pbtype = 42})"),
      // A created object's reference is given back by the clean-up: F keeps its descriptor in a
      // slot that exists, so keeping it allocates nothing.
      Code("pbcall 41", "K = {false} function F() K[1] = pbcall(S, {_pbtype = 3, "
                        "_name = 'u_counter'}, {_pbtype = 41}) return 'ok' end", "ok",
           "for _, o in ipairs(K) do if o then pbcall(S, o, {_pbtype = 42}) end end"),
      Code("pbcall 42", counter + "function F() pbcall(S, O, {_pbtype = 42}) return 'ok' end", "ok"),
      Code("pbcall 43", "W = {_pbtype = 43, _pbobject = false} function F() "
                        "pbcall(S, {_pbtype = 4, _name = 'w_main'}, W) return 'ok' end", "ok",
           "if W._pbobject then pbcall(S, {_pbtype = 20, _pbobject = W._pbobject}, "
           "{_pbtype = 44}) end"),
      Code("pbcall 44", "local op = {_pbtype = 43} pbcall(S, {_pbtype = 4, _name = 'w_main'}, op) "
                        "W = {_pbtype = 20, _pbobject = op._pbobject} pbcall(S, W, {_pbtype = 20}) "
                        "function F() pbcall(S, W, {_pbtype = 44}) return 'ok' end", "ok"),
  };
}

// The shaped operations: arrays, by-reference results, objects as arguments, strictly.
std::vector<Case> ShapedCases() {
  const std::string counter =
      "O = pbcall(S, {_pbtype = 3, _name = 'u_counter'}, {_pbtype = 41}) ";
  return {
      Code("pbcall 51 array", "function F() return table.concat(pbcall(S, nil, {_pbtype = 51, "
                              "_name = 'gl_values'}), ',') end", "1,2,3"),
      Code("pbcall 52 array", "function F() pbcall(S, nil, {_pbtype = 52, _name = 'gs_names'}, "
                              "{'a name longer than forty characters, for Lua', 'b'}) return 'ok' end",
           "ok"),
      Code("pbcall 57 bounds", "function F() local b = pbcall(S, nil, {_pbtype = 57, "
                               "_name = 'gd_grid'}) return #b end", "2"),
      Code("pbcall 61 array", "function F() return table.concat(pbcall(S, nil, {_pbtype = 61, "
                              "_name = 'f_range', _sign = 'L[]L'}, 12), ',') end",
           "1,2,3,4,5,6,7,8,9,10,11,12"),
      Code("pbcall 61 by reference", "function F() local ok, a, b = pbcall(S, nil, {_pbtype = 61, "
                                     "_name = 'f_split', _sign = 'BSRSRS'}, 'head,tail', '', '') "
                                     "return tostring(ok) .. a .. b end", "trueheadtail"),
      Code("pbcall 61 object", counter + "function F() return pbcall(S, nil, {_pbtype = 61, "
                               "_name = 'f_counter_value', _sign = 'LCu_counter.'}, O) end", "0",
           "pbcall(S, O, {_pbtype = 42})"),
      Code("pbcall 62", counter + "function F() return pbcall(S, O, {_pbtype = 62, "
                        "_name = 'of_increment', _sign = 'LL'}, 5) end", "5",
           "pbcall(S, O, {_pbtype = 42})"),
      Code("module array", "function F() return pb.func('f_sum', 'LL[]')({1, 2, 3, 4}) end", "10"),
      Code("module by reference", "function F() local ok, a, b = pb.func('f_split', 'BSRSRS')"
                                  "('x,y', '', '') return a .. b end", "xy"),
  };
}

// The module's entry points. Objects and windows that F makes go into `made`, in slots that
// exist, and the clean-up destroys or closes them.
std::vector<Case> ModuleCases() {
  const std::string keep = "n = n + 1 made[n] = v ";
  const std::string destroyAll = "for i = 1, n do made[i]:destroy() end";
  const std::string closeAll = "for i = 1, n do if made[i] then made[i]:close() end end";
  return {
      Code("pb.global read", "function F() return pb.global.gs_appname end", "moonbridge demo"),
      Code("pb.global write", "function F() pb.global.gl_total = 42 return 'ok' end", "ok"),
      Code("pb.func", "function F() return pb.func('f_add', 'LLL')(40, 2) end", "42"),
      Code("pb.system", "function F() return pb.system('sf_twice', 'SS')('ab') end", "abab"),
      Code("pb.class", "function F() return tostring(pb.class('u_counter')) end", "class u_counter"),
      Code("pb.windowclass", "function F() return tostring(pb.windowclass('w_main')) end",
           "window class w_main"),
      Code("class shared read", "function F() return pb.class('u_counter').sl_instances end", "0"),
      Code("class shared write", "function F() pb.class('u_counter').sl_instances = 2 return 'ok' end",
           "ok"),
      Code("class call",
           "function F() return tostring(pb.class('u_counter'):call('of_value', 'L')) end", "nil"),
      Code("pb.create", "function F() local v = pb.create('u_counter') " + keep + "return 'ok' end",
           "ok", destroyAll),
      Code("object call", "C = pb.create('u_counter') function F() return C:call('of_increment', "
                          "'LL', 5) - C.il_value end", "0", "C:destroy()"),
      Code("object event", "C = pb.create('u_counter') function F() return C:event('ue_reset', 'L') end",
           "0", "C:destroy()"),
      Code("object get", "C = pb.create('u_counter') function F() return C.il_value + C:get('il_value') end",
           "0", "C:destroy()"),
      Code("object set", "C = pb.create('u_counter') function F() C.il_value = 3 C:set('il_value', 4) "
                         "return 'ok' end", "ok", "C:destroy()"),
      Code("object destroy", "C = pb.create('u_counter') function F() C:destroy() return 'ok' end", "ok"),
      Code("pb.open", "function F() local v = pb.open('w_main') " + keep + "return 'ok' end", "ok",
           closeAll),
      Code("window close", "Wn = pb.open('w_main') function F() Wn:close() return 'ok' end", "ok"),
  };
}

// Routines that fail, and arguments that fail to convert: F returns the error that the call
// raised, as pcall caught it, without the position the module puts first. The message is made
// while memory runs out, and the exception, the call information and the texts already set
// must all be given back.
Case Failing(const std::string& name, const std::string& setup, const std::string& call,
             const std::string& expected, const std::string& cleanup = "") {
  return Code(name, setup + " function F() local _, e = pcall(function() " + call + " end) "
                        "return (e:gsub('^%[string \".-\"%]:%d+: ', '')) end",
              expected, cleanup, true);
}

std::vector<Case> FailureCases() {
  const std::string text = "'a text longer than forty bytes, set before the failure'";
  return {
      Failing("exception described", "", "pbcall(S, nil, {_pbtype = 31, _name = 'f_boom', "
                                         "_sign = 'LL'}, 7)",
              "f_boom: exception my_error: order 7 is locked"),
      Failing("exception described shaped", "", "pb.func('f_boom', 'LL')(7)",
              "f_boom: exception my_error: order 7 is locked"),
      Failing("invocation failed", "", "pbcall(S, nil, {_pbtype = 31, _name = 'f_fail', "
                                       "_sign = 'LL'}, 7)",
              "f_fail: invocation failed (PBX_E_INVOKE_FAILURE)"),
      Failing("invocation failed shaped", "", "pb.func('f_fail', 'LL')(7)",
              "f_fail: invocation failed (PBX_E_INVOKE_FAILURE)"),
      Failing("conversion error amid the arguments", "pb.strict(true)",
              "pb.func('f_split', 'BSRSRS')(" + text + ", {}, '')",
              "f_split: parameter 2 expects a string, got table", "pb.strict(false)"),
      Failing("conversion error amid the arguments, raw", "",
              "pbcall(S, nil, {_pbtype = 61, _name = 'f_split', _sign = 'BSRSRS', _strict = "
              "true}, " + text + ", '', {})",
              "f_split: parameter 3 expects a string, got table"),
  };
}

// The script's hooks: a hook set where memory ran out is not counted, and every hook set
// since still sees its events.
std::vector<Case> HookCases() {
  return {
      Code("debug.sethook on two coroutines",
           "function F() collectgarbage() local n = 0 local function hook() n = n + 1 end "
           "for i = 1, 2 do local co = coroutine.create(function() local x = 1 end) "
           "debug.sethook(co, hook, 'l') assert(coroutine.resume(co)) end return tostring(n) end",
           "2"),
  };
}

// Limits that trip while memory runs out, so that the limit's message may not be made: the run
// still ends as the limit ends it (or with memory's error), and the reserve below a memory
// limit is kept as before.
const char kReserveKept[] = R"(
collectgarbage()
local limit = math.floor(collectgarbage('count') * 1024) + 2^20
mb.limit{memory = limit}
local t = {}
pcall(function() while true do t[#t + 1] = {} end end)
local left = limit - collectgarbage('count') * 1024
t = nil
mb.limit{}
assert(left >= 64 * 1024, 'the reserve below the memory limit was given away: ' .. left .. ' bytes left')
)";

Case Tripping(const std::string& name, const std::string& setup, const std::string& message) {
  Case c;
  c.name = name;
  c.setup = [setup](World& w) {
    w.run("mb = require('moonbridge') " + setup);
    w.lua->getglobal("F");
  };
  c.op = [](World& w) { return w.lua->call("docall", {Value::Long(0), Value::Long(1)}); };
  c.check = [message](World& w, const testhost::Result& r, pblong before) {
    if (r.asLong() == -1) {
      EXPECT_EQ(w.lua->gettop(), before) << "refused";
      return;
    }
    ASSERT_TRUE(r.asLong() == 0 || r.asLong() == 1) << r.asLong();
    ASSERT_EQ(w.lua->gettop(), before);
    std::string text = w.lua->tostring(-1).second;
    EXPECT_TRUE(text == message || SaysOutOfMemory(text)) << text;
  };
  c.cleanup = [](World& w) {
    w.run("mb.limit{}");  // from the next run on
    w.run(kReserveKept);
  };
  return c;
}

std::vector<Case> LimitCases() {
  const std::string loop = "function F() while true do end end";
  return {
      Tripping("an instruction limit", "mb.limit{instructions = 1e4} " + loop,
               "instruction limit of 10000 exceeded"),
      Tripping("a watch", "mb.limit{every = 1e-9, watch = function() return false end} " + loop,
               "interrupted"),
      Tripping("mb.run's instruction limit",
               "function F() return select(2, mb.run('while true do end', nil,"
               " {instructions = 1e4})) end",
               "instruction limit of 10000 exceeded"),
      Tripping("mb.run's memory limit",
               "function F() return select(2, mb.run('local t = {} while true do t[#t + 1] = {} end',"
               " nil, {memory = 2e4})) end",
               "memory limit of 20000 bytes exceeded"),
      Tripping("mb.run in a sandbox",
               "function F() return select(2, mb.run('return (\"x\"):rep(3)', mb.sandbox())) end",
               "xxx"),
  };
}

std::vector<Case> AllCases() {
  std::vector<Case> all = MethodCases();
  for (Case& c : OperationCases()) all.push_back(c);
  for (Case& c : ShapedCases()) all.push_back(c);
  for (Case& c : ModuleCases()) all.push_back(c);
  for (Case& c : FailureCases()) all.push_back(c);
  for (Case& c : HookCases()) all.push_back(c);
  for (Case& c : LimitCases()) all.push_back(c);
  return all;
}

// ---- Runs ----------------------------------------------------------------------------------

// Stack heights before a case's own values: an empty stack, and for the cases marked deep,
// heights at which the method's first pushes must grow the stack (that allocates too).
const int kFillers[] = {0, 28, 30, 31, 32};

void Fill(World& w, int filler) {
  for (int i = 0; i < filler; ++i) ASSERT_EQ(w.lua->pushlong(i), 0);
}

// What a run leaves behind, with allocation working.
void CheckAfter(World& w) {
  EXPECT_EQ(w.vm.liveCallInfos(), 0) << "call information not freed";
  EXPECT_EQ(w.vm.lentTexts(), 0) << "lent text not given back";
  EXPECT_EQ(w.vm.totalGlobalRefs(), 0) << "global reference not given back";
  EXPECT_TRUE(w.vm.errors().empty()) << w.vm.errors().front();
  w.lua->spop(w.lua->gettop());
  ASSERT_EQ(w.lua->dostring("return 40 + 2"), 0) << w.lua->tostring(-1).second;
  EXPECT_EQ(w.lua->tolong(-1).second, 42);
  w.lua->spop(1);
}

// One run with allocation n failing (and the later ones); false when the case made fewer
// allocations than n, so that nothing failed.
bool RunOnce(const Case& c, int filler, long n, bool later) {
  SCOPED_TRACE(Describe(c, n, later) + ", stack height " + std::to_string(filler));
  World w;
  w.create();
  EXPECT_EQ(w.lua->created(), PBX_OK);
  Fill(w, filler);
  c.setup(w);
  if (testing::Test::HasFatalFailure()) return false;
  pblong before = w.lua->gettop();
  memory.arm(n, later);
  testhost::Result r = c.op(w);
  memory.disarm();
  bool hit = memory.failed > 0;
  EXPECT_EQ(r.status, PBX_OK);
  c.check(w, r, before);
  if (hit && c.again && r.asLong() != 0) c.again(w);
  if (c.cleanup) c.cleanup(w);
  CheckAfter(w);
  w.lua.reset();
  EXPECT_EQ(memory.blocks, 0) << "Lua blocks left at close";
  EXPECT_EQ(w.vm.leaks(), "");
  return hit && !testing::Test::HasFatalFailure();
}

class AllocationFailure : public testing::TestWithParam<Case> {};

TEST(AllocationFailureSetup, TheExtensionAllocatesThroughThisProgram) {
  ASSERT_TRUE(TheExtension().loaded()) << TheExtension().error();
  memory.made = false;
  World w;
  w.create();
  ASSERT_EQ(w.lua->created(), PBX_OK);
  EXPECT_TRUE(memory.made) << "the extension's luaL_newstate is not this program's";
  EXPECT_GT(memory.blocks, 0);
  w.lua.reset();
  EXPECT_EQ(memory.blocks, 0);
}

// moonbridge's count of what the state holds is what this allocator handed out, to the byte,
// after each chunk of a sequence: whether its count began before the bridge pinned the objects
// that Lua created (the first pin begins it), or after.
TEST(AllocationFailureSetup, TheStatesCountIsWhatTheAllocatorHandedOut) {
  const char* const kMake = "objs = {} for i = 1, 40 do objs[i] = pb.create('u_counter') end";
  const char* const kDrop = "for i = 1, 35 do objs[i]:destroy() objs[i] = nil end";
  const struct {
    const char* name;
    bool enabled;
    std::vector<const char*> chunks;
  } kSequences[] = {
      {"Lua work", false, {"", "t = {} for i = 1, 500 do t[i] = {tostring(i)} end", "t = nil"}},
      {"objects before the first count", true, {kMake, kDrop, "objs = nil"}},
      {"objects after the first count", true, {"", kMake, kDrop, kMake}},
  };
  for (const auto& sequence : kSequences) {
    World w;
    w.create();
    ASSERT_EQ(w.lua->created(), PBX_OK);
    if (sequence.enabled) w.enable();
    for (const char* work : sequence.chunks) {
      ASSERT_EQ(w.lua->dostring(work), 0) << sequence.name << ": " << work;
      // With the collector stopped, nothing is freed or allocated after the count is read.
      ASSERT_EQ(w.lua->dostring("collectgarbage('stop')\n"
                                "local m = require('moonbridge').usage().memory\n"
                                "collectgarbage('restart')\n"
                                "return m"),
                0);
      EXPECT_EQ(static_cast<size_t>(w.lua->tolong(-1).second), memory.bytes)
          << sequence.name << ": " << work;
      w.lua->spop(1);
    }
  }
}

TEST_P(AllocationFailure, EveryAllocationFailsInTurn) {
  const Case& c = GetParam();
  for (int filler : kFillers) {
    if (filler > 0 && !c.deep) break;
    for (bool later : {false, true}) {
      long n = 1;
      while (RunOnce(c, filler, n, later)) {
        if (HasFailure()) return;  // one report per case is enough to go on
        ++n;
      }
      if (filler == 0 && !later) RecordProperty("allocations", static_cast<int>(n - 1));
    }
  }
}

// Object creation itself: the state, its libraries and pbcall. Either the object is made and
// works, or creation fails and leaves no Lua block.
TEST(AllocationFailureCreation, EveryAllocationFailsInTurn) {
  for (bool later : {false, true}) {
    for (long n = 1;; ++n) {
      SCOPED_TRACE("creation, allocation " + std::to_string(n) + (later ? " and later" : " alone"));
      World w;
      memory.arm(n, later);
      w.create();
      memory.disarm();
      bool hit = memory.failed > 0;
      if (w.lua->created() == PBX_OK) {
        CheckAfter(w);
      } else {
        EXPECT_FALSE(w.lua->alive());
        EXPECT_EQ(memory.blocks, 0);
      }
      w.lua.reset();
      EXPECT_EQ(memory.blocks, 0) << "Lua blocks left at close";
      EXPECT_EQ(w.vm.leaks(), "");
      if (!hit || HasFailure()) break;
    }
  }
}

#if defined(MOONBRIDGE_UNICODE)
// Memory for a long text's conversion between UTF-8 and UTF-16 runs out. Nothing thrown may
// cross Lua's frames: each call fails as for memory, or a failure's message says less, and the
// host is left holding nothing.
TEST(ConversionFailure, ALongTextWithoutMemoryFailsAsMemoryDoes) {
  struct Conversion {
    const char* what;
    const char* code;      // F's body; its result as text
    const char* expected;  // with the conversions failing
  };
  const std::string long_text = "('x'):rep(300)";
  const std::vector<Conversion> cases = {
      {"string argument", "return pb.func('f_greet', 'SS')(L)", "not enough memory"},
      {"string argument, raw", "return pbcall(S, nil, {_pbtype = 31, _name = 'f_greet', "
                               "_sign = 'SS'}, L)", "not enough memory"},
      {"variable written", "pbcall(S, nil, {_pbtype = 22, _name = 'gs_appname'}, L)",
       "not enough memory"},
      {"decimal written", "pbcall(S, nil, {_pbtype = 22, _name = 'gdc_price'}, '1' .. L)",
       "not enough memory"},
      {"variable name", "return pbcall(S, nil, {_pbtype = 21, _name = L})", "not enough memory"},
      {"class name", "local t = {_pbtype = 3, _name = L} pbcall(S, t, {_pbtype = 20})",
       "not enough memory"},
      {"function name", "return pbcall(S, nil, {_pbtype = 31, _name = L, _sign = 'LL'}, 1)",
       "not enough memory"},
      {"signature", "return pbcall(S, nil, {_pbtype = 31, _name = 'f_add', _sign = L}, 1)",
       "not enough memory"},
      // getmessage's text cannot become Lua's: the message has none
      {"exception message", "return pb.func('f_refuse', 'LL')(1)",
       "f_refuse: exception my_error"},
  };
  for (const Conversion& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.vm.addGlobalFunction("f_refuse", "LL", [](Vm& vm, CallContext&) {
      vm.throwException(vm.newException("my_error", std::string(300, 'm')));
    });
    w.create();
    w.enable();
    w.run(std::string("L = ") + long_text + " function F() local ok, e = pcall(function() " +
          c.code + " end) return (tostring(e):gsub('^%[string \".-\"%]:%d+: ', '')) end");
    w.lua->getglobal("F");
    conversions.failing = true;
    conversions.failed = 0;
    pblong status = w.lua->docall(0, 1);
    conversions.failing = false;
    EXPECT_GT(conversions.failed, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(w.lua->tostring(-1).second, c.expected);
    CheckAfter(w);
    w.lua.reset();
    EXPECT_EQ(w.vm.leaks(), "");
  }
}

// The n_lua methods: a string argument or result that cannot be converted makes the call fail
// as one that cannot be carried out (-1, nothing changed).
TEST(ConversionFailure, AnNLuaMethodWhoseTextCannotBeConvertedChangesNothing) {
  const std::string long_text(300, 'y');
  World w;
  w.create();
  w.run("return 1");
  ASSERT_EQ(w.lua->pushstring(long_text), 0);
  for (int method = 0; method < 3; ++method) {
    SCOPED_TRACE(method);
    pblong before = w.lua->gettop();
    conversions.failing = true;
    conversions.failed = 0;
    pblong got = method == 0   ? w.lua->pushstring(long_text)
                 : method == 1 ? w.lua->dostring("return '" + long_text + "'")
                               : w.lua->tostring(-1).first;
    conversions.failing = false;
    EXPECT_GT(conversions.failed, 0);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(w.lua->gettop(), before);
  }
  EXPECT_EQ(w.lua->tostring(-1).second, long_text);
  CheckAfter(w);
}
#endif

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  std::string out;
  for (char ch : info.param.name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return out + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocationFailure, testing::ValuesIn(AllCases()), CaseName);

}  // namespace

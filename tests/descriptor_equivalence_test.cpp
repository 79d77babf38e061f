// A call whose descriptors have no metatable may read fewer of their keys, and in another
// order, than the protocol gives (nothing can tell a raw read happened); a call where either
// descriptor has one reads every key through the metamethods, in order. Both must come to the
// same thing. Two identical applications run the same steps, every operation among them: one
// with plain descriptors, the other with metatables on the target, the operation or both
// (empty ones, or proxies whose every read and write goes through __index and __newindex).
// Each step must give the same result, leave the same keys in the descriptors and make the
// same host calls, in the same order.
#include <regex>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::CallContext;
using testhost::Value;
using testhost::Vm;

// wrap(t, how) gives t as the step uses it; trial() makes the call and renders what a caller
// can see of it: whether it raised, how many values came back and which, and both descriptors'
// raw keys. Handles show by the names the application published them under.
const char kHelpers[] = R"(
S = require('pbcall').s
handles = {S = S, CALC = CALC, G_UCALC = G_UCALC, C_UCALC = C_UCALC, G_WMAIN = G_WMAIN,
           C_WMAIN = C_WMAIN, G_SYSTEM = G_SYSTEM, C_SYSTEM = C_SYSTEM}
local raw = setmetatable({}, {__mode = 'k'})
function wrap(t, how)
  if type(t) ~= 'table' or how == 'plain' then return t end
  if how == 'empty' then return setmetatable(t, {}) end
  local proxy = setmetatable({}, {__index = t, __newindex = t})
  raw[proxy] = t
  return proxy
end
function recorded(t) pbcall(S, t) return t end
function created(target) return pbcall(S, target, {_pbtype = 41}) end
local function show(v, t, o)
  if v == nil then return 'nil' end
  if rawequal(v, t) then return 'target' end
  if rawequal(v, o) then return 'op' end
  for name, h in pairs(handles) do if rawequal(v, h) then return name end end
  local ty = math.type(v) or type(v)
  if ty == 'userdata' then return 'handle' end
  if ty == 'string' then return string.format('string %q', v) end
  if ty == 'table' then return 'table' end
  return ty .. ' ' .. tostring(v)
end
local function keys(t)
  if type(t) ~= 'table' then return show(t) end
  while raw[t] do t = raw[t] end
  local names = {}
  for k in pairs(t) do names[#names + 1] = k end
  table.sort(names)
  for i, k in ipairs(names) do names[i] = k .. '=' .. show(rawget(t, k)) end
  return '{' .. table.concat(names, ' ') .. '}'
end
function trial(t, o, ...)
  local r = table.pack(pcall(pbcall, S, t, o, ...))
  LAST = r[2]
  return table.concat({r[1] and 'ok' or 'raised', r.n - 1 .. ' value', show(r[2], t, o)}, ' | ')
         .. ' || ' .. keys(t) .. ' | ' .. keys(o)
end
)";

// One application: globals, a user object class with a shared variable, an instance variable,
// a function and an event, an object of it, a system function, a global function, a window.
struct App {
  Vm vm;
  testhost::Extension ext;
  testhost::NLua lua{vm, ext};
  pbclass calc = nullptr;
  pbclass main = nullptr;

  App() {
    vm.addGlobal("gl_total", Value::Long(7));
    calc = vm.addUserObject("u_calc");
    vm.addShared(vm.group("u_calc"), "sh_count", Value::Long(1));
    vm.addField(calc, "il_value", Value::Long(2));
    vm.addField(calc, "il_marks", Value::Array(pbvalue_long, {Value::Long(9)}));
    vm.addGlobal("gl_values", Value::Array(pbvalue_long, {Value::Long(7), Value::Long(8)}));
    vm.addFunction(calc, "of_twice", "LL", [](Vm&, CallContext& c) {
      c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() * 2)));
    });
    vm.addEvent(calc, "ue_ping", "LL", [](Vm&, CallContext& c) {
      c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + 100)));
    });
    vm.addFunction(vm.systemFunctions(), "f_add", "LLL", [](Vm&, CallContext& c) {
      c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + c.arg(1).integer())));
    });
    vm.addGlobalFunction("f_glob", "LL", [](Vm&, CallContext& c) {
      c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() * 10)));
    });
    main = vm.addWindow("w_main");
  }

  bool Start() {
    if (!ext.loaded() || lua.created() != PBX_OK) return false;
    Publish("CALC", vm.newObject(calc));
    Publish("G_UCALC", vm.group("u_calc"));
    Publish("C_UCALC", calc);
    Publish("G_WMAIN", vm.group("w_main"));
    Publish("C_WMAIN", main);
    Publish("G_SYSTEM", vm.systemGroup());
    Publish("C_SYSTEM", vm.systemFunctions());
    return lua.dostring("package.path = '" MOONBRIDGE_FIXTURES "/?.lua;' .. package.path") == 0 &&
           lua.enablecall(true) == 0 && lua.dostring(kHelpers) == 0 && lua.spop(lua.gettop()) == 0;
  }

  void Publish(const char* name, const void* handle) {
    lua.pushpowerobject(static_cast<pbobject>(const_cast<void*>(handle)));
    lua.setglobal(name);
  }

  // Runs a chunk that returns one value; its text, or "error: <message>".
  std::string Eval(const std::string& chunk) {
    pblong status = lua.dostring(chunk);
    std::string text = lua.tostring(-1).second;
    lua.spop(lua.gettop());
    return status == 0 ? text : "error: " + text;
  }

  // The host calls of one chunk, one per line. The address that the log shows for an array's
  // information differs from one application to the other and is left out.
  std::string Calls(const std::string& chunk, std::string* result) {
    static const std::regex address("info\\([0-9A-Fa-fx]+\\)");
    vm.clearLog();
    *result = Eval(chunk);
    std::string calls;
    for (const std::string& e : vm.log()) calls += std::regex_replace(e, address, "info(?)") + "\n";
    return calls;
  }

  // The windows that "open" made hold a reference that no Lua value stands for.
  void Finish() {
    for (pbobject w : vm.objectsOf(main))
      while (vm.globalRefs(w) > 0) vm.session()->RemoveGlobalRef(w);
    lua.destroy();
  }
};

struct Step {
  const char* target;  // Lua expressions
  const char* op;
  const char* values;
  const char* result;  // what the plain call gives back, as trial() shows it
};

// Every operation with the target it works on (a few of the shaped ones among them), and calls
// that end before the host: a missing handle or name, a code or kind given as a float or a
// string, a position without a table.
const Step kSteps[] = {
    {"nil", "{_pbtype = 20}", "'last'", "string \"last\""},
    {"{_pbtype = 2}", "nil", "", "nil"},
    {"recorded({_pbtype = 2})", "{_pbtype = 21, _name = 'gl_total'}", "", "integer 7"},
    {"nil", "{_pbtype = 21, _name = 'gl_total'}", "", "integer 7"},
    {"nil", "{_pbtype = 22, _name = 'gl_total'}", "9", "integer 9"},
    {"'no table'", "{_pbtype = 21, _name = 'gl_total'}", "", "integer 9"},
    {"{_pbtype = 3, _name = 'u_calc'}", "{_pbtype = 23, _name = 'sh_count'}", "", "integer 1"},
    {"recorded({_pbtype = 3, _name = 'u_calc'})", "{_pbtype = 24, _name = 'sh_count'}", "4",
     "integer 4"},
    {"{_pbtype = '3', _name = 'u_calc'}", "{_pbtype = 23.9, _name = 'sh_count'}", "",
     "integer 4"},
    {"{_pbtype = 20, _pbobject = CALC, _name = 'calc'}", "{_pbtype = 25, _name = 'il_value'}",
     "", "integer 2"},
    {"recorded({_pbtype = 21, _pbobject = CALC})", "{_pbtype = 26, _name = 'il_value'}", "6",
     "integer 6"},
    {"recorded({_pbtype = 21, _pbobject = CALC})", "{_pbtype = 25, _name = 'il_value'}", "",
     "integer 6"},
    {"recorded({_pbtype = 3, _name = 'u_calc'})", "{_pbtype = 25, _name = 'il_value'}", "",
     "op"},
    {"{_pbtype = 20, _name = 'none'}", "{_pbtype = 26, _name = 'il_value'}", "1", "integer 1"},
    {"recorded({_pbtype = 2})", "{_pbtype = 31, _name = 'f_add', _sign = 'LLL'}", "2, 3",
     "integer 5"},
    {"{_pbtype = 2.5}", "{_pbtype = '31', _name = 'f_add', _sign = 'LLL'}", "1, 1", "integer 2"},
    {"nil", "{_pbtype = 31, _name = 'f_glob', _sign = 'LL'}", "5", "integer 50"},
    {"nil", "{_pbtype = 21}", "'no name'", "string \"no name\""},
    {"{_pbtype = 20, _pbobject = CALC}", "{_pbtype = 32, _name = 'of_twice', _sign = 'LL'}", "4",
     "integer 8"},
    {"{_finished = true}", "{_pbtype = 32, _name = 'of_twice', _sign = 'LL'}", "3",
     "integer 3"},
    {"recorded({_pbtype = 20, _pbobject = CALC})",
     "{_pbtype = 33, _name = 'ue_ping', _sign = 'LL'}", "1", "integer 101"},
    {"{_pbtype = 3, _name = 'u_calc'}", "{_pbtype = 41}", "", "op"},
    {"LAST", "{_pbtype = 42}", "", "boolean true"},
    {"created({_pbtype = 3, _name = 'u_calc'})", "{_pbtype = 42}", "", "boolean true"},
    {"{_pbtype = 4, _name = 'w_main'}", "{_pbtype = 43}", "", "op"},
    {"{_pbtype = 4, _name = 'w_none'}", "{_pbtype = 43}", "", "op"},
    {"created({_pbtype = 4, _name = 'w_main'})", "{_pbtype = 44}", "'closed'",
     "string \"closed\""},
    {"nil", "{_pbtype = 51, _name = 'gl_values'}", "", "table"},
    {"recorded({_pbtype = 21, _pbobject = CALC})", "{_pbtype = 56, _name = 'il_marks'}",
     "{4, 5}", "table"},
    {"recorded({_pbtype = 21, _pbobject = CALC})", "{_pbtype = 55, _name = 'il_marks'}", "",
     "table"},
    {"recorded({_pbtype = 2})", "{_pbtype = 61, _name = 'f_add', _sign = 'LLL'}", "2, 3",
     "integer 5"},
    {"recorded({_pbtype = 2})", "{_pbtype = 99}", "true", "boolean true"},
    {"recorded({_pbtype = 2})", "'no table'", "", "op"},
};

struct Variant {
  const char* target;  // how wrap() gives each descriptor
  const char* op;
};

const Variant kVariants[] = {
    {"empty", "plain"}, {"plain", "empty"}, {"empty", "empty"}, {"proxy", "plain"},
    {"plain", "proxy"}, {"proxy", "proxy"},
};

std::string StepChunk(const Step& s) {
  return std::string("local t, o = wrap(") + s.target + ", HOW_T), wrap(" + s.op +
         ", HOW_O) return trial(t, o" + (*s.values ? ", " : "") + s.values + ")";
}

TEST(DescriptorEquivalence, MetatablesChangeNoResultNoDescriptorAndNoHostCall) {
  for (const Variant& v : kVariants) {
    App plain, meta;
    ASSERT_TRUE(plain.Start() && meta.Start());
    plain.Eval("HOW_T, HOW_O = 'plain', 'plain' return 0");
    meta.Eval(std::string("HOW_T, HOW_O = '") + v.target + "', '" + v.op + "' return 0");
    for (const Step& s : kSteps) {
      const std::string chunk = StepChunk(s);
      std::string plainResult, metaResult;
      const std::string plainCalls = plain.Calls(chunk, &plainResult);
      const std::string metaCalls = meta.Calls(chunk, &metaResult);
      const std::string where = std::string(v.target) + "/" + v.op + ": " + chunk;
      EXPECT_EQ(plainResult.substr(0, plainResult.find(" || ")),
                std::string("ok | 1 value | ") + s.result)
          << where;
      EXPECT_EQ(metaResult, plainResult) << where;
      EXPECT_EQ(metaCalls, plainCalls) << where;
    }
    plain.Finish();
    meta.Finish();
    EXPECT_EQ(plain.vm.leaks(), "") << v.target << "/" << v.op;
    EXPECT_EQ(meta.vm.leaks(), "") << v.target << "/" << v.op;
  }
}

}  // namespace

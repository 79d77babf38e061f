// The pbcall protocol: the session check, target resolution and its record in the descriptor,
// the reading of `_pbtype`, the dispatch on operation codes and the result rule. Driven through
// n_lua as PowerBuilder drives it; resolution is watched through the host's call log and
// through the descriptor's keys read back in Lua.
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::Value;

// Type codes as getglobal, getfield and gettable give them.
const pblong kFunction = 6;

// Lua helpers. show(v) names a published handle by its name and renders other values with
// their type; keys(t) lists a table's keys in order with show() of their values.
const char kHelpers[] = R"(
S = require('pbcall').s
handles = {}
function show(v)
  for name, h in pairs(handles) do if v == h then return name end end
  local t = math.type(v) or type(v)
  if t == 'string' then return string.format('%q', v) end
  if t == 'integer' or t == 'float' or t == 'boolean' or t == 'nil' then return tostring(v) end
  return t
end
function keys(t)
  local names = {}
  for k in pairs(t) do names[#names + 1] = k end
  table.sort(names)
  for i, k in ipairs(names) do names[i] = k .. '=' .. show(rawget(t, k)) end
  return table.concat(names, ' ')
end
)";

class ProtocolTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    calc = vm.addUserObject("u_calc");
    vm.addFunction(calc, "twice", "LL", [](testhost::Vm&, testhost::CallContext& c) {
      c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() * 2)));
    });
    EnableCall();
    Run(kHelpers);
    Publish("G", vm.group("u_calc"));
    Publish("C", calc);
    Publish("SESSION", vm.session());
  }

  // Makes a handle known to Lua as handles[name] and as the global `name`.
  void Publish(const std::string& name, const void* handle) {
    HostTest::Publish(name, handle);
    Run("handles['" + name + "'] = " + name);
  }

  // The resolution lookups in the log, in order, joined by "; ".
  std::string Lookups() const {
    std::string out;
    for (const std::string& e : vm.log()) {
      bool lookup = e.rfind("GetSystemGroup(", 0) == 0 || e.rfind("FindGroup(", 0) == 0 ||
                    e.rfind("FindClass(", 0) == 0 || e.rfind("GetClass(", 0) == 0;
      if (!lookup) continue;
      if (!out.empty()) out += "; ";
      out += e;
    }
    return out;
  }

  pbclass calc = nullptr;
};

TEST_F(ProtocolTest, PbcallIsACFunctionFromConstruction) {
  testhost::NLua fresh(vm, ext);
  ASSERT_EQ(fresh.created(), PBX_OK);
  EXPECT_EQ(fresh.gettop(), 0);
  EXPECT_EQ(fresh.getglobal("pbcall"), kFunction);
  EXPECT_EQ(fresh.dostring("return debug.getinfo(pbcall).what"), 0);
  EXPECT_EQ(fresh.tostring(-1).second, "C");
}

// Exactly one value comes back: what the operation pushed, or else the last argument.
TEST_F(ProtocolTest, ResultIsTheLastArgumentWhenNothingIsPushed) {
  struct Case {
    const char* call;
    const char* shown;
  };
  const Case cases[] = {
      {"pbcall(S)", "SESSION"},
      {"pbcall(S, 5)", "5"},
      {"pbcall(S, nil)", "nil"},
      {"pbcall(S, {_pbtype = 1}, 'op')", "\"op\""},
      {"pbcall(S, nil, {_pbtype = 20}, 1, 'last')", "\"last\""},
      {"pbcall(S, nil, 'no operation', 7)", "7"},
      {"pbcall(S, nil, {_pbtype = 99}, true)", "true"},
      {"pbcall(S, nil, nil, nil, 2.5)", "2.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(std::string("local r = table.pack(") + c.call +
                   ") return r.n .. ' ' .. show(r[1])"),
              std::string("1 ") + c.shown)
        << c.call;
  }
  EXPECT_EQ(Lookups(), "");
}

TEST_F(ProtocolTest, SessionOnlyCallDoesNothingAndGivesTheSession) {
  vm.clearLog();
  EXPECT_EQ(Eval("return tostring(pbcall(S) == SESSION)"), "true");
  EXPECT_EQ(Lookups(), "");
}

// Anything but a session that the host handed to this object raises luaL_checktype's
// argument error, before anything else runs.
TEST_F(ProtocolTest, FirstArgumentMustBeAKnownSession) {
  testhost::Vm other;
  pbobject window = vm.newObject(vm.addWindow("w_main"));
  Publish("FOREIGN_SESSION", other.session());
  Publish("WINDOW", window);
  struct Case {
    const char* arg;
    const char* got;
  };
  const Case cases[] = {
      {"", "no value"},
      {"nil", "nil"},
      {"42", "number"},
      {"'session'", "string"},
      {"{}", "table"},
      {"io.stdout", "FILE*"},
      {"print", "function"},
      {"FOREIGN_SESSION", "light userdata"},
      {"WINDOW", "light userdata"},
  };
  for (const Case& c : cases) {
    vm.clearLog();
    std::string args = *c.arg ? std::string(c.arg) + ", t, {_pbtype = 21, _name = 'x'}" : "";
    std::string chunk = std::string("local t = {_pbtype = 3, _name = 'u_calc'} ") +
                        "local ok, err = pcall(function() local r = pbcall(" + args +
                        ") return r end) " +
                        "return tostring(ok) .. '|' .. err:match('bad argument #1 to .-%((.*)%)$') "
                        ".. '|' .. keys(t)";
    EXPECT_EQ(Eval(chunk),
              std::string("false|userdata expected, got ") + c.got + "|_name=\"u_calc\" _pbtype=3")
        << c.arg;
    EXPECT_EQ(Lookups(), "") << c.arg;
    EXPECT_EQ(vm.count("GetGlobalVarID"), 0) << c.arg;
  }
}

// A host may call one object with several sessions (threads, applications). Each is accepted
// from the call that hands it on: in session() itself, in the first chunk run with it, and
// later under any other session.
TEST_F(ProtocolTest, EverySessionHandedToTheObjectIsAccepted) {
  testhost::Vm other, third;
  vm.addGlobal("gl_where", Value::Long(1));
  other.addGlobal("gl_where", Value::Long(2));
  third.addGlobal("gl_where", Value::Long(3));
  Publish("OTHER", other.session());
  Publish("THIRD", third.session());
  Run("WHERE = {_pbtype = 21, _name = 'gl_where'} "
      "local m = require('pbcall') local keep = m.session "
      "m.session = function(s) keep(s) in_session = pbcall(s, nil, WHERE) end");
  lua.through(other);
  EXPECT_EQ(lua.enablecall(true), 0) << lua.tostring(-1).second;
  lua.through(third);
  EXPECT_EQ(Eval("return pbcall(THIRD, nil, WHERE)"), "3");
  lua.through(vm);
  EXPECT_EQ(Eval("return in_session .. pbcall(OTHER, nil, WHERE) .. pbcall(THIRD, nil, WHERE) .. "
                 "pbcall(SESSION, nil, WHERE)"),
            "2231");
  EXPECT_EQ(other.leaks(), "");
  EXPECT_EQ(third.leaks(), "");
}

TEST_F(ProtocolTest, KindThreeIsLookedUpOnceAndRecorded) {
  Run("t = {_pbtype = 3, _name = 'u_calc'}");
  vm.clearLog();
  EXPECT_EQ(Eval("return pbcall(S, t) == t and keys(t)"),
            "_finished=true _name=\"u_calc\" _pbclass=C _pbgroup=G _pbtype=3");
  EXPECT_EQ(Lookups(), "FindGroup(\"u_calc\",6); FindClass(group(u_calc),\"u_calc\")");

  // Reused: no lookup, and the operation works on the recorded class.
  vm.clearLog();
  EXPECT_EQ(Eval("return pbcall(S, t, {_pbtype = 31, _name = 'twice', _sign = 'LL'}, 21)"), "42");
  EXPECT_EQ(Lookups(), "");
  EXPECT_EQ(vm.count("GetMethodID"), 1);
  EXPECT_EQ(vm.log().at(static_cast<size_t>(vm.indexOf("GetMethodID"))),
            "GetMethodID(class(u_calc),\"twice\",0,\"LL\",1)");
  EXPECT_EQ(Eval("return keys(t)"), "_finished=true _name=\"u_calc\" _pbclass=C _pbgroup=G _pbtype=3");
}

TEST_F(ProtocolTest, SystemAndWindowKindsResolveInTheirGroups) {
  pbclass wmain = vm.addWindow("w_main");
  Publish("W", wmain);
  Publish("WG", vm.group("w_main"));
  Publish("SG", vm.systemGroup());
  Publish("SF", vm.systemFunctions());
  vm.clearLog();
  EXPECT_EQ(Eval("local t = {_pbtype = 2} pbcall(S, t) return keys(t)"),
            "_finished=true _pbclass=SF _pbgroup=SG _pbtype=2");
  EXPECT_EQ(Lookups(), "GetSystemGroup(); FindClass(" + vm.describe(vm.systemGroup()) +
                           ",\"SystemFunctions\")");
  vm.clearLog();
  EXPECT_EQ(Eval("local t = {_pbtype = 4, _name = 'w_main'} pbcall(S, t) return keys(t)"),
            "_finished=true _name=\"w_main\" _pbclass=W _pbgroup=WG _pbtype=4");
  EXPECT_EQ(Lookups(), "FindGroup(\"w_main\",7); FindClass(group(w_main),\"w_main\")");
}

// A class the host does not know resolves to nothing, and that is recorded: no empty handle is
// passed on to the host, and later calls see an empty class (31 then looks for a global
// function of the method's name).
TEST_F(ProtocolTest, UnknownClassRecordsEmptyHandles) {
  vm.addGlobalFunction("seven", "L", [](testhost::Vm&, testhost::CallContext& c) {
    c.setResult(Value::Long(7));
  });
  Run("t = {_pbtype = 3, _name = 'u_missing'}");
  vm.clearLog();
  EXPECT_EQ(Eval("pbcall(S, t) return keys(t)"), "_finished=true _name=\"u_missing\" _pbtype=3");
  EXPECT_EQ(Lookups(), "FindGroup(\"u_missing\",6)");
  for (int i = 0; i < 2; ++i) {
    vm.clearLog();
    EXPECT_EQ(Eval("return pbcall(S, t, {_pbtype = 31, _name = 'seven', _sign = 'L'})"), "7");
    EXPECT_EQ(Lookups(), "FindGroup(\"seven\",2); FindClass(group(seven),\"seven\")");
  }
  EXPECT_EQ(Eval("return keys(t)"), "_finished=true _name=\"u_missing\" _pbtype=3");
}

TEST_F(ProtocolTest, MissingClassNameResolvesToNothingWithoutAHostCall) {
  vm.clearLog();
  EXPECT_EQ(Eval("local t = {_pbtype = 3} pbcall(S, t) return keys(t)"), "_finished=true _pbtype=3");
  EXPECT_EQ(Eval("local t = {_pbtype = 4, _name = {}} pbcall(S, t) return keys(t)"),
            "_finished=true _name=table _pbtype=4");
  EXPECT_EQ(Lookups(), "");
}

// A numeric `_name` is taken in its string form; the table keeps the number.
TEST_F(ProtocolTest, NumericClassNameIsLookedUpAsText) {
  vm.clearLog();
  EXPECT_EQ(Eval("local t = {_pbtype = 3, _name = 12} pbcall(S, t) return keys(t)"),
            "_finished=true _name=12 _pbtype=3");
  EXPECT_EQ(Lookups(), "FindGroup(\"12\",6)");
}

TEST_F(ProtocolTest, ObjectKindsRecordTheClassAndNeverAGroup) {
  pbobject obj = vm.newObject(calc);
  Publish("O", obj);
  for (const char* kind : {"20", "32", "1000", "2147483647", "20.5"}) {
    vm.clearLog();
    EXPECT_EQ(Eval(std::string("local t = {_pbtype = ") + kind +
                   ", _pbobject = O, _name = 'calc'} pbcall(S, t) return keys(t)"),
              std::string("_finished=true _name=\"calc\" _pbclass=C _pbobject=O _pbtype=") + kind)
        << kind;
    EXPECT_EQ(Lookups(), "GetClass(" + vm.describe(obj) + ")") << kind;
  }
}

// An object target without an object handle resolves to nothing; a full userdata is Lua's own
// memory, not a handle, and counts as none.
TEST_F(ProtocolTest, ObjectKindWithoutAHandleRecordsNothingButFinished) {
  for (const char* object : {"nil", "io.stdout", "'obj'", "42"}) {
    vm.clearLog();
    EXPECT_EQ(Eval(std::string("local t = {_pbtype = 20, _pbobject = ") + object +
                   "} pbcall(S, t) return tostring(rawget(t, '_finished')) .. ' ' .. "
                   "tostring(rawget(t, '_pbclass')) .. ' ' .. tostring(rawget(t, '_pbgroup'))"),
              "true nil nil")
        << object;
    EXPECT_EQ(Lookups(), "") << object;
  }
}

// `_pbtype` is a number truncated toward zero to 32 bits; what does not fit, and NaN, resolve
// nothing. Each target carries a name and an object, so any kind shows by its lookup.
TEST_F(ProtocolTest, TargetKindIsTheTruncatedNumber) {
  pbobject obj = vm.newObject(calc);
  Publish("O", obj);
  const std::string getClass = "GetClass(" + vm.describe(obj) + ")";
  const std::string userObject = "FindGroup(\"u_calc\",6); FindClass(group(u_calc),\"u_calc\")";
  const std::string window = "FindGroup(\"u_calc\",7)";
  struct Case {
    const char* pbtype;
    std::string lookups;  // empty: nothing resolved and nothing recorded
  };
  const std::vector<Case> cases = {
      {"3", userObject},
      {"'3'", userObject},
      {"3.9", userObject},
      {"'3.9'", userObject},
      {"' 0x3 '", userObject},
      {"3.0", userObject},
      {"4.99", window},
      {"19.999", ""},
      {"20", getClass},
      {"2^31 - 1", getClass},
      {"nil", ""},
      {"-0.5", ""},
      {"2^31", ""},
      {"2^32 + 3", ""},
      {"math.tointeger(2^31)", ""},
      {"2^53", ""},
      {"math.maxinteger", ""},
      {"1e300", ""},
      {"math.huge", ""},
      {"0/0", ""},
      {"-(0/0)", ""},
      {"-2^31", ""},
      {"'three'", ""},
      {"true", ""},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    vm.clearLog();
    EXPECT_EQ(Eval(std::string("local t = {_pbtype = ") + c.pbtype +
                   ", _name = 'u_calc', _pbobject = O} pbcall(S, t) "
                   "return tostring(rawget(t, '_finished'))"),
              c.lookups.empty() ? "nil" : "true")
        << c.pbtype;
    EXPECT_EQ(Lookups(), c.lookups) << c.pbtype;
  }
}

// A recorded descriptor is taken as it stands: handles only from light userdata, no host call,
// `_pbtype` and `_name` not consulted.
TEST_F(ProtocolTest, RecordedDescriptorIsTakenWithoutLookup) {
  Run("t = {_finished = 1, _pbtype = 3, _name = 'u_other', _pbgroup = 'not a handle', _pbclass = C}");
  vm.clearLog();
  EXPECT_EQ(Eval("return pbcall(S, t, {_pbtype = 31, _name = 'twice', _sign = 'LL'}, 4)"), "8");
  EXPECT_EQ(Lookups(), "");
  EXPECT_EQ(Eval("return keys(t)"),
            "_finished=1 _name=\"u_other\" _pbclass=C _pbgroup=\"not a handle\" _pbtype=3");
}

// Lua may mark a descriptor recorded itself: with only `_pbobject`, the operation gets that
// object, and an empty group and class.
TEST_F(ProtocolTest, FinishedSetByLuaWithOnlyAnObject) {
  Run("made = pbcall(S, {_pbtype = 3, _name = 'u_calc'}, {_pbtype = 41})");
  pbobject obj = vm.objectsOf(calc).at(0);
  ASSERT_EQ(vm.globalRefs(obj), 1);
  Run("t = {_finished = true, _pbobject = made._pbobject}");
  vm.clearLog();
  // 31 with an empty class looks up a global function of its name: the class is empty.
  EXPECT_EQ(Eval("return pbcall(S, t, {_pbtype = 31, _name = 'twice', _sign = 'LL'}, 1)"), "1");
  EXPECT_EQ(Lookups(), "FindGroup(\"twice\",2)");
  vm.clearLog();
  EXPECT_EQ(Eval("return tostring(pbcall(S, t, {_pbtype = 42}))"), "true");
  EXPECT_EQ(Lookups(), "");
  EXPECT_EQ(vm.count("RemoveGlobalRef"), 1);
  EXPECT_EQ(vm.globalRefs(obj), 0);
  EXPECT_EQ(Eval("return keys(t)"), "_finished=true _pbobject=userdata");
}

// Clearing `_finished` makes the next call resolve again; `_pbobject` is read on every call.
TEST_F(ProtocolTest, ClearingFinishedResolvesAgain) {
  pbclass other = vm.addUserObject("u_other");
  Publish("C2", other);
  Run("t = {_pbtype = 3, _name = 'u_calc'} pbcall(S, t) t._name = 'u_other'");
  vm.clearLog();
  Run("pbcall(S, t)");
  EXPECT_EQ(Lookups(), "");
  Run("t._finished = nil pbcall(S, t)");
  EXPECT_EQ(Lookups(), "FindGroup(\"u_other\",6); FindClass(group(u_other),\"u_other\")");
  EXPECT_EQ(Eval("return show(t._pbclass)"), "C2");
}

// Codes without an operation end the call after resolution: the operation descriptor comes
// back unchanged, the target is still recorded.
TEST_F(ProtocolTest, CodesWithoutAnOperationReturnTheDescriptor) {
  for (const char* code : {"20", "27", "40", "0", "30", "45", "-21", "2^32 + 21", "nil", "'x'"}) {
    vm.clearLog();
    EXPECT_EQ(Eval(std::string("local t = {_pbtype = 3, _name = 'u_calc'} ") +
                   "local op = {_pbtype = " + code + ", _name = 'twice', _sign = 'LL'} " +
                   "local before = keys(op) local r = pbcall(S, t, op) " +
                   "return tostring(r == op) .. ' ' .. tostring(keys(op) == before) .. ' ' .. keys(t)"),
              "true true _finished=true _name=\"u_calc\" _pbclass=C _pbgroup=G _pbtype=3")
        << code;
    EXPECT_EQ(vm.count("GetMethodID") + vm.count("GetGlobalVarID") + vm.count("NewObject"), 0)
        << code;
  }
}

TEST_F(ProtocolTest, OperationCodeIsTruncatedToo) {
  vm.addGlobal("answer", Value::Long(42));
  for (const char* code : {"21", "21.7", "'21'", "21.0"}) {
    EXPECT_EQ(Eval(std::string("return pbcall(S, nil, {_pbtype = ") + code + ", _name = 'answer'})"),
              "42")
        << code;
  }
  EXPECT_EQ(vm.count("GetGlobalVarID"), 4);
}

// Keys are read and written through the metamethods, on the descriptor's own position.
TEST_F(ProtocolTest, MetamethodsTakePart) {
  vm.addGlobal("answer", Value::Long(42));
  vm.clearLog();
  EXPECT_EQ(Eval("local t = setmetatable({_name = 'u_calc'}, {__index = function(_, k) "
                 "  if k == '_pbtype' then return 3 end end}) "
                 "pbcall(S, t) return keys(t)"),
            "_finished=true _name=\"u_calc\" _pbclass=C _pbgroup=G");
  EXPECT_EQ(Lookups(), "FindGroup(\"u_calc\",6); FindClass(group(u_calc),\"u_calc\")");

  EXPECT_EQ(Eval("return pbcall(S, nil, setmetatable({}, {__index = {_pbtype = 21, _name = 'answer'}}))"),
            "42");

  // Writes go through __newindex, in recording order.
  EXPECT_EQ(Eval("local seen = {} "
                 "local t = setmetatable({}, {"
                 "  __index = {_pbtype = 3, _name = 'u_calc'},"
                 "  __newindex = function(t, k, v) seen[#seen + 1] = k .. '=' .. show(v) rawset(t, k, v) end}) "
                 "pbcall(S, t) return table.concat(seen, ' ')"),
            "_pbgroup=G _pbclass=C _finished=true");

  // The target's keys are read in their order, each once.
  struct Order {
    const char* target;
    const char* read;
  };
  const Order orders[] = {
      {"{_pbtype = 3, _name = 'u_calc'}", "_pbtype _finished _name"},
      {"{_pbtype = 2}", "_pbtype _finished"},
      {"{_pbtype = 20, _name = 'o'}", "_pbtype _finished _pbobject _name"},
      {"{_finished = true, _pbclass = C}", "_pbtype _finished _pbgroup _pbclass _pbobject"},
  };
  for (const Order& o : orders) {
    EXPECT_EQ(Eval(std::string("local raw, seen = ") + o.target + ", {} "
                   "pbcall(S, setmetatable({}, {__index = function(_, k) "
                   "  seen[#seen + 1] = k return raw[k] end})) "
                   "return table.concat(seen, ' ')"),
              o.read)
        << o.target;
  }

  // A proxy whose __index supplies `_finished` is a recorded target.
  vm.clearLog();
  EXPECT_EQ(Eval("local t = setmetatable({}, {__index = {_finished = true, _pbclass = C}}) "
                 "return pbcall(S, t, {_pbtype = 31, _name = 'twice', _sign = 'LL'}, 5)"),
            "10");
  EXPECT_EQ(Lookups(), "");
}

// A metamethod that raises reaches the Lua caller as any error does; the state stays usable and
// the host is left clean (TearDown).
TEST_F(ProtocolTest, RaisingMetamethodsPropagateToTheCaller) {
  struct Case {
    const char* target;
    const char* op;
    const char* message;
  };
  const Case cases[] = {
      {"setmetatable({}, {__index = function() error('no type', 0) end})", "nil", "no type"},
      {"setmetatable({_pbtype = 3, _name = 'u_calc'}, {__newindex = function() error('read only', 0) end})",
       "nil", "read only"},
      {"nil", "setmetatable({}, {__index = function() error('no code', 0) end})", "no code"},
      // The first key read that raises gives the error: `_pbtype`, then `_finished`.
      {"setmetatable({}, {__index = function(_, k) error('read ' .. k, 0) end})", "nil",
       "read _pbtype"},
      {"setmetatable({_pbtype = 3}, {__index = function(_, k) error('read ' .. k, 0) end})", "nil",
       "read _finished"},
  };
  for (const Case& c : cases) {
    pblong top = lua.gettop();
    EXPECT_EQ(Eval(std::string("local ok, err = pcall(pbcall, S, ") + c.target + ", " + c.op +
                   ") return tostring(ok) .. ' ' .. tostring(err)"),
              std::string("false ") + c.message)
        << c.target;
    EXPECT_EQ(lua.gettop(), top);
  }
  EXPECT_EQ(Eval("return 1 + 1"), "2");
}

// pbcall from Lua that runs inside a pbcall: PowerBuilder code that the bridge starts calls
// back into the same n_lua object.
TEST_F(ProtocolTest, ReentrantCallsResolveTheirOwnTargets) {
  testhost::NLua* self = &lua;
  vm.addFunction(calc, "nested", "L", [self](testhost::Vm&, testhost::CallContext& c) {
    pblong status = self->dostring("inner = {_pbtype = 2} pbcall(S, inner)");
    c.setResult(Value::Long(status));
  });
  EXPECT_EQ(Eval("local t = {_pbtype = 3, _name = 'u_calc'} "
                 "local r = pbcall(S, t, {_pbtype = 31, _name = 'nested', _sign = 'L'}) "
                 "return r .. ' ' .. tostring(inner._finished) .. ' ' .. tostring(t._finished)"),
            "0 true true");
}

// Creating an object from a recorded target: the trace has no name to show and must not read
// one; the object is made and handed back all the same.
TEST_F(ProtocolTest, CreateFromARecordedTargetWithoutAName) {
  Run("t = {_pbtype = 3, _name = 'u_calc'} pbcall(S, t)");
  EXPECT_EQ(Eval("made = pbcall(S, t, {_pbtype = 41}) return show(made._pbclass) .. ' ' .. "
                 "tostring(made._finished) .. ' ' .. math.type(made._pbtype)"),
            "C true integer");
  ASSERT_EQ(vm.objectsOf(calc).size(), 1u);
  EXPECT_EQ(Eval("return tostring(pbcall(S, made, {_pbtype = 42}))"), "true");
  EXPECT_EQ(vm.globalRefs(vm.objectsOf(calc).at(0)), 0);
}

}  // namespace

// PowerBuilder script that misuses the Lua stack: bad indices, pops past the bottom, too few
// operands, raising metamethods, bogus keys, a stack pushed to its limit, null arguments.
// None of it may crash the process; a refused call changes nothing and stores -1, a failed
// Lua operation leaves its error object and stores -1, and the state stays usable.
#include <climits>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::Value;

// Lua's registry pseudo-index (-LUAI_MAXSTACK - 1000 in Lua 5.3); below it lie the upvalue
// pseudo-indices.
const pblong kRegistry = -1001000;

// Runs a chunk that must succeed and checks the state still computes.
void ExpectUsable(testhost::NLua& lua) {
  pblong top = lua.gettop();
  EXPECT_EQ(lua.dostring("local t = {} t.x = 40 return t.x + 2"), 0);
  EXPECT_EQ(lua.tolong(-1), std::make_pair(pblong{0}, pblong{42}));
  EXPECT_EQ(lua.spop(1), 0);
  EXPECT_EQ(lua.gettop(), top);
}

class StackSafety : public HostTest {
 protected:
  void Given(const std::string& values) {
    ASSERT_EQ(lua.dostring("return " + values), 0) << values;
  }

  // The stack as types and texts, read without converting any slot: "number:1 string:x".
  std::string Stack() {
    std::string out;
    for (pblong i = 1; i <= lua.gettop(); ++i) {
      lua.call("scopy", {Value::Long(i)});
      lua.setglobal("_probe");
      lua.dostring("return type(_probe) .. ':' .. tostring(_probe):gsub('table: .*', 't')");
      out += (i > 1 ? " " : "") + lua.tostring(-1).second;
      lua.spop(1);
    }
    return out;
  }
};

// Every method that takes an index, and what it does with one that Lua reads as no value
// (above the top) and with one that Lua cannot accept at all.
struct IndexMethod {
  const char* name;
  bool takesKey;     // a second argument, the key of setfield/getfield
  Value sentinel;    // the ref argument's value before the call; null for no ref argument
  Value none;        // what a reader writes for no value
  pblong aboveTop;   // result for an index above the top
  pblong unacceptable;
};

struct BadIndex {
  pblong idx;
  bool aboveTop;
};

TEST_F(StackSafety, BadIndicesChangeNothing) {
  const Value self = Value::Object(lua.handle());
  const IndexMethod methods[] = {
      {"toboolean", false, Value::Bool(true), Value::Bool(false), 0, -1},
      {"tolong", false, Value::Long(77), Value::Long(0), 0, -1},
      {"todouble", false, Value::Double(7.5), Value::Double(0), 0, -1},
      {"tostring", false, Value::String("untouched"), Value::String("value is not string"), 0,
       -1},
      {"topowerobject", false, self, Value::NullObject(), 0, -1},
      {"isboolean", false, {}, {}, 0, 0},
      {"islong", false, {}, {}, 0, 0},
      {"isdouble", false, {}, {}, 0, 0},
      {"isstring", false, {}, {}, 0, 0},
      {"ispowerobject", false, {}, {}, 0, 0},
      {"isnil", false, {}, {}, 0, 0},
      {"istable", false, {}, {}, 0, 0},
      {"isfunction", false, {}, {}, 0, 0},
      {"scopy", false, {}, {}, -1, -1},
      {"sinsert", false, {}, {}, -1, -1},
      {"sremove", false, {}, {}, -1, -1},
      {"sreplace", false, {}, {}, -1, -1},
      {"settable", false, {}, {}, -1, -1},
      {"gettable", false, {}, {}, -1, -1},
      {"setmetatable", false, {}, {}, -1, -1},
      {"nextkey", false, {}, {}, -1, -1},
      {"setfield", true, {}, {}, -1, -1},
      {"getfield", true, {}, {}, -1, -1},
  };
  const BadIndex indices[] = {
      {5, true},      {6, true},      {10000, true},          {INT_MAX, true},
      {0, false},     {-5, false},    {-10000, false},        {kRegistry + 1, false},
      {kRegistry - 1, false},         {kRegistry - 256, false}, {INT_MIN, false},
  };
  // A nil on top, so that the table operations have their operands.
  Given("{}, 'x', nil, nil");
  const std::string before = Stack();
  ASSERT_EQ(before, "table:t string:x nil:nil nil:nil");
  for (const IndexMethod& m : methods) {
    for (const BadIndex& b : indices) {
      SCOPED_TRACE(std::string(m.name) + "(" + std::to_string(b.idx) + ")");
      std::vector<Value> args{Value::Long(b.idx)};
      if (m.takesKey) args.push_back(Value::String("k"));
      bool hasRef = !m.sentinel.isNull() || m.sentinel.isObject();
      if (hasRef) args.push_back(m.sentinel);
      testhost::Result r = lua.call(m.name, args);
      EXPECT_EQ(r.status, PBX_OK);
      EXPECT_EQ(r.value.integer(), b.aboveTop ? m.aboveTop : m.unacceptable);
      if (hasRef) {
        EXPECT_EQ(r.ref(), b.aboveTop ? m.none : m.sentinel);
      }
      ASSERT_EQ(Stack(), before);
    }
  }
  ExpectUsable(lua);
}

// On an empty stack only a read above the top (1) is carried out; -1 names nothing.
TEST_F(StackSafety, IndicesOnAnEmptyStack) {
  struct Case {
    const char* method;
    pblong at0, at1, atMinus1;
  };
  const Case cases[] = {
      {"tolong", -1, 0, -1},   {"isnil", 0, 0, 0},       {"scopy", -1, -1, -1},
      {"sinsert", -1, -1, -1}, {"sremove", -1, -1, -1},  {"sreplace", -1, -1, -1},
      {"gettable", -1, -1, -1}, {"settable", -1, -1, -1}, {"nextkey", -1, -1, -1},
      {"setmetatable", -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(lua.call(c.method, {Value::Long(0)}).value.integer(), c.at0);
    EXPECT_EQ(lua.call(c.method, {Value::Long(1)}).value.integer(), c.at1);
    EXPECT_EQ(lua.call(c.method, {Value::Long(-1)}).value.integer(), c.atMinus1);
    ASSERT_EQ(lua.gettop(), 0);
  }
  ExpectUsable(lua);
}

// A fresh stack filled to the room Lua guarantees: the slot above the top lies beyond it, and
// every reader and type test still answers as for no value.
TEST_F(StackSafety, ReadsJustAboveAFullStackGiveNoValue) {
  const int kGuaranteed = 20;  // LUA_MINSTACK
  testhost::NLua fresh{vm, ext};
  for (int i = 0; i < kGuaranteed; ++i) ASSERT_EQ(fresh.pushnil(), 0);
  const char* tests[] = {"isboolean", "islong", "isdouble", "isstring",
                         "ispowerobject", "isnil", "istable", "isfunction"};
  for (pblong idx : {kGuaranteed + 1, kGuaranteed + 2, INT_MAX}) {
    SCOPED_TRACE(idx);
    for (const char* test : tests) EXPECT_FALSE(fresh.call(test, {Value::Long(idx)}).asBool()) << test;
    EXPECT_EQ(fresh.toboolean(idx), std::make_pair(pblong{0}, false));
    EXPECT_EQ(fresh.tolong(idx), std::make_pair(pblong{0}, pblong{0}));
    EXPECT_EQ(fresh.todouble(idx), std::make_pair(pblong{0}, 0.0));
    EXPECT_EQ(fresh.tostring(idx), std::make_pair(pblong{0}, std::string("value is not string")));
    testhost::Result r = fresh.call("topowerobject", {Value::Long(idx), Value::Object(lua.handle())});
    EXPECT_EQ(r.asLong(), 0);
    EXPECT_EQ(r.ref(), Value::NullObject());
  }
  EXPECT_TRUE(fresh.call("isnil", {Value::Long(kGuaranteed)}).asBool());
  EXPECT_EQ(fresh.gettop(), kGuaranteed);
}

TEST_F(StackSafety, PopsPastTheBottomAreRefused) {
  Given("1, 2, 3");
  for (pblong n : {4, 1000, INT_MAX, -1, -2, INT_MIN}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(lua.spop(n), -1);
    EXPECT_EQ(lua.gettop(), 3);
  }
  EXPECT_EQ(lua.spop(3), 0);
  EXPECT_EQ(lua.spop(1), -1);
  EXPECT_EQ(lua.gettop(), 0);
  ExpectUsable(lua);
}

TEST_F(StackSafety, TheRegistryIsNoSlotToMoveValuesIn) {
  Given("1, 2");
  for (const char* name : {"sinsert", "sremove", "sreplace"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lua.call(name, {Value::Long(kRegistry)}).asLong(), -1);
    EXPECT_EQ(Stack(), "number:1 number:2");
  }
  EXPECT_EQ(lua.call("getfield", {Value::Long(kRegistry), Value::String("_LOADED")}).asLong(), 5);
  EXPECT_EQ(lua.gettop(), 3);
}

TEST_F(StackSafety, TooFewOperandsAreRefused) {
  struct Case {
    const char* start;  // empty for an empty stack
    const char* method;
    std::vector<Value> args;
  };
  const Case cases[] = {
      {"", "setglobal", {Value::String("x")}},
      {"", "getfield", {Value::Long(1), Value::String("k")}},
      {"{}", "settable", {Value::Long(1)}},
      {"{}", "settable", {Value::Long(-1)}},
      {"", "setmetatable", {Value::Long(1)}},
      {"{}, 5", "setmetatable", {Value::Long(1)}},
      {"{}, 'mt'", "setmetatable", {Value::Long(1)}},
      {"5", "setmetatable", {Value::Long(1)}},
      {"5, nil", "nextkey", {Value::Long(1)}},
      {"'abc', 1", "nextkey", {Value::Long(1)}},
      // docall needs its function below the arguments; exactly n values hold none.
      {"1, 2", "docall", {Value::Long(2), Value::Long(0)}},
      {"print", "docall", {Value::Long(1), Value::Long(-1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " from [" + c.start + "]");
    lua.spop(lua.gettop());
    if (*c.start) Given(c.start);
    const std::string before = Stack();
    EXPECT_EQ(lua.call(c.method, c.args).asLong(), -1);
    EXPECT_EQ(Stack(), before);
  }
  ExpectUsable(lua);
}

// A Lua operation that raises: it consumes its operands and leaves the error object where its
// results would be. Each case runs on a fresh object, as some change the globals table.
struct RaisingCase {
  const char* setup;   // a chunk run first
  const char* start;   // values pushed next
  const char* method;
  std::vector<Value> args;
  pblong top;          // stack height afterwards, the error object included
  const char* error;   // a part of the error message on top
};

TEST_F(StackSafety, RaisingOperationsLeaveTheirErrorAndStoreMinusOne) {
  const char* raisingMeta =
      "t = setmetatable({}, {__index = function() error('boom') end,"
      " __newindex = function() error('boom') end})";
  const RaisingCase cases[] = {
      {raisingMeta, "t, 'k'", "gettable", {Value::Long(1)}, 2, "boom"},
      {raisingMeta, "t", "getfield", {Value::Long(1), Value::String("k")}, 2, "boom"},
      {raisingMeta, "t, 'k', 1", "settable", {Value::Long(1)}, 2, "boom"},
      {raisingMeta, "t, 1", "setfield", {Value::Long(-2), Value::String("k")}, 2, "boom"},
      {"setmetatable(_G, {__index = function(_, k) error('no global ' .. k) end})", "",
       "getglobal", {Value::String("missing")}, 1, "no global missing"},
      {"setmetatable(_G, {__newindex = function() error('read-only') end})", "1",
       "setglobal", {Value::String("x")}, 1, "read-only"},
      {"", "'below', 5, 'k'", "gettable", {Value::Long(2)}, 3, "attempt to index a number"},
      {"", "nil", "getfield", {Value::Long(1), Value::String("k")}, 2, "attempt to index a nil"},
      {"", "true, 1", "setfield", {Value::Long(1), Value::String("k")}, 2,
       "attempt to index a boolean"},
      {"", "{}, nil, 1", "settable", {Value::Long(1)}, 2, "index is nil"},
      {"", "{}, 0/0, 1", "settable", {Value::Long(1)}, 2, "index is NaN"},
      {"", "{a = 1}, 'bogus'", "nextkey", {Value::Long(1)}, 2, "invalid key to 'next'"},
      {"", "{a = 1}, {}", "nextkey", {Value::Long(-2)}, 2, "invalid key to 'next'"},
      {"t = setmetatable({}, {}) getmetatable(t).__index = function(s, k) return s[k] end", "t",
       "getfield", {Value::Long(1), Value::String("deep")}, 2, "overflow"},
  };
  for (const RaisingCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " after " + c.setup);
    testhost::NLua fresh{vm, ext};
    ASSERT_EQ(fresh.dostring(c.setup), 0);
    if (*c.start) {
      ASSERT_EQ(fresh.dostring(std::string("return ") + c.start), 0);
    }
    testhost::Result r = fresh.call(c.method, c.args);
    EXPECT_EQ(r.status, PBX_OK);
    EXPECT_EQ(r.asLong(), -1);
    EXPECT_EQ(fresh.gettop(), c.top);
    std::pair<pblong, std::string> message = fresh.tostring(-1);
    EXPECT_NE(message.second.find(c.error), std::string::npos) << message.second;
    EXPECT_EQ(fresh.spop(1), 0);
    ExpectUsable(fresh);
  }
}

TEST_F(StackSafety, ARaisingOperationKeepsWhatLiesBelowItsOperands) {
  lua.dostring("t = setmetatable({}, {__index = function() error('boom') end})");
  Given("'a', 'b', t, 'k'");
  EXPECT_EQ(lua.call("gettable", {Value::Long(3)}).asLong(), -1);
  ASSERT_EQ(lua.gettop(), 4);
  lua.spop(1);
  EXPECT_EQ(Stack(), "string:a string:b table:t");
}

TEST_F(StackSafety, AnErrorObjectNeedNotBeAString) {
  lua.dostring("t = setmetatable({}, {__index = function() error({code = 7}) end})");
  Given("t");
  EXPECT_EQ(lua.call("getfield", {Value::Long(1), Value::String("k")}).asLong(), -1);
  ASSERT_EQ(lua.gettop(), 2);
  EXPECT_EQ(lua.call("getfield", {Value::Long(-1), Value::String("code")}).asLong(), 3);
  EXPECT_EQ(lua.tolong(-1), std::make_pair(pblong{0}, pblong{7}));
}

TEST_F(StackSafety, AThousandPushesSimplyWork) {
  for (pblong i = 0; i < 1000; ++i) {
    ASSERT_EQ(lua.pushlong(i), 0) << i;
    ASSERT_EQ(lua.pushstring("s" + std::to_string(i)), 0) << i;
    ASSERT_EQ(lua.call("scopy", {Value::Long(-1)}).asLong(), 0) << i;
  }
  ASSERT_EQ(lua.gettop(), 3000);
  EXPECT_EQ(lua.tolong(1), std::make_pair(pblong{0}, pblong{0}));
  EXPECT_EQ(lua.tolong(2998), std::make_pair(pblong{0}, pblong{999}));
  EXPECT_EQ(lua.tostring(-2), std::make_pair(pblong{0}, std::string("s999")));
  EXPECT_EQ(lua.tostring(1502), std::make_pair(pblong{0}, std::string("s500")));
  EXPECT_EQ(lua.getglobal("print"), 6);
  EXPECT_EQ(lua.call("sinsert", {Value::Long(1)}).asLong(), 0);
  EXPECT_TRUE(lua.call("isfunction", {Value::Long(1)}).asBool());
  EXPECT_EQ(lua.spop(3001), 0);
  ExpectUsable(lua);
}

// The stack grows to Lua's limit; past it every push, and every operation that needs room to
// run protected, changes nothing and stores -1.
TEST_F(StackSafety, APushWithoutRoomIsRefused) {
  vm.setLogging(false);
  pblong pushed = 0;
  while (pushed < 2000000 && lua.pushlong(pushed) == 0) ++pushed;
  ASSERT_LT(pushed, 2000000);
  ASSERT_GT(pushed, 900000);
  ASSERT_EQ(lua.gettop(), pushed);
  EXPECT_EQ(lua.pushnil(), -1);
  EXPECT_EQ(lua.pushboolean(true), -1);
  EXPECT_EQ(lua.pushdouble(1.5), -1);
  EXPECT_EQ(lua.pushstring("x"), -1);
  EXPECT_EQ(lua.pushpowerobject(lua.handle()), -1);
  EXPECT_EQ(lua.call("scopy", {Value::Long(1)}).asLong(), -1);
  EXPECT_EQ(lua.call("createtable", {Value::Long(0), Value::Long(0)}).asLong(), -1);
  EXPECT_EQ(lua.getglobal("print"), -1);
  EXPECT_EQ(lua.gettop(), pushed);
  EXPECT_EQ(lua.tolong(-1), std::make_pair(pblong{0}, pushed - 1));
  // Reading and rearranging need no room.
  EXPECT_EQ(lua.call("sinsert", {Value::Long(1)}).asLong(), 0);
  EXPECT_EQ(lua.tolong(1), std::make_pair(pblong{0}, pushed - 1));
  EXPECT_EQ(lua.spop(pushed), 0);
  vm.setLogging(true);
  ExpectUsable(lua);
}

TEST_F(StackSafety, NullArguments) {
  struct Case {
    const char* method;
    std::vector<Value> args;
    pblong result;
    const char* stack;
  };
  const Value none;  // a null PowerBuilder value
  const Case cases[] = {
      // A null value is pushed as nil.
      {"pushlong", {none}, 0, "number:1 nil:nil"},
      {"pushstring", {none}, 0, "number:1 nil:nil"},
      // A null index, count, name or key is a call that cannot be carried out.
      {"tolong", {none, Value::Long(77)}, -1, "number:1"},
      {"isnil", {none}, 0, "number:1"},
      {"spop", {none}, -1, "number:1"},
      {"scopy", {none}, -1, "number:1"},
      {"sremove", {none}, -1, "number:1"},
      {"setglobal", {none}, -1, "number:1"},
      {"getglobal", {none}, -1, "number:1"},
      {"getfield", {Value::Long(1), none}, -1, "number:1"},
      {"setfield", {none, Value::String("k")}, -1, "number:1"},
      {"createtable", {none, Value::Long(1)}, -1, "number:1"},
      {"createtable", {Value::Long(1), none}, -1, "number:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    lua.spop(lua.gettop());
    Given("1");
    testhost::Result r = lua.call(c.method, c.args);
    EXPECT_EQ(r.value.integer(), c.result);
    if (!r.refs.empty()) {
      EXPECT_EQ(r.ref(), Value::Long(77));
    }
    EXPECT_EQ(Stack(), c.stack);
  }
}

TEST_F(StackSafety, MisuseInARowLeavesAUsableState) {
  Given("{}, 'k'");
  lua.spop(10);
  lua.call("sremove", {Value::Long(0)});
  lua.call("gettable", {Value::Long(10000)});
  lua.call("nextkey", {Value::Long(2)});
  lua.call("setmetatable", {Value::Long(1)});
  lua.call("sreplace", {Value::Long(kRegistry - 1)});
  lua.call("tostring", {Value::Long(-3), Value::String("")});
  lua.call("nextkey", {Value::Long(1)});  // 'k' is no key of the table: raises
  EXPECT_EQ(lua.gettop(), 2);
  EXPECT_EQ(Stack().rfind("table:t string:", 0), 0u);
  lua.spop(2);
  ExpectUsable(lua);
}

}  // namespace

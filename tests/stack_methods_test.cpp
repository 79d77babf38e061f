// The stack and value methods of n_lua, called by name as PowerBuilder script calls them:
// what each pushes, reads, tests, moves and looks up, and how values convert on the way.
#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::Value;

// Lua's registry pseudo-index (-LUAI_MAXSTACK - 1000 in Lua 5.3).
const pblong kRegistry = -1001000;

// Writes a Lua value as Lua code would: 7, 2.0, "x", true, nil; other values by their type.
const char kShow[] = R"(
function _show(v)
  local t = type(v)
  if t == 'string' then return string.format('%q', v) end
  if t == 'number' or t == 'boolean' or t == 'nil' then return tostring(v) end
  return t
end)";

// Fixture whose helpers work on the same Lua stack as the tests. At, Stack and Eval leave its
// height as they found it, so they can be called between two steps of a test. They do write
// globals: _show is defined once per test and _probe is overwritten at each look.
class StackMethods : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The chunk only defines a function and returns nothing, so the stack is still empty when the
    // test body starts. A failure here keeps the body from running, since every look at the stack
    // depends on _show.
    ASSERT_EQ(lua.dostring(kShow), 0);
  }

  // Pushes the values of a Lua expression list.
  void Given(const std::string& values) {
    // The chunk's results stay on the stack in order, so "1, 2" leaves 2 on top. They land above
    // whatever is already there, so a test that needs fixed indices has to empty the stack first.
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(lua.dostring("return " + values), 0) << values;
  }

  // The value at idx, shown through a copy so that the slot itself is not converted.
  std::string At(pblong idx) {
    // The copy is made before anything else is pushed, so a negative idx still counts from the
    // caller's top. setglobal then takes the copy off again. Reading the slot directly with
    // tostring would turn a number in it into text and so change what the test is looking at.
    lua.call("scopy", {Value::Long(idx)});
    lua.setglobal("_probe");
    lua.dostring("return _show(_probe)");
    std::string shown = lua.tostring(-1).second;
    lua.spop(1);
    return shown;
  }

  // The whole stack, bottom first: [1, 2.0, "x"].
  std::string Stack() {
    std::string out = "[";
    pblong top = lua.gettop();
    // The height is read once, which holds because At pushes and pops equally. The separator goes
    // before each value but the first, and an empty stack gives "[]".
    for (pblong i = 1; i <= top; ++i) out += (i > 1 ? ", " : "") + At(i);
    return out + "]";
  }

  // Runs Lua code that returns one value and shows it.
  std::string Eval(const std::string& expr) {
    // The text is pasted in as the argument of _show, so it has to be an expression, not a
    // statement. Only its first value is shown, and a string comes back with its quotes.
    lua.dostring("return _show(" + expr + ")");
    std::string shown = lua.tostring(-1).second;
    lua.spop(1);
    return shown;
  }
};

// Each method, from its own starting stack, does its own operation: the result it stores, the
// ref argument it writes and the stack it leaves.
struct MethodCase {
  const char* start;  // a Lua expression list, pushed first
  const char* method;
  // For a method with a ref argument this includes the value that argument holds before the call,
  // chosen to differ from the expected one so that a method that writes nothing fails.
  std::vector<Value> args;
  // What the method returns: the Lua type code for the getters, 1 or 0 for the tests, the height
  // for sgettop, and 0 for plain pushes and moves.
  pblong result;
  const char* stack;  // afterwards
  Value ref;          // the ref argument afterwards; null for methods without one
};

TEST_F(StackMethods, EachMethodDoesItsOwnOperation) {
  // One object serves two rows: it is pushed by pushpowerobject, and it is the starting ref of
  // topowerobject, where the expected null object shows that the old handle was overwritten.
  pbobject obj = vm.newObject(vm.addUserObject("u_thing"));
  // Neighbouring slots differ so that a wrong index or a mixed-up method shows. With "false, 0",
  // toboolean(2) gives true because 0 is true in Lua, while slot 1 would give false. From 1, 2, 3
  // the moves to index 1 all end differently: sinsert gives 3, 1, 2, sremove gives 2, 3, and
  // sreplace gives 3, 2.
  const MethodCase cases[] = {
      {"{k = 5}, 7, 'k'", "setglobal", {Value::String("g")}, 0, "[table, 7]", {}},
      {"7", "getglobal", {Value::String("string")}, 5, "[7, table]", {}},
      {"{k = 5}, 7", "setfield", {Value::Long(1), Value::String("x")}, 0, "[table]", {}},
      {"{k = 5}", "getfield", {Value::Long(1), Value::String("k")}, 3, "[table, 5]", {}},
      {"1", "pushnil", {}, 0, "[1, nil]", {}},
      {"1", "pushboolean", {Value::Bool(false)}, 0, "[1, false]", {}},
      {"1", "pushlong", {Value::Long(-3)}, 0, "[1, -3]", {}},
      {"1", "pushdouble", {Value::Double(2.0)}, 0, "[1, 2.0]", {}},
      {"1", "pushstring", {Value::String("s")}, 0, "[1, \"s\"]", {}},
      {"1", "pushpowerobject", {Value::Object(obj)}, 0, "[1, userdata]", {}},
      {"false, 0", "toboolean", {Value::Long(2), Value::Bool(false)}, 0, "[false, 0]",
       Value::Bool(true)},
      {"7, 'x'", "tolong", {Value::Long(1), Value::Long(-5)}, 0, "[7, \"x\"]", Value::Long(7)},
      {"7, 'x'", "todouble", {Value::Long(-2), Value::Double(-5)}, 0, "[7, \"x\"]",
       Value::Double(7)},
      {"7, 'x'", "tostring", {Value::Long(1), Value::String("")}, 0, "[\"7\", \"x\"]",
       Value::String("7")},
      {"7", "topowerobject", {Value::Long(1), Value::Object(obj)}, 0, "[7]", Value::NullObject()},
      {"true, 1", "isboolean", {Value::Long(1)}, 1, "[true, 1]", {}},
      {"1, 1.5", "islong", {Value::Long(1)}, 1, "[1, 1.5]", {}},
      {"1, 1.5", "isdouble", {Value::Long(2)}, 1, "[1, 1.5]", {}},
      {"1, 's'", "isstring", {Value::Long(-1)}, 1, "[1, \"s\"]", {}},
      {"io.stdout", "ispowerobject", {Value::Long(1)}, 0, "[userdata]", {}},
      {"nil, 1", "isnil", {Value::Long(1)}, 1, "[nil, 1]", {}},
      {"{}, 1", "istable", {Value::Long(1)}, 1, "[table, 1]", {}},
      {"print, 1", "isfunction", {Value::Long(1)}, 1, "[function, 1]", {}},
      {"1, 2, 3", "spop", {Value::Long(2)}, 0, "[1]", {}},
      {"1, 2, 3", "scopy", {Value::Long(1)}, 0, "[1, 2, 3, 1]", {}},
      {"1, 2, 3", "sinsert", {Value::Long(1)}, 0, "[3, 1, 2]", {}},
      {"1, 2, 3", "sremove", {Value::Long(1)}, 0, "[2, 3]", {}},
      {"1, 2, 3", "sreplace", {Value::Long(1)}, 0, "[3, 2]", {}},
      {"1, 2, 3", "sgettop", {}, 3, "[1, 2, 3]", {}},
      {"1", "createtable", {Value::Long(4), Value::Long(2)}, 0, "[1, table]", {}},
      // The sizes are hints: a negative one asks for no room.
      {"1", "createtable", {Value::Long(-1), Value::Long(INT_MIN)}, 0, "[1, table]", {}},
      {"{}, 'k', 7", "settable", {Value::Long(1)}, 0, "[table]", {}},
      {"{k = 'v'}, 'k'", "gettable", {Value::Long(1)}, 4, "[table, \"v\"]", {}},
      {"{}, {}", "setmetatable", {Value::Long(1)}, 1, "[table]", {}},
      {"{k = 5}, nil", "nextkey", {Value::Long(1)}, 1, "[table, \"k\", 5]", {}},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " from " + c.start);
    // Rows share one Lua state, so the leftovers of the previous row are dropped before the
    // expected indices can hold.
    lua.spop(lua.gettop());
    Given(c.start);
    // Given has already made host calls. Clearing after it leaves only the entries of the method
    // under test.
    vm.clearLog();
    testhost::Result r = lua.call(c.method, c.args);
    EXPECT_EQ(r.status, PBX_OK);
    EXPECT_EQ(r.value.integer(), c.result);
    // A null object is an expected result too, for topowerobject, so being null alone does not
    // mean that the row has no ref argument.
    if (!c.ref.isNull() || c.ref.isObject()) {
      EXPECT_EQ(r.ref(), c.ref);
      // A ref argument is the method's output: written, never read.
      for (const std::string& entry : vm.log()) {
        // rfind with position 0 is a "starts with" test. Arguments are numbered from 0, so arg1 is
        // the second one, the ref that follows idx.
        if (entry.rfind("arg1.", 0) == 0) {
          EXPECT_EQ(entry.rfind("arg1.Set", 0), 0u) << entry;
        }
      }
    }
    // Stack() calls methods of its own, so it comes after the log has been read.
    EXPECT_EQ(Stack(), c.stack);
  }
}

// SetUp has already run a chunk by now, so this also shows that defining _show leaves nothing
// behind.
TEST_F(StackMethods, ANewObjectHasAnEmptyStack) { EXPECT_EQ(lua.gettop(), 0); }

TEST_F(StackMethods, PushesMakeOneValueOfTheirOwnKind) {
  struct Case {
    const char* method;
    Value arg;
    // As _show writes it, so a string carries its quotes and "12" stays distinct from the number
    // 12.
    const char* pushed;
  };
  // The boolean patterns 0x0100 and 0x0200 have a zero low byte: narrowing to 8 bits before the
  // test would turn them into false. The smallest long is written as -2147483647 - 1 because
  // 2147483648 does not fit a 32-bit long before the minus applies.
  const Case cases[] = {
      {"pushlong", Value::Long(-1), "-1"},
      {"pushlong", Value::Long(2147483647), "2147483647"},
      {"pushlong", Value::Long(-2147483647 - 1), "-2147483648"},
      {"pushdouble", Value::Double(2.0), "2.0"},
      {"pushdouble", Value::Double(-0.5), "-0.5"},
      // In double precision: as a float 0.1 would show as 0.10000000149012.
      {"pushdouble", Value::Double(0.1), "0.1"},
      {"pushboolean", Value::Bool(true), "true"},
      // A boolean is a 16-bit value: any nonzero one is true.
      {"pushboolean", Value::BoolBits(-1), "true"},
      {"pushboolean", Value::BoolBits(2), "true"},
      {"pushboolean", Value::BoolBits(0x0100), "true"},
      {"pushboolean", Value::BoolBits(0x0200), "true"},
      {"pushboolean", Value::BoolBits(0), "false"},
      {"pushstring", Value::String(""), "\"\""},
      {"pushstring", Value::String("12"), "\"12\""},
      // A null PowerBuilder value reaches Lua as nil.
      {"pushlong", Value::Null(pbvalue_long), "nil"},
      {"pushdouble", Value::Null(pbvalue_double), "nil"},
      {"pushboolean", Value::Null(pbvalue_boolean), "nil"},
      {"pushstring", Value::Null(pbvalue_string), "nil"},
      {"pushpowerobject", Value::NullObject(), "nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.arg.str());
    Given("'below'");
    EXPECT_EQ(lua.call(c.method, {c.arg}).asLong(), 0);
    // The value underneath shows that exactly one value was added and nothing below it was
    // touched.
    EXPECT_EQ(Stack(), std::string("[\"below\", ") + c.pushed + "]");
    lua.spop(2);
  }
}

TEST_F(StackMethods, PushedNumbersKeepTheirSubtype) {
  lua.pushlong(-1);
  lua.pushdouble(2.0);
  // The last push is on top, so f takes 2.0 first and i then gets -1.
  lua.setglobal("f");
  lua.setglobal("i");
  EXPECT_EQ(Eval("math.type(i)"), "\"integer\"");
  EXPECT_EQ(Eval("math.type(f)"), "\"float\"");
  EXPECT_EQ(Eval("i == -1 and f == 2"), "true");
}

// What each read method writes for one value, and which type tests it passes.
struct ConversionCase {
  const char* value;  // a Lua expression
  // 0 also stands for "no conversion", as for 2.5 or 'abc', so the number alone does not tell a
  // real zero from a failed read.
  pblong tolong;
  pbdouble todouble;
  bool toboolean;
  // Names joined by single spaces, in the order of the tests array below; another order there
  // would fail every row with several names.
  const char* tests;  // the type tests that are true, in declaration order
};

TEST_F(StackMethods, ReadsConvertAsLuaDoes) {
  // Reading and testing differ: 2.0 and '10' read as longs but fail islong, which wants an integer
  // subtype, while any number passes isstring because it converts to text. For values out of
  // range, 4294967297 is 2^32 + 1 and leaves 1, and -2147483649 wraps to 2147483647. 2^63 fits no
  // 64-bit integer at all, so it gives 0.
  const ConversionCase cases[] = {
      {"-1", -1, -1, true, "islong isdouble isstring"},
      {"2.0", 2, 2, true, "isdouble isstring"},
      {"2.5", 0, 2.5, true, "isdouble isstring"},
      {"'10'", 10, 10, true, "isdouble isstring"},
      {"' 0x10 '", 16, 16, true, "isdouble isstring"},
      {"'2.5'", 0, 2.5, true, "isdouble isstring"},
      {"'abc'", 0, 0, true, "isstring"},
      {"''", 0, 0, true, "isstring"},
      // The low 32 bits of a value outside the long range.
      {"2147483648", -2147483647 - 1, 2147483648.0, true, "islong isdouble isstring"},
      {"2^31", -2147483647 - 1, 2147483648.0, true, "isdouble isstring"},
      {"4294967296", 0, 4294967296.0, true, "islong isdouble isstring"},
      {"2^32", 0, 4294967296.0, true, "isdouble isstring"},
      {"4294967297", 1, 4294967297.0, true, "islong isdouble isstring"},
      {"-2147483649", 2147483647, -2147483649.0, true, "islong isdouble isstring"},
      {"2^63", 0, 9223372036854775808.0, true, "isdouble isstring"},
      {"0", 0, 0, true, "islong isdouble isstring"},
      {"false", 0, 0, false, "isboolean"},
      {"true", 0, 0, true, "isboolean"},
      {"nil", 0, 0, false, "isnil"},
      {"{}", 0, 0, true, "istable"},
      {"print", 0, 0, true, "isfunction"},
      {"function() end", 0, 0, true, "isfunction"},
      {"io.stdout", 0, 0, true, ""},
  };
  const char* const tests[] = {"isboolean", "islong",  "isdouble", "isstring",
                               "ispowerobject", "isnil", "istable",  "isfunction"};
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.value);
    Given(std::string("'below', ") + c.value);
    std::string passed;
    for (const char* test : tests) {
      testhost::Result r = lua.call(test, {Value::Long(-1)});
      ASSERT_EQ(r.value.type(), pbvalue_boolean);
      if (r.asBool()) passed += std::string(passed.empty() ? "" : " ") + test;
      // With 'below' in slot 1, index 2 names the same slot as -1, so both ways of counting must
      // agree.
      EXPECT_EQ(lua.call(test, {Value::Long(2)}).asBool(), r.asBool()) << test;
    }
    EXPECT_EQ(passed, c.tests);
    // tostring is left out of these reads because it would change the slot under the ones that
    // follow.
    EXPECT_EQ(lua.tolong(-1), std::make_pair(pblong{0}, c.tolong));
    EXPECT_EQ(lua.todouble(2), std::make_pair(pblong{0}, c.todouble));
    EXPECT_EQ(lua.toboolean(-1), std::make_pair(pblong{0}, c.toboolean));
    EXPECT_EQ(lua.gettop(), 2);
    lua.spop(2);
  }
}

// Lua keeps only the truth of a boolean, so the 2 that goes in comes out as 1.
TEST_F(StackMethods, TrueIsReadBackAsOne) {
  lua.call("pushboolean", {Value::Int(2)});
  testhost::Result r = lua.call("toboolean", {Value::Long(-1), Value::Bool(false)});
  EXPECT_EQ(r.asLong(), 0);
  // Compared as a number: asBool would accept any nonzero value.
  EXPECT_EQ(r.ref().integer(), 1);
}

TEST_F(StackMethods, ToStringOfANumberTurnsItsSlotIntoText) {
  Given("42, 2.5, -7");
  EXPECT_EQ(lua.tostring(1), std::make_pair(pblong{0}, std::string("42")));
  EXPECT_EQ(lua.tostring(2), std::make_pair(pblong{0}, std::string("2.5")));
  // Slot 3 has not been read yet, so it is still a number.
  EXPECT_EQ(Stack(), "[\"42\", \"2.5\", -7]");
  // The slot now holds the string "42": it is no longer an integer, but it still converts, so
  // isdouble passes and tolong still gives 42.
  EXPECT_FALSE(lua.call("islong", {Value::Long(1)}).asBool());
  EXPECT_TRUE(lua.call("isstring", {Value::Long(1)}).asBool());
  EXPECT_TRUE(lua.call("isdouble", {Value::Long(1)}).asBool());
  EXPECT_EQ(lua.tolong(1), std::make_pair(pblong{0}, pblong{42}));
  // A relative index converts the same slot.
  EXPECT_EQ(lua.tostring(-1), std::make_pair(pblong{0}, std::string("-7")));
  EXPECT_EQ(Stack(), "[\"42\", \"2.5\", \"-7\"]");
}

TEST_F(StackMethods, ToStringOfWhatIsNoStringOrNumber) {
  Given("{}, true, nil, print");
  for (pblong idx = 1; idx <= 4; ++idx) {
    SCOPED_TRACE(idx);
    // The result is 0 as after a successful read, so a caller has only the text to go by, and a
    // string holding the same words looks alike.
    EXPECT_EQ(lua.tostring(idx), std::make_pair(pblong{0}, std::string("value is not string")));
  }
  EXPECT_EQ(Stack(), "[table, true, nil, function]");
}

TEST_F(StackMethods, TextWithHighBytesRoundTrips) {
  // The host's text for Lua's bytes "caf\xc3\xa9 \x80\xff\x7f".
#if defined(MOONBRIDGE_UNICODE)
  const Value text = Value::String(testhost::HostString(PBT("caf\u00E9 \xDC80\xDCFF\x7F")));
#else
  const Value text = Value::String("caf\xc3\xa9 \x80\xff\x7f");
#endif
  EXPECT_EQ(lua.call("pushstring", {text}).asLong(), 0);
  EXPECT_EQ(lua.call("tostring", {Value::Long(-1), Value::String("")}).ref(), text);
  lua.setglobal("s");
  // Lua counts bytes: 3 for "caf", 2 for the accented letter, 1 for the space and 3 for the rest
  // make 9. The third from the end is 0x80, or 128.
  EXPECT_EQ(Eval("#s"), "9");
  EXPECT_EQ(Eval("s:byte(-3)"), "128");
}

TEST_F(StackMethods, ReadsOneAboveTheTopGiveNoValue) {
  Given("true");
  // An index above the top holds no value at all, which Lua keeps apart from a nil stored in a
  // slot.
  EXPECT_FALSE(lua.call("isnil", {Value::Long(2)}).asBool());
  EXPECT_EQ(lua.toboolean(2), std::make_pair(pblong{0}, false));
  EXPECT_EQ(lua.tolong(2), std::make_pair(pblong{0}, pblong{0}));
  EXPECT_EQ(lua.todouble(2), std::make_pair(pblong{0}, 0.0));
  EXPECT_EQ(lua.tostring(2), std::make_pair(pblong{0}, std::string("value is not string")));
  // The ref starts as a live handle, so the null object below must have been written by the call.
  testhost::Result r = lua.call("topowerobject", {Value::Long(2), Value::Object(lua.handle())});
  EXPECT_EQ(r.asLong(), 0);
  EXPECT_EQ(r.ref(), Value::NullObject());
  EXPECT_EQ(Stack(), "[true]");
}

TEST_F(StackMethods, PowerObjectsTravelAsTheirHandle) {
  pbclass cls = vm.addUserObject("u_thing");
  pbobject a = vm.newObject(cls), b = vm.newObject(cls);
  lua.pushpowerobject(a);
  lua.pushpowerobject(b);
  EXPECT_TRUE(lua.call("ispowerobject", {Value::Long(1)}).asBool());
  EXPECT_EQ(lua.topowerobject(1), std::make_pair(pblong{0}, a));
  EXPECT_EQ(lua.topowerobject(-1), std::make_pair(pblong{0}, b));
  // No reference is taken or released for a handle on the stack.
  EXPECT_EQ(vm.globalRefs(a), 0);
  // The stack therefore does not keep an object alive through a global reference.
  EXPECT_EQ(vm.count("AddGlobalRef") + vm.count("RemoveGlobalRef"), 0);
}

TEST_F(StackMethods, AFullUserdataIsNoPowerObject) {
  // type() says "userdata" for this as well as for a pushed object, so only ispowerobject can tell
  // the two apart.
  Given("io.stdout");
  EXPECT_FALSE(lua.call("ispowerobject", {Value::Long(1)}).asBool());
  testhost::Result r = lua.call("topowerobject", {Value::Long(1), Value::Object(lua.handle())});
  EXPECT_EQ(r.asLong(), 0);
  EXPECT_EQ(r.ref(), Value::NullObject());
  // The ref is written once, with the null object, rather than left alone.
  EXPECT_EQ(vm.count("arg1.SetObject"), 1);
}

TEST_F(StackMethods, PopZeroLeavesTheStack) {
  Given("1, 2");
  EXPECT_EQ(lua.spop(0), 0);
  EXPECT_EQ(Stack(), "[1, 2]");
  EXPECT_EQ(lua.spop(2), 0);
  EXPECT_EQ(lua.gettop(), 0);
}

TEST_F(StackMethods, StackMovesByIndex) {
  struct Case {
    const char* method;
    pblong idx;
    const char* stack;
  };
  // Negative indices are resolved before the top is taken off: sreplace(-3) puts 3 into slot 1 and
  // leaves 3, 2. At -1 the value moves onto itself, so sinsert changes nothing and sreplace
  // amounts to a pop.
  const Case cases[] = {
      {"scopy", 1, "[1, 2, 3, 1]"},   {"scopy", -1, "[1, 2, 3, 3]"},
      {"scopy", -3, "[1, 2, 3, 1]"},  {"sinsert", 2, "[1, 3, 2]"},
      {"sinsert", -1, "[1, 2, 3]"},   {"sinsert", -3, "[3, 1, 2]"},
      {"sremove", 2, "[1, 3]"},       {"sremove", -1, "[1, 2]"},
      {"sreplace", 2, "[1, 3]"},      {"sreplace", -1, "[1, 2]"},
      {"sreplace", -3, "[3, 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.idx));
    Given("1, 2, 3");
    EXPECT_EQ(lua.call(c.method, {Value::Long(c.idx)}).asLong(), 0);
    EXPECT_EQ(Stack(), c.stack);
    // The moves leave two, three or four values, so the count to pop is asked for, not fixed.
    lua.spop(lua.gettop());
  }
}

TEST_F(StackMethods, GlobalsAreSetAndFetched) {
  lua.pushstring("hello");
  EXPECT_EQ(lua.setglobal("greeting"), 0);
  EXPECT_EQ(lua.gettop(), 0);
  EXPECT_EQ(Eval("greeting"), "\"hello\"");

  struct Case {
    const char* name;
    // Lua's own type code, as getglobal returns it. An undefined name is no error: it pushes nil
    // and gives 0.
    pblong type;
    const char* pushed;
  };
  lua.dostring("n, s, b, t, u = 1.5, 'x', false, {}, io.stdout");
  const Case cases[] = {
      {"undefined", 0, "nil"}, {"b", 1, "false"},       {"n", 3, "1.5"},
      {"s", 4, "\"x\""},       {"t", 5, "table"},       {"print", 6, "function"},
      {"u", 7, "userdata"},    {"greeting", 4, "\"hello\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lua.getglobal(c.name), c.type);
    EXPECT_EQ(Stack(), std::string("[") + c.pushed + "]");
    lua.spop(1);
  }
  lua.dostring("co = coroutine.create(print)");
  EXPECT_EQ(lua.getglobal("co"), 8);
}

TEST_F(StackMethods, FieldsAndTableEntries) {
  lua.call("createtable", {Value::Long(0), Value::Long(0)});
  lua.pushlong(5);
  EXPECT_EQ(lua.call("setfield", {Value::Long(1), Value::String("k")}).asLong(), 0);
  lua.pushlong(1);
  lua.pushstring("one");
  // Key and value lie above the table, which makes it -3 at the time of the call. Both are popped,
  // and only the table stays.
  EXPECT_EQ(lua.call("settable", {Value::Long(-3)}).asLong(), 0);
  EXPECT_EQ(Stack(), "[table]");
  lua.setglobal("t");
  // 5 from the field k plus a length of 1 from the entry at key 1.
  EXPECT_EQ(Eval("t.k + #t"), "6");
  EXPECT_EQ(Eval("t[1]"), "\"one\"");

  lua.getglobal("t");
  EXPECT_EQ(lua.call("getfield", {Value::Long(-1), Value::String("k")}).asLong(), 3);
  // The table was at -1 only until the first getfield pushed its 5, hence the absolute index from
  // here on. A missing field still pushes a nil.
  EXPECT_EQ(lua.call("getfield", {Value::Long(1), Value::String("none")}).asLong(), 0);
  lua.pushlong(1);
  EXPECT_EQ(lua.call("gettable", {Value::Long(1)}).asLong(), 4);
  EXPECT_EQ(Stack(), "[table, 5, nil, \"one\"]");
}

TEST_F(StackMethods, MetamethodsTakePart) {
  // Reads of absent keys return the key with "!" added. Writes are only logged and never stored,
  // so each later write to the same key would reach the metamethod again.
  lua.dostring("log = {}; t = setmetatable({}, {__index = function(_, k) return k .. '!' end,"
               " __newindex = function(_, k, v) log[#log + 1] = k .. '=' .. v end})");
  lua.getglobal("t");
  lua.pushstring("a");
  EXPECT_EQ(lua.call("gettable", {Value::Long(1)}).asLong(), 4);
  EXPECT_EQ(lua.call("getfield", {Value::Long(1), Value::String("b")}).asLong(), 4);
  lua.pushlong(1);
  EXPECT_EQ(lua.call("setfield", {Value::Long(1), Value::String("c")}).asLong(), 0);
  lua.pushstring("d");
  lua.pushlong(2);
  EXPECT_EQ(lua.call("settable", {Value::Long(1)}).asLong(), 0);
  EXPECT_EQ(Stack(), "[table, \"a!\", \"b!\"]");
  // rawget bypasses __index: the nil shows that setfield went through __newindex and stored
  // nothing in the table itself.
  EXPECT_EQ(Eval("table.concat(log, ' ') .. ' ' .. tostring(rawget(t, 'c'))"),
            "\"c=1 d=2 nil\"");
}

TEST_F(StackMethods, SetMetatableTakesATableOrNil) {
  lua.dostring("t = {}");
  lua.getglobal("t");
  lua.dostring("return {__index = function() return 'meta' end}");
  EXPECT_EQ(lua.call("setmetatable", {Value::Long(1)}).asLong(), 1);
  EXPECT_EQ(Stack(), "[table]");
  EXPECT_EQ(Eval("t.anything"), "\"meta\"");
  lua.pushnil();
  // The nil on top is the new metatable, so the table is at -2. Passing nil removes the metatable,
  // and the nil is popped like a table would be.
  EXPECT_EQ(lua.call("setmetatable", {Value::Long(-2)}).asLong(), 1);
  EXPECT_EQ(Eval("t.anything"), "nil");
  EXPECT_EQ(Eval("getmetatable(t)"), "nil");
}

TEST_F(StackMethods, WalkingATableVisitsEachKeyOnce) {
  Given("'below', {10, 20, 30, x = 'a', y = 'b', [true] = 'c'}");
  std::vector<std::string> seen;
  // A nil key asks nextkey for the first pair.
  EXPECT_EQ(lua.pushnil(), 0);
  for (;;) {
    testhost::Result r = lua.call("nextkey", {Value::Long(2)});
    // Any other result ends the test here, since the loop could not go on from an unknown stack.
    ASSERT_TRUE(r.asLong() == 0 || r.asLong() == 1) << r.asLong();
    // At the end nextkey has taken the last key and pushed nothing, so there is nothing to pop.
    if (r.asLong() == 0) break;
    ASSERT_EQ(lua.gettop(), 4);
    // At works on copies, which matters for the key: if 1 were turned into "1" in its slot, the
    // next call would look for a key the table does not have.
    seen.push_back(At(-2) + "=" + At(-1));
    // Six keys are expected; a walk that repeats itself stops here instead of running forever.
    ASSERT_LE(seen.size(), 6u);
    // Only the value goes. The key stays on top as the starting point of the next call.
    lua.spop(1);
  }
  // Lua promises no order for a walk, so the pairs are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"\"x\"=\"a\"", "\"y\"=\"b\"", "1=10", "2=20",
                                            "3=30", "true=\"c\""}));
  EXPECT_EQ(Stack(), "[\"below\", table]");
}

TEST_F(StackMethods, WalkingAnEmptyTableEndsAtOnce) {
  lua.call("createtable", {Value::Long(0), Value::Long(0)});
  lua.pushnil();
  EXPECT_EQ(lua.call("nextkey", {Value::Long(1)}).asLong(), 0);
  EXPECT_EQ(Stack(), "[table]");
}

TEST_F(StackMethods, TheRegistryIsReachableForFields) {
  // _LOADED is the registry's table of loaded modules, so the "string" library can be fetched from
  // it next.
  EXPECT_EQ(lua.call("getfield", {Value::Long(kRegistry), Value::String("_LOADED")}).asLong(), 5);
  EXPECT_EQ(lua.call("getfield", {Value::Long(-1), Value::String("string")}).asLong(), 5);
  lua.spop(2);
  lua.pushstring("kept");
  EXPECT_EQ(lua.call("setfield", {Value::Long(kRegistry), Value::String("moon")}).asLong(), 0);
  // The value was popped, and the registry itself takes no slot on the stack.
  EXPECT_EQ(lua.gettop(), 0);
  EXPECT_EQ(Eval("debug.getregistry().moon"), "\"kept\"");
  EXPECT_TRUE(lua.call("istable", {Value::Long(kRegistry)}).asBool());
  EXPECT_EQ(lua.call("scopy", {Value::Long(kRegistry)}).asLong(), 0);
  lua.setglobal("r");
  EXPECT_EQ(Eval("r == debug.getregistry()"), "true");
}

TEST_F(StackMethods, CreateTableMakesAnEmptyTable) {
  EXPECT_EQ(lua.call("createtable", {Value::Long(100), Value::Long(10)}).asLong(), 0);
  EXPECT_TRUE(lua.call("istable", {Value::Long(1)}).asBool());
  lua.setglobal("t");
  // The length is 0, and next on an empty table returns a single nil, which select counts as 1.
  // One entry would make next return a key and a value, giving at least 2.
  EXPECT_EQ(Eval("#t + select('#', next(t))"), "1");
}

// The sizes are room made in advance: the first for array items, the second for other keys.
// An array item takes less room than a node of the hash part, so a table with room for 1000
// items is the smaller one, and neither is smaller than 1000 values of 8 bytes.
TEST_F(StackMethods, CreateTableMakesTheRoomAskedFor) {
  // Measures the bytes one createtable call adds. The collector is stopped after a full collection
  // so that nothing is freed between the two counts, and restarted so that the second measurement
  // begins alike. collectgarbage counts in units of 1024 bytes. The figure includes the small cost
  // of compiling the measuring chunk, so the checks use bounds and not exact sizes.
  auto grown = [this](pblong items, pblong keys) {
    Run("collectgarbage() collectgarbage('stop') before = collectgarbage('count')");
    EXPECT_EQ(lua.call("createtable", {Value::Long(items), Value::Long(keys)}).asLong(), 0);
    EXPECT_EQ(lua.dostring("return (collectgarbage('count') - before) * 1024"), 0);
    pbdouble bytes = lua.todouble(-1).second;
    lua.spop(2);
    Run("collectgarbage('restart')");
    return bytes;
  };
  const pbdouble items = grown(1000, 0), keys = grown(0, 1000);
  EXPECT_GE(items, 8000);
  EXPECT_GE(keys, 8000);
  EXPECT_LT(items, keys);
}

// Every declared method is dispatched to a handler of its own: none answers -9.
TEST_F(StackMethods, EveryDeclaredMethodIsDispatched) {
  // Has to be changed along with the declarations when a method is added or removed.
  ASSERT_EQ(ext.methods().size(), 39u);
  for (const testhost::Declaration& d : ext.methods()) {
    SCOPED_TRACE(d.name);
    // Called without arguments, so only the status is checked and not what the method returns.
    EXPECT_EQ(lua.call(d.name).status, PBX_OK);
  }
}

// pushstring, createtable and tostring run no metamethod, but what they allocate may run a step
// of the collector and with it __gc finalizers: Lua code. One that raises fails the method as
// its other failures do, -1 with the stack as it was; the next call goes on.
TEST_F(StackMethods, AFinalizerThatRaisesDuringAnAllocationFailsItsMethod) {
  // Always one finalizer pending, which arms the next before it looks at `armed`; with these
  // settings every allocation that may step the collector completes a cycle.
  ASSERT_EQ(lua.dostring("armed, ran = false, 0\n"
                         "local function arm()\n"
                         "  setmetatable({}, {__gc = function()\n"
                         "    arm()\n"
                         "    if armed then ran = ran + 1 error('finalizer raised') end\n"
                         "  end})\n"
                         "end\n"
                         "arm()\n"
                         "collectgarbage('setpause', 0)\n"
                         "collectgarbage('setstepmul', 1000000)"),
            0);
  struct Case {
    const char* method;
    std::function<pblong(testhost::NLua&)> call;
    int pushes;
  };
  const Case cases[] = {
      {"pushstring", [](testhost::NLua& l) { return l.pushstring("a text not made before"); }, 1},
      {"createtable", [](testhost::NLua& l) {
         return l.call("createtable", {Value::Long(0), Value::Long(0)}).asLong();
       }, 1},
      {"tostring", [](testhost::NLua& l) { return l.tostring(1).first; }, 0},
  };
  // Globals that _G holds already: setting and reading them allocates nothing, so steps nothing.
  auto set_armed = [this](bool armed) {
    lua.pushboolean(armed);
    lua.setglobal("armed");
  };
  auto ran = [this] {
    lua.getglobal("ran");
    pblong n = lua.tolong(-1).second;
    lua.spop(1);
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // A full collection first, disarmed: the cycle that the method starts finds one finalizer.
    set_armed(false);
    ASSERT_EQ(lua.dostring("collectgarbage()"), 0);
    lua.pushlong(12345);
    pblong before = ran();
    set_armed(true);
    EXPECT_EQ(c.call(lua), -1);
    EXPECT_EQ(lua.gettop(), 1);
    EXPECT_TRUE(lua.call("islong", {Value::Long(1)}).asBool());  // still the number
    EXPECT_EQ(ran(), before + 1);
    set_armed(false);
    EXPECT_EQ(c.call(lua), 0);
    EXPECT_EQ(lua.gettop(), 1 + c.pushes);
    // tostring turned the number into its text, as it does when nothing fails.
    EXPECT_EQ(lua.call("islong", {Value::Long(1)}).asBool(), c.pushes != 0);
    lua.spop(lua.gettop());
  }
}

}  // namespace

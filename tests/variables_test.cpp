// Variable access from Lua: pbcall operations 21 to 26 on global, shared and instance
// variables of every type, driven through n_lua as PowerBuilder drives it. Every case runs
// against all three families, and after every case the host's accounting must be clean.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::Value;

// The order of the enumerators matters, because ReadOp computes operation codes from their values:
// Global is 0 and gives 21 and 22, Shared is 1 and gives 23 and 24, Instance is 2 and gives 25 and
// 26. Reordering them would send the cases to another family's operations.
enum class Family { Global, Shared, Instance };

// The result becomes the last part of a parameterized test's name, where GoogleTest accepts only
// letters, digits and underscores and needs each name to be unique. The "?" is returned only for a
// value outside the enum.
const char* FamilyName(Family f) {
  switch (f) {
    case Family::Global: return "Global";
    case Family::Shared: return "Shared";
    case Family::Instance: return "Instance";
  }
  return "?";
}


// A case declares a variable with Declare, builds the pbcall source with Call, runs it through
// Eval and checks the host's side with Current. Two pieces of state link these steps: the Lua
// global `target` and the member `object`, both of which follow the latest Declare.
class VariablesTest : public HostTest {
 protected:
  // The base class goes first because the later lines use vm and lua. The group is looked up by
  // the name under which the class was just added. Eval depends on the Lua function `show`, so a
  // failure to define it is fatal and keeps the test body from running.
  void SetUp() override {
    HostTest::SetUp();
    cls = vm.addUserObject("u_thing");
    group = vm.group("u_thing");
    EnableCall();
    ASSERT_EQ(lua.dostring(kShowFunction), 0);
  }

  // Runs `return show(<expr>)`; the rendering, or "error: <message>".
  std::string Eval(const std::string& expr) {
    // The qualified name is needed: an unqualified call would find this function again and recurse
    // without end. The expression is the last argument of `show`, so all of its results reach it.
    return HostTest::Eval("return show(" + expr + ")");
  }

  // Declares the variable in family f and points the Lua global `target` at what holds it:
  // nothing for a global, the class u_thing for a shared variable, a new object of u_thing for
  // an instance variable.
  void Declare(Family f, const std::string& name, pbuint type, const Value& initial) {
    // The type is passed apart from the value so that a variable of type any can be declared with,
    // say, a long inside it. Names must differ within a test, since earlier declarations stay in
    // the same vm.
    switch (f) {
      case Family::Global:
        vm.addGlobal(name, type, initial);
        Run("target = nil");
        break;
      case Family::Shared:
        // The variable is stored under the group, while the Lua target names only the class. A
        // shared case therefore also exercises the step from class to group.
        vm.addShared(group, name, type, initial);
        Run("target = {_pbtype = 3, _name = 'u_thing'}");
        break;
      case Family::Instance:
        // The field is added before the object is made, so the new object has it. Each call makes
        // another object and moves both `object` and `target` to it; values written to an earlier
        // object are then no longer what Current sees.
        vm.addField(cls, name, type, initial);
        object = vm.newObject(cls);
        Publish("obj", object);
        Run("target = {_pbtype = 20, _pbobject = obj, _name = 'obj'}");
        break;
    }
  }

  // Takes the variable's type from the value, so it cannot declare a variable of type any: that
  // needs the overload with an explicit type.
  void Declare(Family f, const std::string& name, const Value& initial) {
    Declare(f, name, initial.type(), initial);
  }

  // Asks the host directly instead of reading through pbcall, so a mistake in the read conversion
  // cannot hide one in the write. For an instance variable it looks at the object of the latest
  // Declare.
  Value Current(Family f, const std::string& name) const {
    switch (f) {
      case Family::Global: return vm.global(name);
      case Family::Shared: return vm.shared(group, name);
      case Family::Instance: return vm.field(object, name);
    }
    return Value();
  }

  // Each family has a pair of neighbouring codes, the read being odd and the write one higher. For
  // Shared this gives 21 + 2 * 1 = 23 to read and 24 to write.
  static int ReadOp(Family f) { return 21 + 2 * static_cast<int>(f); }
  static int WriteOp(Family f) { return ReadOp(f) + 1; }

  // The name is pasted unescaped into a single-quoted Lua literal, so it must not contain a quote
  // or a backslash.
  static std::string Descriptor(int op, const std::string& name) {
    return "{_pbtype = " + std::to_string(op) + ", _name = '" + name + "'}";
  }

  // pbcall with the family's target, the operation on `name`, then `values` (Lua source, may
  // be empty).
  static std::string Call(int op, const std::string& name, const std::string& values = "") {
    // With empty `values` the comma is dropped too, which leaves the descriptor as the last
    // argument; pbcall then sees no value at all, which differs from an explicit nil. `values` may
    // also hold several arguments, as in "'abcde', 3" for a blob and its length.
    return "pbcall(pbsession, target, " + Descriptor(op, name) +
           (values.empty() ? "" : ", " + values) + ")";
  }

  pbclass cls = nullptr;
  pbgroup group = nullptr;
  // Stays null until Declare is called for the Instance family; global and shared cases leave it
  // alone.
  pbobject object = nullptr;
};

// Kept apart from VariablesTest so that TEST_P cases run once per family, while the TEST_F cases
// on the plain fixture run once.
class FamilyTest : public VariablesTest, public ::testing::WithParamInterface<Family> {};

// ---- Reading ---------------------------------------------------------------------------------

struct ReadCase {
  // Serves twice: it is the value to declare and the value that must still be there after the
  // read.
  Value initial;
  // The Lua type, a space and the value, as `show` renders them; strings appear quoted and with
  // zero bytes escaped.
  std::string shown;
};

// Longer than any decimal the host makes: its lent text is still released once copied.
const char kLongDecimal[] =
    "1234567890123456789012345678901234567890123456789012345678901234567890.25";

// The pairs pin width and sign: Int(-1) stays -1 while Uint(65535) stays 65535. BoolBits(0x0100)
// has a zero low byte and must still be true, so looking at one byte is not enough. Real(0.1f)
// shows the digits of the float widened to a double. Decimals, dates and times arrive as strings,
// and a time shows six fraction digits only when it has a fraction.
const std::vector<ReadCase>& ReadCases() {
  static const std::vector<ReadCase> cases = {
      {Value::Int(-1), "integer -1"},
      {Value::Int(32767), "integer 32767"},
      {Value::Uint(65535), "integer 65535"},
      {Value::Long(-1), "integer -1"},
      {Value::Long(INT32_MIN), "integer -2147483648"},
      {Value::Ulong(4294967295u), "integer 4294967295"},
      {Value::LongLong(INT64_MIN), "integer -9223372036854775808"},
      {Value::Byte(255), "integer 255"},
      {Value::Char('A'), "integer 65"},
      {Value::Bool(true), "boolean true"},
      {Value::Bool(false), "boolean false"},
      {Value::BoolBits(0x0100), "boolean true"},
      {Value::BoolBits(0x0200), "boolean true"},
      {Value::Real(0.1f), "float 0.10000000149011612"},
      {Value::Double(2.5), "float 2.5"},
      {Value::Decimal("12.50"), "string \"12.50\""},
      {Value::Decimal(kLongDecimal), "string \"" + std::string(kLongDecimal) + "\""},
      {Value::String("moon"), "string \"moon\""},
      {Value::String(""), "string \"\""},
      {Value::Blob(std::string("ab\0cd", 5)), "string \"ab\\0cd\""},
      {Value::Blob("xyz"), "string \"xyz\""},
      {Value::Blob(""), "string \"\""},
      {Value::Date(2026, 1, 2), "string \"2026-01-02\""},
      {Value::Time(3, 4, 5), "string \"03:04:05\""},
      {Value::Time(3, 4, 5.25), "string \"03:04:05.250000\""},
      {Value::DateTime(2026, 1, 2, 3, 4, 5), "string \"2026-01-02 03:04:05\""},
      {Value::Enum(-3), "integer -3"},
      {Value::Enum(70000), "integer 70000"},
      {Value::NullEnum(), "nil nil"},
  };
  return cases;
}

TEST_P(FamilyTest, ReadsEveryTypeByItsWidth) {
  int n = 0;
  for (const ReadCase& c : ReadCases()) {
    // Numbered names, v0, v1 and so on, keep the cases apart, because every declaration lands in
    // the same vm.
    std::string name = "v" + std::to_string(n++);
    Declare(GetParam(), name, c.initial);
    EXPECT_EQ(Eval(Call(ReadOp(GetParam()), name)), c.shown) << c.initial;
    // A read must not alter its source, so the host's value is compared with the initial one after
    // the conversion.
    EXPECT_EQ(Current(GetParam(), name), c.initial) << "reading changed " << c.initial;
    EXPECT_EQ(vm.leaks(), "") << c.initial;
  }
}

// The rendering "nil nil" is the type nil followed by the value nil, so a zero, an empty string or
// false in place of null would fail. Naming each variable after its type keeps the names distinct.
TEST_P(FamilyTest, NullVariablesReadAsNil) {
  const pbuint types[] = {pbvalue_int,    pbvalue_long,   pbvalue_real,    pbvalue_double,
                          pbvalue_dec,    pbvalue_string, pbvalue_boolean, pbvalue_uint,
                          pbvalue_ulong,  pbvalue_blob,   pbvalue_date,    pbvalue_time,
                          pbvalue_datetime, pbvalue_char, pbvalue_longlong, pbvalue_byte};
  for (pbuint type : types) {
    std::string name = std::string("n_") + testhost::TypeName(type);
    Declare(GetParam(), name, Value::Null(type));
    EXPECT_EQ(Eval(Call(ReadOp(GetParam()), name)), "nil nil") << testhost::TypeName(type);
    EXPECT_EQ(vm.leaks(), "") << testhost::TypeName(type);
  }
}

// A variable of type any converts as what it holds; one that holds nothing is null.
TEST_P(FamilyTest, ReadsAnyAsWhatItHolds) {
  // The explicit pbvalue_any matters here: the shorter overload would declare a plain long and the
  // case would no longer test any.
  Declare(GetParam(), "a_long", pbvalue_any, Value::Long(7));
  EXPECT_EQ(Eval(Call(ReadOp(GetParam()), "a_long")), "integer 7");
  Declare(GetParam(), "a_text", pbvalue_any, Value::String("x"));
  EXPECT_EQ(Eval(Call(ReadOp(GetParam()), "a_text")), "string \"x\"");
  Declare(GetParam(), "a_none", pbvalue_any, Value());
  EXPECT_EQ(Eval(Call(ReadOp(GetParam()), "a_none")), "nil nil");
}

TEST_P(FamilyTest, ObjectVariableHandsItsHandleInTheDescriptor) {
  // A separate object from the one that holds an instance variable, so handing back the holder's
  // handle instead of the variable's value would be noticed.
  pbobject other = vm.newObject(cls);
  Publish("other", other);
  Declare(GetParam(), "o", Value::Object(other));
  int op = ReadOp(GetParam());
  std::string d = Descriptor(op, "o");
  // Three arguments: the descriptor comes back, holding the handle.
  vm.clearLog();
  // The function wrapper keeps the descriptor in a local, so the very table passed in can be
  // compared with the result and then inspected for the handle.
  EXPECT_EQ(Eval("(function() local d = " + d +
                 " local r = pbcall(pbsession, target, d) return r == d and d._pbobject == other"
                 " end)()"),
            "boolean true");
  // Asked as an object, it is read as one: no question about arrays comes first.
  EXPECT_EQ(vm.count("IsGlobalVarObject") + vm.count("IsSharedVarObject") +
                vm.count("IsFieldObject"),
            1)
      << vm.logText();
  EXPECT_EQ(vm.count("IsGlobalVarArray") + vm.count("IsSharedVarArray") + vm.count("IsFieldArray"),
            0)
      << vm.logText();
  // A fourth argument comes back instead; the handle is written all the same.
  EXPECT_EQ(Eval("(function() local d = " + d +
                 " local r = pbcall(pbsession, target, d, 'x') return r == 'x' and"
                 " d._pbobject == other end)()"),
            "boolean true");
  // After both reads no global reference to the object may remain, although its handle was given
  // to Lua twice.
  EXPECT_EQ(vm.globalRefs(other), 0);
}

// `d` and `r` are Lua globals because later chunks inspect them. The handle must exist as a value
// that ispowerobject accepts, yet convert to a null pointer; a plain nil in `_pbobject` would not
// do.
TEST_P(FamilyTest, NullObjectVariableGivesANullHandleNotNil) {
  Declare(GetParam(), "o", Value::NullObject());
  Run("d = " + Descriptor(ReadOp(GetParam()), "o") + " r = pbcall(pbsession, target, d)");
  EXPECT_EQ(Eval("r == d"), "boolean true");
  // Leaves the handle on the Lua stack, where the next two checks find it at index -1. The
  // assertion is fatal because those checks mean nothing without it, and the final spop clears the
  // stack again.
  ASSERT_EQ(lua.dostring("return d._pbobject"), 0);
  EXPECT_TRUE(lua.call("ispowerobject", {Value::Long(-1)}).asBool());
  EXPECT_EQ(lua.topowerobject(-1), std::make_pair(pblong{0}, pbobject{nullptr}));
  lua.spop(lua.gettop());
}

// Getting the same table back is not enough: it must still have entries and must not have gained a
// `_pbobject`, which would present the array as an object.
TEST_P(FamilyTest, ArrayVariableGivesTheDescriptorUnchanged) {
  Declare(GetParam(), "arr", Value::Array(pbvalue_long, {Value::Long(1), Value::Long(2)}));
  EXPECT_EQ(Eval("(function() local d = " + Descriptor(ReadOp(GetParam()), "arr") +
                 " local r = pbcall(pbsession, target, d) return r == d and next(d, nil) ~= nil"
                 " and d._pbobject == nil end)()"),
            "boolean true");
}

// ---- Writing ---------------------------------------------------------------------------------

struct WriteCase {
  // A value that differs from the expected one, where the result is a zero or null, shows that the
  // write really took place.
  Value initial;
  const char* values;  // Lua source of the call values
  Value expected;
};

// Integers keep the low bits of the target's width: 70000 - 65536 = 4464, 40000 - 65536 = -25536,
// 300 - 256 = 44, and 4294967301 = 2^32 + 5 gives 5. What has no integer value, such as 3.5, 'abc'
// or nil, gives 0. The text 'A' is not a number, so a char gets 0, while 65601 = 65536 + 65 gives
// 'A'. Booleans follow Lua's truth, under which 0 is true.
const std::vector<WriteCase>& WriteCases() {
  // For decimals, dates and times, two outcomes must stay distinct: text that does not parse
  // leaves the old value, while nil or another value that is neither string nor number stores
  // null. The number 42 written to a time counts as text that does not parse. Strings end at the
  // first zero byte, but blobs take an explicit length, clamped to between 0 and the size of the
  // data; without one they become empty.
  static const std::vector<WriteCase> cases = {
      {Value::Int(0), "70000", Value::Int(4464)},
      {Value::Int(0), "40000", Value::Int(-25536)},
      {Value::Int(0), "-1", Value::Int(-1)},
      {Value::Int(9), "3.5", Value::Int(0)},
      {Value::Uint(0), "-1", Value::Uint(65535)},
      {Value::Uint(5), "65536", Value::Uint(0)},
      {Value::Long(0), "4294967301", Value::Long(5)},
      {Value::Long(9), "3.5", Value::Long(0)},
      {Value::Long(9), "true", Value::Long(0)},
      {Value::Long(9), "'abc'", Value::Long(0)},
      {Value::Long(9), "nil", Value::Long(0)},
      {Value::Long(9), "", Value::Long(0)},
      {Value::Long(0), "'12'", Value::Long(12)},
      {Value::Long(0), "12.0", Value::Long(12)},
      {Value::Ulong(0), "-1", Value::Ulong(4294967295u)},
      {Value::LongLong(0), "math.mininteger", Value::LongLong(INT64_MIN)},
      {Value::LongLong(0), "2^53", Value::LongLong(9007199254740992)},
      {Value::Byte(0), "300", Value::Byte(44)},
      {Value::Byte(0), "-1", Value::Byte(255)},
      {Value::Char('x'), "'A'", Value::Char(0)},
      {Value::Char(0), "66", Value::Char('B')},
      {Value::Char(0), "65601", Value::Char('A')},
      {Value::Bool(false), "0", Value::Bool(true)},
      {Value::Bool(false), "'x'", Value::Bool(true)},
      {Value::Bool(true), "false", Value::Bool(false)},
      {Value::Bool(true), "nil", Value::Bool(false)},
      {Value::Real(0), "0.1", Value::Real(0.1f)},
      {Value::Real(0), "'2.5'", Value::Real(2.5f)},
      {Value::Real(1), "{}", Value::Real(0)},
      {Value::Double(0), "0.1", Value::Double(0.1)},
      {Value::Double(0), "7", Value::Double(7)},
      {Value::Decimal("1"), "'-12.5'", Value::Decimal("-12.5")},
      {Value::Decimal("1"), "42", Value::Decimal("42")},
      {Value::Decimal("1"), "'abc'", Value::Decimal("1")},
      {Value::Decimal("1"), "nil", Value::Null(pbvalue_dec)},
      {Value::Decimal("1"), "{}", Value::Null(pbvalue_dec)},
      {Value::String("old"), "'moon'", Value::String("moon")},
      {Value::String("old"), "42", Value::String("42")},
      {Value::String("old"), "1.5", Value::String("1.5")},
      {Value::String("old"), "'a\\0b'", Value::String("a")},
      {Value::String("old"), "nil", Value::Null(pbvalue_string)},
      {Value::String("old"), "true", Value::Null(pbvalue_string)},
      {Value::String("old"), "", Value::Null(pbvalue_string)},
      {Value::Blob("old"), "'abcde', 3", Value::Blob("abc")},
      {Value::Blob("old"), "'abcde'", Value::Blob("")},
      {Value::Blob("old"), "'abcde', -1", Value::Blob("")},
      {Value::Blob("old"), "'abcde', 99", Value::Blob("abcde")},
      // The length's low 32 bits as a long, then clamped.
      {Value::Blob("old"), "'abcde', 2^32 + 3", Value::Blob("abc")},
      {Value::Blob("old"), "'abcde', (1 << 32) + 3", Value::Blob("abc")},
      {Value::Blob("old"), "'abcde', 2^31", Value::Blob("")},
      {Value::Blob("old"), "'abcde', 2^32 - 1", Value::Blob("")},
      {Value::Blob("old"), "'abcde', -2^32 + 2", Value::Blob("ab")},
      {Value::Blob("old"), "'a\\0b', 3", Value::Blob(std::string("a\0b", 3))},
      {Value::Blob("old"), "12345, 2", Value::Blob("12")},
      {Value::Blob("old"), "nil, 3", Value::Null(pbvalue_blob)},
      {Value::Date(2000, 1, 1), "'2024-02-29'", Value::Date(2024, 2, 29)},
      {Value::Date(2000, 1, 1), "'2023-02-29'", Value::Date(2000, 1, 1)},
      {Value::Date(2000, 1, 1), "'1.1.2024'", Value::Date(2000, 1, 1)},
      {Value::Date(2000, 1, 1), "'2024-02-29 '", Value::Date(2000, 1, 1)},
      {Value::Date(2000, 1, 1), "nil", Value::Null(pbvalue_date)},
      {Value::Time(1, 2, 3), "'13:14:15'", Value::Time(13, 14, 15)},
      {Value::Time(1, 2, 3), "'13:14:15.500000'", Value::Time(13, 14, 15.5)},
      {Value::Time(1, 2, 3), "'13:14:15.000001'", Value::Time(13, 14, 15.000001)},
      {Value::Time(1, 2, 3), "'24:00:00'", Value::Time(1, 2, 3)},
      {Value::Time(1, 2, 3), "'13:14'", Value::Time(1, 2, 3)},
      {Value::Time(1, 2, 3), "42", Value::Time(1, 2, 3)},
      {Value::Time(1, 2, 3), "false", Value::Null(pbvalue_time)},
      {Value::DateTime(2000, 1, 1, 0, 0, 0), "'2024-01-31 23:59:59.999999'",
       Value::DateTime(2024, 1, 31, 23, 59, 59.999999)},
      {Value::DateTime(2000, 1, 1, 0, 0, 0), "'2024-01-31'",
       Value::DateTime(2000, 1, 1, 0, 0, 0)},
      {Value::DateTime(2000, 1, 1, 0, 0, 0), "nil", Value::Null(pbvalue_datetime)},
      {Value::Enum(1), "7", Value::Enum(7)},
      {Value::Enum(1), "40000", Value::Enum(40000)},
      {Value::Enum(1), "4294967301", Value::Enum(5)},
      {Value::Enum(1), "'x'", Value::Enum(0)},
  };
  return cases;
}

TEST_P(FamilyTest, WritesEveryTypeByLuasConversions) {
  int n = 0;
  for (const WriteCase& c : WriteCases()) {
    std::string name = "w" + std::to_string(n++);
    std::string label = c.initial.str() + " <- " + c.values;
    Declare(GetParam(), name, c.initial);
    // Cleared after Declare, so the UpdateField count below covers the write alone.
    vm.clearLog();
    // rfind with position 0 tests only for a prefix: it gives 0 when the rendering starts with
    // "error" and npos otherwise. The returned value itself is not compared here.
    EXPECT_NE(Eval(Call(WriteOp(GetParam()), name, c.values)).rfind("error", 0), 0u) << label;
    EXPECT_EQ(Current(GetParam(), name), c.expected) << label;
    EXPECT_EQ(vm.count("UpdateField"), GetParam() == Family::Instance ? 1 : 0) << label;
    EXPECT_EQ(vm.leaks(), "") << label;
  }
}

// What reading gives back, written again, stores the same value.
TEST_P(FamilyTest, DatesAndTimesRoundTripThroughTheirText) {
  // The values include the smallest fraction the text can carry, one microsecond, where a lost
  // digit or a rounding to zero would show.
  const Value values[] = {Value::Date(1999, 12, 31), Value::Time(23, 59, 59.5),
                          Value::Time(0, 0, 0.000001),
                          Value::DateTime(2026, 1, 2, 3, 4, 5.123456),
                          Value::DateTime(3000, 12, 31, 0, 0, 0)};
  int n = 0;
  for (const Value& v : values) {
    std::string from = "from" + std::to_string(n), to = "to" + std::to_string(n);
    n++;
    Declare(GetParam(), from, v);
    // For an instance variable this second Declare makes a new object and retargets to it. The
    // read of `from` below still works because that field is already on the class, with its
    // initial value.
    Declare(GetParam(), to, Value::Null(v.type()));
    // Both calls share one chunk, so the text goes from the read to the write as the Lua string
    // itself and not as the rendering of `show`.
    Run("local t = " + Call(ReadOp(GetParam()), from) + " " +
        Call(WriteOp(GetParam()), to, "t"));
    EXPECT_EQ(Current(GetParam(), to), v);
    EXPECT_EQ(vm.leaks(), "") << v;
  }
}

// The last argument comes back after conversion: the number 42 written to a string returns as the
// string "42". For a blob the last argument is the length, so 2 is returned and not the text.
TEST_P(FamilyTest, WriteReturnsTheValueAsItsSlotHoldsIt) {
  Declare(GetParam(), "s", Value::String(""));
  EXPECT_EQ(Eval(Call(WriteOp(GetParam()), "s", "42")), "string \"42\"");
  EXPECT_EQ(Current(GetParam(), "s"), Value::String("42"));
  Declare(GetParam(), "b", Value::Blob(""));
  EXPECT_EQ(Eval(Call(WriteOp(GetParam()), "b", "'abc', 2")), "integer 2");
  // With the operation descriptor last, it comes back.
  EXPECT_EQ(Eval("(function() local d = " + Descriptor(WriteOp(GetParam()), "s") +
                 " return pbcall(pbsession, target, d) == d end)()"),
            "boolean true");
}

// A variable of type any that holds nothing (type code 8) is changed in place through its
// holder: a number is stored as its text, a table as the object in its `_pbobject`. (One that
// holds a value reports that value's type and converts as a variable of that type.)
TEST_P(FamilyTest, WritesAnyThroughItsHolder) {
  pbobject other = vm.newObject(cls);
  Publish("other", other);
  Declare(GetParam(), "a1", pbvalue_any, Value());
  Run(Call(WriteOp(GetParam()), "a1", "42"));
  EXPECT_EQ(Current(GetParam(), "a1"), Value::String("42"));
  Declare(GetParam(), "a2", pbvalue_any, Value());
  Run(Call(WriteOp(GetParam()), "a2", "{_pbobject = other}"));
  EXPECT_EQ(Current(GetParam(), "a2"), Value::Object(other));
  Declare(GetParam(), "a3", pbvalue_any, Value());
  // A table without `_pbobject` still counts as an object, a null one, whereas the nil written to
  // a3's successor a4 gives a null value.
  Run(Call(WriteOp(GetParam()), "a3", "{}"));
  EXPECT_EQ(Current(GetParam(), "a3"), Value::NullObject());
  Declare(GetParam(), "a4", pbvalue_any, Value());
  Run(Call(WriteOp(GetParam()), "a4", "nil"));
  EXPECT_TRUE(Current(GetParam(), "a4").isNull());
  EXPECT_EQ(vm.leaks(), "");
}

// Variables that hold objects or arrays take nothing; an instance variable is still updated,
// once, after the host was asked.
TEST_P(FamilyTest, ObjectsAndArraysTakeNothing) {
  // The table written below offers a valid handle. With the null object and the array, storing it
  // would change the variable, so the comparison shows that nothing was taken.
  pbobject other = vm.newObject(cls);
  Publish("other", other);
  const Value values[] = {Value::Object(other), Value::NullObject(),
                          Value::Array(pbvalue_long, {Value::Long(1)})};
  int n = 0;
  for (const Value& v : values) {
    std::string name = "k" + std::to_string(n++);
    Declare(GetParam(), name, v);
    vm.clearLog();
    Run(Call(WriteOp(GetParam()), name, "{_pbobject = other}"));
    EXPECT_EQ(Current(GetParam(), name), v);
    EXPECT_EQ(vm.count("UpdateField"), GetParam() == Family::Instance ? 1 : 0) << v;
  }
}

// The name function replaces the default numeric suffix, so a failure reads like
// AllFamilies/FamilyTest.NullVariablesReadAsNil/Shared.
INSTANTIATE_TEST_SUITE_P(AllFamilies, FamilyTest,
                         ::testing::Values(Family::Global, Family::Shared, Family::Instance),
                         [](const ::testing::TestParamInfo<Family>& info) {
                           return std::string(FamilyName(info.param));
                         });

// ---- One family's particulars ----------------------------------------------------------------

TEST_F(VariablesTest, InstanceWriteUpdatesTheFieldAfterTheSetter) {
  Declare(Family::Instance, "il_value", Value::Long(0));
  vm.clearLog();
  Run(Call(26, "il_value", "5"));
  // The position of the setter in the host's log, negative if it was not called. The fatal check
  // comes first because any logged UpdateField would be later than a negative index.
  int set = vm.indexOf("SetLongField");
  ASSERT_GE(set, 0) << vm.logText();
  EXPECT_GT(vm.indexOf("UpdateField"), set) << vm.logText();
  EXPECT_EQ(vm.count("UpdateField"), 1);
}

// A handle that the family needs and the target did not give ends the operation before the
// host: Lua receives the last argument.
TEST_F(VariablesTest, TargetsOfTheWrongKindReachNoHost) {
  // Both variables exist under the names used below, so an unknown name cannot be the reason why
  // an operation ends early.
  vm.addShared(group, "ss", Value::Long(3));
  vm.addField(cls, "il", Value::Long(4));
  Publish("obj", vm.newObject(cls));
  struct Case {
    const char* target;
    int op;
    const char* name;
    // The host call that would look up the variable's ID; its count must stay 0, which shows that
    // the operation stopped before that step.
    const char* lookup;
  };
  const Case cases[] = {
      {"{_pbtype = 20, _pbobject = obj}", 23, "ss", "GetSharedVarID"},  // objects have no group
      {"{_pbtype = 20, _pbobject = obj}", 24, "ss", "GetSharedVarID"},
      {"nil", 23, "ss", "GetSharedVarID"},
      {"{_pbtype = 3, _name = 'u_thing'}", 25, "il", "GetFieldID"},  // a class, no object
      {"{_pbtype = 3, _name = 'u_thing'}", 26, "il", "GetFieldID"},
      {"nil", 26, "il", "GetFieldID"},
  };
  for (const Case& c : cases) {
    vm.clearLog();
    // No value follows the descriptor, even for the write operations, so the descriptor is the
    // last argument and must come back as the same table.
    std::string chunk = "(function() local d = " + Descriptor(c.op, c.name) +
                        " return pbcall(pbsession, " + c.target + ", d) == d end)()";
    EXPECT_EQ(Eval(chunk), "boolean true") << chunk;
    EXPECT_EQ(vm.count(c.lookup), 0) << chunk << "\n" << vm.logText();
    EXPECT_EQ(vm.count("UpdateField"), 0) << chunk;
  }
  EXPECT_EQ(vm.shared(group, "ss"), Value::Long(3));
}

TEST_F(VariablesTest, MissingNameReachesNoHost) {
  vm.addGlobal("g", Value::Long(1));
  vm.clearLog();
  EXPECT_EQ(Eval("(function() local d = {_pbtype = 21} return pbcall(pbsession, nil, d) == d"
                 " end)()"),
            "boolean true");
  // A name that is a table is treated like an absent one. The 5 returns because it is the last
  // argument, and the host is not even asked for an ID.
  EXPECT_EQ(Eval("pbcall(pbsession, nil, {_pbtype = 22, _name = {}}, 5)"), "integer 5");
  EXPECT_EQ(vm.count("GetGlobalVarID"), 0) << vm.logText();
  EXPECT_EQ(vm.global("g"), Value::Long(1));
}

// Global variables need no handle: any target, or none, will do.
TEST_F(VariablesTest, GlobalsNeedNoTarget) {
  vm.addGlobal("gl_total", Value::Long(41));
  EXPECT_EQ(Eval("pbcall(pbsession, 'no target', {_pbtype = 21, _name = 'gl_total'})"),
            "integer 41");
  Run("pbcall(pbsession, nil, {_pbtype = 22, _name = 'gl_total'}, 42)");
  EXPECT_EQ(vm.global("gl_total"), Value::Long(42));
  // The operation code is cut to an integer: 21.7 acts as 21, a read. Rounding would make it 22, a
  // write.
  EXPECT_EQ(Eval("pbcall(pbsession, nil, {_pbtype = 21.7, _name = 'gl_total'})"), "integer 42");
}

// The name may come from a metamethod and be collected as soon as nothing holds it; it stays
// valid for as long as the operation uses it.
TEST_F(VariablesTest, NameFromAMetamethod) {
  vm.addGlobal("gs_appname", Value::String("moonbridge demo"));
  // Only `_name` goes through __index, since `_pbtype` is a real key. The name is concatenated at
  // run time and not stored in the table, so nothing in the script holds on to it after the
  // metamethod returns.
  Run("named = setmetatable({_pbtype = 21}, {__index = function(t, k)"
      " if k == '_name' then collectgarbage() return 'gs_' .. 'appname' end end})");
  EXPECT_EQ(Eval("pbcall(pbsession, nil, named)"), "string \"moonbridge demo\"");
}

// Unknown names are the host's business: its ID is passed back and nothing is converted.
TEST_F(VariablesTest, UnknownNameGivesTheLastArgument) {
  // The explicit 'last' tells the returned argument apart from both the descriptor and a nil that
  // a failed read might give.
  EXPECT_EQ(Eval("pbcall(pbsession, nil, {_pbtype = 21, _name = 'nowhere'}, 'last')"),
            "string \"last\"");
  Run("pbcall(pbsession, nil, {_pbtype = 22, _name = 'nowhere'}, 1)");
  EXPECT_EQ(vm.leaks(), "");
}

}  // namespace

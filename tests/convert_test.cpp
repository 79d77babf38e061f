// Value conversion between PowerBuilder value holders and Lua, seen through the holders that a
// function call uses: the result holder going to Lua, the argument holders coming from it.
// Lua calls global functions of the emulated host with pbcall operation 31; every case checks
// what Lua received or what the function received, and that the host's accounting is clean.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::CallContext;
using testhost::Value;
using testhost::Vm;


class ConvertTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    cls = vm.addUserObject("u_thing");
    other = vm.newObject(cls);
    EnableCall();
    ASSERT_EQ(lua.dostring(kShowFunction), 0);
    lua.pushpowerobject(other);
    lua.setglobal("other");
  }

  std::string Eval(const std::string& expr) {
    return HostTest::Eval("return show(" + expr + ")");
  }

  // A global function of that signature whose result is `result`; a new name each time.
  std::string Returning(const std::string& sign, const Value& result) {
    std::string name = "f_r" + std::to_string(functions++);
    bool set = sign[0] != 'Q' && sign.find("[]") == std::string::npos;
    vm.addGlobalFunction(name, sign, [result, set](Vm&, CallContext& ctx) {
      if (set) ctx.setResult(result);
    });
    return name;
  }

  // A global function of that signature that records what its arguments received.
  std::string Taking(const std::string& sign) {
    std::string name = "f_t" + std::to_string(functions++);
    received.clear();
    setters.clear();
    vm.addGlobalFunction(name, sign, [this](Vm&, CallContext& ctx) {
      for (int i = 0; i < ctx.argCount(); i++) {
        received.push_back(ctx.arg(i));
        const char* setter = ctx.argSetter(i);
        setters.push_back(setter ? setter : "none");
      }
    });
    return name;
  }

  static std::string Call(const std::string& name, const std::string& sign,
                          const std::string& values = "") {
    return "pbcall(pbsession, nil, {_pbtype = 31, _name = '" + name + "', _sign = '" + sign +
           "'}" + (values.empty() ? "" : ", " + values) + ")";
  }

  pbclass cls = nullptr;
  pbobject other = nullptr;
  int functions = 0;
  std::vector<Value> received;
  std::vector<std::string> setters;
};

// ---- Holder to Lua ---------------------------------------------------------------------------

struct PushCase {
  const char* sign;
  Value result;
  const char* shown;
};

TEST_F(ConvertTest, ResultHoldersReachLuaByTheirType) {
  const PushCase cases[] = {
      {"I", Value::Int(-1), "integer -1"},
      {"I", Value::Int(-32768), "integer -32768"},
      {"N", Value::Uint(65535), "integer 65535"},
      {"L", Value::Long(-1), "integer -1"},
      {"U", Value::Ulong(4294967295u), "integer 4294967295"},
      {"K", Value::LongLong(INT64_MAX), "integer 9223372036854775807"},
      {"E", Value::Byte(255), "integer 255"},
      {"H", Value::Char('A'), "integer 65"},
      {"B", Value::Bool(true), "boolean true"},
      {"B", Value::Bool(false), "boolean false"},
      {"B", Value::BoolBits(0x0100), "boolean true"},
      {"B", Value::BoolBits(0x0200), "boolean true"},
      {"F", Value::Real(0.1f), "float 0.10000000149011612"},
      {"D", Value::Double(-0.5), "float -0.5"},
      {"M", Value::Decimal("12.50"), "string \"12.50\""},
      {"S", Value::String("Hello"), "string \"Hello\""},
      {"O", Value::Blob(std::string("ab\0cd", 5)), "string \"ab\\0cd\""},
      {"O", Value::Blob("xyz"), "string \"xyz\""},
      {"Y", Value::Date(2026, 1, 2), "string \"2026-01-02\""},
      {"T", Value::Time(3, 4, 5.5), "string \"03:04:05.500000\""},
      {"W", Value::DateTime(2026, 1, 2, 3, 4, 5), "string \"2026-01-02 03:04:05\""},
      // An enumerated value goes as the long it is, in a holder as in a variable.
      {"Xcolor.", Value::Enum(-2), "integer -2"},
      {"Xcolor.", Value::Enum(40000), "integer 40000"},
      {"A", Value::Long(7), "integer 7"},
      {"A", Value::String("any"), "string \"any\""},
      // Null values of every kind are nil.
      {"L", Value::Null(pbvalue_long), "nil nil"},
      {"F", Value::Null(pbvalue_real), "nil nil"},
      {"M", Value::Null(pbvalue_dec), "nil nil"},
      {"S", Value::Null(pbvalue_string), "nil nil"},
      {"B", Value::Null(pbvalue_boolean), "nil nil"},
      {"O", Value::Null(pbvalue_blob), "nil nil"},
      {"Y", Value::Null(pbvalue_date), "nil nil"},
      {"T", Value::Null(pbvalue_time), "nil nil"},
      {"W", Value::Null(pbvalue_datetime), "nil nil"},
      {"Xcolor.", Value::NullEnum(), "nil nil"},
      {"A", Value(), "nil nil"},
      {"Cu_thing.", Value::NullObject(), "nil nil"},
      // Null is the holder's flag, whatever handle it still carries.
      {"Cu_thing.", Value::NullObject(other), "nil nil"},
      // Arrays and routines without a result push nothing: the descriptor comes back.
      {"L[]", Value(), "table"},
      {"Q", Value(), "table"},
  };
  for (const PushCase& c : cases) {
    std::string name = Returning(c.sign, c.result);
    EXPECT_EQ(Eval(Call(name, c.sign)), c.shown) << c.sign << " " << c.result;
    EXPECT_EQ(vm.leaks(), "") << c.sign << " " << c.result;
  }
}

TEST_F(ConvertTest, ObjectResultIsItsHandle) {
  std::string name = Returning("Cu_thing.", Value::Object(other));
  EXPECT_EQ(Eval(Call(name, "Cu_thing.") + " == other"), "boolean true");
  EXPECT_EQ(Eval("type(" + Call(name, "Cu_thing.") + ")"), "string \"userdata\"");
  EXPECT_EQ(vm.globalRefs(other), 0);
}

// A result that converts is what Lua receives, however many call values follow.
TEST_F(ConvertTest, ConvertedResultWinsOverTheLastArgument) {
  std::string name = Returning("LL", Value::Long(3));
  EXPECT_EQ(Eval(Call(name, "LL", "'ignored'")), "integer 3");
}

// ---- Lua to holder ---------------------------------------------------------------------------

struct StoreCase {
  const char* param;   // the parameter's code
  const char* values;  // Lua source of the call values
  Value expected;
  const char* setter;
};

TEST_F(ConvertTest, ArgumentHoldersTakeLuaValuesByTheirType) {
  const StoreCase cases[] = {
      {"I", "70000", Value::Int(4464), "SetInt"},
      {"I", "40000", Value::Int(-25536), "SetInt"},
      {"I", "'x'", Value::Int(0), "SetInt"},
      {"N", "-1", Value::Uint(65535), "SetUint"},
      {"E", "300", Value::Byte(44), "SetByte"},
      {"L", "4294967301", Value::Long(5), "SetLong"},
      {"L", "3.5", Value::Long(0), "SetLong"},
      {"L", "true", Value::Long(0), "SetLong"},
      {"L", "'abc'", Value::Long(0), "SetLong"},
      {"L", "'12'", Value::Long(12), "SetLong"},
      {"L", "12.0", Value::Long(12), "SetLong"},
      {"L", "", Value::Long(0), "SetLong"},
      {"U", "-1", Value::Ulong(4294967295u), "SetUlong"},
      {"K", "math.maxinteger", Value::LongLong(INT64_MAX), "SetLongLong"},
      {"F", "0.1", Value::Real(0.1f), "SetReal"},
      {"D", "0.1", Value::Double(0.1), "SetDouble"},
      {"H", "'A'", Value::Char(0), "SetChar"},
      {"H", "65", Value::Char('A'), "SetChar"},
      {"B", "nil", Value::Bool(false), "SetBool"},
      {"B", "0", Value::Bool(true), "SetBool"},
      {"S", "42", Value::String("42"), "SetString"},
      {"S", "'moon'", Value::String("moon"), "SetString"},
      {"S", "nil", Value::Null(pbvalue_string), "SetToNull"},
      {"S", "{}", Value::Null(pbvalue_string), "SetToNull"},
      {"M", "'1.25'", Value::Decimal("1.25"), "SetDecimal"},
      {"M", "7", Value::Decimal("7"), "SetDecimal"},
      {"M", "false", Value::Null(pbvalue_dec), "SetToNull"},
      {"O", "'abcde', 3", Value::Blob("abc"), "SetBlob"},
      {"O", "'abcde'", Value::Blob(""), "SetBlob"},
      {"O", "'abcde', -4", Value::Blob(""), "SetBlob"},
      {"O", "'abcde', 6", Value::Blob("abcde"), "SetBlob"},
      {"O", "'abcde', 2^32 + 3", Value::Blob("abc"), "SetBlob"},
      {"O", "'abcde', 2^31", Value::Blob(""), "SetBlob"},
      {"O", "'abcde', 2^32 - 1", Value::Blob(""), "SetBlob"},
      {"O", "'abcde', -2^32 + 2", Value::Blob("ab"), "SetBlob"},
      {"O", "'a\\0b', 3", Value::Blob(std::string("a\0b", 3)), "SetBlob"},
      {"O", "nil, 3", Value::Null(pbvalue_blob), "SetToNull"},
      {"Y", "'2024-02-29'", Value::Date(2024, 2, 29), "SetDate"},
      {"Y", "'2024-13-01'", Value::Null(pbvalue_date), "none"},
      {"Y", "'tomorrow'", Value::Null(pbvalue_date), "none"},
      {"T", "'23:59:59.999999'", Value::Time(23, 59, 59.999999), "SetTime"},
      {"T", "'23:60:00'", Value::Null(pbvalue_time), "none"},
      {"W", "'2026-01-02 03:04:05'", Value::DateTime(2026, 1, 2, 3, 4, 5), "SetDateTime"},
      {"W", "'2026-01-02T03:04:05'", Value::Null(pbvalue_datetime), "none"},
      {"W", "nil", Value::Null(pbvalue_datetime), "SetToNull"},
      // any: a table stands for the object in its `_pbobject`; anything else goes as text.
      {"A", "42", Value::String("42"), "SetString"},
      {"A", "{_pbobject = other}", Value::Object(other), "SetObject"},
      {"A", "{}", Value::NullObject(), "SetObject"},
      {"A", "{_pbobject = io.stdout}", Value::NullObject(), "SetObject"},
      {"A", "{_pbobject = 5}", Value::NullObject(), "SetObject"},
      // An enumerated value takes a long's low 32 bits through SetLong.
      {"Xcolor.", "40000", Value::Enum(40000), "SetLong"},
      {"Xcolor.", "4294967301", Value::Enum(5), "SetLong"},
      {"Xcolor.", "7", Value::Enum(7), "SetLong"},
      // An object parameter is given the null object, whatever Lua passed.
      {"Cu_thing.", "{_pbobject = other}", Value::NullObject(), "SetObject"},
      {"Cu_thing.", "other", Value::NullObject(), "SetObject"},
  };
  for (const StoreCase& c : cases) {
    std::string sign = std::string("Q") + c.param;
    std::string label = sign + " <- " + c.values;
    std::string name = Taking(sign);
    EXPECT_NE(Eval(Call(name, sign, c.values)).rfind("error", 0), 0u) << label;
    ASSERT_EQ(received.size(), 1u) << label;
    EXPECT_EQ(received[0], c.expected) << label;
    EXPECT_EQ(setters[0], c.setter) << label;
    EXPECT_EQ(vm.leaks(), "") << label;
  }
}

TEST_F(ConvertTest, ArrayParameterIsLeftAsTheHostPreparedIt) {
  std::string name = Taking("QL[]");
  EXPECT_EQ(Eval(Call(name, "QL[]", "{1, 2}")), "table");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(setters[0], "none");
  EXPECT_TRUE(received[0].isArray());
  EXPECT_TRUE(received[0].items().empty());
}

// A blob takes its length from the next position, which is also the next parameter's value.
TEST_F(ConvertTest, BlobLengthIsTheNextCallValue) {
  std::string name = Taking("QOL");
  Eval(Call(name, "QOL", "'abcde', 3"));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], Value::Blob("abc"));
  EXPECT_EQ(received[1], Value::Long(3));
  name = Taking("QOL");
  Eval(Call(name, "QOL", "'abcde'"));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], Value::Blob(""));
  EXPECT_EQ(received[1], Value::Long(0));
  EXPECT_EQ(vm.leaks(), "");
}

// The table is read at its own position also when more call values follow it.
TEST_F(ConvertTest, AnyTableIsReadAtItsPosition) {
  std::string name = Taking("QAL");
  Eval(Call(name, "QAL", "{_pbobject = other}, 5"));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], Value::Object(other));
  EXPECT_EQ(received[1], Value::Long(5));
}

// The `_pbobject` of an any argument is read through the table's metamethods.
TEST_F(ConvertTest, AnyTableIsReadThroughItsMetamethods) {
  std::string name = Taking("QA");
  Eval(Call(name, "QA", "setmetatable({}, {__index = function() return other end})"));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], Value::Object(other));
}

// A number stored as text is turned into its text in its stack slot; as the last argument it
// is what Lua receives.
TEST_F(ConvertTest, NumberStoredAsTextBecomesTextInItsSlot) {
  std::string name = Taking("QS");
  EXPECT_EQ(Eval(Call(name, "QS", "42")), "string \"42\"");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], Value::String("42"));
}

// What a date, time or datetime result reads as, passed back, is the same value.
TEST_F(ConvertTest, DateTextsRoundTripThroughArguments) {
  const Value values[] = {Value::Date(1000, 1, 1), Value::Time(12, 0, 0.000001),
                          Value::DateTime(2024, 2, 29, 23, 59, 59.999999)};
  const char* codes[] = {"Y", "T", "W"};
  for (int i = 0; i < 3; i++) {
    std::string from = Returning(codes[i], values[i]);
    std::string sign = std::string("Q") + codes[i];
    std::string to = Taking(sign);
    Eval(Call(to, sign, Call(from, codes[i])));
    ASSERT_EQ(received.size(), 1u) << values[i];
    EXPECT_EQ(received[0], values[i]);
    EXPECT_EQ(vm.leaks(), "") << values[i];
  }
}

}  // namespace

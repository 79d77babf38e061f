// The shaped operations (51 to 59, 61 to 63): arrays as Lua tables through variables of the three
// families, arguments and results; objects as arguments; by-reference results; strict
// conversion and its errors. After every test the host's accounting must be clean: no array
// information, call information, lent text or reference left behind, on error paths too.
#include <limits>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::CallContext;
using testhost::Value;
using testhost::Vm;

// Lua helpers: dump(v) renders tables, nested, with integers, floats and strings told apart.
constexpr char kDump[] = R"(
function dump(v)
  if type(v) == 'table' then
    local out = {}
    for i = 1, #v do out[i] = dump(v[i]) end
    return '{' .. table.concat(out, ', ') .. '}'
  end
  if math.type(v) == 'float' then return string.format('%.17g', v) .. 'f' end
  if type(v) == 'string' then return string.format('%q', v) end
  return tostring(v)
end
)";

// Fixture for the variable tests and, through RoutinesTest, for the routine tests. A test drives
// pbcall with Lua chunks and then checks two sides: what the host holds afterwards, through vm,
// and what Lua sees, as text from Eval. A chunk that raises makes Eval give "error: " followed by
// the message, which is how the error cases are compared.
class ShapesTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    EnableCall();
    // Defines dump in the Lua state, so any Eval chunk may call it. It walks a table up to #v, so
    // a hole shows as nil only below the length Lua reports, and keys such as `bounded` are not
    // rendered.
    Run(kDump);
  }
};

// ---- variables ----

struct ArrayCase {
  // Source of a Lua table constructor, pasted into the chunk as the value to write.
  const char* table;  // Lua
  // The host value expected after the write. Its type() also declares the variable, so a new case
  // needs no separate element type.
  Value stored;
  const char* read;   // dump of the value read back
};

// Each case makes a full circle: operation 52 writes the Lua table, the host's value is compared,
// and operation 51 reads it back through dump. The two ends may differ in number kind, because the
// element type decides what Lua gets: {-1, 2.0} in an int array reads back as {-1, 2}, and {0.25,
// 3} in a double array as {0.25f, 3f}.
TEST_F(ShapesTest, ArraysOfEveryElementTypeCrossBothWays) {
  auto A = [](pbuint t, std::vector<Value> v) { return Value::Array(t, std::move(v)); };
  const ArrayCase cases[] = {
      {"{1, -2, 3}", A(pbvalue_long, {Value::Long(1), Value::Long(-2), Value::Long(3)}),
       "{1, -2, 3}"},
      {"{-1, 2.0}", A(pbvalue_int, {Value::Int(-1), Value::Int(2)}), "{-1, 2}"},
      {"{65535}", A(pbvalue_uint, {Value::Uint(65535)}), "{65535}"},
      {"{4294967295}", A(pbvalue_ulong, {Value::Ulong(4294967295u)}), "{4294967295}"},
      {"{-9007199254740993}", A(pbvalue_longlong, {Value::LongLong(-9007199254740993LL)}),
       "{-9007199254740993}"},
      {"{255, 0}", A(pbvalue_byte, {Value::Byte(255), Value::Byte(0)}), "{255, 0}"},
      {"{65}", A(pbvalue_char, {Value::Char(65)}), "{65}"},
      {"{0.5}", A(pbvalue_real, {Value::Real(0.5f)}), "{0.5f}"},
      {"{0.25, 3}", A(pbvalue_double, {Value::Double(0.25), Value::Double(3)}),
       "{0.25f, 3f}"},
      {"{'12.50'}", A(pbvalue_dec, {Value::Decimal("12.50")}), "{\"12.50\"}"},
      {"{'a', 'caf\\xc3\\xa9', ''}",
       A(pbvalue_string, {Value::String("a"), Value::String("caf\xc3\xa9"), Value::String("")}),
       "{\"a\", \"caf\xc3\xa9\", \"\"}"},
      {"{true, false}", A(pbvalue_boolean, {Value::Bool(true), Value::Bool(false)}),
       "{true, false}"},
      {"{'a\\0b'}", A(pbvalue_blob, {Value::Blob(std::string("a\0b", 3))}), "{\"a\\0b\"}"},
      {"{'2026-01-02'}", A(pbvalue_date, {Value::Date(2026, 1, 2)}), "{\"2026-01-02\"}"},
      {"{'03:04:05'}", A(pbvalue_time, {Value::Time(3, 4, 5)}), "{\"03:04:05\"}"},
      {"{'2026-01-02 03:04:05'}", A(pbvalue_datetime, {Value::DateTime(2026, 1, 2, 3, 4, 5)}),
       "{\"2026-01-02 03:04:05\"}"},
      {"{}", A(pbvalue_long, {}), "{}"},
  };
  int i = 0;
  for (const ArrayCase& c : cases) {
    // A fresh name for each case, g_array0, g_array1 and so on, so that no case sees the items or
    // element type of another.
    std::string name = "g_array" + std::to_string(i++);
    // The variable starts with no items, so whatever the comparison finds in it came from the Lua
    // table.
    vm.addGlobal(name, Value::Array(c.stored.type(), {}));
    Run("pbcall(pbsession, nil, {_pbtype = 52, _name = '" + name + "'}, " + c.table + ")");
    EXPECT_EQ(vm.global(name), c.stored) << c.table;
    EXPECT_EQ(Eval("return dump(pbcall(pbsession, nil, {_pbtype = 51, _name = '" + name + "'}))"),
              c.read)
        << c.table;
  }
}

TEST_F(ShapesTest, NullItemsAreHolesAndBoundsAreReadApart) {
  vm.addGlobal("gl_gaps", Value::Array(pbvalue_long, {Value::Long(1), Value::Null(pbvalue_long),
                                                       Value::Long(3)}));
  Run("t = pbcall(pbsession, nil, {_pbtype = 51, _name = 'gl_gaps'})");
  // The items are read one by one rather than with dump, so the check does not rest on what # says
  // about a table with a hole.
  EXPECT_EQ(Eval("return tostring(t[1]) .. ' ' .. tostring(t[2]) .. ' ' .. tostring(t[3])"),
            "1 nil 3");
  // What is stored is the literal table, not t. The array has no fixed bounds, so it grows from
  // three items to the four that the literal's largest key asks for, with nulls at 1 and 3.
  Run("t[3] = nil; t[4] = 4; pbcall(pbsession, nil, {_pbtype = 52, _name = 'gl_gaps'}, "
      "{nil, 2, nil, 4})");
  EXPECT_EQ(vm.global("gl_gaps"),
            Value::Array(pbvalue_long, {Value::Null(pbvalue_long), Value::Long(2),
                                        Value::Null(pbvalue_long), Value::Long(4)}));

  // Index 1 is the first item whatever the lower bound; operation 57 tells the bounds.
  vm.addGlobal("gd_box", Value::BoundedArray(pbvalue_double, {{2, 3}, {0, 2}}));
  // Operation 57 gives one {lower, upper} pair per dimension and a `bounded` field. The field is
  // joined on by hand because dump renders only the integer keys.
  EXPECT_EQ(Eval("local b = pbcall(pbsession, nil, {_pbtype = 57, _name = 'gd_box'})\n"
                 "return dump(b) .. ' ' .. tostring(b.bounded)"),
            "{{2, 3}, {0, 2}} true");
  // An array without fixed bounds reports the range it holds now: four items after the write
  // above, so {1, 4}, with `bounded` false.
  EXPECT_EQ(Eval("local b = pbcall(pbsession, nil, {_pbtype = 57, _name = 'gl_gaps'})\n"
                 "return dump(b) .. ' ' .. tostring(b.bounded)"),
            "{{1, 4}} false");
  // Lua's row 1 lands in the host's row 2 and its column 1 in column 0. The second row gives one
  // value out of three; the places past its end read back as 0, not as null.
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gd_box'}, {{1, 2, 3}, {4}})");
  EXPECT_EQ(Eval("return dump(pbcall(pbsession, nil, {_pbtype = 51, _name = 'gd_box'}))"),
            "{{1f, 2f, 3f}, {4f, 0f, 0f}}");
  // A name the host does not know is no error here: the read gives back its last argument, 'none'.
  EXPECT_EQ(Eval("return pbcall(pbsession, nil, {_pbtype = 57, _name = 'gs_nothere'}, 'none')"),
            "none");
}

// A table's length is its largest positive integer key, not #: every hole below it is a null
// item, in variables and in parameters.
TEST_F(ShapesTest, ATablesLengthIsItsLargestIntegerKey) {
  const Value N = Value::Null(pbvalue_long);
  auto L = [](pblong v) { return Value::Long(v); };
  // The cases separate the largest key from #. In {[5] = 5} items 1 to 4 are null, and Lua itself
  // turns the key 2.0 into the integer 2. Keys such as 'x', 1.5, 0 and -1 add nothing to the
  // length. In the table built by the function, # could rightly answer 1 or 8, since both are
  // borders; the expected length is 8.
  const struct {
    const char* table;
    std::vector<Value> items;
  } cases[] = {
      {"{1, nil, 3}", {L(1), N, L(3)}},
      {"{nil, nil, 3}", {N, N, L(3)}},
      {"{[5] = 5}", {N, N, N, N, L(5)}},
      {"{[2.0] = 2}", {N, L(2)}},
      {"{1, 2, x = 'y', [1.5] = 0, [0] = 0, [-1] = 0}", {L(1), L(2)}},
      {"(function() local t = {1, 2, 3, 4, 5, 6, 7, 8}; for i = 2, 7 do t[i] = nil end; "
       "return t end)()",
       {L(1), N, N, N, N, N, N, L(8)}},
      {"{}", {}},
  };
  // All cases write to this one variable in turn, so the write has to shrink it as well as grow
  // it: {[5] = 5} leaves five items, the next case two, and {} at the end none.
  vm.addGlobal("gl_values", Value::Array(pbvalue_long, {L(7)}));
  // Packs two counts into one long, the items times 100 plus the nulls among them, so a single
  // number checks how the table arrived as a parameter: {1, nil, 3} gives 301 and {[5] = 5} gives
  // 504.
  vm.addGlobalFunction("f_items", "LL[]", [](Vm&, CallContext& c) {
    const Value values = c.arg(0);
    pblong n = 0, nulls = 0;
    for (const Value& v : values.items()) ++n, nulls += v.isNull() ? 1 : 0;
    c.setResult(Value::Long(n * 100 + nulls));
  });
  for (const auto& c : cases) {
    Run(std::string("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gl_values'}, ") + c.table +
        ")");
    // Array equality covers the number of items as well as their values, so a dropped trailing
    // item or a hole stored as 0 fails here.
    EXPECT_EQ(vm.global("gl_values"), Value::Array(pbvalue_long, c.items)) << c.table;
    int nulls = 0;
    for (const Value& v : c.items) nulls += v.isNull() ? 1 : 0;
    EXPECT_EQ(Eval(std::string("return pbcall(pbsession, nil, {_pbtype = 61, "
                               "_name = 'f_items', _sign = 'LL[]'}, ") +
                   c.table + ")"),
              std::to_string(c.items.size() * 100 + static_cast<std::size_t>(nulls)))
        << c.table;
  }
  // Read and written back, an array with null items is the same array.
  vm.addGlobal("gl_gaps", Value::Array(pbvalue_long, {N, L(2), N, L(4)}));
  // The inner read gives {nil, 2, nil, 4}, for which 0, 2 and 4 are all borders that # may return.
  // The outer write must still find four items, or the array would come back shorter.
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gl_gaps'}, "
      "pbcall(pbsession, nil, {_pbtype = 51, _name = 'gl_gaps'}))");
  EXPECT_EQ(vm.global("gl_gaps"), Value::Array(pbvalue_long, {N, L(2), N, L(4)}));

  // Bounded: a key beyond the bounds is an error, a missing row a row as a new array holds it.
  vm.addGlobal("gd_grid", Value::BoundedArray(pbvalue_double, {{1, 2}, {1, 3}}));
  EXPECT_EQ(Eval("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gd_grid'}, {[3] = {1}})"),
            "error: gd_grid item [3] lies outside the array's bounds: dimension 1 holds 2 items "
            "(1 to 2)");
  EXPECT_EQ(Eval("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gd_grid'}, {{[4] = 1}})"),
            "error: gd_grid item [1][4] lies outside the array's bounds: dimension 2 holds 3 "
            "items (1 to 3)");
  // Row 1 is missing as a whole and becomes zeros. In row 2 the nil lies below the row's largest
  // key, so that item becomes null. The same absence thus means a default for a row and a null for
  // an item.
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gd_grid'}, {nil, {1, nil, 3}})");
  EXPECT_EQ(Eval("return dump(pbcall(pbsession, nil, {_pbtype = 51, _name = 'gd_grid'}))"),
            "{{0f, 0f, 0f}, {1f, nil, 3f}}");
}

// Each host question about the variable is asked once per operation.
TEST_F(ShapesTest, EachQuestionAboutTheVariableIsAskedOnce) {
  // One scalar and one blob are enough here: the chunks below vary the operation, `_strict`, nil
  // and the type, and each of them must resolve its variable with a single round of questions.
  vm.addGlobal("gl_total", Value::Long(1));
  vm.addGlobal("gb_data", Value::Blob("x"));
  const char* chunks[] = {
      "pbcall(pbsession, nil, {_pbtype = 51, _name = 'gl_total'})",
      "pbcall(pbsession, nil, {_pbtype = 52, _name = 'gl_total'}, 5)",
      "pbcall(pbsession, nil, {_pbtype = 52, _name = 'gl_total', _strict = false}, 5)",
      "pbcall(pbsession, nil, {_pbtype = 52, _name = 'gl_total'}, nil)",
      "pbcall(pbsession, nil, {_pbtype = 52, _name = 'gb_data'}, 'a\\0b')",
  };
  for (const char* chunk : chunks) {
    // The log adds up across calls, so it is emptied before each chunk; otherwise the count of 1
    // would hold for the first chunk alone.
    vm.clearLog();
    Run(chunk);
    for (const char* op : {"GetGlobalVarID", "IsGlobalVarArray", "IsGlobalVarObject",
                           "GetGlobalVarType"})
      EXPECT_EQ(vm.count(op), 1) << chunk << ": " << op;
  }
  // The last chunk stored three bytes with a zero in the middle. The explicit length 3 is needed,
  // since a std::string made from the bare literal would end at that zero.
  EXPECT_EQ(vm.global("gb_data"), Value::Blob(std::string("a\0b", 3)));
}

// One failing write. The loops that use it supply the text before and after it, so both fields are
// fragments.
struct FitCase {
  // Starts inside the descriptor, right after `_name = `: the quoted name, the closing brace, then
  // the value to write, as in 'gl_values'}, 5.
  const char* table;
  // The message without the "error: " prefix, which the loop adds.
  const char* error;
};

// A table that does not fit is an error that names the item; the variable keeps its value.
TEST_F(ShapesTest, ATableThatDoesNotFitNamesTheItem) {
  vm.addGlobal("gd_grid", Value::BoundedArray(pbvalue_double, {{1, 2}, {1, 3}}));
  vm.addGlobal("gl_values", Value::Array(pbvalue_long, {Value::Long(7)}));
  // Nine dimensions with the bounds 1 to 1, a single item in all, so it is the number of
  // dimensions and not the size that the last case runs into.
  vm.addGlobal("gd_deep",
               Value::BoundedArray(pbvalue_double, std::vector<Value::Bound>(9, {1, 1})));
  const FitCase cases[] = {
      {"'gd_grid'}, {{1}, {2}, {3}, {4}}",
       "gd_grid item [3] lies outside the array's bounds: dimension 1 holds 2 items (1 to 2)"},
      {"'gd_grid'}, {{1, 2, 3, 4}}",
       "gd_grid item [1][4] lies outside the array's bounds: dimension 2 holds 3 items (1 to 3)"},
      {"'gd_grid'}, {{1}, 2}", "gd_grid item [2] expects a table (a row), got integer 2"},
      {"'gd_grid'}, {{1, 'x'}}", "gd_grid item [1][2] expects a double, got string 'x'"},
      {"'gl_values'}, {1, 'x'}", "gl_values item [2] expects a long, got string 'x'"},
      {"'gl_values'}, {1, 2.5}", "gl_values item [2] expects a long, got float 2.5"},
      {"'gl_values'}, {2^31}", "gl_values item [1] expects a long, got float 2147483648.0"},
      {"'gl_values'}, 5", "gl_values expects a table (an array), got integer 5"},
      // More dimensions than the bridge converts: no array to take the table, and an error.
      {"'gd_deep'}, {1}", "gd_deep has no array to take the table"},
  };
  // The chunk has no return statement, so a write that wrongly succeeded would give no error text
  // and the comparison would fail.
  for (const FitCase& c : cases) {
    EXPECT_EQ(Eval(std::string("pbcall(pbsession, nil, {_pbtype = 52, _name = ") + c.table + ")"),
              std::string("error: ") + c.error);
  }
  // Several cases fail only after good items: {{1}, {2}, {3}, {4}} has two valid rows before the
  // third is refused, and {1, 'x'} one valid long. Nothing of them may show, so the grid still
  // equals a newly made one and gl_values still holds its 7.
  EXPECT_EQ(vm.global("gd_grid"), Value::BoundedArray(pbvalue_double, {{1, 2}, {1, 3}}));
  EXPECT_EQ(vm.global("gl_values"), Value::Array(pbvalue_long, {Value::Long(7)}));
}

// Covers the two other families with arrays: operations 53 and 54 read and write a shared variable
// through a class target, 55 and 56 an instance variable through an object target.
TEST_F(ShapesTest, SharedAndInstanceArraysAndObjectArrays) {
  pbclass cls = vm.addUserObject("u_thing");
  vm.addShared(vm.group("u_thing"), "ss_tags", Value::Array(pbvalue_string, {}));
  vm.addField(cls, "il_marks", Value::Array(pbvalue_long, {Value::Long(9)}));
  vm.addField(cls, "io_items", Value::ObjectArray({}, "u_thing"));
  pbobject obj = vm.newObject(cls);
  pbobject other = vm.newObject(cls);
  // Makes the host's object reachable from Lua under the name obj, so that chunks can pass it and
  // compare results with it.
  Publish("obj", obj);
  Publish("other", other);
  // Targets for the chunks below, kept as Lua globals: cls names the class whose shared variables
  // are meant, o wraps the object whose instance variables are meant.
  Run("cls = {_pbtype = 3, _name = 'u_thing'}; o = {_pbtype = 20, _pbobject = obj}");
  Run("pbcall(pbsession, cls, {_pbtype = 54, _name = 'ss_tags'}, {'x', 'y'})");
  EXPECT_EQ(vm.shared(vm.group("u_thing"), "ss_tags"),
            Value::Array(pbvalue_string, {Value::String("x"), Value::String("y")}));
  EXPECT_EQ(Eval("return dump(pbcall(pbsession, cls, {_pbtype = 53, _name = 'ss_tags'}))"),
            "{\"x\", \"y\"}");
  Run("pbcall(pbsession, o, {_pbtype = 56, _name = 'il_marks'}, {1, 2})");
  EXPECT_EQ(vm.field(obj, "il_marks"),
            Value::Array(pbvalue_long, {Value::Long(1), Value::Long(2)}));
  // A changed instance array has to be announced to the host with UpdateField, not only written
  // into the array.
  EXPECT_GT(vm.count("UpdateField"), 0);

  // Object items: handles, a table's _pbobject, nil for the null object.
  Run("pbcall(pbsession, o, {_pbtype = 56, _name = 'io_items'}, "
      "{other, {_pbobject = obj}, nil, other})");
  EXPECT_EQ(vm.field(obj, "io_items"),
            Value::ObjectArray({Value::Object(other), Value::Object(obj), Value::NullObject(),
                                Value::Object(other)},
                               "u_thing"));
  // Object items are compared by identity: a handle read back equals the one that was published,
  // also for the item that was given as a table with _pbobject. The null item is a hole, and #t is
  // 4 because the last item is present.
  EXPECT_EQ(Eval("local t = pbcall(pbsession, o, {_pbtype = 55, _name = 'io_items'})\n"
                 "return tostring(t[1] == other and t[2] == obj and t[3] == nil and #t == 4)"),
            "true");
  // A shorter table leaves the object array's further items null.
  Run("pbcall(pbsession, o, {_pbtype = 56, _name = 'io_items'}, {obj})");
  // Unlike the long array in ATablesLengthIsItsLargestIntegerKey, which shrinks to the table's
  // length, this one keeps its four items: {obj} fills the first and the other three become null
  // objects.
  EXPECT_EQ(vm.field(obj, "io_items"),
            Value::ObjectArray({Value::Object(obj), Value::NullObject(), Value::NullObject(),
                                Value::NullObject()},
                               "u_thing"));
  EXPECT_EQ(Eval("pbcall(pbsession, o, {_pbtype = 56, _name = 'io_items'}, {1})"),
            "error: io_items item [1] expects an object, got integer 1");
}

// The refused writes come first and must leave the variables as they were. Then follow the values
// that do fit, the variables of type any, and last the same target with `_strict = false`.
TEST_F(ShapesTest, ScalarVariablesConvertStrictlyAndUnknownOnesRaise) {
  pbclass cls = vm.addUserObject("u_thing");
  vm.addGlobal("gl_total", Value::Long(5));
  vm.addGlobal("gs_text", Value::String("x"));
  vm.addGlobal("go_thing", Value::NullObject());
  vm.addGlobal("gb_blob", Value::Blob(""));
  vm.addGlobal("gdc_amount", Value::Decimal("1.5"));
  vm.addGlobal("gd_when", Value::Date(2026, 1, 2));
  vm.addGlobal("gr_ratio", Value::Real(0.5f));
  pbobject obj = vm.newObject(cls);
  Publish("obj", obj);
  // A text that Lua reads as a number, or one in a date's form, which the host refuses is no
  // decimal or date either; a finite number beyond a real's range is no real.
  const FitCase cases[] = {
      {"'gl_total'}, 1.5", "gl_total expects a long, got float 1.5"},
      {"'gl_total'}, '12'", "gl_total expects a long, got string '12'"},
      {"'gs_text'}, 42", "gs_text expects a string, got integer 42"},
      {"'go_thing'}, 'x'", "go_thing expects an object, got string 'x'"},
      {"'gl_nothere'}, 1", "no global variable 'gl_nothere'"},
      {"'gdc_amount'}, ' 12.50'", "gdc_amount expects a decimal, got string ' 12.50'"},
      {"'gdc_amount'}, '0x10'", "gdc_amount expects a decimal, got string '0x10'"},
      {"'gd_when'}, '2026-02-30'",
       "gd_when expects a date ('YYYY-MM-DD'), got string '2026-02-30'"},
      {"'gr_ratio'}, 1e300", "gr_ratio expects a real, got float 1e+300"},
      {"'gr_ratio'}, -3.5e38", "gr_ratio expects a real, got float -3.5e+38"},
  };
  // None of these may reach the variable, which the comparisons with the starting values further
  // down confirm.
  for (const FitCase& c : cases)
    EXPECT_EQ(Eval(std::string("pbcall(pbsession, nil, {_pbtype = 52, _name = ") + c.table + ")"),
              std::string("error: ") + c.error);
  EXPECT_EQ(vm.global("gl_total"), Value::Long(5));
  EXPECT_EQ(vm.global("gr_ratio"), Value::Real(0.5f));
  // The largest finite float is about 3.4028e38, so 3.4e38 is stored, rounded to a float, while
  // -3.5e38 was refused above. An infinity is not out of range: it has a float form of its own and
  // passes.
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gr_ratio'}, 3.4e38)");
  EXPECT_EQ(vm.global("gr_ratio"), Value::Real(3.4e38f));
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gr_ratio'}, -math.huge)");
  EXPECT_EQ(vm.global("gr_ratio"), Value::Real(-std::numeric_limits<float>::infinity()));
  EXPECT_EQ(vm.global("gdc_amount"), Value::Decimal("1.5"));
  EXPECT_EQ(vm.global("gd_when"), Value::Date(2026, 1, 2));

  // A float with a whole value fits an integer type: 12.0 is stored as 12, whereas 1.5 was
  // refused.
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gl_total'}, 12.0)");
  EXPECT_EQ(vm.global("gl_total"), Value::Long(12));
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gl_total'}, nil)");
  EXPECT_EQ(vm.global("gl_total"), Value::Null(pbvalue_long));
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gs_text'})");  // no value: nil
  EXPECT_EQ(vm.global("gs_text"), Value::Null(pbvalue_string));
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gb_blob'}, 'a\\0b')");
  EXPECT_EQ(vm.global("gb_blob"), Value::Blob(std::string("a\0b", 3)));
  // An object may be given as a table that carries it in _pbobject; the read that follows gives
  // the bare handle, not such a table.
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'go_thing'}, {_pbobject = obj})");
  EXPECT_EQ(vm.global("go_thing"), Value::Object(obj));
  EXPECT_EQ(Eval("return tostring(pbcall(pbsession, nil, {_pbtype = 51, _name = 'go_thing'}) "
                 "== obj)"),
            "true");

  // An any that holds a value takes what fits that value's type; one that holds an object, an
  // object value.
  vm.addGlobal("ga_long", pbvalue_any, Value::Long(7));
  // Declared as any but holding an object: the declared type is the second argument, the held
  // value the third.
  vm.addGlobal("ga_thing", pbvalue_any, Value::Object(obj));
  // The message names long, the type of the value held at that moment, and not any.
  EXPECT_EQ(Eval("pbcall(pbsession, nil, {_pbtype = 52, _name = 'ga_long'}, 'hello')"),
            "error: ga_long expects a long, got string 'hello'");
  EXPECT_EQ(Eval("pbcall(pbsession, nil, {_pbtype = 52, _name = 'ga_long'}, {_pbobject = obj})"),
            "error: ga_long expects a long, got table");
  EXPECT_EQ(vm.global("ga_long"), Value::Long(7));
  // Leaves in the log only the probes of the one assignment that follows, since the two refused
  // writes above may have probed the same variable.
  vm.clearLog();
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'ga_long'}, 9)");
  EXPECT_EQ(vm.global("ga_long"), Value::Long(9));
  // The held value's probes decide both the check and the store: each is asked once.
  for (const char* probe : {"ga_long.IsNull", "ga_long.IsObject", "ga_long.IsArray",
                            "ga_long.IsEnum", "ga_long.GetType", "ga_long.SetLong"})
    EXPECT_EQ(vm.count(probe), 1) << probe;
  // The refusal also goes by the held value: an integer would suit an any, but not one that holds
  // an object.
  EXPECT_EQ(Eval("pbcall(pbsession, nil, {_pbtype = 52, _name = 'ga_thing'}, 5)"),
            "error: ga_thing expects an object, got integer 5");
  // It stores as a variable of the held value's type: a blob takes the whole string.
  vm.addGlobal("ga_blob", pbvalue_any, Value::Blob("xy"));
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'ga_blob'}, 'a\\0b')");
  EXPECT_EQ(vm.global("ga_blob"), Value::Blob(std::string("a\0b", 3)));
  pbobject other = vm.newObject(cls);
  Publish("other", other);
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'ga_thing'}, {_pbobject = other})");
  EXPECT_EQ(vm.global("ga_thing"), Value::Object(other));

  // Not strict: the protocol's conversions, and an unknown name goes unnoticed.
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gl_total', _strict = false}, '20')");
  EXPECT_EQ(vm.global("gl_total"), Value::Long(20));
  // Without strictness 3.5 is not cut to 3: the conversion gives 0 for a float that is not whole.
  // The '20' before it was read as a number.
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gl_total', _strict = false}, 3.5)");
  EXPECT_EQ(vm.global("gl_total"), Value::Long(0));
  // The check is that Run gets through: with `_strict` left out, the same unknown name raises "no
  // global variable".
  Run("pbcall(pbsession, nil, {_pbtype = 52, _name = 'gl_nothere', _strict = false}, 1)");
}

// `_wrap` hands every handle or table that a read gives to a Lua function, and the read gives
// what that returns; other values pass as they are. `_missing` makes a variable that is not
// there an error instead of the last argument.
TEST_F(ShapesTest, AReadMayWrapHandlesAndTablesAndRaiseForWhatIsNotThere) {
  // Sets up one variable for each kind of read: plain scalars, an array, an object, an any that
  // holds an object, and a null. Only the array and the two objects are expected to pass through
  // the wrapper.
  pbclass cls = vm.addUserObject("u_thing");
  pbobject obj = vm.newObject(cls);
  vm.addGlobal("gl_n", Value::Long(3));
  vm.addGlobal("gs_s", Value::String("x"));
  vm.addGlobal("gl_list", Value::Array(pbvalue_long, {Value::Long(1)}));
  vm.addGlobal("gu_thing", Value::Object(obj));
  vm.addGlobal("ga_thing", pbvalue_any, Value::Object(obj));
  vm.addGlobal("gu_none", Value::Null(pbvalue_long));
  // read passes 'last' as the fallback argument and turns an error into text with pcall. The
  // entries of `keys` are laid over the descriptor after the defaults, so a case can replace
  // `_wrap` itself as well as add `_missing`.
  Run("function wrapped(v) return 'wrapped ' .. type(v) end\n"
      "function read(name, keys)\n"
      "  local d = {_pbtype = 51, _name = name, _wrap = wrapped}\n"
      "  for k, v in pairs(keys or {}) do d[k] = v end\n"
      "  local ok, v = pcall(pbcall, pbsession, nil, d, 'last')\n"
      "  return (ok and '' or 'error: ') .. tostring(v)\n"
      "end");
  const struct {
    const char* read;
    // Only the start of the expected text, because the unwrapped table prints as "table: " and an
    // address that changes from run to run. That case also shows that a `_wrap` which is not a
    // function is passed over.
    const char* gives;
  } cases[] = {
      {"read('gl_n')", "3"},
      {"read('gs_s')", "x"},
      {"read('gu_none')", "nil"},
      {"read('gl_list')", "wrapped table"},
      {"read('gu_thing')", "wrapped userdata"},
      {"read('ga_thing')", "wrapped userdata"},
      {"read('gl_list', {_wrap = 'no function'})", "table: "},
      {"read('gl_nothere')", "last"},
      {"read('gl_nothere', {_missing = 'not here'})", "error: not here"},
      {"read('gl_n', {_missing = 'not here'})", "3"},
  };
  for (const auto& c : cases) {
    std::string got = Eval(std::string("return ") + c.read);
    // Cuts the result to the length of the expectation before comparing; the full text goes into
    // the failure message.
    EXPECT_EQ(got.substr(0, std::string(c.gives).size()), c.gives) << c.read << ": " << got;
  }
  // Arrays were read both with and without the wrapper, and no array information may still be held
  // after either.
  EXPECT_EQ(vm.liveArrayInfos(), 0);
}

// ---- routines ----

class RoutinesTest : public ShapesTest {
 protected:
  // Adds the class u_counter with one long field. The base SetUp has to run first, because it
  // prepares the host and loads dump, which Call relies on.
  void SetUp() override {
    ShapesTest::SetUp();
    counter = vm.addUserObject("u_counter");
    vm.addField(counter, "il_value", Value::Long(0));
  }

  // Calls the global function with the shaped operation; the dumps of its results, joined by
  // ", ", or the error.
  std::string Call(const std::string& name, const std::string& sign, const std::string& args,
                   bool strict = true) {
    // table.pack records the number of results in r.n, so a nil among them is counted. Each result
    // is turned into text first because table.concat refuses nil. A swap of 1 and 2 without a
    // result thus reads "nil, 2, 1". With empty args no argument at all is passed, which is not
    // the same as passing nil.
    return Eval("local r = table.pack(pbcall(pbsession, nil, {_pbtype = 61, _name = '" + name +
                "', _sign = '" + sign + "'" + (strict ? "" : ", _strict = false") + "}" +
                (args.empty() ? "" : ", " + args) + "))\n"
                "for i = 1, r.n do r[i] = dump(r[i]) end\n"
                "return table.concat(r, ', ', 1, r.n)");
  }

  // The class u_counter, made anew in SetUp for each test; the object tests create instances of it
  // and add functions and events to it.
  pbclass counter = nullptr;
};

TEST_F(RoutinesTest, ArraysGoInAndComeBackAsResultsAndReferences) {
  vm.addGlobalFunction("f_sum", "LL[]", [](Vm&, CallContext& c) {
    pblong sum = 0;
    // The argument is kept in a local for the loop: before C++23 a range-for does not prolong the
    // life of a temporary inside its range expression.
    const Value values = c.arg(0);
    for (const Value& v : values.items()) sum += static_cast<pblong>(v.integer());
    c.setResult(Value::Long(sum));
  });
  // The signature starts with the result type and goes on with the parameters, so S[]L is a string
  // array made from one long. The null item shows up in Lua as nil between "a" and "c".
  vm.addGlobalFunction("f_names", "S[]L", [](Vm&, CallContext& c) {
    c.setResult(Value::Array(pbvalue_string, {Value::String("a"), Value::Null(pbvalue_string),
                                              Value::String("c")}));
  });
  // Q stands in the place of the result type and means there is none; R marks the parameter that
  // follows as passed by reference, so the array set here goes back to the caller.
  vm.addGlobalFunction("f_double", "QRD[]", [](Vm&, CallContext& c) {
    std::vector<Value> items;
    const Value values = c.arg(0);
    for (const Value& v : values.items()) items.push_back(Value::Double(v.number() * 2));
    c.setArg(0, Value::Array(pbvalue_double, std::move(items)));
  });
  EXPECT_EQ(Call("f_sum", "LL[]", "{4, 5, 6}"), "15");
  // An array parameter without an argument reaches the routine as an array with no items, so the
  // sum is 0.
  EXPECT_EQ(Call("f_sum", "LL[]", ""), "0");
  EXPECT_EQ(Call("f_names", "S[]L", "1"), "{\"a\", nil, \"c\"}");
  // The missing result still takes the first place as nil, so by-reference values start at the
  // second whether or not a routine returns something.
  EXPECT_EQ(Call("f_double", "QRD[]", "{1, 2.5}"), "nil, {2f, 5f}");
  EXPECT_EQ(Call("f_sum", "LL[]", "{1, 'x'}"),
            "error: f_sum: parameter 1 item [2] expects a long, got string 'x'");
  EXPECT_EQ(Call("f_sum", "LL[]", "7"),
            "error: f_sum: parameter 1 expects a table (an array), got integer 7");
  // A routine that is not there runs nothing: pbcall gives back its last argument.
  EXPECT_EQ(Call("f_sum", "LL", "'last'"), "\"last\"");
}

// Each value reaches a long and an int parameter as it fits or converts, `_strict` deciding
// only what does not fit as it stands.
TEST_F(RoutinesTest, ValuesThatFitStoreAlikeStrictOrNotAndTheRestAsStrictSays) {
  // Filled by the routine with what its two parameters held, as "7,-3"; the lambda keeps a
  // reference to it, so it has to outlive the calls.
  std::string took;
  vm.addGlobalFunction("f_took", "LLI", [&took](Vm&, CallContext& c) {
    took.clear();
    for (int i = 0; i < 2; ++i) {
      const Value v = c.arg(i);
      took += (i ? "," : "") + (v.isNull() ? std::string("null") : std::to_string(v.integer()));
    }
    c.setResult(Value::Long(0));
  });
  auto Took = [&](const char* args, bool strict) {
    // The marker is set before each call, so a call that gives "0" without having run the routine
    // shows up as "not run". Anything but "0" is an error text and is returned as it is.
    took = "not run";
    std::string got = Call("f_took", "LLI", args, strict);
    return got == "0" ? took : got;
  };
  // Where the columns differ, strict raises or keeps a null, and the other converts. A nil or
  // missing argument becomes null or 0. An int has 16 bits, so 40000 turns into 40000 - 65536 =
  // -25536, and 2^31 wraps to the lowest long.
  const struct {
    const char* args;
    const char* strict;  // with _strict absent
    const char* lax;     // with _strict = false
  } cases[] = {
      {"7, -3", "7,-3", "7,-3"},
      {"2147483647, 32767", "2147483647,32767", "2147483647,32767"},
      {"4.0, 2.0", "4,2", "4,2"},
      {"nil, 5", "null,5", "0,5"},
      {"6", "6,null", "6,0"},
      {"'12', 1", "error: f_took: parameter 1 expects a long, got string '12'", "12,1"},
      {"1, 40000", "error: f_took: parameter 2 expects an int, got integer 40000", "1,-25536"},
      {"2^31, 1", "error: f_took: parameter 1 expects a long, got float 2147483648.0",
       "-2147483648,1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Took(c.args, true), c.strict) << c.args;
    EXPECT_EQ(Took(c.args, false), c.lax) << c.args;
  }
  EXPECT_EQ(vm.liveCallInfos(), 0);
}

TEST_F(RoutinesTest, ReferencesComeBackAfterTheResultInParameterOrder) {
  vm.addGlobalFunction("f_split", "BSRSRS", [](Vm&, CallContext& c) {
    const std::string text = c.arg(0).text();
    std::string::size_type comma = text.find(',');
    // The two references are set only when there is a comma. For 'ab', 'x', 'y' they are left
    // alone, and the caller gets its own "x" and "y" back after false. In the first call they are
    // not passed at all and still come back filled.
    if (comma != std::string::npos) {
      c.setArg(1, Value::String(text.substr(0, comma)));
      c.setArg(2, Value::String(text.substr(comma + 1)));
    }
    c.setResult(Value::Bool(comma != std::string::npos));
  });
  vm.addGlobalFunction("f_swap", "QRLRL", [](Vm&, CallContext& c) {
    // Copied before parameter 0 is overwritten; otherwise both parameters would end with the value
    // of the second.
    Value a = c.arg(0);
    c.setArg(0, c.arg(1));
    c.setArg(1, a);
  });
  EXPECT_EQ(Call("f_split", "BSRSRS", "'a,b'"), "true, \"a\", \"b\"");
  EXPECT_EQ(Call("f_split", "BSRSRS", "'ab', 'x', 'y'"), "false, \"x\", \"y\"");
  EXPECT_EQ(Call("f_swap", "QRLRL", "1, 2"), "nil, 2, 1");
}

TEST_F(RoutinesTest, ObjectsReachObjectParameters) {
  // In the signature an object parameter is C, the class name and a closing dot. A null object
  // gives a null long, which lets the test tell "no object" from a counter that stands at 0.
  vm.addGlobalFunction("f_counter_value", "LCu_counter.", [](Vm& vm, CallContext& c) {
    pbobject o = c.arg(0).object();
    if (o == nullptr) return c.setResult(Value::Null(pbvalue_long));
    c.setResult(Value::Long(static_cast<pblong>(vm.field(o, "il_value").integer())));
  });
  pbobject obj = vm.newObject(counter);
  vm.setField(obj, "il_value", Value::Long(7));
  Publish("obj", obj);
  EXPECT_EQ(Call("f_counter_value", "LCu_counter.", "obj"), "7");
  // The descriptor form that serves as a target is accepted as an argument too, by way of its
  // _pbobject.
  EXPECT_EQ(Call("f_counter_value", "LCu_counter.", "{_pbtype = 20, _pbobject = obj}"), "7");
  EXPECT_EQ(Call("f_counter_value", "LCu_counter.", "nil"), "nil");
  EXPECT_EQ(Call("f_counter_value", "LCu_counter.", "'obj'"),
            "error: f_counter_value: parameter 1 expects an object, got string 'obj'");
  // Without strictness the string is no error: the routine runs with a null object and returns its
  // null long, hence nil.
  EXPECT_EQ(Call("f_counter_value", "LCu_counter.", "'obj'", false), "nil");

  // An array of objects goes in and comes back as one.
  vm.addGlobalFunction("f_objects", "Cu_counter.[]RCu_counter.[]", [](Vm&, CallContext& c) {
    // Taken before setArg replaces the parameter, so the result is the array as it was passed
    // while the reference carries the reversed one.
    const Value given = c.arg(0);
    std::vector<Value> back(given.items().rbegin(), given.items().rend());
    c.setArg(0, Value::ObjectArray(back));
    c.setResult(given);
  });
  EXPECT_EQ(Eval("local r, back = pbcall(pbsession, nil, {_pbtype = 61, _name = 'f_objects', "
                 "_sign = 'Cu_counter.[]RCu_counter.[]'}, {obj, nil, {_pbobject = obj}})\n"
                 "return tostring(#r == 3 and r[1] == obj and r[2] == nil and back[1] == obj)"),
            "true");

  // Object functions and events of the target take the same arguments.
  vm.addFunction(counter, "of_add", "LL[]", [](Vm& vm, CallContext& c) {
    // Adds the items to the object's own il_value and stores the sum, so the state lasts beyond
    // the call: 7 + 1 + 2 = 10.
    pblong v = static_cast<pblong>(vm.field(c.object(), "il_value").integer());
    const Value values = c.arg(0);
    for (const Value& x : values.items()) v += static_cast<pblong>(x.integer());
    vm.setField(c.object(), "il_value", Value::Long(v));
    c.setResult(Value::Long(v));
  });
  // Adds the number of items, not their values, and does not store. The event's 13 is the 10 that
  // of_add left plus three items, so the two calls below depend on their order.
  vm.addEvent(counter, "ue_add", "LL[]", [](Vm& vm, CallContext& c) {
    c.setResult(Value::Long(static_cast<pblong>(vm.field(c.object(), "il_value").integer()) +
                            static_cast<pblong>(c.arg(0).items().size())));
  });
  Run("o = {_pbtype = 20, _pbobject = obj}");
  EXPECT_EQ(Eval("return pbcall(pbsession, o, {_pbtype = 62, _name = 'of_add', _sign = 'LL[]'}, "
                 "{1, 2})"),
            "10");
  EXPECT_EQ(Eval("return pbcall(pbsession, o, {_pbtype = 63, _name = 'ue_add', _sign = 'LL[]'}, "
                 "{1, 2, 3})"),
            "13");
}

struct StrictCase {
  // Serves twice: as the signature of the call and, after "f_", as the name of the routine.
  const char* sign;
  const char* args;
  const char* error;  // null: the call runs
};

TEST_F(RoutinesTest, StrictConversionNamesTheRoutineTheParameterAndBothTypes) {
  const char* signs[] = {"LLL", "QI", "QN", "QU", "QE", "QS", "QB",
                         "QD",  "QM", "QY", "QW", "QO", "QA"};
  // Registered without a body, since only the conversion of the arguments is of interest. Every
  // sign used in the cases has to be in this list, or the call would find no routine and hand back
  // its last argument.
  for (const char* sign : signs) vm.addGlobalFunction(std::string("f_") + sign, sign, nullptr);
  // The limits are tested on both sides: -2147483648 fits a long and 2147483648 does not,
  // 4294967295 still fits the U parameter. Texts have to match exactly and name a real day: '12.50
  // ' with a space is no decimal, and 2026-02-30 is no date although its form is right.
  const StrictCase cases[] = {
      {"LLL", "1.5, 2", "f_LLL: parameter 1 expects a long, got float 1.5"},
      {"LLL", "1, 2^31", "f_LLL: parameter 2 expects a long, got float 2147483648.0"},
      {"LLL", "1, 2147483648", "f_LLL: parameter 2 expects a long, got integer 2147483648"},
      {"LLL", "'1', 2", "f_LLL: parameter 1 expects a long, got string '1'"},
      {"LLL", "true", "f_LLL: parameter 1 expects a long, got boolean true"},
      {"LLL", "1, 2.0", nullptr},
      {"LLL", "nil, -2147483648", nullptr},
      {"QI", "32768", "f_QI: parameter 1 expects an int, got integer 32768"},
      {"QN", "-1", "f_QN: parameter 1 expects a uint, got integer -1"},
      {"QU", "4294967295", nullptr},
      {"QE", "256", "f_QE: parameter 1 expects a byte, got integer 256"},
      {"QS", "42", "f_QS: parameter 1 expects a string, got integer 42"},
      {"QS", "{}", "f_QS: parameter 1 expects a string, got table"},
      {"QB", "1", "f_QB: parameter 1 expects a boolean, got integer 1"},
      {"QD", "'0.5'", "f_QD: parameter 1 expects a double, got string '0.5'"},
      {"QM", "'12.50'", nullptr},
      {"QM", "'twelve'", "f_QM: parameter 1 expects a decimal, got string 'twelve'"},
      {"QM", "'12.50 '", "f_QM: parameter 1 expects a decimal, got string '12.50 '"},
      {"QY", "'2026-13-01'",
       "f_QY: parameter 1 expects a date ('YYYY-MM-DD'), got string '2026-13-01'"},
      {"QY", "'2026-02-30'",
       "f_QY: parameter 1 expects a date ('YYYY-MM-DD'), got string '2026-02-30'"},
      {"QW", "'2026-02-30 10:00:00'",
       "f_QW: parameter 1 expects a datetime ('YYYY-MM-DD HH:MM:SS'), got string "
       "'2026-02-30 10:00:00'"},
      {"QW", "'2026-02-28 10:00:00'", nullptr},
      {"QO", "false", "f_QO: parameter 1 expects a blob, got boolean false"},
      {"QA", "print", nullptr},
  };
  for (const StrictCase& c : cases) {
    std::string got = Call(std::string("f_") + c.sign, c.sign, c.args);
    // For a case that should run, it is enough that the text does not start with "error"; rfind
    // with position 0 tests just that prefix.
    if (c.error == nullptr)
      EXPECT_EQ(got.rfind("error", 0), std::string::npos) << c.sign << " " << c.args << ": " << got;
    else
      EXPECT_EQ(got, std::string("error: ") + c.error) << c.sign << " " << c.args;
  }
  EXPECT_EQ(vm.liveCallInfos(), 0);
}

TEST_F(RoutinesTest, NotStrictTheProtocolConvertsScalars) {
  // Collects the arguments in order. The routine appends to it, so it is cleared between the two
  // calls.
  std::vector<Value> seen;
  vm.addGlobalFunction("f_take", "QLSOL", [&seen](Vm&, CallContext& c) {
    for (int i = 0; i < c.argCount(); ++i) seen.push_back(c.arg(i));
  });
  EXPECT_EQ(Call("f_take", "QLSOL", "1.5, 42, 'abc', 2", false), "nil");
  // What the conversions make of the call above: 1.5 becomes 0, the number 42 the string "42", and
  // the blob gets only the first two bytes of 'abc'. The strict call below stores all three.
  const std::vector<Value> expected = {Value::Long(0), Value::String("42"), Value::Blob("ab"),
                                       Value::Long(2)};
  EXPECT_EQ(seen, expected);
  seen.clear();
  // Strictly a blob is the whole string, and nil is null.
  EXPECT_EQ(Call("f_take", "QLSOL", "nil, 'x', 'abc', 2"), "nil");
  const std::vector<Value> strict = {Value::Null(pbvalue_long), Value::String("x"),
                                     Value::Blob("abc"), Value::Long(2)};
  EXPECT_EQ(seen, strict);
}

// Whatever fails while the call information is held, it is freed, and nothing else is kept.
TEST_F(RoutinesTest, ErrorsLeaveNothingHeld) {
  // Counts how often either routine really ran; it must still be 0 after both failures, since an
  // argument that cannot be converted stops the call before the routine starts.
  int runs = 0;
  vm.addGlobalFunction("f_two", "QL[]S[]", [&runs](Vm&, CallContext&) { ++runs; });
  vm.addGlobalFunction("f_obj", "QA", [&runs](Vm&, CallContext&) { ++runs; });
  // The first array has been converted by the time item 2 of the second one fails, so there is
  // something to release on the way out.
  EXPECT_EQ(Call("f_two", "QL[]S[]", "{1}, {'a', 2}"),
            "error: f_two: parameter 2 item [2] expects a string, got integer 2");
  // Looking up a key in this table raises an error of its own, so the failure comes from Lua code
  // in the middle of the conversion. Level 0 keeps the position out of the message, which makes it
  // comparable as it is.
  Run("bad = setmetatable({}, {__index = function() error('no object here', 0) end})");
  EXPECT_EQ(Call("f_obj", "QA", "bad"), "error: no object here");
  EXPECT_EQ(runs, 0);
  // Checked right after the two failures, before a call that succeeds could add to the accounting
  // or hide what they left.
  EXPECT_EQ(vm.liveCallInfos(), 0);
  EXPECT_EQ(vm.liveArrayInfos(), 0);
  EXPECT_EQ(vm.lentTexts(), 0);

  // PowerBuilder code that calls back into the object sees pbcall's stack.
  vm.addGlobalFunction("f_back", "LL[]", [this](Vm&, CallContext& c) {
    // The number of values on the Lua stack while the routine runs. The expected 5 are pbcall's
    // own arguments: the session, nil, the descriptor, {1} and 'extra'. Anything left there by the
    // conversion would raise the number.
    c.setResult(Value::Long(lua.gettop()));
  });
  EXPECT_EQ(Call("f_back", "LL[]", "{1}, 'extra'"), "5");
}

}  // namespace

namespace {

// The signature that GetMethodID matched types each holder: a letter that fixes the type needs
// no probing; any, objects, enumerated values and arrays are probed.
TEST_F(RoutinesTest, TheSignatureSparesTheProbesOfTheHoldersItFixes) {
  // One parameter of each sort: a long, a double by reference and an any. In the log they are
  // arg0, arg1 and arg2, counted from 0, while error messages count parameters from 1.
  vm.addGlobalFunction("f_mix", "LLRDA", [](Vm&, CallContext& c) {
    c.setArg(1, Value::Double(static_cast<double>(c.arg(0).integer()) * 2));
    c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + 1)));
  });
  vm.clearLog();
  // The routine sets the reference from the first argument, so the 1.5 passed for it is gone: 3 +
  // 1 = 4 is the result and 3 * 2 = 6 the double.
  EXPECT_EQ(Call("f_mix", "LLRDA", "3, 1.5, 'x'"), "4, 6f");
  // The contrast to the two zero counts that follow: the any parameter alone has to be asked what
  // it holds.
  EXPECT_GT(vm.count("arg2.IsArray"), 0);
  EXPECT_EQ(vm.count("arg0.IsArray") + vm.count("arg1.IsArray") + vm.count("result.IsArray"), 0);
  EXPECT_EQ(vm.count("arg0.IsByRef") + vm.count("arg1.IsByRef"), 0);

  // Numbers alone: a value that does not fit raises before the host makes anything.
  vm.clearLog();
  EXPECT_EQ(Call("f_mix", "LLRDA", "'x', 1, 2"),
            "error: f_mix: parameter 1 expects a long, got string 'x'");
  vm.addGlobalFunction("f_twice", "LRL", [](Vm&, CallContext& c) {
    c.setArg(0, Value::Long(static_cast<pblong>(c.arg(0).integer() * 2)));
    c.setResult(Value::Long(1));
  });
  // Cleared after the f_mix calls, so that the InitCallInfo count further down belongs to the
  // refused f_twice call alone.
  vm.clearLog();
  EXPECT_EQ(Call("f_twice", "LRL", "2.5"),
            "error: f_twice: parameter 1 expects a long, got float 2.5");
  // This has to stand before the calls that succeed, because they may well create call
  // information.
  EXPECT_EQ(vm.count("InitCallInfo"), 0);
  EXPECT_EQ(Call("f_twice", "LRL", "21"), "1, 42");
  EXPECT_EQ(Call("f_twice", "LRL", ""), "1, 0");  // nil: a null long, which doubles to 0
  // Counted over all f_twice calls since the log was cleared: neither the reference nor the result
  // was asked whether it is an object, not even for the null.
  EXPECT_EQ(vm.count("arg0.IsObject") + vm.count("result.IsObject"), 0);
}

}  // namespace

namespace {

// A descriptor with a metatable is read in the operation's order, `_strict` included, whatever
// the value; a plain one may leave `_strict` unread when no value depends on it.
TEST_F(RoutinesTest, ADescriptorWithAMetatableSeesItsKeysReadInOrder) {
  vm.addGlobalFunction("f_add", "LLL", [](Vm&, CallContext& c) {
    c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + c.arg(1).integer())));
  });
  vm.addGlobal("gl_total", Value::Long(0));
  // The descriptor handed to pbcall is an empty table, so every lookup goes to __index, which
  // notes the key before it fetches the value from `fields`. A key that is absent is therefore
  // listed too, as `_strict` is in the first case.
  Run(R"(
function reads(fields, ...)
  local seen = {}
  local d = setmetatable({}, {__index = function(_, k) seen[#seen + 1] = k return fields[k] end})
  local r = pbcall(pbsession, nil, d, ...)
  return tostring(r) .. ': ' .. table.concat(seen, ' ')
end
)");
  // The text before the colon is what pbcall returned: the sum for operation 61, and for operation
  // 52 the value that was written.
  const struct {
    const char* call;
    const char* seen;
  } cases[] = {
      {"{_pbtype = 61, _name = 'f_add', _sign = 'LLL'}, 2, 3", "5: _pbtype _strict _name _sign"},
      {"{_pbtype = 61, _name = 'f_add', _sign = 'LLL', _strict = false}, '2', 3",
       "5: _pbtype _strict _name _sign"},
      {"{_pbtype = 52, _name = 'gl_total'}, 4", "4: _pbtype _strict _name"},
      {"{_pbtype = 52, _name = 'gl_total', _strict = false}, '6'", "6: _pbtype _strict _name"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Eval(std::string("return reads(") + c.call + ")"), c.seen) << c.call;
  // The last case wrote the string '6' without strictness. pbcall gave that argument back, but the
  // variable holds the long 6.
  EXPECT_EQ(vm.global("gl_total"), Value::Long(6));
}

}  // namespace

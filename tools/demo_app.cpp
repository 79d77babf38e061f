// The demo application: what the examples reach through pbcall when moonbridge-run runs them.
//
//   globals        gs_appname "moonbridge demo", gi_count 0, gl_total 0, gd_rate 0.5,
//                  gb_enabled true, gdt_started 2026-01-02 03:04:05, gdc_price 12.50
//   f_add          long f_add(long a, long b)                      "LLL"
//   f_greet        string f_greet(string name): "Hello, <name>"    "SS"
//   u_counter      user object: instance il_value (long), shared sl_instances (long);
//                  of_increment(long n) adds n to il_value and returns it   "LL"
//                  of_value() returns il_value                              "L"
//                  event ue_reset sets il_value to 0 and returns 0          "L"
//   w_main         window: instance is_title (string) "Main"
//   f_findwindow   boolean f_findwindow(string classname)                   "BS"
//                  puts the window of that class opened last and still open into the global
//                  gw_found (an object, null when there is none) and says whether it found one
//   messagebox     system function int messagebox(string title, string text), prints
//                  "[title] text" and returns 1                             "ISS"
//   u_counter      event ue_changed(long n) adds n to il_value and returns it  "LL"
//   f_log          subroutine f_log(string text): prints "log: text"        "QS"
//   f_bloblen      long f_bloblen(blob data): the blob's length in bytes    "LO"
//   arrays         globals gl_values (long[], holding 1, 2, 3), gs_names (string[], empty),
//                  gd_grid (double[2, 3], zeros)
//   f_sum          long f_sum(long al_values[]): the sum                    "LL[]"
//   f_range        long[] f_range(long al_n): 1 to n                        "L[]L"
//   f_split        boolean f_split(string as_text, ref string as_head, ref string as_tail):
//                  splits at the first comma; false, the refs untouched, without one "BSRSRS"
//   f_counter_value long f_counter_value(u_counter auo_c): the counter's il_value, null for
//                  the null object                                          "LCu_counter."
//   str_order      structure: il_order (long) 7, is_customer (string) "Ada"; the global
//                  gstr_order holds one
//   f_order_text   string f_order_text(str_order astr_order): "order 7 for Ada"  "SCstr_order."
//   my_error       an exception class (descended from exception)
//   f_boom         long f_boom(long al_order): throws my_error "order 7 is locked", except
//                  for 0, which it returns                                  "LL"
//   f_fail         long f_fail(long al_n): its invocation fails with PBX_E_INVOKE_FAILURE
//                                                                           "LL"
#include "tools/demo_app.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using testhost::CallContext;
using testhost::Value;
using testhost::Vm;

void AddGlobals(Vm& vm) {
  vm.addGlobal("gs_appname", Value::String("moonbridge demo"));
  vm.addGlobal("gi_count", Value::Int(0));
  vm.addGlobal("gl_total", Value::Long(0));
  vm.addGlobal("gd_rate", Value::Double(0.5));
  vm.addGlobal("gb_enabled", Value::Bool(true));
  vm.addGlobal("gdt_started", Value::DateTime(2026, 1, 2, 3, 4, 5));
  vm.addGlobal("gdc_price", Value::Decimal("12.50"));
}

void Add(Vm&, CallContext& c) {
  c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + c.arg(1).integer())));
}

void Greet(Vm&, CallContext& c) {
  c.setResult(Value::String(testhost::ToHostText("Hello, ") + c.arg(0).units()));
}

void AddGlobalFunctions(Vm& vm) {
  vm.addGlobalFunction("f_add", "LLL", Add);
  vm.addGlobalFunction("f_greet", "SS", Greet);
}

// The counter's value, on the object the routine runs on. Called on the class alone (a class
// function call has no object) or on an object of another class (a descriptor may name any
// object with the counter's class), the routines have no counter and give null.
bool HasCounter(Vm& vm, const CallContext& c) {
  return c.object() != nullptr && vm.classOf(c.object()) == c.cls();
}

pblong CounterValue(Vm& vm, const CallContext& c) {
  return static_cast<pblong>(vm.field(c.object(), "il_value").integer());
}

void SetCounter(Vm& vm, const CallContext& c, pblong v) {
  vm.setField(c.object(), "il_value", Value::Long(v));
}

void Increment(Vm& vm, CallContext& c) {
  if (!HasCounter(vm, c)) return c.setResult(Value::Null(pbvalue_long));
  pblong v = CounterValue(vm, c) + static_cast<pblong>(c.arg(0).integer());
  SetCounter(vm, c, v);
  c.setResult(Value::Long(v));
}

void CurrentValue(Vm& vm, CallContext& c) {
  if (!HasCounter(vm, c)) return c.setResult(Value::Null(pbvalue_long));
  c.setResult(Value::Long(CounterValue(vm, c)));
}

void Reset(Vm& vm, CallContext& c) {
  if (!HasCounter(vm, c)) return c.setResult(Value::Null(pbvalue_long));
  SetCounter(vm, c, 0);
  c.setResult(Value::Long(0));
}

void AddCounter(Vm& vm) {
  pbclass counter = vm.addUserObject("u_counter");
  vm.addField(counter, "il_value", Value::Long(0));
  vm.addShared(vm.group("u_counter"), "sl_instances", Value::Long(0));
  vm.addFunction(counter, "of_increment", "LL", Increment);
  vm.addFunction(counter, "of_value", "L", CurrentValue);
  vm.addEvent(counter, "ue_reset", "L", Reset);
}

void AddMainWindow(Vm& vm) {
  pbclass window = vm.addWindow("w_main");
  vm.addField(window, "is_title", Value::String("Main"));
}

// The system function "open" hands the new window to no one; a PowerBuilder application keeps
// track of its windows itself. This one lets Lua ask for the window it opened, through an
// object variable that pbcall reads as a target descriptor.
void FindWindow(Vm& vm, CallContext& c) {
  pbclass cls = vm.classNamed(c.arg(0).text());
  pbobject found = nullptr;
  if (cls != nullptr)
    for (pbobject w : vm.objectsOf(cls))
      if (vm.isWindow(w) && vm.isOpen(w)) found = w;
  vm.setGlobal("gw_found", Value::Object(found));
  c.setResult(Value::Bool(found != nullptr));
}

void AddWindowFinder(Vm& vm) {
  vm.addGlobal("gw_found", Value::NullObject());
  vm.addGlobalFunction("f_findwindow", "BS", FindWindow);
}

void MessageBox(Vm&, CallContext& c) {
  std::printf("[%s] %s\n", c.arg(0).text().c_str(), c.arg(1).text().c_str());
  std::fflush(stdout);
  c.setResult(Value::Int(1));
}

void AddSystemFunctions(Vm& vm) {
  vm.addFunction(vm.systemFunctions(), "messagebox", "ISS", MessageBox);
}

void Changed(Vm& vm, CallContext& c) {
  if (c.object() == nullptr) return c.setResult(Value::Null(pbvalue_long));
  pblong v = CounterValue(vm, c) + static_cast<pblong>(c.arg(0).integer());
  SetCounter(vm, c, v);
  c.setResult(Value::Long(v));
}

void Log(Vm&, CallContext& c) {
  std::printf("log: %s\n", c.arg(0).text().c_str());
  std::fflush(stdout);
}

void BlobLength(Vm&, CallContext& c) {
  c.setResult(Value::Long(static_cast<pblong>(c.arg(0).text().size())));
}

// What the Lua guide's examples use beyond the routines above.
void AddGuideRoutines(Vm& vm) {
  vm.addEvent(vm.classNamed("u_counter"), "ue_changed", "LL", Changed);
  vm.addGlobalFunction("f_log", "QS", Log);
  vm.addGlobalFunction("f_bloblen", "LO", BlobLength);
}

void AddArrayGlobals(Vm& vm) {
  vm.addGlobal("gl_values", Value::Array(pbvalue_long, {Value::Long(1), Value::Long(2),
                                                         Value::Long(3)}));
  vm.addGlobal("gs_names", Value::Array(pbvalue_string, {}));
  vm.addGlobal("gd_grid", Value::BoundedArray(pbvalue_double, {{1, 2}, {1, 3}}));
}

void Sum(Vm&, CallContext& c) {
  pblong sum = 0;
  const Value values = c.arg(0);
  for (const Value& v : values.items()) sum += static_cast<pblong>(v.integer());
  c.setResult(Value::Long(sum));
}

void Range(Vm&, CallContext& c) {
  std::vector<Value> items;
  for (pblong k = 1; k <= static_cast<pblong>(c.arg(0).integer()); ++k)
    items.push_back(Value::Long(k));
  c.setResult(Value::Array(pbvalue_long, std::move(items)));
}

void Split(Vm&, CallContext& c) {
  const std::string text = c.arg(0).text();
  std::string::size_type comma = text.find(',');
  if (comma != std::string::npos) {
    c.setArg(1, Value::String(text.substr(0, comma)));
    c.setArg(2, Value::String(text.substr(comma + 1)));
  }
  c.setResult(Value::Bool(comma != std::string::npos));
}

void CounterValueOf(Vm& vm, CallContext& c) {
  pbobject counter = c.arg(0).object();
  if (counter == nullptr) return c.setResult(Value::Null(pbvalue_long));
  c.setResult(Value::Long(static_cast<pblong>(vm.field(counter, "il_value").integer())));
}

// Arrays, references and objects as arguments.
void AddShapeRoutines(Vm& vm) {
  AddArrayGlobals(vm);
  vm.addGlobalFunction("f_sum", "LL[]", Sum);
  vm.addGlobalFunction("f_range", "L[]L", Range);
  vm.addGlobalFunction("f_split", "BSRSRS", Split);
  vm.addGlobalFunction("f_counter_value", "LCu_counter.", CounterValueOf);
}

void OrderText(Vm& vm, CallContext& c) {
  pbobject order = c.arg(0).object();
  if (order == nullptr) return c.setResult(Value::Null(pbvalue_string));
  c.setResult(Value::String("order " + std::to_string(vm.field(order, "il_order").integer()) +
                            " for " + vm.field(order, "is_customer").text()));
}

// A structure, as a variable and as an argument.
void AddStructure(Vm& vm) {
  pbclass order = vm.addStructure("str_order");
  vm.addField(order, "il_order", Value::Long(7));
  vm.addField(order, "is_customer", Value::String("Ada"));
  vm.addGlobal("gstr_order", Value::Object(vm.newObject(order)));
  vm.addGlobalFunction("f_order_text", "SCstr_order.", OrderText);
}

// A rule that refuses its order as PowerScript refuses one: by throwing.
void Boom(Vm& vm, CallContext& c) {
  if (c.arg(0).integer() == 0) return c.setResult(Value::Long(0));
  vm.throwException(vm.newException("my_error", "order 7 is locked"));
}

void Fail(Vm&, CallContext& c) { c.status = PBX_E_INVOKE_FAILURE; }

// Routines that fail, the two ways a PowerScript routine can.
void AddFailingRoutines(Vm& vm) {
  vm.addExceptionClass("my_error");
  vm.addGlobalFunction("f_boom", "LL", Boom);
  vm.addGlobalFunction("f_fail", "LL", Fail);
}

}  // namespace

// The demo application's windows do not attach themselves when they open; this finder lets
// pb.open of the shipped module hand the new window back all the same.
const char kDemoAppLua[] =
    "if type(pb) == 'table' and pb.findwindow == nil then\n"
    "  function pb.findwindow(class)\n"
    "    if pb.func('f_findwindow', 'BS')(class) then return pb.global.gw_found end\n"
    "  end\n"
    "end\n";

void InstallDemoApp(Vm& vm) {
  AddGlobals(vm);
  AddGlobalFunctions(vm);
  AddCounter(vm);
  AddMainWindow(vm);
  AddWindowFinder(vm);
  AddSystemFunctions(vm);
  AddGuideRoutines(vm);
  AddShapeRoutines(vm);
  AddFailingRoutines(vm);
  AddStructure(vm);
}

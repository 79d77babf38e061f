// Objects and windows from Lua: creating (41) and releasing (42) objects, opening (43) and
// closing (44) windows. Driven through n_lua as PowerBuilder drives it; the objects' global
// references and the call information are watched through the host's accounting, which the
// fixture's TearDown asserts is clean.
#include <string>
#include <vector>

#include "tests/support.h"
#include "testhost/impl.h"  // to take a system function out of the public lookup

namespace {

using testhost::CallContext;
using testhost::Value;
using testhost::Vm;

// show() names the Lua subtype, so integer 32 and float 32.0 print differently, and it gives a
// userdata as just its type, because a handle's value is not predictable. keys() sorts the names,
// since pairs() has no fixed order, and reads with rawget so that an __index metamethod cannot add
// to what is really stored.
const char kHelpers[] = R"(
S = require('pbcall').s
function show(v)
  local t = math.type(v) or type(v)
  if t == 'string' then return 'string ' .. string.format('%q', v) end
  if t == 'table' or t == 'userdata' then return t end
  return t .. ' ' .. tostring(v)
end
-- A descriptor's keys in order, each with show() of its raw value.
function keys(t)
  local names = {}
  for k in pairs(t) do names[#names + 1] = k end
  table.sort(names)
  for i, k in ipairs(names) do names[i] = k .. '=' .. show(rawget(t, k)) end
  return table.concat(names, ' ')
end
COUNTER = {_pbtype = 3, _name = 'u_counter'}
MAIN = {_pbtype = 4, _name = 'w_main'}
)";

class ObjectsTest : public HostTest {
 protected:
  // The base fixture comes first because it prepares the host that the classes are added to.
  // EnableCall has to precede Run, as the helper chunk starts with require('pbcall').
  void SetUp() override {
    HostTest::SetUp();
    counter = vm.addUserObject("u_counter");
    vm.addField(counter, "il_value", Value::Long(0));
    // Takes one long and returns the new total, so the result and the field can be checked
    // separately: 5 on a fresh object gives 5 in both places.
    vm.addFunction(counter, "of_increment", "LL", [](Vm& vm, CallContext& c) {
      pblong v = static_cast<pblong>(vm.field(c.object(), "il_value").integer() + c.arg(0).integer());
      vm.setField(c.object(), "il_value", Value::Long(v));
      c.setResult(Value::Long(v));
    });
    main = vm.addWindow("w_main");
    EnableCall();
    Run(kHelpers);
  }

  // The host calls of one bridge operation: the log entries from the given one up to the
  // n_lua method's result, without the argument list's own lookups.
  std::string LogFrom(const std::string& op) const {
    std::string out;
    // A negative index, for an operation that was not logged, skips the loop and gives an empty
    // string. The lengths 7 and 5 below are those of the prefixes "result." and "args." and must
    // change with them.
    int from = vm.indexOf(op);
    for (int i = from; from >= 0 && i < static_cast<int>(vm.log().size()); ++i) {
      const std::string& e = vm.log()[static_cast<std::size_t>(i)];
      if (e.compare(0, 7, "result.") == 0) break;
      if (e.compare(0, 5, "args.") == 0) continue;
      if (!out.empty()) out += "; ";
      out += e;
    }
    return out;
  }

  pbclass counter = nullptr;
  pbclass main = nullptr;
};

TEST_F(ObjectsTest, CreateRewritesTheOperationIntoATargetOfTheNewObject) {
  vm.clearLog();
  EXPECT_EQ(Eval("OP = {_pbtype = 41}\n"
                 "C = pbcall(S, COUNTER, OP)\n"
                 "return tostring(C == OP) .. ' ' .. keys(C)"),
            "true _finished=boolean true _pbclass=userdata _pbobject=userdata _pbtype=integer 32");
  std::vector<pbobject> made = vm.objectsOf(counter);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(vm.globalRefs(made[0]), 1);
  EXPECT_EQ(LogFrom("NewObject"),
            "NewObject(class(u_counter)); HasExceptionThrown(); "
            "AddGlobalRef(object(2:u_counter)); GetClass(object(2:u_counter))");

  // The descriptor holds the new object and its class, and acts on it without a lookup.
  Publish("MADE", made[0]);
  Publish("CLS", counter);
  EXPECT_EQ(Eval("return show(C._pbobject == MADE and C._pbclass == CLS)"), "boolean true");
  vm.clearLog();
  EXPECT_EQ(Eval("return pbcall(S, C, {_pbtype = 32, _name = 'of_increment', _sign = 'LL'}, 5)"), "5");
  EXPECT_EQ(vm.field(made[0], "il_value"), Value::Long(5));
  EXPECT_EQ(vm.count("GetClass") + vm.count("FindGroup") + vm.count("FindClass"), 0);

  EXPECT_EQ(Eval("return show(pbcall(S, C, {_pbtype = 42}))"), "boolean true");
  EXPECT_EQ(vm.globalRefs(made[0]), 0);
  EXPECT_EQ(Eval("return show(C._pbobject == MADE)"), "boolean true");
}

// With a fourth argument pbcall returns that argument, so the descriptor is reachable just through
// the caller's own OP, which must still be rewritten or the reference could not be released.
TEST_F(ObjectsTest, CreateWithACallValueGivesTheValueAndStillRewrites) {
  EXPECT_EQ(Eval("OP = {_pbtype = 41}\n"
                 "return show(pbcall(S, COUNTER, OP, 'value'))"),
            "string \"value\"");
  EXPECT_EQ(Eval("return keys(OP)"),
            "_finished=boolean true _pbclass=userdata _pbobject=userdata _pbtype=integer 32");
  EXPECT_EQ(vm.totalGlobalRefs(), 1);
  EXPECT_EQ(Eval("return show(pbcall(S, OP, {_pbtype = 42}))"), "boolean true");
}

// Covers no target, a class name that is not found, and two targets without a class. In each case
// pbcall hands back its last argument, here the operation itself, still with type 41.
TEST_F(ObjectsTest, CreateWithoutAClassMakesNothing) {
  const char* targets[] = {"nil", "{_pbtype = 3, _name = 'u_none'}", "{_pbtype = 1}",
                           "{_pbtype = 20}"};
  for (const char* target : targets) {
    vm.clearLog();
    EXPECT_EQ(Eval(std::string("local op = {_pbtype = 41}\n"
                               "local r = pbcall(S, ") +
                   target + ", op)\n"
                            "return tostring(r == op) .. ' ' .. keys(op)"),
              "true _pbtype=integer 41")
        << target;
    EXPECT_EQ(vm.count("NewObject"), 0) << target;
  }
}

TEST_F(ObjectsTest, EmptyObjectFromTheHostTakesNoReferenceAndWritesNothing) {
  // A recorded target whose class handle is no class: the host refuses it with an empty object.
  Publish("NOT_A_CLASS", vm.group("u_counter"));
  vm.clearLog();
  EXPECT_EQ(Eval("local op = {_pbtype = 41}\n"
                 "local r = pbcall(S, {_finished = true, _pbclass = NOT_A_CLASS}, op)\n"
                 "return tostring(r == op) .. ' ' .. keys(op)"),
            "true _pbtype=integer 41");
  EXPECT_EQ(vm.count("NewObject"), 1);
  EXPECT_EQ(vm.count("AddGlobalRef"), 0);
  EXPECT_EQ(vm.errors().size(), 1u);
  // Emptied so that the count after the opening below is that call's own error and not the sum of
  // two.
  vm.clearErrors();

  // Opening: the call information is set up before the window is made, and freed again.
  vm.clearLog();
  EXPECT_EQ(Eval("return pbcall(S, {_finished = true, _pbclass = NOT_A_CLASS}, {_pbtype = 43}, 'last')"),
            "last");
  EXPECT_EQ(vm.count("NewObject"), 1);
  // Counts cannot be negative, so a sum of zero means that neither call was made.
  EXPECT_EQ(vm.count("AddGlobalRef") + vm.count("InvokeObjectFunction"), 0);
  EXPECT_EQ(vm.count("FreeCallInfo"), 1);
  EXPECT_EQ(vm.errors().size(), 1u);  // NewObject's own
  vm.clearErrors();
}

// __newindex runs just for keys that are absent. _pbtype is already there, so it is the adding of
// new keys that raises, and the type still being 41 shows that nothing was changed before the
// error. The object was already referenced by then, so the reference must be given back on the way
// out.
TEST_F(ObjectsTest, CreateWhoseDescriptorRefusesTheWriteGivesTheReferenceBack) {
  vm.clearLog();
  // The fourth argument of find turns patterns off; otherwise the hyphen in 'read-only' would be
  // read as a quantifier.
  EXPECT_EQ(Eval("local op = setmetatable({_pbtype = 41}, {__newindex = function() error('read-only') end})\n"
                 "local ok, msg = pcall(pbcall, S, COUNTER, op)\n"
                 "return tostring(ok) .. ' ' .. tostring(msg:find('read-only', 1, true) ~= nil) ..\n"
                 "       ' ' .. keys(op)"),
            "false true _pbtype=integer 41");
  std::vector<pbobject> made = vm.objectsOf(counter);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(vm.globalRefs(made[0]), 0);
  EXPECT_LT(vm.indexOf("AddGlobalRef"), vm.indexOf("RemoveGlobalRef"));
  // The state goes on.
  EXPECT_EQ(Eval("local c = pbcall(S, COUNTER, {_pbtype = 41})\n"
                 "return show(pbcall(S, c, {_pbtype = 42}))"),
            "boolean true");
}

TEST_F(ObjectsTest, ReleaseNeedsAnObject) {
  pbobject obj = vm.newObject(counter);
  Publish("OBJ", obj);
  Run("pbcall(S, COUNTER, {_pbtype = 41})");  // a reference of Lua's own, for the balance
  std::vector<pbobject> made = vm.objectsOf(counter);
  ASSERT_EQ(made.size(), 2u);
  Publish("MADE", made[1]);
  struct Case {
    const char* target;
    const char* expected;
    int removals;
  } cases[] = {
      // An object the host handed over, which the state never took a reference to, while it
      // holds one for another.
      {"{_pbtype = 20, _pbobject = OBJ, _name = 'obj'}", "boolean false", 0},
      {"{_pbtype = 20, _pbobject = MADE, _name = 'made'}", "boolean true", 1},
      // Given back already: the state holds no reference to give back.
      {"{_pbtype = 20, _pbobject = MADE, _name = 'made'}", "boolean false", 0},
      {"{_pbtype = 20}", "string \"last\"", 0},
      {"COUNTER", "string \"last\"", 0},
      {"nil", "string \"last\"", 0},
  };
  for (const Case& c : cases) {
    vm.clearLog();
    EXPECT_EQ(Eval(std::string("local t = ") + c.target +
                   "\nreturn show(pbcall(S, t, {_pbtype = 42}, 'last'))"),
              c.expected)
        << c.target;
    EXPECT_EQ(vm.count("RemoveGlobalRef"), c.removals) << c.target;
  }
  EXPECT_EQ(vm.globalRefs(made[1]), 0);
  EXPECT_EQ(vm.globalRefs(obj), 0);
}

TEST_F(ObjectsTest, OpenMakesAWindowThatKeepsItsReferenceUntilClosed) {
  vm.clearLog();
  EXPECT_EQ(Eval("local op = {_pbtype = 43}\n"
                 "return show(pbcall(S, MAIN, op) == op)"),
            "boolean true");
  std::vector<pbobject> windows = vm.objectsOf(main);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(vm.isOpen(windows[0]));
  EXPECT_EQ(vm.globalRefs(windows[0]), 1);
  EXPECT_EQ(LogFrom("GetSystemGroup"),
            "GetSystemGroup(); FindClass(group(system),\"SystemFunctions\"); "
            "GetMethodID(class(SystemFunctions),\"open\",0,\"IRCwindow.\",1); "
            "InitCallInfo(class(SystemFunctions),0); NewObject(class(w_main)); "
            "AddGlobalRef(object(2:w_main)); arg0.SetObject(object(2:w_main)); "
            "InvokeObjectFunction(object(2:w_main),0,ci(SystemFunctions.open)); "
            "HasExceptionThrown(); FreeCallInfo(ci(SystemFunctions.open))");

  // The window reaches Lua as PowerBuilder hands it over (n_lua's attach); closing gives the
  // reference back after "close" has run.
  Publish("WIN", windows[0]);
  vm.clearLog();
  EXPECT_EQ(Eval("local op = {_pbtype = 44}\n"
                 "return show(pbcall(S, {_pbtype = 20, _pbobject = WIN, _name = 'w'}, op, 'last'))"),
            "string \"last\"");
  EXPECT_FALSE(vm.isOpen(windows[0]));
  EXPECT_EQ(vm.globalRefs(windows[0]), 0);
  EXPECT_EQ(LogFrom("GetSystemGroup"),
            "GetSystemGroup(); FindClass(group(system),\"SystemFunctions\"); "
            "GetMethodID(class(SystemFunctions),\"close\",0,\"ICwindow.\",1); "
            "InitCallInfo(class(SystemFunctions),1); arg0.SetObject(object(2:w_main)); "
            "InvokeObjectFunction(object(2:w_main),1,ci(SystemFunctions.close)); "
            "HasExceptionThrown(); RemoveGlobalRef(object(2:w_main)); "
            "FreeCallInfo(ci(SystemFunctions.close))");

  // Closed already: the state holds no reference, so nothing reaches the host.
  vm.clearLog();
  EXPECT_EQ(Eval("return pbcall(S, {_pbtype = 20, _pbobject = WIN}, {_pbtype = 44}, 'last')"),
            "last");
  EXPECT_EQ(vm.count("GetSystemGroup") + vm.count("InvokeObjectFunction") +
                vm.count("RemoveGlobalRef"),
            0);
}

TEST_F(ObjectsTest, CloseLeavesAWindowTheStateDidNotOpen) {
  pbobject window = vm.newObject(main);
  vm.session()->AddGlobalRef(window);  // PowerBuilder's own reference
  Publish("WIN", window);
  vm.clearLog();
  EXPECT_EQ(Eval("return pbcall(S, {_pbtype = 20, _pbobject = WIN}, {_pbtype = 44}, 'last')"),
            "last");
  EXPECT_EQ(vm.count("InvokeObjectFunction") + vm.count("RemoveGlobalRef"), 0);
  EXPECT_EQ(vm.globalRefs(window), 1);
  vm.session()->RemoveGlobalRef(window);
}

// "open" or "close" replaced by a routine that throws or fails.
void ReplaceSystemFunction(Vm& vm, const char* name, testhost::Callable fn) {
  for (testhost::Method& m : vm.impl().systemFunctions->methods)
    if (m.name == name) m.fn = std::move(fn);
}

TEST_F(ObjectsTest, AWindowThatFailsToOpenGivesItsReferenceBackAndRaises) {
  vm.addExceptionClass("my_error");
  ReplaceSystemFunction(vm, "open", [](Vm& v, CallContext&) {
    v.throwException(v.newException("my_error", "no screen"));
  });
  EXPECT_EQ(Eval("return select(2, pcall(pbcall, S, MAIN, {_pbtype = 43}))"),
            "open w_main: exception my_error: no screen");
  ReplaceSystemFunction(vm, "open", [](Vm&, CallContext& c) { c.status = PBX_FAIL; });
  EXPECT_EQ(Eval("return select(2, pcall(pbcall, S, MAIN, {_pbtype = 43}))"),
            "open w_main: invocation failed (PBX_FAIL)");
  for (pbobject w : vm.objectsOf(main)) EXPECT_EQ(vm.globalRefs(w), 0);
  EXPECT_EQ(vm.heldException(), nullptr);
}

TEST_F(ObjectsTest, AWindowThatFailsToCloseKeepsItsReferenceAndRaises) {
  Run("OP = {_pbtype = 43}; pbcall(S, MAIN, OP); W = {_pbtype = 20, _pbobject = OP._pbobject}");
  pbobject window = vm.objectsOf(main).at(0);
  ReplaceSystemFunction(vm, "close", [](Vm&, CallContext& c) { c.status = -5; });
  EXPECT_EQ(Eval("return select(2, pcall(pbcall, S, W, {_pbtype = 44}))"),
            "close w_main: invocation failed (PBX_E_INVOKE_METHOD_INACCESSABLE)");
  EXPECT_EQ(vm.globalRefs(window), 1);
  // Closing again, once "close" works, gives it back.
  ReplaceSystemFunction(vm, "close", [](Vm&, CallContext& c) { c.setResult(Value::Int(1)); });
  Run("pbcall(S, W, {_pbtype = 44})");
  EXPECT_EQ(vm.globalRefs(window), 0);
}

// PowerBuilder code that runs while a window opens or closes may empty pbcall's stack: the
// call then returns nil, the new window goes into its operation all the same, and the
// window's reference is taken or given back as usual.
TEST_F(ObjectsTest, AWindowRoutineThatEmptiesTheStackGivesNil) {
  for (const char* name : {"open", "close"}) {
    ReplaceSystemFunction(vm, name, [this](Vm&, CallContext& c) {
      lua.spop(lua.gettop());
      c.setResult(Value::Int(1));
    });
  }
  EXPECT_EQ(Eval("OP = {_pbtype = 43} return type((pbcall(S, MAIN, OP)))"), "nil");
  ASSERT_EQ(vm.objectsOf(main).size(), 1u);
  pbobject opened = vm.objectsOf(main).at(0);
  EXPECT_EQ(vm.globalRefs(opened), 1);
  EXPECT_EQ(Eval("return keys(OP)"), "_pbobject=userdata _pbtype=integer 43");
  EXPECT_EQ(Eval("return type((pbcall(S, {_pbtype = 20, _pbobject = OP._pbobject}, {_pbtype = 44})))"),
            "nil");
  EXPECT_EQ(vm.globalRefs(opened), 0);
}

// PowerBuilder code that runs while a window closes may close it again through Lua (a close
// event that closes what Lua opened): the inner close gives the reference back, and the outer
// one gives back nothing more.
TEST_F(ObjectsTest, AWindowClosedAgainWhileItClosesGivesItsReferenceBackOnce) {
  int runs = 0;
  ReplaceSystemFunction(vm, "close", [this, &runs](Vm&, CallContext& c) {
    if (++runs == 1) EXPECT_EQ(lua.dostring("pbcall(S, W, {_pbtype = 44})"), 0);
    c.setResult(Value::Int(1));
  });
  Run("OP = {_pbtype = 43}; pbcall(S, MAIN, OP); W = {_pbtype = 20, _pbobject = OP._pbobject}");
  pbobject window = vm.objectsOf(main).at(0);
  vm.clearLog();
  Run("pbcall(S, W, {_pbtype = 44})");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(vm.count("RemoveGlobalRef"), 1);
  EXPECT_EQ(vm.globalRefs(window), 0);
  EXPECT_TRUE(vm.errors().empty()) << vm.logText();
}

// The new window goes into the operation's `_pbobject`, so that Lua can close it even when it
// does not hand itself over; a descriptor that refuses the write gets the reference back.
TEST_F(ObjectsTest, OpenRecordsTheNewWindowInItsOperation) {
  // The value 'last' is what pbcall returns, so the handle can be had just from the operation.
  // Unlike creation, opening leaves the type at 43 and adds a single key.
  EXPECT_EQ(Eval("OP = {_pbtype = 43}\n"
                 "return show(pbcall(S, MAIN, OP, 'last')) .. ' ' .. keys(OP)"),
            "string \"last\" _pbobject=userdata _pbtype=integer 43");
  std::vector<pbobject> windows = vm.objectsOf(main);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(vm.globalRefs(windows[0]), 1);
  // Closes through a fresh table with the recorded handle. Without a fourth argument the operation
  // table itself is returned, hence "table".
  EXPECT_EQ(Eval("return show(pbcall(S, {_pbtype = 20, _pbobject = OP._pbobject}, {_pbtype = 44}))"),
            "table");
  EXPECT_EQ(vm.globalRefs(windows[0]), 0);
  EXPECT_FALSE(vm.isOpen(windows[0]));

  EXPECT_EQ(Eval("local op = setmetatable({_pbtype = 43}, {__newindex = function() error('no') end})\n"
                 "local ok = pcall(pbcall, S, MAIN, op)\n"
                 "return tostring(ok) .. ' ' .. keys(op)"),
            "false _pbtype=integer 43");
  windows = vm.objectsOf(main);
  // The closed first window is still listed, so the one whose write was refused is windows[1].
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(vm.globalRefs(windows[1]), 0);
}

// The handle is checked before the system routine is looked up, so even GetSystemGroup is not
// called. MAIN fails for closing because it names a class and not a window object.
TEST_F(ObjectsTest, WindowOperationsWithoutTheirHandleDoNothing) {
  const char* chunks[] = {
      "pbcall(S, nil, {_pbtype = 43}, 'last')",
      "pbcall(S, {_pbtype = 4, _name = 'w_none'}, {_pbtype = 43}, 'last')",
      "pbcall(S, nil, {_pbtype = 44}, 'last')",
      "pbcall(S, MAIN, {_pbtype = 44}, 'last')",
      "pbcall(S, {_pbtype = 20}, {_pbtype = 44}, 'last')",
  };
  for (const char* chunk : chunks) {
    vm.clearLog();
    EXPECT_EQ(Eval(std::string("return ") + chunk), "last") << chunk;
    EXPECT_EQ(vm.count("GetSystemGroup") + vm.count("NewObject") + vm.count("RemoveGlobalRef"), 0)
        << chunk;
  }
}

TEST_F(ObjectsTest, WithoutTheSystemRoutineNoWindowIsMadeAndNoReferenceGoes) {
  // A host whose "open" and "close" are not public: the lookups find nothing.
  for (testhost::Method& m : vm.impl().systemFunctions->methods) m.access = testhost::Access::Private;
  // Creation does not go through "open", so it works here and gives the closing below a real
  // window to refuse.
  Run("W = pbcall(S, MAIN, {_pbtype = 41})");  // a window object holding a reference
  pbobject window = vm.objectsOf(main).at(0);
  vm.clearLog();
  EXPECT_EQ(Eval("return pbcall(S, MAIN, {_pbtype = 43}, 'last')"), "last");
  EXPECT_EQ(Eval("return pbcall(S, W, {_pbtype = 44}, 'last')"), "last");
  // One lookup for each of the two operations. Both stop there: no call information, no new
  // window, and the reference held by W stays.
  EXPECT_EQ(vm.count("GetMethodID"), 2);
  EXPECT_EQ(vm.count("InitCallInfo") + vm.count("NewObject") + vm.count("RemoveGlobalRef"), 0);
  EXPECT_EQ(vm.objectsOf(main).size(), 1u);
  EXPECT_EQ(vm.globalRefs(window), 1);
  // A failed close leaves the reference with Lua, so it has to be released explicitly to end the
  // test balanced.
  Run("assert(pbcall(S, W, {_pbtype = 42}) == true)");
}

}  // namespace

// enablecall and attach: handing the session to the module `pbcall` and windows to `pb.attach`.
// The Lua code they call is not ours; whatever it does, n_lua stays usable: a failure stores 1
// and leaves exactly the error object on top, success stores 0 and leaves the stack as it was.
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support.h"

namespace {

using testhost::Value;

// Type codes as getglobal, getfield and gettable give them.
const pblong kLightUserdata = 2;
const pblong kNumber = 3;

const char kSetPath[] = "package.path = '" MOONBRIDGE_FIXTURES "/?.lua;' .. package.path";

class ActivationTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(lua.dostring(kSetPath), 0);
    // A value of the caller's own, which no method here may disturb.
    ASSERT_EQ(lua.pushstring("mine"), 0);
  }

  // Runs a chunk that returns one value and pops it; its text, or "error: <message>".
  std::string Eval(const std::string& chunk) {
    pblong top = lua.gettop();
    pblong status = lua.dostring(chunk);
    std::string text = lua.tostring(-1).second;
    lua.spop(lua.gettop() - top);
    return status == 0 ? text : "error: " + text;
  }

  // After a failure: the error object's text, popped, with the caller's value below it.
  std::string PopError() {
    EXPECT_EQ(lua.gettop(), 2);
    std::string text = lua.tostring(-1).second;
    lua.spop(1);
    EXPECT_EQ(lua.tostring(1).second, "mine");
    return text;
  }

  // True when the global `name` is a light userdata holding this call's session pointer.
  bool IsSession(const std::string& name) {
    lua.pushpowerobject(reinterpret_cast<pbobject>(vm.session()));
    lua.setglobal("expected_session");
    bool light = lua.getglobal(name) == kLightUserdata;
    lua.spop(1);
    return light && Eval("return tostring(" + name + " == expected_session)") == "true";
  }

  pbobject Window(const std::string& cls) { return vm.newObject(vm.addWindow(cls)); }
};

// A null flag reads as false.
TEST_F(ActivationTest, EnablecallFalseRunsNothing) {
  for (const Value& off : {Value::Bool(false), Value::Null(pbvalue_boolean)}) {
    SCOPED_TRACE(off.str());
    testhost::Result r = lua.call("enablecall", {off});
    EXPECT_EQ(r.asLong(), 0);
    EXPECT_STREQ(r.setter, "SetLong");
    EXPECT_EQ(lua.gettop(), 1);
    EXPECT_EQ(Eval("return tostring(package.loaded.pbcall) .. ' ' .. tostring(pbcall_module_loads)"),
              "nil nil");
  }
}

// The module's code runs on the first require only; session() runs on every enablecall(true),
// each time with the session of that call as a light userdata.
TEST_F(ActivationTest, EnablecallTrueHandsTheSessionOnEveryCall) {
  EXPECT_EQ(lua.enablecall(true), 0);
  EXPECT_EQ(lua.gettop(), 1);
  // A true flag whose low byte is zero is true.
  EXPECT_EQ(lua.call("enablecall", {Value::BoolBits(0x0100)}).asLong(), 0);
  EXPECT_EQ(lua.gettop(), 1);
  EXPECT_EQ(lua.enablecall(false), 0);
  EXPECT_EQ(Eval("local m = require('pbcall') "
                 "return pbcall_module_loads .. ' ' .. #m.received .. ' ' .. "
                 "tostring(m.received[1] == m.received[2] and m.received[1] == pbsession)"),
            "1 2 true");

  EXPECT_TRUE(IsSession("pbsession"));

  // The handed-over session is the one pbcall accepts.
  EXPECT_EQ(Eval("local s = require('pbcall').s return tostring(pbcall(s) == s)"), "true");
}

// A callable table is as good as a function for `session`.
TEST_F(ActivationTest, SessionMayBeACallableTable) {
  ASSERT_EQ(Eval("package.loaded.pbcall = {session = setmetatable({}, "
                 "{__call = function(self, s) got = s end})} return 0"),
            "0");
  EXPECT_EQ(lua.enablecall(true), 0);
  EXPECT_EQ(lua.gettop(), 1);
  EXPECT_TRUE(IsSession("got"));
}

TEST_F(ActivationTest, EnablecallFailuresLeaveTheErrorObject) {
  struct Case {
    const char* setup;    // Lua that arranges the failure
    const char* message;  // found in the error object's text
  };
  const Case cases[] = {
      {"package.path = '/nonexistent/?.lua' package.cpath = ''", "module 'pbcall' not found"},
      {"package.preload.pbcall = function() error('broken module') end", "broken module"},
      {"package.loaded.pbcall = {}", "pbcall.session is not callable (a nil value)"},
      {"package.loaded.pbcall = {session = 5}", "pbcall.session is not callable (a number value)"},
      {"package.loaded.pbcall = true", "attempt to index a boolean value"},
      {"package.loaded.pbcall = setmetatable({}, {__index = function() error('no fields') end})",
       "no fields"},
      {"package.loaded.pbcall = {session = function(s) error('refused') end}", "refused"},
  };
  for (const Case& c : cases) {
    testhost::NLua fresh(vm, ext);
    ASSERT_EQ(fresh.created(), PBX_OK);
    ASSERT_EQ(fresh.dostring(c.setup), 0) << c.setup;
    ASSERT_EQ(fresh.pushstring("mine"), 0);
    EXPECT_EQ(fresh.enablecall(true), 1) << c.setup;
    EXPECT_EQ(fresh.gettop(), 2) << c.setup;
    EXPECT_NE(fresh.tostring(-1).second.find(c.message), std::string::npos)
        << c.setup << " gave " << fresh.tostring(-1).second;
    EXPECT_EQ(fresh.tostring(1).second, "mine") << c.setup;
    // The state stays usable.
    EXPECT_EQ(fresh.dostring("return 40 + 2"), 0) << c.setup;
    EXPECT_EQ(fresh.tolong(-1).second, 42) << c.setup;
  }
}

// An error object that is not a string travels as it is.
TEST_F(ActivationTest, ErrorObjectIsKeptAsRaised) {
  ASSERT_EQ(Eval("package.loaded.pbcall = {session = function(s) error({code = 7}) end} return 0"),
            "0");
  EXPECT_EQ(lua.enablecall(true), 1);
  ASSERT_EQ(lua.gettop(), 2);
  EXPECT_EQ(lua.call("getfield", {Value::Long(-1), Value::String("code")}).asLong(), kNumber);
  EXPECT_EQ(lua.tolong(-1).second, 7);
  lua.spop(2);
  EXPECT_EQ(lua.tostring(1).second, "mine");
}

// A module file that does not compile: require's loading error, found through package.path.
TEST_F(ActivationTest, ModuleThatDoesNotCompile) {
  std::string dir = ::testing::TempDir() + "moonbridge_broken_module";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/pbcall.lua") << "return +\n";
  // A long bracket: a Windows path's backslashes are no escapes there.
  ASSERT_EQ(Eval("package.path = [[" + dir + "/?.lua]] return 0"), "0");
  EXPECT_EQ(lua.enablecall(true), 1);
  std::string text = PopError();
  EXPECT_NE(text.find("error loading module 'pbcall'"), std::string::npos) << text;
  EXPECT_EQ(Eval("return tostring(package.loaded.pbcall)"), "nil");
}

TEST_F(ActivationTest, AttachWithoutPbOrWithoutAttachDoesNothing) {
  pbobject window = Window("w_main");
  EXPECT_EQ(lua.attach("main", window), 0);
  EXPECT_EQ(lua.gettop(), 1);
  ASSERT_EQ(Eval("pb = {} return 0"), "0");
  EXPECT_EQ(lua.attach("main", window), 0);
  EXPECT_EQ(lua.gettop(), 1);
  // An __index that finds no `attach` is asked, and gives nil: still nothing to call.
  ASSERT_EQ(Eval("pb = setmetatable({}, {__index = function(_, k) asked = k end}) return 0"), "0");
  EXPECT_EQ(lua.attach("main", window), 0);
  EXPECT_EQ(lua.gettop(), 1);
  EXPECT_EQ(Eval("return asked"), "attach");
}

// A `pb` that is not a table is indexed as Lua indexes it: a string through its metatable (its
// `attach` is string.attach, nil), a userdata through its __index; a value that cannot be
// indexed fails with Lua's message.
TEST_F(ActivationTest, AttachIndexesAPbThatIsNotATableAsLuaDoes) {
  struct Case {
    const char* pb;
    pblong result;
    const char* left;  // the error message, or what the call left in `seen`
  };
  const Case cases[] = {
      {"'text'", 0, "nothing"},
      {"io.stdout", 0, "nothing"},
      {"42", 1, "attempt to index a number value"},
      {"true", 1, "attempt to index a boolean value"},
      {"print", 1, "attempt to index a function value"},
  };
  pbobject window = Window("w_main");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pb);
    ASSERT_EQ(Eval(std::string("seen = 'nothing' pb = ") + c.pb + " return 0"), "0");
    lua.spop(lua.gettop());
    EXPECT_EQ(lua.attach("main", window), c.result);
    if (c.result == 0) {
      EXPECT_EQ(lua.gettop(), 0);
      EXPECT_EQ(Eval("return seen"), c.left);
    } else {
      EXPECT_EQ(lua.gettop(), 1);
      EXPECT_EQ(lua.tostring(-1).second, c.left);
      lua.spop(1);
    }
  }
  // A userdata whose __index gives an attach: it is called.
  ASSERT_EQ(Eval("pb = io.stdout getmetatable(pb).__index.attach = function(name) seen = name end "
                 "return 0"),
            "0");
  EXPECT_EQ(lua.attach("main", window), 0);
  EXPECT_EQ(Eval("getmetatable(pb).__index.attach = nil return seen"), "main");
}

// pb.attach gets the name and the window as the same light userdata that pushpowerobject gives;
// what it returns is dropped.
TEST_F(ActivationTest, AttachHandsTheWindowUnderItsName) {
  pbobject main = Window("w_main");
  pbobject tools = Window("w_tools");
  ASSERT_EQ(Eval("seen = {} pb = {attach = function(name, w) "
                 "  seen[#seen + 1] = {name = name, w = w} return 1, 2, 3 end} return 0"),
            "0");
  EXPECT_EQ(lua.attach("main", main), 0);
  EXPECT_EQ(lua.gettop(), 1);
  EXPECT_EQ(lua.attach("tools", tools), 0);
  EXPECT_EQ(lua.gettop(), 1);

  lua.pushpowerobject(main);
  lua.setglobal("pushed_main");
  lua.pushpowerobject(tools);
  lua.setglobal("pushed_tools");
  EXPECT_EQ(Eval("return #seen .. ' ' .. seen[1].name .. ' ' .. tostring(seen[1].w == pushed_main) "
                 ".. ' ' .. seen[2].name .. ' ' .. tostring(seen[2].w == pushed_tools)"),
            "2 main true tools true");
  ASSERT_EQ(lua.dostring("return seen[1].w"), 0);
  EXPECT_EQ(lua.topowerobject(-1).second, main);
  lua.spop(1);
}

TEST_F(ActivationTest, AttachFailuresLeaveTheErrorObject) {
  pbobject window = Window("w_main");
  struct Case {
    const char* setup;
    const char* message;
  };
  const Case cases[] = {
      {"pb = 5", "attempt to index a number value"},
      {"pb = false", "attempt to index a boolean value"},
      {"pb = {attach = 'x'}", "pb.attach is not callable (a string value)"},
      {"pb = {attach = function(name) error('no room for ' .. name) end}", "no room for main"},
      {"pb = setmetatable({}, {__index = function() error('guarded') end})", "guarded"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Eval(std::string(c.setup) + " return 0"), "0") << c.setup;
    EXPECT_EQ(lua.attach("main", window), 1) << c.setup;
    std::string text = PopError();
    EXPECT_NE(text.find(c.message), std::string::npos) << c.setup << " gave " << text;
    EXPECT_EQ(Eval("return 40 + 2"), "42") << c.setup;
  }
}

// Attach and enablecall work together: a window handed to Lua can be the target of pbcall.
TEST_F(ActivationTest, AttachedWindowIsAPbcallTarget) {
  pbclass wmain = vm.addWindow("w_main");
  pbobject main = vm.newObject(wmain);
  vm.addFunction(wmain, "title", "S", [](testhost::Vm&, testhost::CallContext& c) {
    c.setResult(Value::String("Main"));
  });
  ASSERT_EQ(lua.enablecall(true), 0);
  ASSERT_EQ(Eval("pb = {windows = {}} function pb.attach(name, w) "
                 "  pb.windows[name] = {_pbtype = 20, _pbobject = w, _name = name} end return 0"),
            "0");
  ASSERT_EQ(lua.attach("main", main), 0);
  EXPECT_EQ(Eval("return pbcall(pbsession, pb.windows.main, {_pbtype = 32, _name = 'title', _sign = 'S'})"),
            "Main");
}

}  // namespace

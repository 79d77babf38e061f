// The extension's boundary as the VM meets it through the emulated host: the exports, the
// class description, creation, the method numbers, running code, and destruction.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support.h"

namespace {

using testhost::Value;

// Each test gets a fresh VM and n_lua object from HostTest, so a test may leave values on the
// stack; TearDown destroys the object and fails the test if the VM reports leaks.
class Boundary : public HostTest {
 protected:
  // The text of the value at idx, through tostring's ref argument.
  std::string Text(pblong idx) { return lua.tostring(idx).second; }
};

TEST_F(Boundary, VersionIsTheModesOnEveryCall) {
  EXPECT_EQ(ext.version(), testhost::kModeVersion);
  EXPECT_EQ(ext.version(), testhost::kModeVersion);
}

TEST_F(Boundary, DescriptionIsTheStaticClassText) {
  LPCTSTR d = ext.description();
  ASSERT_NE(d, nullptr);
  // Compares pointers, not texts: every call has to return the same static string.
  EXPECT_EQ(ext.description(), d);
  std::string text = testhost::ModelText(d);
  // The length and line count pin the whole text, so a changed declaration needs new numbers here
  // and in the method checks below.
  EXPECT_EQ(text.size(), 1548u);
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 41u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.rfind("class n_lua from nonvisualobject\n", 0), 0u);
  // Guards the substr below: with a shorter text the unsigned subtraction would wrap and substr
  // would throw.
  ASSERT_GE(text.size(), 10u);
  EXPECT_EQ(text.substr(text.size() - 10), "end class\n");
  ASSERT_EQ(ext.methods().size(), 39u);
  EXPECT_EQ(ext.methods()[0].line, "function long attach(string name, window obj)");
  // A method's number is its position in the description counted from 0, so 39 methods end at 38.
  // Inserting one earlier shifts the numbers of those after it.
  EXPECT_EQ(ext.methods()[38].line, "function long enablecall(boolean pbcall)");
  EXPECT_EQ(ext.methodNumber("dostring"), 37);
  EXPECT_EQ(ext.methodNumber("nothing"), -1);
}

TEST_F(Boundary, OtherClassNamesCreateNothing) {
  pbobject obj = vm.newObject(vm.classNamed("n_lua"));
  // A non-null marker that is compared but never dereferenced; it shows that a refused creation
  // writes neither an object nor null to its output.
  IPBX_NonVisualObject* const sentinel = reinterpret_cast<IPBX_NonVisualObject*>(&obj);
  // One name each for wrong case, a trailing space, no text and a missing last letter, so neither
  // a prefix match nor a case-blind one would pass.
  for (LPCTSTR name : {PBT("N_LUA"), PBT("n_lua "), PBT(""), PBT("n_lu")}) {
    IPBX_NonVisualObject* out = sentinel;
    testhost::Vm::Entry entry(vm);
    std::string shown = testhost::ModelText(name);
    EXPECT_EQ(ext.create(vm.session(), obj, name, &out), PBX_E_NO_SUCH_CLASS) << '"' << shown << '"';
    EXPECT_EQ(out, sentinel) << '"' << shown << '"';
  }
  EXPECT_TRUE(vm.log().empty()) << vm.logText();
}

TEST_F(Boundary, TwoObjectsShareNothing) {
  testhost::NLua other(vm, ext);
  ASSERT_EQ(other.created(), PBX_OK);
  EXPECT_NE(other.object(), lua.object());
  EXPECT_EQ(lua.dostring("only_here = 42"), 0);
  // The global set in the first object is nil here, as each object has a Lua state of its own.
  EXPECT_EQ(other.dostring("assert(only_here == nil)"), 0);
  EXPECT_EQ(lua.dostring("assert(only_here == 42)"), 0);
  EXPECT_EQ(other.gettop(), 0);
}

// Numbers without a method: -9 at once, no argument read, nothing stored, the stack unchanged.
TEST_F(Boundary, UnknownMethodNumbersAreRefused) {
  ASSERT_EQ(lua.dostring("return 1, 2"), 0);
  // 39 is the first number past enablecall's 38, and 65535 is the largest that 16 bits hold.
  for (pbmethodID mid : {pbmethodID(39), pbmethodID(65535)}) {
    // Cleared in each round, so the log checked below holds only what this invocation caused.
    vm.clearLog();
    testhost::Result r = lua.invoke(mid, {Value::Long(1)});
    EXPECT_EQ(r.status, PBX_E_INVOKE_FAILURE) << mid;
    EXPECT_EQ(r.value, Value::Null(pbvalue_long)) << mid;
    EXPECT_EQ(r.setter, nullptr) << mid;
    EXPECT_TRUE(vm.log().empty()) << vm.logText();
  }
  EXPECT_EQ(lua.gettop(), 2);
}

TEST_F(Boundary, EveryDeclaredMethodIsDispatched) {
  for (std::size_t mid = 0; mid < ext.methods().size(); ++mid) {
    testhost::Result r = lua.invoke(static_cast<pbmethodID>(mid));
    EXPECT_EQ(r.status, PBX_OK) << ext.methods()[mid].line;
    // Whatever the method answers, it has to store a result through some setter; the value itself
    // is not checked here.
    EXPECT_NE(r.setter, nullptr) << ext.methods()[mid].line;
    // Some methods push values, which would otherwise become operands of the methods that follow.
    lua.spop(lua.gettop());
  }
}

TEST_F(Boundary, DostringKeepsEveryResultInOrder) {
  EXPECT_EQ(lua.dostring("return 'first', 'second'"), 0);
  EXPECT_EQ(lua.gettop(), 2);
  EXPECT_EQ(Text(-1), "second");
  EXPECT_EQ(Text(1), "first");
  EXPECT_EQ(lua.dostring("local x = 1"), 0);
  // A chunk that returns nothing adds nothing, so the two earlier results remain.
  EXPECT_EQ(lua.gettop(), 2);
}

// A failed load or run gives 1 and exactly one more value: the message.
TEST_F(Boundary, FailuresLeaveTheirMessageOnTop) {
  struct Case {
    const char* what;
    bool file;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"syntax error", false, "this is not lua", "syntax error"},
      {"runtime error", false, "error('boom')", "boom"},
      {"missing file", true, MOONBRIDGE_FIXTURES "/no-such-file.lua", "cannot open"},
  };
  // A marker at the bottom; the three messages pile up above it, taking the height from 1 to 4,
  // and it must still read 7 at the end.
  ASSERT_EQ(lua.pushlong(7), 0);
  for (const Case& c : cases) {
    pblong top = lua.gettop();
    EXPECT_EQ(c.file ? lua.dofile(c.code) : lua.dostring(c.code), 1) << c.what;
    EXPECT_EQ(lua.gettop(), top + 1) << c.what;
    EXPECT_NE(Text(-1).find(c.message), std::string::npos) << c.what << ": " << Text(-1);
  }
  EXPECT_EQ(lua.tolong(1).second, 7);
}

TEST_F(Boundary, DocallWithMultretKeepsEveryResult) {
  ASSERT_EQ(lua.dostring("return function(a, b) return a, b, a + b end"), 0);
  lua.pushlong(1);
  lua.pushlong(2);
  // With -1, Lua's LUA_MULTRET, the function and its two arguments give way to all three results.
  // The height is 3 before and after, so only the values checked below prove that the call took
  // place.
  EXPECT_EQ(lua.docall(2, -1), 0);
  ASSERT_EQ(lua.gettop(), 3);
  EXPECT_EQ(lua.tolong(1).second, 1);
  EXPECT_EQ(lua.tolong(2).second, 2);
  EXPECT_EQ(lua.tolong(3).second, 3);
}

TEST_F(Boundary, DocallErrorLeavesTheStateUsable) {
  ASSERT_EQ(lua.dostring("return function() error('inside') end"), 0);
  EXPECT_EQ(lua.docall(0, 0), 1);
  // The message takes the function's place, so the height stays at 1.
  EXPECT_EQ(lua.gettop(), 1);
  EXPECT_NE(Text(-1).find("inside"), std::string::npos);
  lua.spop(1);
  EXPECT_EQ(lua.dostring("return 20 + 22"), 0);
  EXPECT_EQ(lua.tolong(-1).second, 42);
}

TEST_F(Boundary, NullArgumentsCanBePassed) {
  testhost::Result r = lua.call("pushlong", {Value::Null(pbvalue_long)});
  EXPECT_EQ(r.status, PBX_OK);
  // Counted before the isnil call below, whose own first argument could add to the count.
  EXPECT_EQ(vm.count("arg0.IsNull"), 1);
  EXPECT_TRUE(lua.call("isnil", {Value::Long(-1)}).asBool());
}

// lua_close runs the finalizers of what the state still holds; this one leaves a file behind.
TEST_F(Boundary, DestroyRunsFinalizers) {
  std::string path = ::testing::TempDir() + "testhost_finalizer_" +
                     std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".txt";
  // Removes what an earlier run with the same seed may have left, as the test needs the file to be
  // absent until the state closes.
  std::remove(path.c_str());
  // Long brackets keep backslashes in the path literal. The global kept holds the table reachable,
  // so its finalizer waits for the state to close instead of running in an ordinary collection.
  std::string chunk = "local path = [==[" + path + "]==]\n"
                      "kept = setmetatable({}, {__gc = function()\n"
                      "  local f = assert(io.open(path, 'w')) f:write('finalized') f:close()\n"
                      "end})";
  ASSERT_EQ(lua.dostring(chunk), 0);
  EXPECT_FALSE(std::ifstream(path).good());
  // TearDown calls destroy again on this object, so destroy has to accept a second call.
  lua.destroy();
  EXPECT_FALSE(lua.alive());
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "finalized");
  // Closed before the removal, because Windows does not normally delete a file that is still open.
  in.close();
  std::remove(path.c_str());
}

// A routine that the extension invokes may call methods of the same n_lua object; the nested
// call has its own frame and leaves the outer one intact.
TEST_F(Boundary, InvokedRoutinesMayReenterTheObject) {
  pbclass calc = vm.addUserObject("u_calc");
  // Runs while the outer dostring below is still executing in the same Lua state. The argument is
  // read only after the nested dostring, so the length 4 of 'four' also shows that the outer
  // call's arguments survived it; a failed nested chunk would give -1.
  vm.addFunction(calc, "again", "LS", [this](testhost::Vm&, testhost::CallContext& c) {
    pblong status = lua.dostring("inner = (inner or 0) + 1");
    c.setResult(Value::Long(status == 0 ? static_cast<pblong>(c.arg(0).text().size()) : -1));
  });
  ASSERT_EQ(lua.dostring("package.path = '" MOONBRIDGE_FIXTURES "/?.lua;' .. package.path"), 0);
  ASSERT_EQ(lua.enablecall(true), 0);
  // Returns the routine's result and then inner, which the nested chunk has raised from nil to 1.
  ASSERT_EQ(lua.dostring("return pbcall(pbsession, {_pbtype = 3, _name = 'u_calc'},"
                         " {_pbtype = 31, _name = 'again', _sign = 'LS'}, 'four'), inner"),
            0);
  ASSERT_EQ(lua.gettop(), 2);
  EXPECT_EQ(lua.tolong(1).second, 4);
  EXPECT_EQ(lua.tolong(2).second, 1);
  EXPECT_EQ(vm.invocations(calc, "again"), 1);
}

TEST(Loader, ReportsALibraryItCannotLoad) {
  testhost::Extension missing("/no/such/dir/moonbridge-missing");
  EXPECT_FALSE(missing.loaded());
  EXPECT_FALSE(missing.error().empty());
  // Without a library the version is 0 instead of a call into nothing.
  EXPECT_EQ(missing.version(), 0u);
  testhost::Vm vm;
  testhost::NLua lua(vm, missing);
  // Constructing the object does not throw; the failure is kept for created() to report.
  EXPECT_NE(lua.created(), PBX_OK);
  EXPECT_EQ(lua.invoke(29).status, PBX_FAIL);  // nothing to call
  // Unlike invoke, which takes a number, call looks its method up by name and throws when no
  // declaration matches.
  EXPECT_THROW(lua.call("sgettop"), std::invalid_argument);  // nothing declared
}

TEST(Loader, FindsTheLibraryBesideTheExecutable) {
  std::string path = testhost::Extension::defaultPath();
  const char* env = std::getenv("MOONBRIDGE_LIBRARY");
  // An empty variable counts as unset, so only a non-empty one replaces the default path.
  if (env != nullptr && *env != '\0') {
    EXPECT_EQ(path, env);
  } else {
    std::string name = MOONBRIDGE_LIBRARY;
    ASSERT_GE(path.size(), name.size());
    // Only the ending is compared, since the directory depends on where the executable lies; the
    // size check above keeps the subtraction from wrapping.
    EXPECT_EQ(path.substr(path.size() - name.size()), name);
  }
}

}  // namespace

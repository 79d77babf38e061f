// docs/guide.md, step by step: each test makes the n_lua calls of one PowerScript step of the
// guide, in its order and with its values, inside the demo application, and checks what the
// guide's comments say. The calls go through GnLua, which writes each down as PowerScript
// writes it, and each step's test holds them against the `gn_lua.` calls of the step's
// PowerScript blocks as the guide prints them. The Lua file the guide runs is its
// `orders.lua` block, as printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testhost/testhost.h"
#include "tests/doc_blocks.h"
#include "tools/demo_app.h"

namespace {

using testhost::Value;

const char kGuide[] = "docs/guide.md";

// ---- The guide's PowerScript --------------------------------------------------------------
//
// A call is written "name(arg, arg)": numbers, texts in double quotes and true/false as they
// stand; any other argument (a variable, `this`, an expression) as "_". `gn_lua = create n_lua`
// is "create()", `destroy gn_lua` "destroy()". Steps compare their calls in the order each
// first appears, so that a loop's body counts once, as it is printed.

std::string ArgumentForm(const std::string& arg) {
  std::string a = docs::Block::Trim(arg);
  bool number = !a.empty();
  for (std::size_t i = 0; i < a.size(); ++i)
    number = number && (std::isdigit(static_cast<unsigned char>(a[i])) || a[i] == '.' ||
                        (i == 0 && a[i] == '-'));
  bool text = a.size() >= 2 && a.front() == '"' && a.back() == '"' &&
              a.find('"', 1) == a.size() - 1;
  if (number || text || a == "true" || a == "false") return a;
  return "_";
}

// The gn_lua calls of one line of PowerScript, in order.
void CallsOfLine(const std::string& line, std::vector<std::string>* calls) {
  std::string code = line.substr(0, line.find("//"));
  if (docs::Block::Trim(code) == "gn_lua = create n_lua") calls->push_back("create()");
  if (docs::Block::Trim(code) == "destroy gn_lua") calls->push_back("destroy()");
  const std::string kObject = "gn_lua.";
  for (std::size_t at = code.find(kObject); at != std::string::npos;
       at = code.find(kObject, at + 1)) {
    std::size_t open = code.find('(', at);
    if (open == std::string::npos) break;
    std::string call = code.substr(at + kObject.size(), open - at - kObject.size()) + "(";
    std::string arg;
    bool quoted = false, first = true;
    std::size_t i = open + 1;
    for (; i < code.size() && (quoted || code[i] != ')'); ++i) {
      if (code[i] == '"') quoted = !quoted;
      if (!quoted && code[i] == ',') {
        call += (first ? "" : ", ") + ArgumentForm(arg);
        first = false;
        arg.clear();
      } else {
        arg += code[i];
      }
    }
    if (!docs::Block::Trim(arg).empty() || !first) call += (first ? "" : ", ") + ArgumentForm(arg);
    calls->push_back(call + ")");
  }
}

std::vector<std::string> FirstAppearances(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& c : calls)
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

// The gn_lua calls of the ```powerbuilder blocks under the guide's heading "## <step>. …".
std::vector<std::string> GuideStep(const std::string& step) {
  std::istringstream in(docs::ReadFile(std::string(MOONBRIDGE_SOURCE_DIR) + "/" + kGuide));
  std::vector<std::string> calls;
  bool inStep = false, inCode = false;
  for (std::string line; std::getline(in, line);) {
    if (!inCode && line.compare(0, 3, "## ") == 0) inStep = line.compare(3, step.size() + 2, step + ". ") == 0;
    std::string t = docs::Block::Trim(line);
    if (t.compare(0, 3, "```") == 0) {
      inCode = !inCode && t == "```powerbuilder";
      continue;
    }
    if (inStep && inCode) CallsOfLine(line, &calls);
  }
  return FirstAppearances(calls);
}

// ---- n_lua as the guide's PowerScript calls it --------------------------------------------

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string Text(const std::string& s) { return "\"" + s + "\""; }

// The global gn_lua. Each method makes the n_lua call of its name and writes it down; `ref`
// arguments are results here. lua() reaches the object without writing anything down, for
// the test's own checks.
class GnLua {
 public:
  GnLua(testhost::Vm& vm, const testhost::Extension& ext) : vm_(vm), ext_(ext) {}

  void create() {
    lua_ = std::make_unique<testhost::NLua>(vm_, ext_);
    Note("create()");
  }
  void destroy() {
    Note("destroy()");
    lua_->destroy();
  }

  pblong enablecall(bool on) { return Note("enablecall(" + std::string(on ? "true" : "false") + ")").enablecall(on); }
  pblong dofile(const std::string& path) { return Note("dofile(_)").dofile(path); }
  pblong dostring(const std::string& code) { return Note("dostring(" + Text(code) + ")").dostring(code); }
  pblong attach(const std::string& name, pbobject window) {
    return Note("attach(" + Text(name) + ", _)").attach(name, window);
  }
  pblong getglobal(const std::string& name) { return Note("getglobal(" + Text(name) + ")").getglobal(name); }
  pblong getfield(pblong idx, const std::string& key) {
    return Note("getfield(" + Number(idx) + ", " + Text(key) + ")")
        .call("getfield", {Value::Long(idx), Value::String(key)})
        .asLong();
  }
  pblong pushnil() { return Note("pushnil()").pushnil(); }
  pblong pushlong(pblong v) { return Note("pushlong(" + Number(v) + ")").pushlong(v); }
  pblong pushdouble(double v) { return Note("pushdouble(" + Number(v) + ")").pushdouble(v); }
  pblong pushstring(const std::string& v) { return Note("pushstring(" + Text(v) + ")").pushstring(v); }
  pblong docall(pblong args, pblong results) {
    return Note("docall(" + Number(args) + ", " + Number(results) + ")").docall(args, results);
  }
  pblong nextkey(pblong idx) {
    return Note("nextkey(" + Number(idx) + ")").call("nextkey", {Value::Long(idx)}).asLong();
  }
  pblong spop(pblong n) { return Note("spop(" + Number(n) + ")").spop(n); }
  pblong tolong(pblong idx) { return Note("tolong(" + Number(idx) + ", _)").tolong(idx).second; }
  double todouble(pblong idx) { return Note("todouble(" + Number(idx) + ", _)").todouble(idx).second; }
  bool toboolean(pblong idx) { return Note("toboolean(" + Number(idx) + ", _)").toboolean(idx).second; }
  std::string tostring(pblong idx) { return Note("tostring(" + Number(idx) + ", _)").tostring(idx).second; }

  testhost::NLua& lua() { return *lua_; }
  bool created() const { return lua_ != nullptr; }

  // The calls written down since the last Take, each once, in the order it first came.
  std::vector<std::string> Take() {
    std::vector<std::string> calls = FirstAppearances(calls_);
    calls_.clear();
    return calls;
  }

 private:
  testhost::NLua& Note(const std::string& call) {
    calls_.push_back(call);
    return *lua_;
  }

  testhost::Vm& vm_;
  const testhost::Extension& ext_;
  std::unique_ptr<testhost::NLua> lua_;
  std::vector<std::string> calls_;
};

// ---- The application ----------------------------------------------------------------------

// The folder the application runs from, one for each test (they run side by side): orders.lua
// as the guide prints it. (The guide's PowerScript joins paths with "\", as Windows writes
// them; "/" serves on every system.)
std::string AppDir() {
  std::filesystem::path dir = std::filesystem::path(MOONBRIDGE_WORK) / "guide" /
                              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::create_directories(dir);
  std::string code = docs::FileBlock(MOONBRIDGE_SOURCE_DIR, kGuide, "orders.lua");
  std::ofstream(dir / "orders.lua", std::ios::binary) << code;
  return code.empty() ? "" : dir.string();
}

// pbcall.lua is found without a word from PowerScript, as Lua's default path finds it beside
// the application's executable: here it is on Lua's path before any state is made.
void ShippedModuleOnPath() {
  const char* path = MOONBRIDGE_SOURCE_DIR "/lua/?.lua;;";
#if defined(_WIN32)
  _putenv_s("LUA_PATH_5_3", path);
#else
  setenv("LUA_PATH_5_3", path, 1);
#endif
}

class Guide : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ext.loaded()) << ext.error();
    ShippedModuleOnPath();
    InstallDemoApp(vm);
    gs_appdir = AppDir();
    ASSERT_NE(gs_appdir, "") << kGuide << " has no block marked 'file: orders.lua'";
  }

  void TearDown() override {
    if (gn_lua.created()) gn_lua.lua().destroy();
    EXPECT_EQ(vm.leaks(), expectedLeaks);
  }

  // global function string f_lua_error (n_lua lua)
  std::string f_lua_error() {
    std::string ls_err = gn_lua.lua().tostring(-1).second;
    gn_lua.lua().spop(1);
    return ls_err;
  }

  // Step 4: the application's open event. Fails the test where the guide shows a MessageBox.
  void ApplicationOpen() {
    gn_lua.create();
    ASSERT_EQ(gn_lua.lua().created(), PBX_OK);
    ASSERT_EQ(gn_lua.enablecall(true), 0) << f_lua_error();
    ASSERT_EQ(gn_lua.dofile(gs_appdir + "/orders.lua"), 0) << f_lua_error();
  }

  // The open event, as every later step finds the application.
  void Opened() {
    ApplicationOpen();
    gn_lua.Take();
  }

  testhost::Vm vm;
  testhost::Extension ext;
  GnLua gn_lua{vm, ext};
  std::string gs_appdir;
  std::string expectedLeaks;
};

// The reading of the guide's PowerScript, held against a few lines.
TEST(GuideReading, CallsAsTheGuideWritesThem) {
  std::vector<std::string> calls;
  CallsOfLine("gn_lua = create n_lua", &calls);
  CallsOfLine("if gn_lua.docall(2, 2) = 0 then", &calls);
  CallsOfLine("   gn_lua.todouble(-2, ld_total)        // 58.5", &calls);
  CallsOfLine("if gn_lua.dofile(gs_appdir + \"\\orders.lua\") <> 0 then", &calls);
  CallsOfLine("gn_lua.dostring(\"f(1, 2)\") ; gn_lua.pushnil()", &calls);
  CallsOfLine("gn_lua.pushdouble(19.5)", &calls);
  CallsOfLine("destroy gn_lua", &calls);
  EXPECT_EQ(calls, (std::vector<std::string>{"create()", "docall(2, 2)", "todouble(-2, _)",
                                             "dofile(_)", "dostring(\"f(1, 2)\")", "pushnil()",
                                             "pushdouble(19.5)", "destroy()"}));
  EXPECT_FALSE(GuideStep("5").empty());
}

// Step 1: what the import reads from the DLL.
TEST_F(Guide, Step1_TheImportFindsClassNLuaWith39Functions) {
  std::string description = testhost::ModelText(ext.description());
  EXPECT_EQ(description.compare(0, 33, "class n_lua from nonvisualobject\n"), 0) << description;
  EXPECT_EQ(ext.methods().size(), 39u);
}

// Step 4: the open event, and what f_lua_error gives when pbcall.lua is not found.
TEST_F(Guide, Step4_TheOpenEventEnablesCallAndRunsOrdersLua) {
  ApplicationOpen();
  EXPECT_EQ(gn_lua.Take(), GuideStep("4"));
  EXPECT_EQ(gn_lua.lua().gettop(), 0);
  EXPECT_EQ(gn_lua.lua().getglobal("line_total"), 6);  // a function
  gn_lua.lua().spop(1);
}

TEST_F(Guide, Step4_WithoutThePbcallModuleTheMessageNamesWhereLuaLooked) {
  gn_lua.create();
  // Not a step of the application: a path on which pbcall.lua is nowhere.
  ASSERT_EQ(gn_lua.lua().dostring("package.path = '" MOONBRIDGE_WORK "/nowhere/?.lua'"), 0);
  ASSERT_EQ(gn_lua.enablecall(true), 1);
  std::string ls_err = f_lua_error();
  EXPECT_EQ(ls_err.rfind("[string \"return require('pbcall')\"]:1: module 'pbcall' not found:\n"
                         "\tno field package.preload['pbcall']\n"
                         "\tno file '" MOONBRIDGE_WORK "/nowhere/pbcall.lua'",
                         0),
            0u)
      << ls_err;
  EXPECT_EQ(gn_lua.lua().gettop(), 0);
}

// Step 5: calling a Lua function with arguments, reading several results.
TEST_F(Guide, Step5_LineTotalGivesTwoResults) {
  Opened();
  gn_lua.getglobal("line_total");
  gn_lua.pushlong(3);
  gn_lua.pushdouble(19.5);
  ASSERT_EQ(gn_lua.docall(2, 2), 0) << f_lua_error();
  EXPECT_EQ(gn_lua.todouble(-2), 58.5);
  EXPECT_EQ(gn_lua.toboolean(-1), false);
  gn_lua.spop(2);
  EXPECT_EQ(gn_lua.Take(), GuideStep("5"));
  EXPECT_EQ(gn_lua.lua().gettop(), 0);

  // "tolong gives 0 for 58.5"
  gn_lua.lua().pushdouble(58.5);
  EXPECT_EQ(gn_lua.lua().tolong(-1), std::make_pair(pblong{0}, pblong{0}));
  gn_lua.lua().spop(1);
}

// Step 6: when Lua raises an error.
TEST_F(Guide, Step6_TheErrorComesBackWithFileAndLine) {
  Opened();
  gn_lua.getglobal("line_total");
  gn_lua.pushlong(0);
  gn_lua.pushdouble(19.5);
  ASSERT_EQ(gn_lua.docall(2, 2), 1);
  EXPECT_EQ(gn_lua.lua().gettop(), 1);
  std::string ls_err = f_lua_error();
  // The file as Lua names it: its path, or for a long one "..." and the path's end.
  const std::string kWhere = "/orders.lua:6: quantity must be positive, not 0";
  ASSERT_GT(ls_err.size(), kWhere.size()) << ls_err;
  EXPECT_EQ(ls_err.substr(ls_err.size() - kWhere.size()), kWhere);
  std::string file = ls_err.substr(0, ls_err.size() - kWhere.size());
  EXPECT_TRUE(file == gs_appdir || (file.compare(0, 3, "...") == 0 &&
                                    gs_appdir.compare(gs_appdir.size() - (file.size() - 3),
                                                      std::string::npos, file.substr(3)) == 0))
      << ls_err;
  EXPECT_EQ(gn_lua.lua().gettop(), 0);

  // With tracebacks on, the same message, then the functions that led to it.
  ASSERT_EQ(gn_lua.dostring("require('moonbridge').traceback = true"), 0);
  gn_lua.getglobal("line_total");
  gn_lua.pushlong(0);
  gn_lua.pushdouble(19.5);
  ASSERT_EQ(gn_lua.docall(2, 2), 1);
  std::string traced = f_lua_error();
  EXPECT_EQ(traced.compare(0, ls_err.size() + 1, ls_err + "\n"), 0) << traced;
  for (const char* line : {"\nstack traceback:\n\t[C]: in function 'error'\n",
                           "/orders.lua:6: in function 'line_total'"})
    EXPECT_NE(traced.find(line), std::string::npos) << line << "\n" << traced;
  EXPECT_EQ(gn_lua.Take(), GuideStep("6"));
  EXPECT_EQ(gn_lua.lua().gettop(), 0);
}

// Step 7: reading a table, by field and by walking it.
TEST_F(Guide, Step7_SummaryByFieldAndSplitByWalkingIt) {
  Opened();
  gn_lua.getglobal("summary");
  gn_lua.pushlong(3);
  gn_lua.pushdouble(19.5);
  gn_lua.pushlong(1);
  gn_lua.pushdouble(100);
  ASSERT_EQ(gn_lua.docall(4, 1), 0) << f_lua_error();
  gn_lua.getfield(-1, "lines");
  EXPECT_EQ(gn_lua.tolong(-1), 2);
  gn_lua.spop(1);
  gn_lua.getfield(-1, "total");
  EXPECT_EQ(gn_lua.todouble(-1), 158.5);
  gn_lua.spop(2);
  EXPECT_EQ(gn_lua.lua().gettop(), 0);

  std::map<pblong, std::string> ls_words;
  std::string order;
  gn_lua.getglobal("split");
  gn_lua.pushstring("red,green,blue");
  ASSERT_EQ(gn_lua.docall(1, 1), 0) << f_lua_error();
  gn_lua.pushnil();
  while (gn_lua.nextkey(-2) == 1) {
    pblong ll_i = gn_lua.tolong(-2);
    std::string ls_word = gn_lua.tostring(-1);
    ls_words[ll_i] = ls_word;
    order += std::to_string(ll_i);
    gn_lua.spop(1);
  }
  gn_lua.spop(1);
  EXPECT_EQ(gn_lua.Take(), GuideStep("7"));
  EXPECT_EQ(order, "123");
  EXPECT_EQ(ls_words, (std::map<pblong, std::string>{{1, "red"}, {2, "green"}, {3, "blue"}}));
  EXPECT_EQ(gn_lua.lua().gettop(), 0);
}

// Step 7's warning: tostring on a number key turns it into a string, which nextkey then does
// not know.
TEST_F(Guide, Step7_TostringOnTheKeyBreaksTheWalk) {
  Opened();
  testhost::NLua& lua = gn_lua.lua();
  lua.getglobal("split");
  lua.pushstring("red,green,blue");
  ASSERT_EQ(lua.docall(1, 1), 0) << f_lua_error();
  lua.pushnil();
  ASSERT_EQ(lua.call("nextkey", {Value::Long(-2)}).asLong(), 1);
  EXPECT_EQ(lua.tostring(-2).second, "1");
  lua.spop(1);
  EXPECT_EQ(lua.call("nextkey", {Value::Long(-2)}).asLong(), -1);
  lua.spop(lua.gettop());
}

// Step 8: Lua calls back into the application.
TEST_F(Guide, Step8_BookLogsAndWritesTheGlobal) {
  Opened();
  testing::internal::CaptureStdout();
  gn_lua.getglobal("book");
  gn_lua.pushlong(25);
  pblong status = gn_lua.docall(1, 1);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0) << f_lua_error();
  EXPECT_EQ(gn_lua.tolong(-1), 25);
  gn_lua.spop(1);
  EXPECT_EQ(gn_lua.Take(), GuideStep("8"));
  EXPECT_EQ(printed, "log: booking 25\n");  // the demo application's f_log prints
  EXPECT_EQ(vm.invocations(vm.classNamed("f_log"), "f_log"), 1);
  EXPECT_EQ(vm.global("gl_total"), Value::Long(25));
}

// Step 9: a list through an array variable, results through by-reference parameters.
TEST_F(Guide, Step9_AListThroughAnArrayAndResultsThroughReferences) {
  Opened();
  ASSERT_EQ(gn_lua.dostring("pb.global.gs_names = split('red,green,blue')"), 0) << f_lua_error();
  EXPECT_EQ(vm.global("gs_names"),
            Value::Array(pbvalue_string, {Value::String("red"), Value::String("green"),
                                          Value::String("blue")}));

  gn_lua.getglobal("first_and_rest");
  gn_lua.pushstring("red,green,blue");
  ASSERT_EQ(gn_lua.docall(1, 2), 0) << f_lua_error();
  EXPECT_EQ(gn_lua.tostring(-2), "red");
  EXPECT_EQ(gn_lua.tostring(-1), "green,blue");
  gn_lua.spop(2);
  EXPECT_EQ(gn_lua.Take(), GuideStep("9"));
  EXPECT_EQ(vm.invocations(vm.classNamed("f_split"), "f_split"), 1);
  EXPECT_EQ(gn_lua.lua().gettop(), 0);
}

// Step 10: a window hands itself to Lua in its open event and takes itself back in its close
// event.
TEST_F(Guide, Step10_TheWindowAttachesAndTakesItselfBack) {
  Opened();
  pbobject w_main = vm.newObject(vm.classNamed("w_main"));
  // w_main's open event
  ASSERT_EQ(gn_lua.attach("main", w_main), 0) << f_lua_error();

  ASSERT_EQ(gn_lua.dostring("return pb.windows.main.is_title"), 0) << f_lua_error();
  EXPECT_EQ(gn_lua.tostring(-1), "Main");
  gn_lua.spop(1);

  // w_main's close event
  ASSERT_EQ(gn_lua.dostring("pb.windows.main = nil"), 0) << f_lua_error();
  EXPECT_EQ(gn_lua.Take(), GuideStep("10"));
  ASSERT_EQ(gn_lua.lua().dostring("return pb.windows.main == nil"), 0);
  EXPECT_TRUE(gn_lua.lua().toboolean(-1).second);
  gn_lua.lua().spop(1);
}

// Step 11: destroy closes the state; what Lua created and did not end keeps its reference.
TEST_F(Guide, Step11_DestroyClosesTheState) {
  Opened();
  ASSERT_EQ(gn_lua.lua().dostring(
                "setmetatable(_G, {__gc = function() pb.global.gl_total = 7 end})"),
            0);
  // The application's close event
  gn_lua.destroy();
  EXPECT_EQ(gn_lua.Take(), GuideStep("11"));
  EXPECT_FALSE(gn_lua.lua().alive());
  EXPECT_EQ(vm.global("gl_total"), Value::Long(7));  // Lua's finalizers ran
}

TEST_F(Guide, Step11_AnObjectLuaCreatedOutlivesTheState) {
  Opened();
  ASSERT_EQ(gn_lua.lua().dostring("counter = pb.create('u_counter')"), 0) << f_lua_error();
  pbobject counter = vm.objectsOf(vm.classNamed("u_counter")).at(0);
  gn_lua.destroy();
  EXPECT_EQ(vm.globalRefs(counter), 1);
  expectedLeaks = vm.leaks();
  EXPECT_NE(expectedLeaks, "");
}

}  // namespace

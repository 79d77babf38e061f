// docs/guide.md, step by step: each test makes the n_lua calls of one PowerScript step of the
// guide, in its order and with its values, inside the demo application, and checks what the
// guide's comments say. The Lua file the guide runs is its `orders.lua` block, as printed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "testhost/testhost.h"
#include "tests/doc_blocks.h"
#include "tools/demo_app.h"

namespace {

using testhost::Value;

// The folder the application runs from, one for each test (they run side by side): orders.lua
// as the guide prints it. (The guide's PowerScript joins paths with "\", as Windows writes
// them; "/" serves on every system.)
std::string AppDir() {
  std::filesystem::path dir = std::filesystem::path(MOONBRIDGE_WORK) / "guide" /
                              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::create_directories(dir);
  std::string code = docs::FileBlock(MOONBRIDGE_SOURCE_DIR, "docs/guide.md", "orders.lua");
  std::ofstream(dir / "orders.lua", std::ios::binary) << code;
  return code.empty() ? "" : dir.string();
}

// pbcall.lua is found without a word from PowerScript, as Lua's default path finds it beside
// the application's executable: here it is on Lua's path before the state is made.
struct ShippedModuleOnPath {
  ShippedModuleOnPath() {
    const char* path = MOONBRIDGE_SOURCE_DIR "/lua/?.lua;;";
#if defined(_WIN32)
    _putenv_s("LUA_PATH_5_3", path);
#else
    setenv("LUA_PATH_5_3", path, 1);
#endif
  }
};

class Guide : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ext.loaded()) << ext.error();
    ASSERT_EQ(gn_lua.created(), PBX_OK);
    InstallDemoApp(vm);
    gs_appdir = AppDir();
    ASSERT_NE(gs_appdir, "") << "docs/guide.md has no block marked 'file: orders.lua'";
  }

  void TearDown() override {
    gn_lua.destroy();
    EXPECT_EQ(vm.leaks(), expectedLeaks);
  }

  // global function string f_lua_error (n_lua lua)
  std::string f_lua_error() {
    std::string ls_err = gn_lua.tostring(-1).second;
    gn_lua.spop(1);
    return ls_err;
  }

  // Step 4: the application's open event. Fails the test where the guide shows a MessageBox.
  void ApplicationOpen() {
    ASSERT_EQ(gn_lua.enablecall(true), 0) << f_lua_error();
    ASSERT_EQ(gn_lua.dofile(gs_appdir + "/orders.lua"), 0) << f_lua_error();
  }

  ShippedModuleOnPath path;
  testhost::Vm vm;
  testhost::Extension ext;
  testhost::NLua gn_lua{vm, ext};
  std::string gs_appdir;
  std::string expectedLeaks;
};

// Step 1: what the import reads from the DLL.
TEST_F(Guide, Step1_TheImportFindsClassNLuaWith39Functions) {
  std::string description = testhost::ModelText(ext.description());
  EXPECT_EQ(description.compare(0, 33, "class n_lua from nonvisualobject\n"), 0) << description;
  EXPECT_EQ(ext.methods().size(), 39u);
}

// Step 4: the open event, and what f_lua_error gives when pbcall.lua is not found.
TEST_F(Guide, Step4_TheOpenEventEnablesCallAndRunsOrdersLua) {
  ApplicationOpen();
  EXPECT_EQ(gn_lua.gettop(), 0);
  EXPECT_EQ(gn_lua.getglobal("line_total"), 6);  // a function
  gn_lua.spop(1);
}

TEST_F(Guide, Step4_WithoutThePbcallModuleTheMessageNamesWhereLuaLooked) {
  // Not a step of the application: a path on which pbcall.lua is nowhere.
  ASSERT_EQ(gn_lua.dostring("package.path = '" MOONBRIDGE_WORK "/nowhere/?.lua'"), 0);
  ASSERT_EQ(gn_lua.enablecall(true), 1);
  std::string ls_err = f_lua_error();
  EXPECT_EQ(ls_err.rfind("[string \"return require('pbcall')\"]:1: module 'pbcall' not found:\n"
                         "\tno field package.preload['pbcall']\n"
                         "\tno file '" MOONBRIDGE_WORK "/nowhere/pbcall.lua'",
                         0),
            0u)
      << ls_err;
  EXPECT_EQ(gn_lua.gettop(), 0);
}

// Step 5: calling a Lua function with arguments, reading several results.
TEST_F(Guide, Step5_LineTotalGivesTwoResults) {
  ApplicationOpen();
  gn_lua.getglobal("line_total");
  gn_lua.pushlong(3);
  gn_lua.pushdouble(19.5);
  ASSERT_EQ(gn_lua.docall(2, 2), 0) << f_lua_error();
  EXPECT_EQ(gn_lua.todouble(-2).second, 58.5);
  EXPECT_EQ(gn_lua.toboolean(-1).second, false);
  gn_lua.spop(2);
  EXPECT_EQ(gn_lua.gettop(), 0);

  // "tolong gives 0 for 58.5"
  gn_lua.pushdouble(58.5);
  EXPECT_EQ(gn_lua.tolong(-1), std::make_pair(pblong{0}, pblong{0}));
  gn_lua.spop(1);
}

// Step 6: when Lua raises an error.
TEST_F(Guide, Step6_TheErrorComesBackWithFileAndLine) {
  ApplicationOpen();
  gn_lua.getglobal("line_total");
  gn_lua.pushlong(0);
  gn_lua.pushdouble(19.5);
  ASSERT_EQ(gn_lua.docall(2, 2), 1);
  EXPECT_EQ(gn_lua.gettop(), 1);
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
  EXPECT_EQ(gn_lua.gettop(), 0);
}

// Step 7: reading a table, by field and by walking it.
TEST_F(Guide, Step7_SummaryFieldsByName) {
  ApplicationOpen();
  gn_lua.getglobal("summary");
  gn_lua.pushlong(3);
  gn_lua.pushdouble(19.5);
  gn_lua.pushlong(1);
  gn_lua.pushdouble(100);
  ASSERT_EQ(gn_lua.docall(4, 1), 0) << f_lua_error();
  gn_lua.call("getfield", {Value::Long(-1), Value::String("lines")});
  EXPECT_EQ(gn_lua.tolong(-1).second, 2);
  gn_lua.spop(1);
  gn_lua.call("getfield", {Value::Long(-1), Value::String("total")});
  EXPECT_EQ(gn_lua.todouble(-1).second, 158.5);
  gn_lua.spop(2);
  EXPECT_EQ(gn_lua.gettop(), 0);
}

TEST_F(Guide, Step7_SplitWalkedWithNextkey) {
  ApplicationOpen();
  std::map<pblong, std::string> ls_words;
  gn_lua.getglobal("split");
  gn_lua.pushstring("red,green,blue");
  ASSERT_EQ(gn_lua.docall(1, 1), 0) << f_lua_error();
  gn_lua.pushnil();
  std::string order;
  while (gn_lua.call("nextkey", {Value::Long(-2)}).asLong() == 1) {
    pblong ll_i = gn_lua.tolong(-2).second;
    std::string ls_word = gn_lua.tostring(-1).second;
    ls_words[ll_i] = ls_word;
    order += std::to_string(ll_i);
    gn_lua.spop(1);
  }
  gn_lua.spop(1);
  EXPECT_EQ(order, "123");
  EXPECT_EQ(ls_words, (std::map<pblong, std::string>{{1, "red"}, {2, "green"}, {3, "blue"}}));
  EXPECT_EQ(gn_lua.gettop(), 0);
}

// Step 7's warning: tostring on a number key turns it into a string, which nextkey then does
// not know.
TEST_F(Guide, Step7_TostringOnTheKeyBreaksTheWalk) {
  ApplicationOpen();
  gn_lua.getglobal("split");
  gn_lua.pushstring("red,green,blue");
  ASSERT_EQ(gn_lua.docall(1, 1), 0) << f_lua_error();
  gn_lua.pushnil();
  ASSERT_EQ(gn_lua.call("nextkey", {Value::Long(-2)}).asLong(), 1);
  EXPECT_EQ(gn_lua.tostring(-2).second, "1");
  gn_lua.spop(1);
  EXPECT_EQ(gn_lua.call("nextkey", {Value::Long(-2)}).asLong(), -1);
  gn_lua.spop(gn_lua.gettop());
}

// Step 8: Lua calls back into the application.
TEST_F(Guide, Step8_BookLogsAndWritesTheGlobal) {
  ApplicationOpen();
  testing::internal::CaptureStdout();
  gn_lua.getglobal("book");
  gn_lua.pushlong(25);
  pblong status = gn_lua.docall(1, 1);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0) << f_lua_error();
  EXPECT_EQ(gn_lua.tolong(-1).second, 25);
  gn_lua.spop(1);
  EXPECT_EQ(printed, "log: booking 25\n");  // the demo application's f_log prints
  EXPECT_EQ(vm.invocations(vm.classNamed("f_log"), "f_log"), 1);
  EXPECT_EQ(vm.global("gl_total"), Value::Long(25));
}

// Step 9: a window hands itself to Lua in its open event and takes itself back in its close
// event.
TEST_F(Guide, Step9_TheWindowAttachesAndTakesItselfBack) {
  ApplicationOpen();
  pbobject w_main = vm.newObject(vm.classNamed("w_main"));
  // w_main's open event
  ASSERT_EQ(gn_lua.attach("main", w_main), 0) << f_lua_error();

  ASSERT_EQ(gn_lua.dostring("return pb.windows.main.is_title"), 0) << f_lua_error();
  EXPECT_EQ(gn_lua.tostring(-1).second, "Main");
  gn_lua.spop(1);

  // w_main's close event
  ASSERT_EQ(gn_lua.dostring("pb.windows.main = nil"), 0) << f_lua_error();
  ASSERT_EQ(gn_lua.dostring("return pb.windows.main == nil"), 0);
  EXPECT_TRUE(gn_lua.toboolean(-1).second);
  gn_lua.spop(1);
}

// Step 10: destroy closes the state; what Lua created and did not end keeps its reference.
TEST_F(Guide, Step10_DestroyClosesTheState) {
  ApplicationOpen();
  ASSERT_EQ(gn_lua.dostring("setmetatable(_G, {__gc = function() pb.global.gl_total = 7 end})"), 0);
  // The application's close event
  gn_lua.destroy();
  EXPECT_FALSE(gn_lua.alive());
  EXPECT_EQ(vm.global("gl_total"), Value::Long(7));  // Lua's finalizers ran
}

TEST_F(Guide, Step10_AnObjectLuaCreatedOutlivesTheState) {
  ApplicationOpen();
  ASSERT_EQ(gn_lua.dostring("counter = pb.create('u_counter')"), 0) << f_lua_error();
  pbobject counter = vm.objectsOf(vm.classNamed("u_counter")).at(0);
  gn_lua.destroy();
  EXPECT_EQ(vm.globalRefs(counter), 1);
  expectedLeaks = vm.leaks();
  EXPECT_NE(expectedLeaks, "");
}

}  // namespace

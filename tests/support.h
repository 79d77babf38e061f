// The fixture every suite shares: an emulated VM, the loaded extension and one n_lua object.
// TearDown destroys the object (its finalizers run) and then holds the host to account.
#ifndef MOONBRIDGE_TESTS_SUPPORT_H
#define MOONBRIDGE_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <string>

#include "testhost/testhost.h"

// A Lua function show(v) that renders a value with its type, so that 42 and "42" differ:
// "integer 42", "string \"42\"", "float 0.10000000149011612", "nil nil", "boolean true", or the
// bare type name.
inline constexpr char kShowFunction[] = R"(
function show(v)
  local t = math.type(v) or type(v)
  if t == 'float' then return t .. ' ' .. string.format('%.17g', v) end
  if t == 'string' then return t .. ' ' .. string.format('%q', v) end
  if t == 'integer' or t == 'boolean' or t == 'nil' then return t .. ' ' .. tostring(v) end
  return t
end
)";

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ext.loaded()) << ext.error();
    ASSERT_EQ(lua.created(), PBX_OK);
  }

  void TearDown() override {
    lua.destroy();
    EXPECT_EQ(vm.leaks(), "");
  }

  // Puts the fixtures' pbcall module on package.path and hands it the session with
  // enablecall; chunks then reach the session as require('pbcall').s or pbsession.
  void EnableCall() {
    ASSERT_EQ(lua.dostring("package.path = '" MOONBRIDGE_FIXTURES "/?.lua;' .. package.path"), 0);
    ASSERT_EQ(lua.enablecall(true), 0);
  }

  // Runs a chunk that returns one value; its text as n_lua's tostring gives it, or
  // "error: <message>". The stack is emptied afterwards.
  std::string Eval(const std::string& chunk) {
    pblong status = lua.dostring(chunk);
    std::string text = lua.tostring(-1).second;
    lua.spop(lua.gettop());
    return status == 0 ? text : "error: " + text;
  }

  // Runs a chunk that must succeed; the stack is emptied afterwards.
  void Run(const std::string& chunk) {
    pblong status = lua.dostring(chunk);
    std::string text = status == 0 ? "" : lua.tostring(-1).second;
    lua.spop(lua.gettop());
    ASSERT_EQ(status, 0) << text;
  }

  // Makes a handle known to Lua as the global `name`.
  void Publish(const std::string& name, const void* handle) {
    lua.pushpowerobject(static_cast<pbobject>(const_cast<void*>(handle)));
    lua.setglobal(name);
  }

  testhost::Vm vm;
  testhost::Extension ext;
  testhost::NLua lua{vm, ext};
};

#endif

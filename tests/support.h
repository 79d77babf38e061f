// The fixture every suite shares: an emulated VM, the loaded extension and one n_lua object.
// TearDown destroys the object (its finalizers run) and then holds the host to account.
#ifndef MOONBRIDGE_TESTS_SUPPORT_H
#define MOONBRIDGE_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include "testhost/testhost.h"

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

  testhost::Vm vm;
  testhost::Extension ext;
  testhost::NLua lua{vm, ext};
};

#endif

// Only objects go back to the host as objects: a light userdata reaches SetObject, an object
// target or an any argument as an object only when the host handed it to this state as one.
// Lua holds other light userdata of its own and of the bridge: the registry's `_CLIBS` key,
// the session, the class and group handles that a descriptor records. Each of them goes to
// the host as the null object, and the host records no handle it never issued.
#include <string>

#include "tests/support.h"

namespace {

using testhost::CallContext;
using testhost::Value;
using testhost::Vm;

const pblong kRegistry = -1001000;  // LUA_REGISTRYINDEX

class HandedObjects : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    thing = vm.addUserObject("u_thing");
    vm.addFunction(thing, "of_take", "QA", [this](Vm&, CallContext& c) { taken = c.arg(0); });
    vm.addFunction(thing, "of_one", "L", [](Vm&, CallContext& c) { c.setResult(Value::Long(1)); });
    vm.addGlobalFunction("f_take", "QCu_thing.", [this](Vm&, CallContext& c) { taken = c.arg(0); });
    object = vm.newObject(thing);
    vm.addGlobal("go_thing", Value::Object(object));
    EnableCall();
    Run("S = pbsession\n"
        "CLASS = {_pbtype = 3, _name = 'u_thing'}\n"
        "pbcall(S, CLASS, {_pbtype = 20})\n"
        "CLS, GRP = CLASS._pbclass, CLASS._pbgroup");
  }

  // Walks the registry from the start, as `pushnil; nextkey(-1001000)` does, to its first
  // light userdata key (loadlib.c's `_CLIBS`) and leaves it alone on the stack.
  void PushRegistryLightKey() {
    ASSERT_EQ(lua.pushnil(), 0);
    while (lua.call("nextkey", {Value::Long(kRegistry)}).asLong() == 1) {
      lua.spop(1);
      if (lua.call("ispowerobject", {Value::Long(-1)}).asBool()) return;
    }
    FAIL() << "the registry has no light userdata key";
  }

  pbobject Read(pblong idx) {
    std::pair<pblong, pbobject> r = lua.topowerobject(idx);
    EXPECT_EQ(r.first, 0);
    return r.second;
  }

  pbclass thing = nullptr;
  pbobject object = nullptr;
  Value taken;
};

TEST_F(HandedObjects, WhatTheHostHandedOverComesBackAsItself) {
  lua.pushpowerobject(object);
  EXPECT_EQ(Read(-1), object);
  lua.spop(1);
  // An object that Lua read from a variable was handed over by the host too.
  Run("local op = {_pbtype = 21, _name = 'go_thing'} pbcall(S, nil, op) OBJ = op._pbobject");
  lua.getglobal("OBJ");
  EXPECT_EQ(Read(-1), object);
  lua.spop(1);
}

TEST_F(HandedObjects, OtherLightUserdataReadsAsTheNullObject) {
  PushRegistryLightKey();
  EXPECT_EQ(Read(-1), nullptr) << "the registry's key";
  lua.spop(lua.gettop());
  for (const char* global : {"S", "CLS", "GRP"}) {
    ASSERT_EQ(lua.getglobal(global), 2) << global;  // a light userdata
    EXPECT_EQ(Read(-1), nullptr) << global;
    lua.spop(1);
  }
  EXPECT_EQ(vm.count("arg1.SetObject"), 4);
  EXPECT_TRUE(vm.errors().empty()) << vm.logText();
}

TEST_F(HandedObjects, TheBridgeTakesNoOtherPointerForAnObject) {
  PushRegistryLightKey();
  lua.setglobal("CLIBS");
  Publish("OBJ", object);
  for (const char* pointer : {"CLIBS", "S", "CLS", "GRP"}) {
    SCOPED_TRACE(pointer);
    vm.clearLog();
    // As an object target: no host call is made on it; the call gives its last argument.
    EXPECT_EQ(Eval(std::string("return pbcall(S, {_pbtype = 20, _pbobject = ") + pointer +
                   "}, {_pbtype = 32, _name = 'of_one', _sign = 'L'}, 'none')"),
              "none");
    EXPECT_EQ(vm.count("GetClass"), 0);
    EXPECT_EQ(vm.count("InvokeObjectFunction"), 0);
    // Recorded, with a class of its own, it is still no object.
    EXPECT_EQ(Eval(std::string("return pbcall(S, {_finished = true, _pbclass = CLS, _pbobject = ") +
                   pointer + "}, {_pbtype = 42}, 'kept')"),
              "kept");
    EXPECT_EQ(vm.count("RemoveGlobalRef"), 0);
    // As the object of an any argument: the null object.
    taken = Value::Long(0);
    Run(std::string("pbcall(S, {_pbtype = 20, _pbobject = OBJ}, "
                    "{_pbtype = 32, _name = 'of_take', _sign = 'QA'}, {_pbobject = ") +
        pointer + "})");
    EXPECT_EQ(taken, Value::NullObject());
    // As an object parameter of a shaped call, itself or in a table: the null object.
    for (const std::string& value : {std::string(pointer), "{_pbobject = " + std::string(pointer) + "}"}) {
      taken = Value::Long(0);
      Run("pbcall(S, nil, {_pbtype = 61, _name = 'f_take', _sign = 'QCu_thing.', _strict = false}, " +
          value + ")");
      EXPECT_EQ(taken, Value::NullObject()) << value;
    }
  }
  EXPECT_TRUE(vm.errors().empty()) << vm.logText();
}

}  // namespace

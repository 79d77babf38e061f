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
    pane = vm.addWindow("w_pane");
    vm.addFunction(pane, "of_one", "L", [](Vm&, CallContext& c) { c.setResult(Value::Long(1)); });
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

  // What topowerobject makes of the global.
  pbobject ReadGlobal(const char* name) {
    lua.getglobal(name);
    pbobject o = Read(-1);
    lua.spop(1);
    return o;
  }

  // Hands over so many new objects that every set of the remembered ones fills anew.
  void HandOverMany() {
    for (int i = 0; i < 3000; ++i) {
      lua.pushpowerobject(vm.newObject(thing));
      lua.spop(1);
    }
  }

  pbclass thing = nullptr;
  pbclass pane = nullptr;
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

// An object that Lua created or opened holds a global reference until Lua gives it back, so it
// stays an object for that long, however many others share its set of the remembered ones.
TEST_F(HandedObjects, EveryObjectThatLuaHoldsStaysAnObject) {
  struct Way {
    const char* cls;  // the class target
    int make;         // the operation that makes one and records it in its descriptor
    int giveBack;     // the operation that gives its reference back
  };
  const Way ways[] = {
      {"{_pbtype = 3, _name = 'u_thing'}", 41, 42},
      {"{_pbtype = 4, _name = 'w_pane'}", 43, 44},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.make);
    vm.clearLog();
    Run(std::string("H, C = {}, ") + way.cls + " for i = 1, 3000 do local op = {_pbtype = " +
        std::to_string(way.make) + "} pbcall(S, C, op) H[i] = {_pbtype = 20, _pbobject = op._pbobject} end");
    EXPECT_EQ(vm.totalGlobalRefs(), 3000);
    // The first ones made have long left their sets: each still takes a call.
    EXPECT_EQ(Eval("local n = 0 for i = 1, 3000 do n = n + pbcall(S, H[i], "
                   "{_pbtype = 32, _name = 'of_one', _sign = 'L'}, 0) end return n"),
              "3000");
    Run("for i = 1, 3000 do pbcall(S, H[i], {_pbtype = " + std::to_string(way.giveBack) + "}) end");
    EXPECT_EQ(vm.count("RemoveGlobalRef"), 3000);
    EXPECT_EQ(vm.totalGlobalRefs(), 0);
  }
  EXPECT_TRUE(vm.errors().empty()) << vm.logText();
}

// A full userdata is Lua's own memory, never a host handle: recorded in a target's `_pbclass`
// or `_pbgroup`, it counts as no handle, whether the bridge reads the descriptor raw (no
// metatable) or through its metatable.
TEST_F(HandedObjects, AFullUserdataIsNoClassOrGroupHandle) {
  struct Use {
    const char* key;
    const char* operation;
  };
  const Use uses[] = {
      {"_pbclass", "{_pbtype = 41}"},                                    // create
      {"_pbclass", "{_pbtype = 31, _name = 'of_one', _sign = 'L'}"},   // a class function
      {"_pbgroup", "{_pbtype = 23, _name = 'ss_shared'}"},              // a shared variable
  };
  for (const char* metatable : {"nil", "{}"}) {
    for (const Use& use : uses) {
      SCOPED_TRACE(std::string("metatable ") + metatable + ", " + use.key + ", " + use.operation);
      vm.clearLog();
      EXPECT_EQ(Eval(std::string("local t = setmetatable({_finished = true, ") + use.key +
                     " = io.stdout}, " + metatable + ")\n"
                     "return pbcall(S, t, " + use.operation + ", 'kept')"),
                "kept");
      EXPECT_EQ(vm.count("NewObject"), 0);
      EXPECT_EQ(vm.count("GetMethodID"), 0);
      EXPECT_EQ(vm.count("GetSharedVarID"), 0);
      EXPECT_TRUE(vm.errors().empty()) << vm.logText();
    }
  }
}

// While Lua holds objects it created (each pinned), the session, the class and group handles
// and the registry's key still read as no object.
TEST_F(HandedObjects, TheObjectsLuaHoldsMakeNoOtherPointerAnObject) {
  PushRegistryLightKey();
  lua.setglobal("CLIBS");
  Run("HELD = {} for i = 1, 3 do local op = {_pbtype = 41} pbcall(S, CLASS, op) HELD[i] = op end");
  ASSERT_EQ(vm.totalGlobalRefs(), 3);
  for (const char* pointer : {"CLIBS", "S", "CLS", "GRP"})
    EXPECT_EQ(ReadGlobal(pointer), nullptr) << pointer;
  Run("for i = 1, 3 do pbcall(S, HELD[i], {_pbtype = 42}) end");
  EXPECT_EQ(vm.totalGlobalRefs(), 0);
  EXPECT_TRUE(vm.errors().empty()) << vm.logText();
}

// An object whose reference Lua gave back is pinned no longer: once as many other objects
// have been handed over as push it out of its set, its pointer reads as no object.
TEST_F(HandedObjects, AnObjectGivenBackIsPinnedNoLonger) {
  for (const char* way : {"{_pbtype = 3, _name = 'u_thing'}, {_pbtype = 41}, 42",
                          "{_pbtype = 4, _name = 'w_pane'}, {_pbtype = 43}, 44"}) {
    SCOPED_TRACE(way);
    Run(std::string("local cls, op, back = ") + way + "\n"
        "pbcall(S, cls, op)\n"
        "GONE = op._pbobject\n"
        "pbcall(S, {_pbtype = 20, _pbobject = GONE}, {_pbtype = back})");
    ASSERT_EQ(vm.totalGlobalRefs(), 0);
    HandOverMany();
    EXPECT_EQ(ReadGlobal("GONE"), nullptr);
    EXPECT_TRUE(vm.errors().empty()) << vm.logText();
  }
}

// ispowerobject asks only for a light userdata: the session and the recorded handles are
// light userdata too. topowerobject tells them apart.
TEST_F(HandedObjects, IspowerobjectIsTrueForEveryLightUserdata) {
  Publish("OBJ", object);
  for (const char* pointer : {"OBJ", "S", "CLS", "GRP"}) {
    lua.getglobal(pointer);
    EXPECT_TRUE(lua.call("ispowerobject", {Value::Long(-1)}).asBool()) << pointer;
    EXPECT_EQ(Read(-1), std::string(pointer) == "OBJ" ? object : nullptr) << pointer;
    lua.spop(1);
  }
  Run("T = io.stdout");
  lua.getglobal("T");
  EXPECT_FALSE(lua.call("ispowerobject", {Value::Long(-1)}).asBool()) << "a full userdata";
  lua.spop(1);
}

// An object that PowerBuilder handed over, and that more recent ones have pushed out of the
// state's memory, is no object until it is handed over again.
TEST_F(HandedObjects, AForgottenObjectIsNoObjectUntilHandedOverAgain) {
  Publish("OBJ", object);
  HandOverMany();
  EXPECT_EQ(ReadGlobal("OBJ"), nullptr);
  lua.pushpowerobject(object);
  lua.spop(1);
  EXPECT_EQ(ReadGlobal("OBJ"), object);
  EXPECT_TRUE(vm.errors().empty()) << vm.logText();
}

}  // namespace

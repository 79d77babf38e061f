// The Lua-to-PowerBuilder bridge: the Lua global `pbcall` and the routines behind it.
#ifndef MOONBRIDGE_BRIDGE_BRIDGE_H
#define MOONBRIDGE_BRIDGE_BRIDGE_H

#include <lua.hpp>

#include <cstring>

#include "bridge/handed_objects.h"
#include "host/pbni.h"

// The sessions that the host has handed to one n_lua object. `pbcall` accepts only these as
// its first argument. The owner (CPbniLua) stores the address of its registry in the Lua
// state's extra space, so the check costs no table lookup. The objects handed to the same state
// live beside them.
class SessionRegistry {
 public:
  HandedObjects objects;

  void remember(IPB_Session* session);
  bool knows(const void* session) const {
    for (int i = 0; i < count_; ++i)
      if (sessions_[i] == session) return true;
    return false;
  }

  static void install(lua_State* L, SessionRegistry* registry);
  static SessionRegistry* of(lua_State* L) {
    SessionRegistry* registry;
    std::memcpy(&registry, lua_getextraspace(L), sizeof registry);
    return registry;
  }

 private:
  static const int kMax = 8;
  const void* sessions_[kMax] = {};
  int count_ = 0;
};

// What target resolution hands to an operation. Any handle may be empty; name is null when
// resolution read no `_name`. plain: the operation descriptor has no metatable, so that the
// operation may read its keys raw.
struct Target {
  IPB_Session* session;
  pbgroup group;
  pbclass cls;
  pbobject object;
  const char* name;
  bool plain;
};

// A holder of one simple value that the bridge presents to the value conversion (a variable,
// an array item): neither an object, an array nor an enumerated value, never by reference. The
// conversion never stores a pbstring or an array into it.
class PlainValue : public IPB_Value {
 public:
  pbboolean IsObject() override { return false; }
  pbboolean IsArray() override { return false; }
  pbboolean IsEnum() override { return false; }
  pbclass GetClass() override { return nullptr; }
  pbboolean IsByRef() override { return false; }
  pbboolean IsReadOnly() override { return false; }
  PBXRESULT SetPBString(pbstring) override { return PBX_FAIL; }
  pbarray GetArray() override { return nullptr; }
  PBXRESULT SetArray(pbarray) override { return PBX_FAIL; }
};

// The Lua C function registered as the global `pbcall`. Returns 1 on every path that returns.
int LuaPbCall(lua_State* L);

// Registers LuaPbCall as the global `pbcall`: a C closure over the descriptor key strings and
// the protected bodies below, all made here once for the state.
void RegisterPbCall(lua_State* L);

// The protected bodies that pbcall runs and that read or write descriptor keys. Each is a
// closure over the same key strings as pbcall (descriptor.h), kept among pbcall's upvalues.
enum class Body { StoreArguments, RecordCreated, InvokeShaped };
int StoreArgumentsBody(lua_State* L);  // invoke.cpp
int RecordCreatedBody(lua_State* L);   // objects.cpp
int InvokeShapedBody(lua_State* L);    // invoke.cpp

// Pushes a body. Only pbcall's own frame holds them.
void PushBody(lua_State* L, Body body);

// Records a resolution in the descriptor table at the absolute position pos: `_pbgroup` and
// `_pbclass` when not empty, then `_finished` = true. Leaves the stack as it found it.
void MarkTargetResolved(lua_State* L, int pos, pbgroup group, pbclass cls);

#if defined(__GNUC__)
#define MB_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define MB_PRINTF_FORMAT(fmt, first)
#endif

// The bridge's diagnostic line, one per trace point reached. Only the diagnostic build (the
// build option MOONBRIDGE_TRACE) defines it; it writes to the debugger's output on Windows and
// to stderr elsewhere. The shipped build writes no log.
void Trace(const char* format, ...) MB_PRINTF_FORMAT(1, 2);

// A trace point: MB_TRACE("format", arguments...). The shipped build evaluates nothing of it,
// not even its arguments, yet every build checks the format against the arguments.
#ifdef MOONBRIDGE_TRACE
#define MB_TRACE(...) Trace(__VA_ARGS__)
const bool kTracing = true;
#else
#define MB_TRACE(...) static_cast<void>(sizeof(Trace(__VA_ARGS__), 0))
const bool kTracing = false;
#endif

// Operations, entered from LuaPbCall's dispatch with positions 1-3 and the call values on the
// stack. Each may push at most one value.
enum class VarFamily { Global, Shared, Instance };
void ReadVariable(lua_State* L, const Target& t, VarFamily family);   // 21, 23, 25
void WriteVariable(lua_State* L, const Target& t, VarFamily family);  // 22, 24, 26

enum class Invocation { ClassFunction, ObjectFunction, Event };
void InvokeMethod(lua_State* L, const Target& t, Invocation how);  // 31, 32, 33
int InvokeShapedMethod(lua_State* L, const Target& t, Invocation how);  // 61, 62, 63
void CreateObject(lua_State* L, const Target& t);                  // 41
void ReleaseObject(lua_State* L, const Target& t);                 // 42
void OpenWindow(lua_State* L, const Target& t);                    // 43
void CloseWindow(lua_State* L, const Target& t);                   // 44

// The shaped operations (shapes.cpp): codes beyond the protocol's table that move arrays,
// objects and by-reference results and convert strictly. Each returns the number of results
// that pbcall returns; null for a code that is none of them.
typedef int (*ShapedOperation)(lua_State* L, const Target& t);
ShapedOperation ShapedOperationFor(int32_t code);

#endif

// The Lua-to-PowerBuilder bridge: the Lua global `pbcall` and the routines behind it.
#ifndef MOONBRIDGE_BRIDGE_BRIDGE_H
#define MOONBRIDGE_BRIDGE_BRIDGE_H

#include <lua.hpp>

#include "host/pbni.h"

// The sessions that the host has handed to one n_lua object. `pbcall` accepts only these as
// its first argument. The owner (CPbniLua) stores the address of its registry in the Lua
// state's extra space, so the check costs no table lookup.
class SessionRegistry {
 public:
  void remember(IPB_Session* session);
  bool knows(const void* session) const;

  static void install(lua_State* L, SessionRegistry* registry);
  static SessionRegistry* of(lua_State* L);

 private:
  static const int kMax = 8;
  const void* sessions_[kMax] = {};
  int count_ = 0;
};

// What target resolution hands to an operation. Any handle may be empty; name is null when
// resolution read no `_name`.
struct Target {
  IPB_Session* session;
  pbgroup group;
  pbclass cls;
  pbobject object;
  const char* name;
};

// The Lua C function registered as the global `pbcall`. Returns 1 on every path that returns.
int LuaPbCall(lua_State* L);

// Registers LuaPbCall as the global `pbcall` (a C function without upvalues).
void RegisterPbCall(lua_State* L);

// Records a resolution in the descriptor table at the absolute position pos: `_pbgroup` and
// `_pbclass` when not empty, then `_finished` = true. Leaves the stack as it found it.
void MarkTargetResolved(lua_State* L, int pos, pbgroup group, pbclass cls);

// The bridge's diagnostic line: formatted, then dropped.
void Trace(const char* format, ...);

// Pushes the holder's value onto the Lua stack, or nothing for the kinds it does not convert.
void PushValueToLua(IPB_Session* session, lua_State* L, IPB_Value* holder);

// Stores the Lua value at the absolute position pos into the holder.
void SetValueFromLua(IPB_Session* session, lua_State* L, IPB_Value* holder, int pos);

// Operations, entered from LuaPbCall's dispatch with positions 1-3 and the call values on the
// stack. Each may push at most one value.
enum class VarFamily { Global, Shared, Instance };
void ReadVariable(lua_State* L, const Target& t, VarFamily family);   // 21, 23, 25
void WriteVariable(lua_State* L, const Target& t, VarFamily family);  // 22, 24, 26

enum class Invocation { ClassFunction, ObjectFunction, Event };
void InvokeMethod(lua_State* L, const Target& t, Invocation how);  // 31, 32, 33
void CreateObject(lua_State* L, const Target& t);                  // 41
void ReleaseObject(lua_State* L, const Target& t);                 // 42
void OpenWindow(lua_State* L, const Target& t);                    // 43
void CloseWindow(lua_State* L, const Target& t);                   // 44

#endif

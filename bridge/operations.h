// pbcall's operations and the protected bodies it runs. Each operation is entered from
// LuaPbCall's dispatch with positions 1-3 and the call values on the stack.
#ifndef MOONBRIDGE_BRIDGE_OPERATIONS_H
#define MOONBRIDGE_BRIDGE_OPERATIONS_H

#include <lua.hpp>

#include "bridge/target.h"

// The protected bodies that pbcall runs and that read or write descriptor keys. Each is a
// closure over the same key strings as pbcall (descriptor.h), kept among pbcall's upvalues,
// made once per state when pbcall is registered.
enum class Body { StoreArguments, RecordCreated, InvokeShaped };
int StoreArgumentsBody(lua_State* L);  // invoke.cpp
int RecordCreatedBody(lua_State* L);   // objects.cpp
int InvokeShapedBody(lua_State* L);    // invoke.cpp

// Pushes a body as lua_pcall runs it: pbcall, then the body's marker (two values; the body's
// own arguments follow). Only pbcall's frame and bound functions' hold pbcall as an upvalue.
void PushBody(lua_State* L, Body body);

// The protocol's operations push at most one value; pbcall returns the top.
enum class VarFamily { Global, Shared, Instance };
void ReadVariable(lua_State* L, const Target& t, VarFamily family);   // 21, 23, 25
void WriteVariable(lua_State* L, const Target& t, VarFamily family);  // 22, 24, 26

enum class Invocation { ClassFunction, ObjectFunction, Event };
void InvokeMethod(lua_State* L, const Target& t, Invocation how);  // 31, 32, 33
void CreateObject(lua_State* L, const Target& t);                  // 41
void ReleaseObject(lua_State* L, const Target& t);                 // 42
void OpenWindow(lua_State* L, const Target& t);                    // 43
void CloseWindow(lua_State* L, const Target& t);                   // 44

// The shaped operations, beyond the protocol's table: arrays, objects and by-reference
// results, strict conversion. Each returns the number of results that pbcall returns.
int ReadVariableShaped(lua_State* L, const Target& t, VarFamily family);   // 51, 53, 55
int WriteVariableShaped(lua_State* L, const Target& t, VarFamily family);  // 52, 54, 56
int ReadBounds(lua_State* L, const Target& t, VarFamily family);           // 57, 58, 59
int InvokeShapedMethod(lua_State* L, const Target& t, Invocation how);     // 61, 62, 63

#endif

// Invocation, objects and windows: not built yet.
#include "bridge/bridge.h"

void InvokeMethod(lua_State*, const Target&, Invocation) {}
void CreateObject(lua_State*, const Target&) {}
void ReleaseObject(lua_State*, const Target&) {}
void OpenWindow(lua_State*, const Target&) {}
void CloseWindow(lua_State*, const Target&) {}

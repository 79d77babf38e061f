// Value conversion between holders and the Lua stack: not built yet.
#include "bridge/bridge.h"

void PushValueToLua(IPB_Session*, lua_State*, IPB_Value*) {}
void SetValueFromLua(IPB_Session*, lua_State*, IPB_Value*, int) {}

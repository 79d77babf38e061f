// Variable access: not built yet.
#include "bridge/bridge.h"

void ReadVariable(lua_State*, const Target&, VarFamily) {}
void WriteVariable(lua_State*, const Target&, VarFamily) {}

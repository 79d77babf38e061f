// The handlers of the n_lua methods. Each reads its arguments from the Call, does one Lua
// operation, writes its ref arguments and returns the method's result (for a boolean method,
// a positive value is true). No handler lets a Lua error escape.
#ifndef MOONBRIDGE_NLUA_HANDLERS_H
#define MOONBRIDGE_NLUA_HANDLERS_H

#include "nlua/call.h"

namespace nlua {

// Bridge activation and window attachment (activation.cpp).
pblong attach(Call& c);
pblong enablecall(Call& c);

// Stack and value methods (stack_methods.cpp).
pblong setglobal(Call& c);
pblong getglobal(Call& c);
pblong setfield(Call& c);
pblong getfield(Call& c);
pblong pushnil(Call& c);
pblong pushboolean(Call& c);
pblong pushlong(Call& c);
pblong pushdouble(Call& c);
pblong pushstring(Call& c);
pblong pushpowerobject(Call& c);
pblong toboolean(Call& c);
pblong tolong(Call& c);
pblong todouble(Call& c);
pblong tostring(Call& c);
pblong topowerobject(Call& c);
pblong isboolean(Call& c);
pblong islong(Call& c);
pblong isdouble(Call& c);
pblong isstring(Call& c);
pblong ispowerobject(Call& c);
pblong isnil(Call& c);
pblong istable(Call& c);
pblong isfunction(Call& c);
pblong spop(Call& c);
pblong scopy(Call& c);
pblong sinsert(Call& c);
pblong sremove(Call& c);
pblong sreplace(Call& c);
pblong sgettop(Call& c);
pblong createtable(Call& c);
pblong settable(Call& c);
pblong gettable(Call& c);
pblong setmetatable(Call& c);
pblong nextkey(Call& c);

// Running code (script.cpp).
pblong docall(Call& c);
pblong dofile(Call& c);
pblong dostring(Call& c);

}  // namespace nlua

#endif

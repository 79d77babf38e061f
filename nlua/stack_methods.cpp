// Stack and value methods: not built yet; each handler refuses the call.
#include "nlua/handlers.h"

namespace nlua {

pblong setglobal(Call&) { return kFail; }
pblong getglobal(Call&) { return kFail; }
pblong setfield(Call&) { return kFail; }
pblong getfield(Call&) { return kFail; }
pblong pushnil(Call&) { return kFail; }
pblong pushboolean(Call&) { return kFail; }
pblong pushlong(Call&) { return kFail; }
pblong pushdouble(Call&) { return kFail; }
pblong pushstring(Call&) { return kFail; }
pblong pushpowerobject(Call&) { return kFail; }
pblong toboolean(Call&) { return kFail; }
pblong tolong(Call&) { return kFail; }
pblong todouble(Call&) { return kFail; }
pblong tostring(Call&) { return kFail; }
pblong topowerobject(Call&) { return kFail; }
pblong isboolean(Call&) { return kFail; }
pblong islong(Call&) { return kFail; }
pblong isdouble(Call&) { return kFail; }
pblong isstring(Call&) { return kFail; }
pblong ispowerobject(Call&) { return kFail; }
pblong isnil(Call&) { return kFail; }
pblong istable(Call&) { return kFail; }
pblong isfunction(Call&) { return kFail; }
pblong spop(Call&) { return kFail; }
pblong scopy(Call&) { return kFail; }
pblong sinsert(Call&) { return kFail; }
pblong sremove(Call&) { return kFail; }
pblong sreplace(Call&) { return kFail; }
pblong sgettop(Call&) { return kFail; }
pblong createtable(Call&) { return kFail; }
pblong settable(Call&) { return kFail; }
pblong gettable(Call&) { return kFail; }
pblong setmetatable(Call&) { return kFail; }
pblong nextkey(Call&) { return kFail; }

}  // namespace nlua

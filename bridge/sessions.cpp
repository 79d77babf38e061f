#include "bridge/sessions.h"

#include <cstring>

void SessionRegistry::remember(IPB_Session* session) {
  if (session == nullptr || knows(session)) return;
  if (count_ < kMax)
    sessions_[count_++] = session;
  else
    sessions_[kMax - 1] = session;  // a host with this many sessions gets the newest honoured
}

void SessionRegistry::install(lua_State* L, SessionRegistry* registry) {
  std::memcpy(lua_getextraspace(L), &registry, sizeof registry);
}


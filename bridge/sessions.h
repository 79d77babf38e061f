// The sessions that the host has handed to one n_lua object, and the objects handed to the
// same state beside them.
#ifndef MOONBRIDGE_BRIDGE_SESSIONS_H
#define MOONBRIDGE_BRIDGE_SESSIONS_H

#include <lua.hpp>

#include <cstring>

#include "bridge/handed_objects.h"
#include "host/pbni.h"

// `pbcall` accepts only these sessions as its first argument. The owner (CPbniLua) stores the
// address of its registry in the Lua state's extra space, so the check costs no table lookup.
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

#endif

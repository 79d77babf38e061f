// The sessions that the host has handed to one n_lua object, the objects handed to the same
// state beside them, and the state's guard: what the extension keeps beside one Lua state.
#ifndef MOONBRIDGE_BRIDGE_SESSIONS_H
#define MOONBRIDGE_BRIDGE_SESSIONS_H

#include <lua.hpp>

#include <cstring>

#include "bridge/handed_objects.h"
#include "contain/guard.h"
#include "host/pbni.h"

// `pbcall` accepts only these sessions as its first argument. The owner (CPbniLua) stores the
// address of its registry in the Lua state's extra space, which every thread of the state
// copies from the main one, so the check costs no table lookup and containment finds the
// guard from any thread.
class SessionRegistry {
 public:
  // Destroyed last: once it meters the state, the objects' pins go back through it.
  contain::Guard guard;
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

inline contain::Guard* contain::Guard::Of(lua_State* L) { return &SessionRegistry::of(L)->guard; }

#endif

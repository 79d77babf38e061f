// CPbniLua: the native object behind one PowerBuilder n_lua instance. It owns one Lua state.
#ifndef MOONBRIDGE_NLUA_CPBNILUA_H
#define MOONBRIDGE_NLUA_CPBNILUA_H

#include <lua.hpp>

#include <memory>

#include "bridge/bridge.h"
#include "contain/guard.h"
#include "host/pbni.h"

class CPbniLua : public IPBX_NonVisualObject {
 public:
  // Returns null when no Lua state can be made.
  static CPbniLua* Create(IPB_Session* session, pbobject obj);

  PBXRESULT Invoke(IPB_Session* session, pbobject obj, pbmethodID mid, PBCallInfo* ci) override;
  void Destroy() override;
  virtual ~CPbniLua();

 private:
  CPbniLua(IPB_Session* session, pbobject obj, lua_State* L, contain::Guard* guard);

  // Kept from creation and never consulted after: handlers use the session of each call.
  [[maybe_unused]] IPB_Session* session_;
  [[maybe_unused]] pbobject object_;
  // The state's allocator: deleted last, after lua_close and after the members that give
  // memory back through it.
  std::unique_ptr<contain::Guard> guard_;
  lua_State* L_;
  SessionRegistry sessions_;
  int depth_ = 0;           // Invoke calls in progress on this object
  bool destroyed_ = false;  // Destroy came while one was
};

#endif

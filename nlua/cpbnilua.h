// CPbniLua: the native object behind one PowerBuilder n_lua instance. It owns one Lua state.
#ifndef MOONBRIDGE_NLUA_CPBNILUA_H
#define MOONBRIDGE_NLUA_CPBNILUA_H

#include <lua.hpp>

#include "bridge/bridge.h"
#include "bridge/sessions.h"
#include "host/pbni.h"

class CPbniLua : public IPBX_NonVisualObject {
 public:
  // Returns null when no Lua state can be made.
  static CPbniLua* Create(IPB_Session* session, pbobject obj);

  PBXRESULT Invoke(IPB_Session* session, pbobject obj, pbmethodID mid, PBCallInfo* ci) override;
  void Destroy() override;
  virtual ~CPbniLua();

 private:
  explicit CPbniLua(IPB_Session* session);
  // Makes the state and sets it up; false when it cannot be had.
  bool Open();

  lua_State* L_ = nullptr;
  SessionRegistry sessions_;  // with the state's guard: destroyed after lua_close
  int depth_ = 0;             // Invoke calls in progress on this object
  bool destroyed_ = false;    // Destroy came while one was
};

#endif

// CPbniLua: the native object behind one PowerBuilder n_lua instance. It owns one Lua state.
#ifndef MOONBRIDGE_NLUA_CPBNILUA_H
#define MOONBRIDGE_NLUA_CPBNILUA_H

#include <lua.hpp>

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
  explicit CPbniLua(IPB_Session* session);
  // Makes the state and sets it up; false when it cannot be had.
  bool Open();

  // The state's guard: destroyed last, after lua_close and after the members that give
  // memory back through the state's allocator, which may be the guard's.
  contain::Guard guard_;
  lua_State* L_ = nullptr;
  SessionRegistry sessions_;
  int depth_ = 0;           // Invoke calls in progress on this object
  bool destroyed_ = false;  // Destroy came while one was
};

#endif

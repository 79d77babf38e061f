// The yardstick of n_lua's own cost: an extension whose object makes the host calls and Lua
// operations of pushlong and spop directly, with no method table, no argument reading and no
// result storing of its own. It declares just those two methods.
#include <lua.hpp>

#include <utility>

#include "host/pbni.h"

namespace {

const char kDescription[] =
    "class n_lua from nonvisualobject\n"
    "function long pushlong(long value)\n"
    "function long spop(long n)\n"
    "end class\n";

const pblong kFail = -1;

class DirectObject final : public IPBX_NonVisualObject {
 public:
  explicit DirectObject(lua_State* L) : L_(L) {}

  PBXRESULT Invoke(IPB_Session*, pbobject, pbmethodID mid, PBCallInfo* ci) override {
    IPB_Value* arg = ci->pArgs->GetAt(0);
    pblong result = kFail;
    if (mid == 0) {
      if (lua_checkstack(L_, 1)) {
        if (arg->IsNull())
          lua_pushnil(L_);
        else
          lua_pushinteger(L_, arg->GetLong());
        result = 0;
      }
    } else if (mid == 1 && !arg->IsNull()) {
      pblong n = arg->GetLong();
      if (n >= 0 && n <= lua_gettop(L_)) {
        lua_settop(L_, -n - 1);
        result = 0;
      }
    }
    ci->returnValue->SetLong(result);
    return PBX_OK;
  }

  void Destroy() override {
    lua_close(L_);
    delete this;
  }

 private:
  lua_State* L_;
};

}  // namespace

using Version = decltype(std::declval<PBX_GetVersion_t>()());

PBXEXPORT Version PBXCALL PBX_GetVersion() { return 2560; }

PBXEXPORT LPCTSTR PBXCALL PBX_GetDescription() { return kDescription; }

PBXEXPORT PBXRESULT PBXCALL PBX_CreateNonVisualObject(IPB_Session*, pbobject, LPCTSTR,
                                                      IPBX_NonVisualObject** object) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return PBX_FAIL;
  luaL_openlibs(L);
  *object = new DirectObject(L);
  return PBX_OK;
}

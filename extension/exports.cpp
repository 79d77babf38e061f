// The three exports through which the host meets the extension, and the load notification.
#include "extension/description.h"
#include "host/pbni.h"
#include "nlua/cpbnilua.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

namespace {
const pblong kInterfaceVersion = 2560;
}

PBXEXPORT pblong PBXCALL PBX_GetVersion() { return kInterfaceVersion; }

PBXEXPORT LPCSTR PBXCALL PBX_GetDescription() { return extension::ClassDescription(); }

// A failed allocation of the object or of its Lua state creates nothing and reports
// PBX_FAIL; the result pointer's target is not written.
PBXEXPORT PBXRESULT PBXCALL PBX_CreateNonVisualObject(IPB_Session* session, pbobject obj,
                                                      LPCSTR className,
                                                      IPBX_NonVisualObject** object) {
  if (className == nullptr || std::strcmp(className, "n_lua") != 0) return PBX_E_NO_SUCH_CLASS;
  CPbniLua* created = CPbniLua::Create(session, obj);
  if (created == nullptr) return PBX_FAIL;
  *object = created;
  return PBX_OK;
}

// The three exports through which the host meets the extension, and the load notification.
#include "bridge/text.h"
#include "extension/description.h"
#include "host/pbni.h"
#include "nlua/cpbnilua.h"


#if defined(_WIN32)
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

namespace {

// MAKELONG(0x0A00, unicode): the interface's version in the low word, the text mode in the high.
#if defined(MOONBRIDGE_UNICODE)
const pblong kInterfaceVersion = 0x0A00 | 1 << 16;
#else
const pblong kInterfaceVersion = 0x0A00;
#endif

const pbtchar kClassName[] = HOST_TEXT("n_lua");

bool SameText(LPCTSTR a, LPCTSTR b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace

PBXEXPORT pblong PBXCALL PBX_GetVersion() { return kInterfaceVersion; }

PBXEXPORT LPCTSTR PBXCALL PBX_GetDescription() { return extension::ClassDescription(); }

// A failed allocation of the object or of its Lua state creates nothing and reports
// PBX_FAIL; the result pointer's target is not written.
PBXEXPORT PBXRESULT PBXCALL PBX_CreateNonVisualObject(IPB_Session* session, pbobject obj,
                                                      LPCTSTR className,
                                                      IPBX_NonVisualObject** object) {
  if (className == nullptr || !SameText(className, kClassName)) return PBX_E_NO_SUCH_CLASS;
  CPbniLua* created = CPbniLua::Create(session, obj);
  if (created == nullptr) return PBX_FAIL;
  *object = created;
  return PBX_OK;
}

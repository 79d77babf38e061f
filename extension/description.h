// The class description that PBX_GetDescription hands to the host.
#ifndef MOONBRIDGE_EXTENSION_DESCRIPTION_H
#define MOONBRIDGE_EXTENSION_DESCRIPTION_H

#include "host/pbni.h"

namespace extension {

// The static, zero-terminated description of class n_lua: its first line, one declaration line
// per method in method-number order, and "end class", each ended by a line feed.
LPCTSTR ClassDescription();

}  // namespace extension

#endif

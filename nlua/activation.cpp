// Bridge activation and window attachment: not built yet; each handler refuses the call.
#include "nlua/handlers.h"

namespace nlua {

pblong attach(Call&) { return kFail; }
pblong enablecall(Call&) { return kFail; }

}  // namespace nlua

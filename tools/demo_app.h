// The demo application that moonbridge-run installs in the emulated host.
#ifndef MOONBRIDGE_TOOLS_DEMO_APP_H
#define MOONBRIDGE_TOOLS_DEMO_APP_H

#include "testhost/testhost.h"

void InstallDemoApp(testhost::Vm& vm);

// Lua that adapts the shipped pbcall module to the demo application; run after enablecall.
extern const char kDemoAppLua[];

#endif

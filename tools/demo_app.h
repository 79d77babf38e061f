// The demo application that moonbridge-run installs in the emulated host.
#ifndef MOONBRIDGE_TOOLS_DEMO_APP_H
#define MOONBRIDGE_TOOLS_DEMO_APP_H

#include "testhost/testhost.h"

void InstallDemoApp(testhost::Vm& vm);

#endif

// Placeholder until the demo application lands.
#include "tools/demo_app.h"

void InstallDemoApp(testhost::Vm&) {}

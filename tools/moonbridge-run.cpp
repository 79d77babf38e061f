// moonbridge-run FILE.lua [ARGS…]: runs a Lua file through an n_lua object inside the emulated
// host, with the demo application installed. Like lua.c, the script sees its arguments in the
// global table `arg` (arg[0] the file). The script's own directory comes first on
// package.path, so a pbcall module beside it is found; when one is found, the session is
// handed to it with enablecall before the script runs.
#include <cstdio>
#include <string>

#include "testhost/testhost.h"
#include "tools/demo_app.h"

namespace {

using testhost::NLua;

std::string DirectoryOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Takes the error object off the stack and prints it as the message.
int Fail(NLua& lua, const std::string& what) {
  std::string message = lua.tostring(-1).second;
  lua.spop(1);
  std::fprintf(stderr, "moonbridge-run: %s: %s\n", what.c_str(), message.c_str());
  return 1;
}

void PutScriptDirectoryFirst(NLua& lua, const std::string& script) {
  lua.getglobal("package");
  lua.call("getfield", {testhost::Value::Long(-1), testhost::Value::String("path")});
  std::string path = DirectoryOf(script) + "/?.lua;" + lua.tostring(-1).second;
  lua.spop(1);
  lua.pushstring(path);
  lua.call("setfield", {testhost::Value::Long(-2), testhost::Value::String("path")});
  lua.spop(1);
}

void SetArguments(NLua& lua, int argc, char** argv) {
  lua.call("createtable", {testhost::Value::Long(argc - 1), testhost::Value::Long(0)});
  for (int i = 1; i < argc; ++i) {
    lua.pushlong(i - 1);
    lua.pushstring(argv[i]);
    lua.call("settable", {testhost::Value::Long(-3)});
  }
  lua.setglobal("arg");
}

bool PbcallModuleFound(NLua& lua) {
  lua.dostring("return package.searchpath('pbcall', package.path) ~= nil");
  bool found = lua.toboolean(-1).second;
  lua.spop(1);
  return found;
}

int Run(testhost::Vm& vm, const testhost::Extension& ext, int argc, char** argv) {
  NLua lua(vm, ext);
  if (lua.created() != PBX_OK) {
    std::fprintf(stderr, "moonbridge-run: n_lua could not be created\n");
    return 1;
  }
  std::string script = argv[1];
  PutScriptDirectoryFirst(lua, script);
  SetArguments(lua, argc, argv);
  if (PbcallModuleFound(lua) && lua.enablecall(true) != 0) return Fail(lua, "enablecall");
  if (lua.dofile(script) != 0) return Fail(lua, script);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: moonbridge-run FILE.lua [ARGS...]\n");
    return 2;
  }
  testhost::Extension ext;
  if (!ext.loaded()) {
    std::fprintf(stderr, "moonbridge-run: %s\n", ext.error().c_str());
    return 1;
  }
  int status;
  {
    testhost::Vm vm;
    InstallDemoApp(vm);
    status = Run(vm, ext, argc, argv);
    // Objects that the script created or opened and still holds are its own business; a
    // text or call information left behind, or a bad handle, is a fault of the extension.
    if (vm.lentTexts() || vm.liveCallInfos() || !vm.errors().empty()) {
      std::fprintf(stderr, "moonbridge-run: the host reports:\n%s\n", vm.leaks().c_str());
      if (status == 0) status = 1;
    }
  }
  return status;
}

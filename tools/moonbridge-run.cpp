// moonbridge-run [options] [script [args]]: Lua inside the demo application, through one
// n_lua object in the emulated host, as the lua interpreter runs it (lua.c, whose options,
// order of work, messages and exit statuses it keeps):
//
//   -e stat   run stat               -l name  require(name) into the global name
//   -i        the prompt after the script      -v  the version     -E  no environment variables
//   --        no more options        -        run standard input, then stop
//
// and two of its own, first on the line, to try a script as an application will run it:
//
//   --limit seconds=2,instructions=5e7,memory=64M   moonbridge.limit{...} before any user code
//   --sandbox                                       the script in moonbridge.sandbox{}, by run
//
// LUA_INIT_5_3 (or LUA_INIT) runs first: "@file" a file, anything else a chunk. The script sees
// its arguments in `...` and in the global table `arg` (arg[0] the script, options before it at
// negative indices). An error that no one catches is reported with its traceback; the status is
// 1 when anything failed, as lua's. With no script, no -e and no -v: the prompt when standard
// input is a terminal, and otherwise standard input as one chunk.
//
// The pbcall module. The shipped one (pbcall.lua beside this program, as it lies beside the DLLs
// of an application) is found beside the program; a pbcall.lua in the script's own folder comes
// first. enablecall hands the session to whichever is found before anything runs, and with the
// shipped module the demo application's window finder is installed too (kDemoAppLua). Only that
// one search looks there: package.path is Lua's own for all the rest.
//
// Everything goes through n_lua's methods, as PowerBuilder script would drive them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "testhost/testhost.h"
#include "tools/demo_app.h"
#include "tools/launcher.h"

namespace {

using testhost::NLua;
using testhost::Value;

const char kUsage[] =
    "usage: moonbridge-run [options] [script [args]]\n"
    "Available options are:\n"
    "  -e stat  execute string 'stat'\n"
    "  -i       enter interactive mode after executing 'script'\n"
    "  -l name  require library 'name' into global 'name'\n"
    "  -v       show version information\n"
    "  -E       ignore environment variables\n"
    "  --       stop handling options\n"
    "  -        stop handling options and execute stdin\n";  // lua's own, word for word

// The variables through which Lua's package library takes its paths.
const char* const kPathVariables[] = {"LUA_PATH_5_3", "LUA_PATH", "LUA_CPATH_5_3", "LUA_CPATH"};

#if defined(_WIN32)
const char kSeparator = '\\';

std::string ExecutableDirectory() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  std::string::size_type slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool StdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

void SetVariable(const char* name, const char* value) { _putenv_s(name, value ? value : ""); }
#else
const char kSeparator = '/';

std::string ExecutableDirectory() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<std::size_t>(n));
  std::string::size_type slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool StdinIsTerminal() { return isatty(fileno(stdin)) != 0; }

void SetVariable(const char* name, const char* value) {
  if (value != nullptr) setenv(name, value, 1); else unsetenv(name);
}
#endif

std::string DirectoryOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string ShippedModule() { return ExecutableDirectory() + kSeparator + "pbcall.lua"; }

// What the command line asks for, as lua.c's collectargs reads it.
struct Options {
  std::vector<std::pair<char, std::string>> actions;  // -e and -l, in order
  bool interactive = false;                           // -i
  bool version = false;                               // -v (and -i)
  bool chunk = false;                                 // some -e
  bool noEnvironment = false;                         // -E
  int script = 0;  // argv index of the script ("-": standard input), argc when there is none
  bool fromStdin = false;
  int bad = 0;     // argv index of a bad option
  std::string limits;  // --limit, as the fields of a Lua table; "" for none
  bool sandbox = false;
  std::string badLimit;  // why --limit's value was refused
};

// "seconds=2,instructions=5e7,memory=64M" as Lua table fields; false for anything else. Each
// value is a number (memory may end in K, M or G), so the text is safe to run.
bool LimitFields(const std::string& limits, std::string* fields, std::string* why) {
  std::string::size_type at = 0;
  while (at <= limits.size()) {
    std::string::size_type end = limits.find(',', at);
    if (end == std::string::npos) end = limits.size();
    std::string item = limits.substr(at, end - at);
    std::string::size_type eq = item.find('=');
    std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key != "seconds" && key != "instructions" && key != "memory") {
      *why = "unknown limit '" + key + "'";
      return false;
    }
    double scale = 1;
    if (key == "memory" && !value.empty()) {
      const char* units = "KMG";
      const char* unit = std::strchr(units, value.back());
      if (unit != nullptr && *unit != '\0') {
        for (const char* u = units; u <= unit; ++u) scale *= 1024;
        value.pop_back();
      }
    }
    char* stop = nullptr;
    double number = value.empty() ? 0 : std::strtod(value.c_str(), &stop);
    if (value.empty() || *stop != '\0' || !(number > 0)) {
      *why = "limit '" + key + "' needs a positive number";
      return false;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s = %.17g, ", key.c_str(), number * scale);
    *fields += text;
    at = end + 1;
  }
  return true;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--limit" && i + 1 < argc) {
      if (!LimitFields(argv[++i], &o.limits, &o.badLimit)) {
        o.bad = i;
        return o;
      }
    } else if (a == "--sandbox") {
      o.sandbox = true;
    } else {
      break;
    }
  }
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a.empty() || a[0] != '-') break;
    if (a == "--") { ++i; break; }
    if (a == "-") { o.fromStdin = true; break; }
    char c = a[1];
    if ((c == 'E' || c == 'i' || c == 'v') && a.size() == 2) {
      if (c == 'E') o.noEnvironment = true;
      if (c == 'i') o.interactive = true;
      if (c != 'E') o.version = true;  // -i implies -v
      continue;
    }
    if (c == 'e' || c == 'l') {
      std::string value = a.substr(2);
      if (value.empty()) {
        if (i + 1 == argc || argv[i + 1][0] == '-') { o.bad = i; return o; }
        value = argv[++i];
      }
      o.chunk |= c == 'e';
      o.actions.emplace_back(c, value);
      continue;
    }
    o.bad = i;
    return o;
  }
  o.script = i;
  return o;
}

void PrintUsage(const std::string& bad, const std::string& badLimit) {
  if (!badLimit.empty())
    std::fprintf(stderr, "moonbridge-run: --limit %s: %s\n", bad.c_str(), badLimit.c_str());
  else if (bad[1] == 'e' || bad[1] == 'l')
    std::fprintf(stderr, "moonbridge-run: '%s' needs argument\n", bad.c_str());
  else
    std::fprintf(stderr, "moonbridge-run: unrecognized option '%s'\n", bad.c_str());
  std::fputs(kUsage, stderr);
  std::fflush(stderr);
}

// ---- Talking to n_lua --------------------------------------------------------------------

bool IsString(NLua& lua, pblong idx) {
  return lua.call("isstring", {Value::Long(idx)}).asBool();
}

// The error object on top as a message, popped.
std::string TakeMessage(NLua& lua) {
  std::string message =
      IsString(lua, -1) ? lua.tostring(-1).second : "(error object is not a string)";
  lua.spop(1);
  return message;
}

void Report(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "moonbridge-run: %s: %s\n", what.c_str(), message.c_str());
  std::fflush(stderr);
}

void PrintVersion(NLua& lua) {
  lua.getglobal("_VERSION");
  std::printf("moonbridge-run: %s in a demo PowerBuilder application\n",
              lua.tostring(-1).second.c_str());
  std::fflush(stdout);
  lua.spop(1);
}

// ---- Setting up --------------------------------------------------------------------------

// Lua's package library reads its paths from the environment when the state is made: with -E
// the state is made without them, as lua's LUA_NOENV has it, and the variables are back after.
class HiddenPathVariables {
 public:
  explicit HiddenPathVariables(bool hide) {
    if (!hide) return;
    for (const char* name : kPathVariables) {
      const char* value = std::getenv(name);
      if (value == nullptr) continue;
      saved_.emplace_back(name, value);
      SetVariable(name, nullptr);
    }
  }
  ~HiddenPathVariables() {
    for (const auto& v : saved_) SetVariable(v.first.c_str(), v.second.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// lua.c's createargtable: arg[0] is the script (with none, the program), options before it
// get negative indices.
void SetArguments(NLua& lua, int argc, char** argv, int script) {
  if (script == argc) script = 0;
  lua.call("createtable", {Value::Long(argc - script - 1), Value::Long(script + 1)});
  for (int i = 0; i < argc; ++i) {
    lua.pushlong(i - script);
    lua.pushstring(argv[i]);
    lua.call("settable", {Value::Long(-3)});
  }
  lua.setglobal("arg");
}

std::string PackagePath(NLua& lua) {
  lua.getglobal("package");
  lua.call("getfield", {Value::Long(-1), Value::String("path")});
  std::string path = lua.tostring(-1).second;
  lua.spop(2);
  return path;
}

void SetPackagePath(NLua& lua, const std::string& path) {
  lua.getglobal("package");
  lua.pushstring(path);
  lua.call("setfield", {Value::Long(-2), Value::String("path")});
  lua.spop(1);
}

// The file that require('pbcall') will load, or "" when there is none.
std::string ModuleFound(NLua& lua) {
  lua.dostring("return package.searchpath('pbcall', package.path) or ''");
  std::string found = lua.tostring(-1).second;
  lua.spop(1);
  return found;
}

// enablecall with the folders first on package.path for its one search, which then is Lua's
// own again (unless the module changed it).
bool EnableCall(NLua& lua, const std::vector<std::string>& folders) {
  std::string path = PackagePath(lua), searched;
  for (const std::string& f : folders) searched += f + kSeparator + "?.lua;";
  searched += path;
  SetPackagePath(lua, searched);
  std::string module = ModuleFound(lua);
  bool ok = module.empty() || lua.enablecall(true) == 0;
  if (!ok) Report("enablecall", TakeMessage(lua));
  if (PackagePath(lua) == searched) SetPackagePath(lua, path);
  if (ok && module == ShippedModule() && lua.dostring(kDemoAppLua) != 0) {
    Report("demo application", TakeMessage(lua));
    return false;
  }
  return ok;
}

// lua.c's handle_luainit: LUA_INIT_5_3, else LUA_INIT; "@file" runs the file.
bool RunInit(Launcher& launcher) {
  const char* name = "LUA_INIT_5_3";
  const char* init = std::getenv(name);
  if (init == nullptr) init = std::getenv(name = "LUA_INIT");
  if (init == nullptr) return true;
  if (init[0] == '@') return launcher.dofile(init + 1);
  return launcher.dostring(init, std::string("=") + name);
}

// The script's text (standard input for null) run by moonbridge.run in a new sandbox. The
// path reaches the chunk through a global that it takes away first.
const char kSandboxedScript[] =
    "local path = moonbridge_run_script\n"
    "moonbridge_run_script = nil\n"
    "local mb = require('moonbridge')\n"
    "local f = path and assert(io.open(path, 'rb')) or io.stdin\n"
    "local text = f:read('a')\n"
    "if path then f:close() end\n"
    "text = text:gsub('^#[^\\n]*', '')\n"
    "local ok, e = mb.run(text, mb.sandbox{}, {name = path and '@' .. path or '=stdin'})\n"
    "if not ok then error(e, 0) end\n";

bool RunSandboxed(NLua& lua, Launcher& launcher, const char* path) {
  if (path != nullptr) {
    lua.pushstring(path);
    lua.setglobal("moonbridge_run_script");
  }
  return launcher.dostring(kSandboxedScript, "=(--sandbox)");
}

// lua.c's pmain, from the libraries on: the state is n_lua's, with the demo application's
// module before any of the user's code.
bool Run(NLua& lua, int argc, char** argv, const Options& o) {
  Launcher launcher(lua);
  if (!launcher.ready()) {
    std::fprintf(stderr, "moonbridge-run: the launcher did not load\n");
    return false;
  }
  bool script = o.script < argc;
  const char* path = script && !o.fromStdin ? argv[o.script] : nullptr;
  SetArguments(lua, argc, argv, o.script);
  std::vector<std::string> folders;
  if (path != nullptr) folders.push_back(DirectoryOf(path));
  folders.push_back(ExecutableDirectory());
  if (!EnableCall(lua, folders)) return false;

  if (o.version) PrintVersion(lua);
  if (!o.limits.empty() &&
      !launcher.dostring("require('moonbridge').limit{" + o.limits + "}", "=(--limit)"))
    return false;
  if (!o.noEnvironment && !RunInit(launcher)) return false;
  for (const auto& a : o.actions) {
    bool ok = a.first == 'e' ? launcher.dostring(a.second, "=(command line)")
                             : launcher.dolibrary(a.second);
    if (!ok) return false;
  }
  if (script && !(o.sandbox ? RunSandboxed(lua, launcher, path) : launcher.doscript(path)))
    return false;
  if (o.interactive) {
    launcher.repl();
  } else if (!script && !o.chunk && !o.version) {
    if (StdinIsTerminal()) {
      PrintVersion(lua);
      launcher.repl();
    } else {
      return o.sandbox ? RunSandboxed(lua, launcher, nullptr) : launcher.dofile(nullptr);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  if (o.bad) {
    PrintUsage(argv[o.bad], o.badLimit);
    return EXIT_FAILURE;
  }
  testhost::Extension ext;
  if (!ext.loaded()) {
    std::fprintf(stderr, "moonbridge-run: %s\n", ext.error().c_str());
    return EXIT_FAILURE;
  }
  int status;
  {
    testhost::Vm vm;
    InstallDemoApp(vm);
    std::unique_ptr<NLua> lua;
    {
      HiddenPathVariables hidden(o.noEnvironment);
      lua.reset(new NLua(vm, ext));
    }
    if (lua->created() != PBX_OK) {
      std::fprintf(stderr, "moonbridge-run: n_lua could not be created\n");
      status = EXIT_FAILURE;
    } else {
      status = Run(*lua, argc, argv, o) ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    lua.reset();
    // Objects that the script created or opened and still holds are its own business; a
    // text or call information left behind, or a bad handle, is a fault of the extension.
    if (vm.lentTexts() || vm.liveCallInfos() || !vm.errors().empty()) {
      std::fprintf(stderr, "moonbridge-run: the host reports:\n%s\n", vm.leaks().c_str());
      status = EXIT_FAILURE;
    }
  }
  return status;
}

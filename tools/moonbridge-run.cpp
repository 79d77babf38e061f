// moonbridge-run [options] [FILE [ARGS...]]: Lua inside the demo application, through one n_lua
// object in the emulated host, the way lua runs a script or a prompt:
//
//   -e CHUNK  run CHUNK            -i  the prompt after the rest has run
//   -v        the version          --  no more options      -  run standard input, then stop
//
// With no FILE and no -e it starts the prompt when standard input is a terminal, and otherwise
// runs standard input as one chunk. The script sees its arguments in the global table `arg`
// (arg[0] the file), as lua gives them.
//
// The pbcall module. The shipped one (pbcall.lua beside this program, as it lies beside the DLLs
// of an application) is on package.path; a pbcall.lua in the script's own folder comes first.
// enablecall hands the session to whichever is found before anything runs, and with the
// shipped module the demo application's window finder is installed too (kDemoAppLua).
//
// Everything goes through n_lua's methods, as PowerBuilder script would drive them.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "testhost/testhost.h"
#include "tools/demo_app.h"

namespace {

using testhost::NLua;
using testhost::Value;

const char kUsage[] =
    "usage: moonbridge-run [options] [FILE [ARGS...]]\n"
    "  -e CHUNK  run CHUNK\n"
    "  -i        enter the prompt after running FILE and the chunks\n"
    "  -v        show the version\n"
    "  --        stop handling options\n"
    "  -         run standard input and stop handling options\n"
    "With no FILE and no -e: the prompt when standard input is a terminal, else standard input.\n";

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
#endif

std::string DirectoryOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string ShippedModule() { return ExecutableDirectory() + kSeparator + "pbcall.lua"; }

// What the command line asks for, in lua's terms.
struct Options {
  std::vector<std::string> chunks;  // -e, in order
  bool interactive = false;         // -i
  bool version = false;             // -v
  bool runStdin = false;            // "-" in place of FILE
  int script = 0;                   // argv index of FILE or "-", 0 for none
  bool bad = false;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") { ++i; break; }
    if (a == "-") { o.runStdin = true; o.script = i; return o; }
    if (a == "-i") { o.interactive = true; continue; }
    if (a == "-v") { o.version = true; continue; }
    if (a.compare(0, 2, "-e") == 0) {
      if (a.size() > 2) { o.chunks.push_back(a.substr(2)); continue; }
      if (++i == argc) { o.bad = true; return o; }
      o.chunks.push_back(argv[i]);
      continue;
    }
    if (a[0] == '-') { o.bad = true; return o; }
    break;
  }
  if (i < argc) o.script = i;
  return o;
}

// ---- Talking to n_lua --------------------------------------------------------------------

bool IsString(NLua& lua, pblong idx) {
  return lua.call("isstring", {Value::Long(idx)}).asBool();
}

// The error object on top as a message, popped.
std::string TakeMessage(NLua& lua) {
  if (!IsString(lua, -1)) {
    lua.getglobal("tostring");
    lua.call("sinsert", {Value::Long(-2)});
    if (lua.docall(1, 1) != 0 || !IsString(lua, -1)) {
      lua.spop(1);
      return "(error object is not a string)";
    }
  }
  std::string message = lua.tostring(-1).second;
  lua.spop(1);
  return message;
}

void Report(const std::string& what, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "moonbridge-run: %s%s\n", what.empty() ? "" : (what + ": ").c_str(),
               message.c_str());
  std::fflush(stderr);
}

// Pushes the chunk that `load` makes of text, or its error message; true when it compiled.
bool Compile(NLua& lua, const std::string& text, const std::string& chunkname) {
  lua.getglobal("load");
  lua.pushstring(text);
  lua.pushstring(chunkname);
  if (lua.docall(2, 2) != 0) return false;
  if (lua.call("isfunction", {Value::Long(-2)}).asBool()) {
    lua.spop(1);
    return true;
  }
  lua.call("sremove", {Value::Long(-2)});
  return false;
}

// Calls the function on top; with print, hands its results to Lua's print. False, the error
// reported, when it failed.
bool RunTop(NLua& lua, bool print) {
  pblong base = lua.gettop() - 1;
  if (lua.docall(0, print ? -1 : 0) != 0) {
    Report("", TakeMessage(lua));
    return false;
  }
  pblong n = lua.gettop() - base;
  if (n <= 0) return true;
  lua.getglobal("print");
  lua.call("sinsert", {Value::Long(base + 1)});
  if (lua.docall(n, 0) == 0) return true;
  Report("", TakeMessage(lua));
  return false;
}

bool RunChunk(NLua& lua, const std::string& text, const std::string& chunkname) {
  if (!Compile(lua, text, chunkname)) {
    Report("", TakeMessage(lua));
    return false;
  }
  return RunTop(lua, false);
}

bool RunStdin(NLua& lua) {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return RunChunk(lua, text, "=stdin");
}

bool ReadLine(const char* prompt, std::string* line) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  return static_cast<bool>(std::getline(std::cin, *line));
}

// Lua's own rule: a chunk is incomplete when its syntax error is at the end of the text.
bool Incomplete(NLua& lua) {
  std::string message = lua.tostring(-1).second;
  const std::string mark = "<eof>";
  return message.size() >= mark.size() &&
         message.compare(message.size() - mark.size(), mark.size(), mark) == 0;
}

// One statement or expression of the prompt, with as many lines as it needs.
void EvaluateLine(NLua& lua, std::string text) {
  if (!text.empty() && text[0] == '=') text = "return " + text.substr(1);
  if (Compile(lua, "return " + text, "=stdin")) {
    RunTop(lua, true);
    return;
  }
  lua.spop(1);
  for (;;) {
    if (Compile(lua, text, "=stdin")) {
      RunTop(lua, true);
      return;
    }
    std::string more;
    if (!Incomplete(lua) || !ReadLine(">> ", &more)) {
      Report("", TakeMessage(lua));
      return;
    }
    lua.spop(1);
    text += "\n" + more;
  }
}

void PrintVersion(NLua& lua) {
  lua.getglobal("_VERSION");
  std::printf("moonbridge-run: %s in a demo PowerBuilder application\n",
              lua.tostring(-1).second.c_str());
  lua.spop(1);
}

void Prompt(NLua& lua) {
  std::string line;
  while (ReadLine("> ", &line)) EvaluateLine(lua, line);
  std::fputs("\n", stdout);
}

// ---- Setting up --------------------------------------------------------------------------

// package.path with the given folders first, in order.
void PrependPath(NLua& lua, const std::vector<std::string>& folders) {
  std::string prefix;
  for (const std::string& f : folders) prefix += f + kSeparator + "?.lua;";
  lua.getglobal("package");
  lua.call("getfield", {Value::Long(-1), Value::String("path")});
  std::string path = prefix + lua.tostring(-1).second;
  lua.spop(1);
  lua.pushstring(path);
  lua.call("setfield", {Value::Long(-2), Value::String("path")});
  lua.spop(1);
}

// arg[0] is the script; options before it get negative indices, as lua gives them.
void SetArguments(NLua& lua, int argc, char** argv, int script) {
  lua.call("createtable", {Value::Long(argc), Value::Long(0)});
  for (int i = 0; i < argc; ++i) {
    lua.pushlong(i - script);
    lua.pushstring(argv[i]);
    lua.call("settable", {Value::Long(-3)});
  }
  lua.setglobal("arg");
}

// The file that require('pbcall') will load, or "" when there is none.
std::string ModuleFound(NLua& lua) {
  lua.dostring("return package.searchpath('pbcall', package.path) or ''");
  std::string found = lua.tostring(-1).second;
  lua.spop(1);
  return found;
}

bool EnableCall(NLua& lua) {
  std::string module = ModuleFound(lua);
  if (module.empty()) return true;
  if (lua.enablecall(true) != 0) {
    Report("enablecall", TakeMessage(lua));
    return false;
  }
  if (module == ShippedModule() && lua.dostring(kDemoAppLua) != 0) {
    Report("demo application", TakeMessage(lua));
    return false;
  }
  return true;
}

int Run(testhost::Vm& vm, const testhost::Extension& ext, int argc, char** argv,
        const Options& o) {
  NLua lua(vm, ext);
  if (lua.created() != PBX_OK) {
    std::fprintf(stderr, "moonbridge-run: n_lua could not be created\n");
    return 1;
  }
  bool file = o.script != 0 && !o.runStdin;
  std::vector<std::string> folders;
  if (file) folders.push_back(DirectoryOf(argv[o.script]));
  folders.push_back(ExecutableDirectory());
  PrependPath(lua, folders);
  SetArguments(lua, argc, argv, o.script != 0 ? o.script : 0);
  if (!EnableCall(lua)) return 1;

  // As lua does: -i implies -v; with no FILE, no -e and no -v, the prompt or standard input.
  if (o.version || o.interactive) PrintVersion(lua);
  for (const std::string& chunk : o.chunks)
    if (!RunChunk(lua, chunk, "=(command line)")) return 1;
  if (file) {
    if (lua.dofile(argv[o.script]) != 0) {
      Report(argv[o.script], TakeMessage(lua));
      return 1;
    }
  } else if (o.runStdin && !RunStdin(lua)) {
    return 1;
  }
  if (o.interactive) {
    Prompt(lua);
  } else if (o.script == 0 && o.chunks.empty() && !o.version) {
    if (!StdinIsTerminal()) return RunStdin(lua) ? 0 : 1;
    PrintVersion(lua);
    Prompt(lua);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  if (o.bad) {
    std::fputs(kUsage, stderr);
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
    status = Run(vm, ext, argc, argv, o);
    // Objects that the script created or opened and still holds are its own business; a
    // text or call information left behind, or a bad handle, is a fault of the extension.
    if (vm.lentTexts() || vm.liveCallInfos() || !vm.errors().empty()) {
      std::fprintf(stderr, "moonbridge-run: the host reports:\n%s\n", vm.leaks().c_str());
      if (status == 0) status = 1;
    }
  }
  return status;
}

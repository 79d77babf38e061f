// lua.c's way of running code, over n_lua's methods (see launcher.h).
#include "tools/launcher.h"

#include <cstdio>
#include <iostream>

#include "tools/launcher.lua.h"

using testhost::NLua;
using testhost::Value;

namespace {

bool IsString(NLua& lua, pblong idx) { return lua.call("isstring", {Value::Long(idx)}).asBool(); }

bool IsFunction(NLua& lua, pblong idx) {
  return lua.call("isfunction", {Value::Long(idx)}).asBool();
}

// Lua's own rule: a chunk is incomplete when its syntax error is at the end of the text.
bool Incomplete(const std::string& message) {
  const std::string mark = "<eof>";
  return message.size() >= mark.size() &&
         message.compare(message.size() - mark.size(), mark.size(), mark) == 0;
}

}  // namespace

Launcher::Launcher(NLua& lua) : lua_(lua) {
  ready_ = lua.gettop() == 0 && lua.dostring(kLauncherLua) == 0 && lua.gettop() == 1 &&
           lua.call("istable", {Value::Long(1)}).asBool();
}

void Launcher::pushLauncher(const char* name) {
  lua_.call("getfield", {Value::Long(1), Value::String(name)});
}

// The launcher's load or loadfile under its arguments on top: leaves the chunk, or the
// message alone; true for the chunk.
bool Launcher::load(pblong args) {
  if (lua_.docall(args, 2) != 0) return false;
  if (IsFunction(lua_, -2)) {
    lua_.spop(1);
    return true;
  }
  lua_.call("sremove", {Value::Long(-2)});
  return false;
}

// lua.c's docall: the function and its arguments on top, called with the message handler.
// Leaves `results` results (all of them for -1), or the message alone.
bool Launcher::docall(pblong args, pblong results) {
  pblong base = lua_.gettop() - args;
  pushLauncher("run");
  lua_.call("sinsert", {Value::Long(base)});
  if (lua_.docall(args + 1, -1) != 0) return false;  // the launcher itself failed (memory)
  bool ok = lua_.toboolean(base).second;
  lua_.call("sremove", {Value::Long(base)});
  if (!ok) return false;
  if (results >= 0) {
    pblong n = lua_.gettop() - base + 1;
    if (n > results) lua_.spop(n - results);
    for (; n < results; ++n) lua_.pushnil();
  }
  return true;
}

// lua.c's report: the message on top printed and popped, when there is one.
bool Launcher::report(bool ok) {
  if (ok) return true;
  std::string message =
      IsString(lua_, -1) ? lua_.tostring(-1).second : "(error object is not a string)";
  lua_.spop(1);
  if (progname_) std::fputs("moonbridge-run: ", stderr);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return false;
}

bool Launcher::dostring(const std::string& text, const std::string& chunkname) {
  pushLauncher("load");
  lua_.pushstring(text);
  lua_.pushstring(chunkname);
  return report(load(2) && docall(0, 0));
}

bool Launcher::dofile(const char* path) {
  pushLauncher("loadfile");
  if (path != nullptr) lua_.pushstring(path); else lua_.pushnil();
  return report(load(1) && docall(0, 0));
}

// require(name), its result the global of that name.
bool Launcher::dolibrary(const std::string& name) {
  lua_.getglobal("require");
  lua_.pushstring(name);
  if (!docall(1, 1)) return report(false);
  lua_.setglobal(name);
  return true;
}

bool Launcher::doscript(const char* path) {
  pblong base = lua_.gettop();
  pushLauncher("loadfile");
  if (path != nullptr) lua_.pushstring(path); else lua_.pushnil();
  if (!load(1)) return report(false);
  pushLauncher("scriptargs");
  if (lua_.docall(0, -1) != 0) {
    lua_.call("sremove", {Value::Long(-2)});  // the chunk
    return report(false);
  }
  bool ok = docall(lua_.gettop() - base - 1, 0);
  return report(ok);
}

// ---- The prompt --------------------------------------------------------------------------

// _PROMPT or _PROMPT2 when it is a string (or a number), as lua.c's get_prompt.
std::string Launcher::prompt(bool first) {
  lua_.getglobal(first ? "_PROMPT" : "_PROMPT2");
  std::string p = IsString(lua_, -1) ? lua_.tostring(-1).second : (first ? "> " : ">> ");
  lua_.spop(1);
  return p;
}

bool Launcher::readline(bool first, std::string* line) {
  std::fputs(prompt(first).c_str(), stdout);
  std::fflush(stdout);
  return static_cast<bool>(std::getline(std::cin, *line));
}

// lua.c's loadline after the first line: as an expression ("return LINE;"), else as
// statements, reading more lines while they are incomplete. Leaves the chunk or the message.
bool Launcher::loadline(std::string line) {
  if (!line.empty() && line[0] == '=') line = "return " + line.substr(1);
  pushLauncher("load");
  lua_.pushstring("return " + line + ";");
  lua_.pushstring("=stdin");
  if (load(2)) return true;
  lua_.spop(1);
  for (;;) {
    pushLauncher("load");
    lua_.pushstring(line);
    lua_.pushstring("=stdin");
    if (load(2)) return true;
    std::string more;
    if (!Incomplete(lua_.tostring(-1).second) || !readline(false, &more)) return false;
    lua_.spop(1);
    line += "\n" + more;
  }
}

// lua.c's l_print: the results above base handed to print.
void Launcher::print(pblong base) {
  pblong n = lua_.gettop() - base;
  if (n <= 0) return;
  lua_.getglobal("print");
  lua_.call("sinsert", {Value::Long(base + 1)});
  if (lua_.docall(n, 0) == 0) return;
  std::string why = IsString(lua_, -1) ? lua_.tostring(-1).second : "";
  lua_.spop(1);
  lua_.pushstring("error calling 'print' (" + why + ")");
  report(false);
}

void Launcher::repl() {
  progname_ = false;
  std::string line;
  while (readline(true, &line)) {
    pblong base = lua_.gettop();
    if (loadline(line) && docall(0, -1))
      print(base);
    else
      report(false);
    pblong extra = lua_.gettop() - base;
    if (extra > 0) lua_.spop(extra);
  }
  std::fputs("\n", stdout);
  std::fflush(stdout);
  progname_ = true;
}

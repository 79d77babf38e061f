// Running code through an n_lua object as the lua interpreter (lua.c) runs it: chunks, files,
// libraries and the script with lua.c's message handler, its reports, its prompt. Everything
// goes through n_lua's methods, as PowerBuilder script would drive them; the Lua that n_lua
// has no method for (a message handler, the script's arguments) is the launcher's own chunk
// (tools/launcher.lua.h), which lies at the bottom of the n_lua stack while the launcher lives.
#ifndef MOONBRIDGE_TOOLS_LAUNCHER_H
#define MOONBRIDGE_TOOLS_LAUNCHER_H

#include <string>

#include "testhost/testhost.h"

class Launcher {
 public:
  // The object's stack must be empty: the launcher takes its first slot.
  explicit Launcher(testhost::NLua& lua);
  bool ready() const { return ready_; }

  // Each is lua.c's function of the same name; true when the code loaded and ran, and
  // otherwise the message is reported as lua reports it: "moonbridge-run: " and the message.
  bool dostring(const std::string& text, const std::string& chunkname);
  bool dofile(const char* path);  // standard input for null
  bool dolibrary(const std::string& name);
  bool doscript(const char* path);  // with the arguments from `arg`; standard input for null
  // The prompt, as lua.c's doREPL: until the end of standard input.
  void repl();

 private:
  void pushLauncher(const char* name);
  bool load(pblong args);
  bool docall(pblong args, pblong results);
  bool report(bool ok);
  std::string prompt(bool first);
  bool readline(bool first, std::string* line);
  bool loadline(std::string line);
  void print(pblong base);

  testhost::NLua& lua_;
  bool ready_ = false;
  bool progname_ = true;  // lua.c drops its name from the messages of the prompt
};

#endif

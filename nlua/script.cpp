// Running Lua code: docall, dofile, dostring. Each runs protected; a failure leaves exactly
// one value, the error object, where the results would be, and the state stays usable.
#include "contain/contain.h"
#include "nlua/handlers.h"
#include "nlua/protect.h"

#if defined(_WIN32) && defined(MOONBRIDGE_UNICODE)
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridge/text.h"
#endif

namespace nlua {

namespace {

// Result of the code-running methods: 0 when the code ran, 1 when loading or running failed.
pblong Status(int status) { return status == LUA_OK ? 0 : 1; }

#if defined(_WIN32) && defined(MOONBRIDGE_UNICODE)
// The file opened for reading; null with errno ENOMEM when the path's conversion finds no
// memory.
FILE* OpenWide(const char* path) {
  text::ToHost wide(path);
  if (!wide.ok()) {
    errno = ENOMEM;
    return nullptr;
  }
  return _wfopen(wide, L"rb");
}

// A file that lua_load reads a chunk from: first the bytes that looking for the chunk's header
// read and that belong to the chunk, then the rest of the file.
struct ChunkFile {
  FILE* f;
  size_t held;
  char head[4];
  char buffer[LUAL_BUFFERSIZE];
};

// Skips a UTF-8 byte order mark and then a first line starting with '#', as luaL_loadfilex
// does: that line's line feed stays before a text chunk, so that line numbers hold, and goes
// before a precompiled one, which must begin with its signature.
void SkipHeader(ChunkFile& cf) {
  static const unsigned char kMark[] = {0xEF, 0xBB, 0xBF};
  cf.held = 0;
  size_t marked = 0;
  int c = getc(cf.f);
  while (marked < sizeof kMark && c == kMark[marked]) {
    ++marked;
    c = getc(cf.f);
  }
  if (marked > 0 && marked < sizeof kMark) {  // no mark: its first bytes are the chunk's
    std::memcpy(cf.head, kMark, marked);
    cf.held = marked;
  } else if (c == '#') {
    while (c != EOF && c != '\n') c = getc(cf.f);
    if (c == '\n') {
      c = getc(cf.f);
      if (c != LUA_SIGNATURE[0]) cf.head[cf.held++] = '\n';
    }
  }
  if (c != EOF) cf.head[cf.held++] = static_cast<char>(c);
}

const char* ReadChunk(lua_State*, void* ud, size_t* size) {
  ChunkFile& cf = *static_cast<ChunkFile*>(ud);
  if (cf.held > 0) {
    *size = cf.held;
    cf.held = 0;
    return cf.head;
  }
  *size = fread(cf.buffer, 1, sizeof cf.buffer, cf.f);
  return *size > 0 ? cf.buffer : nullptr;
}

// luaL_loadfilex with the file opened through the wide API: the path is the host's Unicode
// text (as UTF-8), which the ANSI code page that fopen uses may not hold. The chunk is named
// "@path". lua_load reads the file in pieces and raises nothing, so the file is closed
// whatever the loading met (memory running out, say).
int LoadFileNamed(lua_State* L, const char* path) {
  lua_pushfstring(L, "@%s", path);
  ChunkFile cf;
  cf.f = OpenWide(path);
  if (cf.f == nullptr) {
    int error = errno;
    lua_settop(L, -2);
    if (error == ENOMEM) {
      lua_pushliteral(L, "not enough memory");
      return LUA_ERRMEM;
    }
    lua_pushfstring(L, "cannot open %s: %s", path, strerror(error));
    return LUA_ERRFILE;
  }
  SkipHeader(cf);
  int status = lua_load(L, ReadChunk, &cf, lua_tostring(L, -1), nullptr);
  bool failed = ferror(cf.f) != 0;
  fclose(cf.f);
  lua_remove(L, -2);  // the name
  if (failed) {
    lua_settop(L, -2);
    lua_pushfstring(L, "cannot read %s", path);
    return LUA_ERRFILE;
  }
  return status;
}
#else
int LoadFileNamed(lua_State* L, const char* path) { return luaL_loadfilex(L, path, nullptr); }
#endif

// Loads the file named by the light userdata at 1; leaves the chunk, or raises the load error.
int LoadFile(lua_State* L) {
  const char* path = static_cast<const char*>(lua_touserdata(L, 1));
  if (LoadFileNamed(L, path) != LUA_OK) return lua_error(L);
  return 1;
}

int LoadString(lua_State* L) {
  const char* text = static_cast<const char*>(lua_touserdata(L, 1));
  if (luaL_loadstring(L, text) != LUA_OK) return lua_error(L);
  return 1;
}

// Loads a chunk with `load`, then runs it with no arguments, keeping all its results. The
// loading may use the memory reserve: code that filled the state up to its limit leaves room
// for the chunk that mends it.
pblong LoadAndRun(Call& c, lua_CFunction load, const char* source) {
  lua_State* L = c.L;
  if (!Room(L, 3)) return kFail;
  int status;
  {
    contain::Guard::Reserve reserve(contain::Guard::Of(L));
    status = RunProtected(L, load, const_cast<char*>(source), 0, 0, 1);
  }
  if (status == LUA_OK) status = contain::Call(L, 0, LUA_MULTRET);
  return Status(status);
}

}  // namespace

pblong docall(Call& c) {
  lua_State* L = c.L;
  pblong args = c.Long(0), results = c.Long(1);
  if (args < 0 || results < LUA_MULTRET || args >= lua_gettop(L)) return kFail;
  if (!Room(L, results - args)) return kFail;
  if (!contain::Guard::Of(L)->StackLeft()) {
    lua_settop(L, -args - 2);
    contain::PushStackError(L);
    return 1;
  }
  return Status(contain::Call(L, args, results));
}

pblong dofile(Call& c) { return LoadAndRun(c, LoadFile, c.String(0)); }

pblong dostring(Call& c) { return LoadAndRun(c, LoadString, c.String(0)); }

}  // namespace nlua

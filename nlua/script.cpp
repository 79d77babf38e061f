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

// luaL_loadfilex with the file opened through the wide API: the path is the host's Unicode
// text (as UTF-8), which the ANSI code page that fopen uses may not hold. As luaL_loadfilex
// does, a UTF-8 byte order mark and a first line starting with '#' are skipped, keeping the
// line numbers, and the chunk is named "@path".
int LoadFileNamed(lua_State* L, const char* path) {
  FILE* f = OpenWide(path);
  if (f == nullptr && errno == ENOMEM) {
    lua_pushliteral(L, "not enough memory");
    return LUA_ERRMEM;
  }
  if (f == nullptr) {
    lua_pushfstring(L, "cannot open %s: %s", path, strerror(errno));
    return LUA_ERRFILE;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  size_t n;
  do {
    char* room = luaL_prepbuffer(&b);
    n = fread(room, 1, LUAL_BUFFERSIZE, f);
    luaL_addsize(&b, n);
  } while (n == LUAL_BUFFERSIZE);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    lua_pushfstring(L, "cannot read %s", path);
    return LUA_ERRFILE;
  }
  luaL_pushresult(&b);
  size_t size;
  const char* chunk = lua_tolstring(L, -1, &size);
  size_t skip = size >= 3 && memcmp(chunk, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  if (skip < size && chunk[skip] == '#')
    while (skip < size && chunk[skip] != '\n') ++skip;
  lua_pushfstring(L, "@%s", path);
  int status = luaL_loadbufferx(L, chunk + skip, size - skip, lua_tostring(L, -1), nullptr);
  lua_replace(L, -3);  // the chunk or the error replaces the file's text
  lua_settop(L, -2);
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

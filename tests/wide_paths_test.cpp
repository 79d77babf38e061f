// Paths through Lua's own file functions. In the Unicode packages Lua takes them as UTF-8, on
// Windows too, where its lua53.dll opens them through the wide API: io.open, io.lines,
// loadfile and dofile (text and binary chunks), require's Lua and C searchers,
// package.loadlib, os.rename and os.remove all reach folders whose names the ANSI code page
// does not hold. A path that is not UTF-8 is the ANSI code page's there, as it is everywhere in
// the ANSI packages.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

class WidePathsTest : public HostTest {
 protected:
  // A fresh folder of that name (UTF-8) for this test alone (the suites' tests run side by
  // side), published to Lua as `dir`.
  fs::path MakeFolder(const std::string& name) {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::path dir = fs::u8path(::testing::TempDir()) / fs::u8path(test.substr(0, 12) + "_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    lua.pushstring(dir.u8string());
    lua.setglobal("dir");
    return dir;
  }
};

// Every file function of Lua on one folder; what each gave, joined by '|'.
const char kFileFunctions[] = R"lua(
local sep = package.config:sub(1, 1)
local function path(name) return dir .. sep .. name end
local function write(name, text, mode)
  local f = assert(io.open(path(name), mode or 'w'))
  f:write(text)
  f:close()
end
write('wide_mod.lua', 'return {name = ...}')
write('chunk.lua', "return 'chunk ' .. (... or 'none')")
write('binary.luac', string.dump(function() return 'binary chunk' end), 'wb')
local lines = {}
for line in io.lines(path('chunk.lua')) do lines[#lines + 1] = line end
local from_loadfile = assert(loadfile(path('chunk.lua')))('loadfile')
local from_dofile = dofile(path('chunk.lua'))
local binary = assert(loadfile(path('binary.luac')))()
package.path = path('?.lua')
local module = require('wide_mod')
write('old.txt', 'renamed')
assert(os.rename(path('old.txt'), path('new.txt')))
write('gone.txt', 'removed')
assert(os.remove(path('gone.txt')))
local missing = select(2, loadfile(path('missing.lua')))
local absent = 'cannot open ' .. path('missing.lua') .. ': No such file or directory'
local renamed = assert(io.open(path('new.txt')))
local text = renamed:read('a')
renamed:close()
return table.concat({lines[1], from_loadfile, from_dofile, binary, module.name,
                     text, tostring(io.open(path('gone.txt'))),
                     missing == absent and 'missing' or missing}, '|')
)lua";

const char kFileFunctionsGive[] =
    "return 'chunk ' .. (... or 'none')|chunk loadfile|chunk none|binary chunk|wide_mod|renamed|"
    "nil|missing";

struct Folder {
  const char* what;
  const char* name;  // UTF-8
};

#if defined(MOONBRIDGE_UNICODE) || !defined(_WIN32)
const Folder kFolders[] = {
    {"Cyrillic", "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0"},                // Папка
    {"CJK", "\xE7\x9B\xAE\xE5\xBD\x95\xE6\x96\x87\xE4\xBB\xB6"},              // 目录文件
    {"both, and outside the BMP", "\xD0\xB6_\xE4\xB8\xAD_\xF0\x9F\x98\x80"},  // ж_中_😀
};

TEST_F(WidePathsTest, LuaFileFunctionsOpenFoldersOutsideTheAnsiCodePage) {
  for (const Folder& f : kFolders) {
    fs::path dir = MakeFolder(f.name);
    EXPECT_EQ(Eval(kFileFunctions), kFileFunctionsGive) << f.what;
    // What Lua made is there under the folder's own name, and what it renamed or removed is not.
    EXPECT_TRUE(fs::exists(dir / "wide_mod.lua")) << f.what;
    EXPECT_TRUE(fs::exists(dir / "new.txt")) << f.what;
    EXPECT_FALSE(fs::exists(dir / "old.txt")) << f.what;
    EXPECT_FALSE(fs::exists(dir / "gone.txt")) << f.what;
    fs::remove_all(dir);
  }
}

// Windows alone: elsewhere a C module's path is bytes for the system's loader, and the
// sanitizer builds link a Lua of their own that a module cannot share.
#if defined(_WIN32)
TEST_F(WidePathsTest, CModulesLoadFromFoldersOutsideTheAnsiCodePage) {
  for (const Folder& f : kFolders) {
    fs::path dir = MakeFolder(f.name);
    fs::copy_file(fs::u8path(MOONBRIDGE_PROBE), dir / "probe.dll");
    {
      // A state of its own: a loaded module stays loaded, and its folder in use, until the
      // state closes.
      testhost::NLua state{vm, ext};
      ASSERT_EQ(state.created(), PBX_OK);
      state.pushstring(dir.u8string());
      state.setglobal("dir");
      ASSERT_EQ(state.dostring("local sep = package.config:sub(1, 1)\n"
                               "package.cpath = dir .. sep .. '?.dll'\n"
                               "local file = dir .. sep .. 'probe.dll'\n"
                               "local open = assert(package.loadlib(file, 'luaopen_probe'))\n"
                               "return require('probe') .. '|' .. open()"),
                0)
          << f.what << ": " << state.tostring(-1).second;
      EXPECT_EQ(state.tostring(-1).second, "probe loaded|probe loaded") << f.what;
    }
    fs::remove_all(dir);
  }
}

// An application installed in such a folder: Lua's default package.path names the folder of
// the executable (`!`), and require finds a module in its `lua` folder. moonbridge-run, copied
// there with lua53.dll, stands in for the application (on Windows alone: elsewhere the path
// names no executable's folder). The emulated host that it carries loads the extension from
// where it was built.
TEST_F(WidePathsTest, RequireFindsModulesBesideAnApplicationInSuchAFolder) {
  const fs::path programs = fs::absolute(fs::u8path(MOONBRIDGE_RUN)).parent_path();
  ASSERT_EQ(_putenv_s("MOONBRIDGE_LIBRARY", (programs / "moonbridge.dll").string().c_str()), 0);
  for (const Folder& f : kFolders) {
    fs::path dir = MakeFolder(f.name);
    for (const char* file : {"moonbridge-run.exe", "lua53.dll"})
      fs::copy_file(programs / file, dir / file);
    fs::create_directories(dir / "lua");
    std::ofstream(dir / "lua" / "beside.lua") << "return 'found beside the application'\n";
    std::wstring command = L"\"\"" + (dir / "moonbridge-run.exe").wstring() +
                           L"\" -E -e \"print(require('beside'))\" 2>&1\"";
    FILE* out = _wpopen(command.c_str(), L"rb");
    ASSERT_NE(out, nullptr) << f.what;
    std::string printed;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) printed.append(buffer, n);
    EXPECT_EQ(_pclose(out), 0) << f.what << ": " << printed;
    EXPECT_EQ(printed, "found beside the application\r\n") << f.what;
    fs::remove_all(dir);
  }
  _putenv_s("MOONBRIDGE_LIBRARY", "");
}
#endif
#endif

#if defined(_WIN32)
// A path of the ANSI code page's bytes (not UTF-8): the file that Windows' ANSI functions name.
TEST_F(WidePathsTest, APathThatIsNotUtf8IsTheAnsiCodePages) {
  const std::string name = "caf\xE9_\xE8t\xE9";
  wchar_t wide[64];
  ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, wide, 64), 0);
  fs::path dir = MakeFolder("ansi");
  fs::path file = dir / wide;
  EXPECT_EQ(Eval("local p = dir .. '\\\\caf\\233_\\232t\\233'\n"
                 "assert(io.open(p, 'w')):write('ansi'):close()\n"
                 "assert(os.rename(p, p .. '2'))\n"
                 "local f = io.open(p .. '2')\n"
                 "local text = f:read('a')\n"
                 "f:close()\n"
                 "return text"),
            "ansi");
  EXPECT_TRUE(fs::exists(file.wstring() + L"2"));
  fs::remove_all(dir);
}
#endif

}  // namespace

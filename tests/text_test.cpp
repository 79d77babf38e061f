// Text across the boundary, case by case: what the host holds and what Lua sees. In ANSI mode
// both are the same bytes. In Unicode mode the host holds UTF-16 and Lua UTF-8, and the
// mapping between them loses nothing in either direction (bridge/text.h): every case below
// crosses both ways, through arguments, ref write-backs, variables of each family, and a
// function's arguments and result. What the host received is compared unit for unit.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using testhost::HostString;
using testhost::ModelText;
using testhost::Value;

struct Case {
  const char* name;
  std::string lua;       // the bytes Lua sees
  std::u16string host;   // the units the host holds, in Unicode mode
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// Hex escapes stop at the end of a literal: u"\xD800" u"b" is two units.
const std::vector<Case> kCases = {
    {"ASCII", "plain text 123", u"plain text 123"},
    {"Latin-1", "Gr\xC3\xBC\xC3\x9F" "e, caf\xC3\xA9", u"Gr\u00FC\u00DFe, caf\u00E9"},
    {"CJK", "\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\x8B\xE3\x81\xAA", u"\u6F22\u5B57\u304B\u306A"},
    {"four scripts and an emoji",
     "\xCE\x95\xCE\xBB \xD0\x9A\xD0\xB8 \xE4\xB8\xAD \xD7\xA2\xD7\x91 \xF0\x9F\x98\x80",
     u"\u0395\u03BB \u041A\u0438 \u4E2D \u05E2\u05D1 \U0001F600"},
    {"outside the BMP", "\xF0\x90\x8D\x88\xF4\x8F\xBF\xBF", u"\U00010348\U0010FFFF"},
    {"the first character outside the BMP", "\xF0\x90\x80\x80", u"\U00010000"},
    // Beyond the buffers that a short text fits in, both ways: 300 bytes, 100 units.
    {"a hundred CJK characters", Repeat("\xE6\xBC\xA2", 100), std::u16string(100, u'\u6F22')},
    {"invalid bytes from Lua", "a\xFF\xFE" "b\xC3", u"a\xDCFF\xDCFE" u"b\xDCC3"},
    {"a truncated sequence", "\xE6\xBC" "x", u"\xDCE6\xDCBC" u"x"},
    {"an overlong zero", "\xC0\x80", u"\xDCC0\xDC80"},
    {"a lead byte where a continuation byte belongs", "\xC3\xC3\xA9", u"\xDCC3\u00E9"},
    {"a lone high surrogate from the host", "a\xED\xA0\x80" "b", u"a\xD800" u"b"},
    {"a lone low surrogate from the host", "\xED\xBF\xBF", u"\xDFFF"},
    {"a high surrogate at the end", "z\xED\xAF\xBF", u"z\xDBFF"},
    {"two lone high surrogates", "\xED\xA0\x80\xED\xA0\x81", u"\xD800\xD801"},
    {"a surrogate pair written as two generalized forms", "\xED\xA0\x80\xED\xB0\x80",
     u"\xDCED\xDCA0\xDC80\xDC00"},
    {"a generalized form of a byte's stand-in", "\xED\xB2\x80", u"\xDCED\xDCB2\xDC80"},
    // The low surrogates on either side of the bytes' stand-ins U+DC80..U+DCFF are themselves.
    {"the low surrogate below the stand-ins", "\xED\xB1\xBF", u"\xDC7F"},
    {"the low surrogate above the stand-ins", "\xED\xB4\x80", u"\xDD00"},
    {"a high surrogate before a stray byte", "\xED\xA0\x80\x80", u"\xDCED\xDCA0\xDC80\xDC80"},
};

HostString Host(const Case& c) {
#if defined(MOONBRIDGE_UNICODE)
  return HostString(c.host.begin(), c.host.end());
#else
  return c.lua;
#endif
}

// A Lua literal of the bytes, in plain ASCII, so that the chunk itself crosses unchanged.
std::string LuaLiteral(const std::string& bytes) {
  std::string out = "'";
  for (unsigned char b : bytes) out += "\\" + std::to_string(b);
  return out + "'";
}

class TextTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    cls = vm.addUserObject("u_thing");
    vm.addShared(vm.group("u_thing"), "ss_text", Value::String(""));
    vm.addField(cls, "is_text", Value::String(""));
    vm.addGlobal("gs_text", Value::String(""));
    vm.addGlobalFunction("f_echo", "SS", [this](testhost::Vm&, testhost::CallContext& ctx) {
      seen = ctx.arg(0);
      ctx.setResult(ctx.arg(0));
    });
    object = vm.newObject(cls);
    Publish("obj", object);
    EnableCall();
  }

  // The value the host holds for a case.
  static Value HostValue(const Case& c) { return Value::String(Host(c)); }

  // Whether the Lua global `name` holds exactly the case's bytes.
  bool LuaHolds(const std::string& name, const Case& c) {
    return Eval("return tostring(" + name + " == " + LuaLiteral(c.lua) + ")") == "true";
  }

  pbclass cls = nullptr;
  pbobject object = nullptr;
  Value seen;
};

TEST_F(TextTest, ArgumentsAndRefWriteBacksCrossBothWays) {
  for (const Case& c : kCases) {
    ASSERT_EQ(lua.call("pushstring", {HostValue(c)}).asLong(), 0) << c.name;
    lua.setglobal("s");
    EXPECT_TRUE(LuaHolds("s", c)) << c.name;
    Run("s = " + LuaLiteral(c.lua));
    lua.getglobal("s");
    testhost::Result r = lua.call("tostring", {Value::Long(-1), Value::String("")});
    lua.spop(1);
    EXPECT_EQ(r.ref(), HostValue(c)) << c.name;
  }
}

TEST_F(TextTest, VariablesOfEachFamilyCrossBothWays) {
  const char* targets[][2] = {{"gs_text", "nil"},
                              {"ss_text", "{_pbtype = 3, _name = 'u_thing'}"},
                              {"is_text", "{_pbtype = 20, _pbobject = obj}"}};
  const int reads[] = {21, 23, 25};
  for (int f = 0; f < 3; ++f) {
    const std::string name = targets[f][0], target = targets[f][1];
    const std::string get = "pbcall(pbsession, " + target + ", {_pbtype = " +
                            std::to_string(reads[f]) + ", _name = '" + name + "'}";
    const std::string set = "pbcall(pbsession, " + target + ", {_pbtype = " +
                            std::to_string(reads[f] + 1) + ", _name = '" + name + "'}";
    for (const Case& c : kCases) {
      Run(set + ", " + LuaLiteral(c.lua) + ")");
      Value stored = f == 0 ? vm.global(name) : f == 1 ? vm.shared(vm.group("u_thing"), name)
                                                       : vm.field(object, name);
      EXPECT_EQ(stored, HostValue(c)) << name << ": " << c.name;
      Run("v = " + get + ")");
      EXPECT_TRUE(LuaHolds("v", c)) << name << ": " << c.name;
    }
  }
}

TEST_F(TextTest, FunctionArgumentsAndResultsCrossBothWays) {
  for (const Case& c : kCases) {
    Run("r = pbcall(pbsession, nil, {_pbtype = 31, _name = 'f_echo', _sign = 'SS'}, " +
        LuaLiteral(c.lua) + ")");
    EXPECT_EQ(seen, HostValue(c)) << c.name;
    EXPECT_TRUE(LuaHolds("r", c)) << c.name;
  }
}

TEST_F(TextTest, BlobsStayBytesWithTheirZeros) {
  const std::string bytes("a\0\xFF\xED\xA0\x80", 6);
  vm.addGlobal("gb_data", Value::Blob(bytes));
  Run("b = pbcall(pbsession, nil, {_pbtype = 21, _name = 'gb_data'})");
  EXPECT_EQ(Eval("return #b .. ' ' .. tostring(b == " + LuaLiteral(bytes) + ")"), "6 true");
  Run("pbcall(pbsession, nil, {_pbtype = 22, _name = 'gb_data'}, b .. '\\0', 7)");
  EXPECT_EQ(vm.global("gb_data").text(), bytes + std::string(1, '\0'));
}

// A path that the ANSI code page may not hold: Windows opens it through the wide API in
// Unicode mode (an ANSI-mode extension gets the code page's bytes from the VM, so there the
// path is whatever those bytes name).
#if defined(MOONBRIDGE_UNICODE) || !defined(_WIN32)
TEST_F(TextTest, DofileOpensAPathOfAnyScript) {
  const std::string dir = ::testing::TempDir() + "moonbridge_text_\xD0\x9F\xE4\xB8\xAD";
  const std::string path = dir + "/\xCE\xB1\xF0\x9F\x98\x80.lua";
  std::filesystem::create_directories(std::filesystem::u8path(dir));
  std::ofstream(std::filesystem::u8path(path), std::ios::binary)
      << "\xEF\xBB\xBF#!first line skipped\nreturn 'ran', debug.getinfo(1, 'l').currentline, "
         "debug.getinfo(1, 'S').source\n";
  ASSERT_EQ(lua.dofile(path), 0) << lua.tostring(-1).second;
  EXPECT_EQ(lua.tostring(-3).second, "ran");
  EXPECT_EQ(lua.tolong(-2).second, 2);
  EXPECT_EQ(lua.tostring(-1).second, "@" + path);
  lua.spop(3);
  EXPECT_EQ(lua.dofile(dir + "/\xCE\xB2.lua"), 1);
  EXPECT_EQ(lua.tostring(-1).second.rfind("cannot open " + dir + "/\xCE\xB2.lua", 0), 0u)
      << lua.tostring(-1).second;
  lua.spop(1);
  std::filesystem::remove_all(std::filesystem::u8path(dir));
}

// A precompiled chunk loads as luaL_loadfilex loads it, also after a byte order mark or a first
// line starting with '#'.
TEST_F(TextTest, DofileRunsAPrecompiledChunkAfterAnyHeader) {
  const std::string dir = ::testing::TempDir() + "moonbridge_text_\xD0\x9F\xE4\xB8\xAD_binary";
  std::filesystem::create_directories(std::filesystem::u8path(dir));
  const std::string path = dir + "/\xCE\xB4.luac";
  const char* headers[] = {"", "#!/usr/bin/lua\n", "\xEF\xBB\xBF", "\xEF\xBB\xBF#!x\n"};
  for (const char* header : headers) {
    lua.pushstring(path);
    lua.setglobal("P");
    lua.pushstring(header);
    lua.setglobal("H");
    Run("local f = assert(io.open(P, 'wb'))\n"
        "f:write(H, string.dump(function() return 'compiled' end)) f:close()");
    ASSERT_EQ(lua.dofile(path), 0) << header << ": " << lua.tostring(-1).second;
    EXPECT_EQ(lua.tostring(-1).second, "compiled") << header;
    lua.spop(lua.gettop());
  }
  std::filesystem::remove_all(std::filesystem::u8path(dir));
}

// A script that memory cannot hold fails to load and leaves its file closed: the application
// may replace or remove it at once.
TEST_F(TextTest, DofileWithoutMemoryForTheScriptLeavesItsFileClosed) {
  const std::string dir = ::testing::TempDir() + "moonbridge_text_\xD0\x9F\xE4\xB8\xAD_big";
  std::filesystem::create_directories(std::filesystem::u8path(dir));
  const std::filesystem::path path = std::filesystem::u8path(dir + "/\xCE\xB3.lua");
  std::ofstream(path, std::ios::binary)
      << "\xEF\xBB\xBF#!first line skipped\nreturn '" << std::string(4 << 20, 'x') << "'\n";
  ASSERT_EQ(lua.dostring("local mb = require('moonbridge') mb.limit{memory = mb.usage().memory + 2^20}"), 0);
  EXPECT_EQ(lua.dofile(path.u8string()), 1);
  lua.spop(lua.gettop());
  ASSERT_EQ(lua.dostring("require('moonbridge').limit{}"), 0);
  std::error_code error;
  EXPECT_TRUE(std::filesystem::remove(path, error)) << error.message();
  std::filesystem::remove_all(std::filesystem::u8path(dir), error);
}
#endif

#if defined(MOONBRIDGE_UNICODE)
TEST_F(TextTest, LuaCountsCharactersAndTheClassTextIsUtf16) {
  const Case& c = kCases[3];
  lua.call("pushstring", {HostValue(c)});
  lua.setglobal("s");
  EXPECT_EQ(Eval("return utf8.len(s)"), "12");
  EXPECT_EQ(Eval("return #s"), std::to_string(c.lua.size()));
  EXPECT_EQ(ext.version(), 68096);
  LPCTSTR d = ext.description();
  EXPECT_EQ(d[0], u'c');
  EXPECT_EQ(ModelText(d).rfind("class n_lua from nonvisualobject\n", 0), 0u);
}

// The one text that does not come back unit for unit: lone stand-ins of bytes that, as bytes,
// spell UTF-8 come back as what they spell.
TEST_F(TextTest, StandInsThatSpellUtf8ComeBackAsWhatTheySpell) {
  lua.call("pushstring", {Value::String(HostString(PBT("\xDCC3\xDCA9")))});
  lua.setglobal("s");
  EXPECT_EQ(Eval("return tostring(s == '\\195\\169')"), "true");
  testhost::Result r = lua.call("tostring", {Value::Long(-1), Value::String("")});
  lua.getglobal("s");
  r = lua.call("tostring", {Value::Long(-1), Value::String("")});
  lua.spop(1);
  EXPECT_EQ(r.ref(), Value::String(HostString(PBT("\u00E9"))));
}
#endif

}  // namespace

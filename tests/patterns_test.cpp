// The extension's pattern functions against the Lua library's own, in one state: a table of
// cases and a generated set give the same results, captures, callback arguments and error
// messages through both. Then what only ours does: the guards stop a match in progress and
// see each callback, and gsub callbacks nesting deep take little C stack.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "contain/patterns.h"

namespace {

// Runs each case through stock and ours and renders what a caller could observe: the values
// (with their Lua types), or the error message, and every call of a replacement function
// (or of a replacement table's __index) with its arguments. compare(cases) returns the number
// of cases and a report of the differing ones.
constexpr char kHarness[] = R"(
local stock, ours = ...
local notes

function note(...)
  local parts = {}
  for i = 1, select('#', ...) do parts[i] = show(select(i, ...)) end
  notes[#notes + 1] = table.concat(parts, ',')
end

function show(v)
  local t = math.type(v) or type(v)
  if t == 'string' then return string.format('%q', v) end
  if t == 'float' then return string.format('float %.17g', v) end
  if t == 'integer' or t == 'boolean' or t == 'nil' then return t .. ' ' .. tostring(v) end
  return t
end

local function render(r)
  local parts = {}
  for i = 1, r.n do parts[i] = show(r[i]) end
  return r.n .. ':' .. table.concat(parts, ' ')
end

local function call(f, ...) return table.pack(f(...)) end

local function outcome(lib, case)
  notes = {}
  local ok, r = pcall(call, lib[case[1]], table.unpack(case, 2, case.n))
  local text
  if not ok then
    text = 'error ' .. show(r)
  elseif case[1] ~= 'gmatch' then
    text = render(r)
  else
    local steps, it = {}, r[1]
    for _ = 1, 100 do
      local done, step = pcall(call, it)
      if not done then steps[#steps + 1] = 'error ' .. show(step) break end
      steps[#steps + 1] = render(step)
      if step[1] == nil then break end
    end
    text = table.concat(steps, '; ')
  end
  return text .. ' | calls ' .. table.concat(notes, '; ')
end

function describe(case)
  local parts = {case[1]}
  for i = 2, case.n do parts[#parts + 1] = show(case[i]) end
  return table.concat(parts, ' ')
end

function compare(cases)
  local report = {}
  for _, case in ipairs(cases) do
    local want, got = outcome(stock, case), outcome(ours, case)
    if want ~= got and #report < 20 then
      report[#report + 1] = describe(case) .. '\n  stock: ' .. want .. '\n  ours:  ' .. got
    end
  end
  return #cases, table.concat(report, '\n')
end
)";

// The hand-written cases: each is {function, arguments...}.
constexpr char kCases[] = R"(
local function c(...) return table.pack(...) end
local upper = function(...) note(...) return (...):upper() end
local keep = function(...) note(...) return nil end
local no = function(...) note(...) return false end
local number = function(...) note(...) return 7.5 end
local bad = function(...) note(...) return {} end
local counted = setmetatable({}, {__index = function(_, k) note(k) return k .. k end})
local long = ('a'):rep(300)
return {
  -- find: plain and pattern, init, anchors
  c('find', 'hello world', 'o w'), c('find', 'hello', 'l'), c('find', 'hello', 'xyz'),
  c('find', 'hello', ''), c('find', '', ''), c('find', 'hello', '', 6), c('find', 'hello', '', 7),
  c('find', 'hello', 'l', -2), c('find', 'hello', 'l', -100), c('find', 'hello', 'h', 0),
  c('find', 'hello', 'o', 5), c('find', 'hello', 'o', 6), c('find', 'hello', 'o', 1e300 // 1e290),
  c('find', 'a.b', '.', 1, true), c('find', 'a.b', '.'), c('find', 'a+b', '+', 1, 1),
  c('find', 'a+b', 'a+', nil, false), c('find', 'x^y', '^y'), c('find', 'x^y', '^y', 1, true),
  c('find', 'hello', '^h'), c('find', 'hello', '^e'), c('find', 'hello', '^e', 2),
  c('find', 'hello', 'o$'), c('find', 'hello', 'l$'), c('find', 'a$b', '$b'), c('find', 'a', '$'),
  c('find', 'hello', '(l)(l)'), c('find', 'hello', '()ll()'), c('find', 'hello', 'l+'),
  c('find', 'a\0b\0c', '\0c'), c('find', 'a\0b\0c', '%z'), c('find', 'a\0b', '[%z]'),
  c('find', 'a\0b', '.\0'), c('find', 'a\0b', '[\0]'), c('find', 'a\0b', '%Z+'),
  c('find', 'hello', 'l', 1.0), c('find', 12345, 34), c('find', 12.5, '%.'),
  -- match: captures of each kind
  c('match', 'hello world', '(%w+) (%w+)'), c('match', 'key = value', '(%w+)%s*=%s*(%w+)'),
  c('match', 'hello', '()'), c('match', 'hello', '()(l+)()'), c('match', 'hello', '.-l'),
  c('match', 'hello', '.*l'), c('match', 'hello', 'h?e'), c('match', 'hello', 'x?h'),
  c('match', 'hello', 'l*'), c('match', 'hello', 'l-o'), c('match', '  x', '^%s*(.-)%s*$'),
  c('match', 'f(a(b)c)d', '%b()'), c('match', 'f(a(b)c', '%b()'), c('match', '"a"b"', '%b""'),
  c('match', 'THE (quick) fox', '%f[%a]%a+'), c('match', 'THE (quick) fox', '%f[%l]%a+'),
  c('match', 'hello', '%f[%z]'), c('match', 'hello', '%f[^%z]'), c('match', 'x', '%f[x]x'),
  c('match', 'abab', '(ab)%1'), c('match', 'abac', '(ab)%1'), c('match', 'aaa', '(a*)%1'),
  c('match', 'xyx', '(x)(y)%1'), c('match', 'x', '()%1'), c('match', 'ab', '(a)(b)%2'),
  c('match', 'hello', '[aeiou]+'), c('match', 'hello', '[^aeiou]+'), c('match', 'a-z', '[a%-z]+'),
  c('match', 'x]y', '[]]'), c('match', 'x]y', '[^]]+'), c('match', 'x-y', '[x-]+'),
  c('match', 'x-y', '[-y]+'), c('match', 'abc', '[a-]'), c('match', '09af', '%x+'),
  c('match', 'A1 b_', '[%w_]+'), c('match', 'A1 b_', '[%W]'), c('match', '\t x', '%S'),
  c('match', 'a.b', '%.'), c('match', 'a%b', '%%'), c('match', 'abc', 'b', -1),
  c('match', 'abc', 'b', -2), c('match', 'abc', '^b', 2), c('match', 'abc', 'c', 10),
  c('match', 'hello', '(h)(e)(l)(l)(o)'), c('match', 'x', '((x))'), c('match', 'x', '(()x)'),
  c('match', '[[x]]', '%[(.-)%]'), c('match', 'abc', 'a.-$'), c('match', 'a$', 'a$$'),
  -- nesting at the bound of the matcher's depth, and the bound on captures
  c('match', long, ('a?'):rep(190)), c('match', long, ('a?'):rep(199)),
  c('match', long, ('a?'):rep(200)), c('match', long, ('a?'):rep(201)),
  c('match', long, ('a*'):rep(198) .. '$'), c('find', long, ('a-'):rep(200)),
  c('match', long, ('(a)'):rep(32)), c('match', long, ('(a)'):rep(33)),
  c('match', long .. 'b', ('a?'):rep(198) .. 'a*b'), c('match', long .. 'b', ('a?'):rep(199) .. 'a*b'),
  c('match', long .. 'xb', ('a?'):rep(199) .. 'a*b'), c('match', long, ('a?'):rep(198) .. 'a*$'), c('match', long, ('a?'):rep(199) .. 'a*$'),
  c('match', long, ('()'):rep(32)), c('find', long, ('(a'):rep(20) .. ('a)'):rep(20)),
  -- errors in patterns and arguments
  c('find', 'a', '%'), c('find', 'a', 'a%'), c('find', 'a', '[a'), c('find', 'a', '[]'),
  c('find', 'a', '[^]'), c('find', 'a', '[%'), c('find', 'a', '%b'), c('find', 'a', '%ba'),
  c('find', 'a', '%f'), c('find', 'a', '%fa'), c('find', 'a', '(a'), c('find', 'a', 'a)'),
  c('find', 'a', '%1'), c('find', 'a', '%0'), c('find', 'aa', '(a%1)'), c('match', 'a', '(a'),
  c('match', 'a', '(()'), c('find', 'a', '(a)%2'), c('find', 'b', '(a)|%1'),
  c('find'), c('find', 'a'), c('find', {}, 'a'), c('find', 'a', 'a', 'x'), c('find', 'a', 'a', 1.5),
  c('match', nil, 'a'), c('match', 'a', true), c('gmatch', 'a'), c('gmatch', 1, {}),
  c('gsub', 'a'), c('gsub', 'a', 'a'), c('gsub', 'a', 'a', true), c('gsub', 'a', 'a', 'b', 'x'),
  c('gsub', 'a', 'a', true, 'x'), c('gsub', 'a', 'a', 'b', 1.5), c('gsub', 'a', 'a', nil),
  -- gmatch: iteration, empty matches, the caret is a byte
  c('gmatch', 'one two  three', '%a+'), c('gmatch', 'k=v, x=y', '(%w+)=(%w+)'),
  c('gmatch', 'abc', ''), c('gmatch', 'abc', '.-'), c('gmatch', 'abc', 'x*'),
  c('gmatch', 'a^b^', '^'), c('gmatch', 'a^b', '^b'), c('gmatch', 'abc', '^a'),
  c('gmatch', 'hello', '()l'), c('gmatch', 'a,b,,c', '([^,]*)'), c('gmatch', '', '.*'),
  c('gmatch', 'abc', '(a'), c('gmatch', 'abc', '['), c('gmatch', 'a\0b\0', '%z'),
  -- gsub: string replacements
  c('gsub', 'hello world', 'o', '0'), c('gsub', 'hello world', '(o)', '[%1]'),
  c('gsub', 'hello world', 'o', '%0%0'), c('gsub', 'hello', 'l', '%%'), c('gsub', 'hello', 'l', '%'),
  c('gsub', 'hello', 'l', '%x'), c('gsub', 'hello', 'l', '%1'), c('gsub', 'hello', 'l', '%2'),
  c('gsub', 'hello', '(l)', '%2'), c('gsub', 'hello', '()l', '%1'), c('gsub', 'hello', '(l)()', '%2%1'),
  c('gsub', 'hello', '', '-'), c('gsub', 'abc', '%w*', '-'), c('gsub', 'abc', 'x*', '-'),
  c('gsub', 'hello', 'l', 'L', 1), c('gsub', 'hello', 'l', 'L', 0), c('gsub', 'hello', 'l', 'L', -1),
  c('gsub', 'hello', 'l', 'L', 5), c('gsub', 'hello', '^h', 'H'), c('gsub', 'hello', '^l', 'L'),
  c('gsub', 'hello', '^', '>'), c('gsub', 'hello', '$', '<'), c('gsub', 'hello', 'o$', 'O'),
  c('gsub', 'hello', 'l', 3), c('gsub', 'hello', 'l', 2.5), c('gsub', 'a\0b', '\0', '%%0'),
  c('gsub', 'abc', '(a)', '%1\0'), c('gsub', 'hello world', '(%w+) (%w+)', '%2 %1'),
  c('gsub', ('x'):rep(5000), 'x', 'yz'), c('gsub', ('x'):rep(300), '', '.'),
  c('gsub', 'hello', '(l', 'x'), c('gsub', 'hello', 'l)', 'x'),
  -- gsub: functions and tables
  c('gsub', 'hello world', '%w+', upper), c('gsub', 'hello world', '(%w)(%w*)', upper),
  c('gsub', 'hello', '()', upper), c('gsub', 'hello', 'l', keep), c('gsub', 'hello', 'l', no),
  c('gsub', 'hello', 'l', number), c('gsub', 'hello', 'l', bad), c('gsub', 'hello', 'l', upper, 1),
  c('gsub', 'hello', '()(l)', keep), c('gsub', 'hello', '(l', upper),
  c('gsub', 'hello', '%w', {h = 'H', e = false, o = 1}), c('gsub', 'hello', '(%w)', {l = true}),
  c('gsub', 'hello', '()', {'x', 'y'}), c('gsub', 'hello', '(h)(e)', {h = 'j'}),
  c('gsub', 'hello', '%w', counted), c('gsub', 'hi', '()(i)', counted),
  c('gsub', 'hello', 'l', function() error('from the callback') end),
  c('gsub', 'hello', 'l', function() error({}) end),
}
)";

struct StateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};

class PatternsTest : public ::testing::Test {
 protected:
  static int every_calls;
  static int every_limit;  // every raises on this call; 0: never
  static int callbacks;

  static void Every(lua_State* L) {
    if (++every_calls == every_limit) luaL_error(L, "stopped by the guard");
  }
  static void BeforeCallback(lua_State*) { ++callbacks; }

  void SetUp() override {
    every_calls = every_limit = callbacks = 0;
    L = luaL_newstate();
    luaL_openlibs(L);
    // stock: the library's functions; ours: the extension's, in a table of their own.
    lua_newtable(L);
    lua_getglobal(L, "string");
    for (const char* name : {"find", "match", "gmatch", "gsub"}) {
      lua_getfield(L, -1, name);
      lua_setfield(L, -3, name);
    }
    lua_pop(L, 1);
    lua_setglobal(L, "stock");
    lua_newtable(L);
    contain::OpenPatterns(L, -1, contain::PatternGuards{Every, BeforeCallback});
    lua_setglobal(L, "ours");
    ASSERT_EQ(Run("return stock.find ~= ours.find and stock.gsub ~= ours.gsub"), "true");
    ASSERT_EQ(luaL_loadstring(L, kHarness), LUA_OK);
    lua_getglobal(L, "stock");
    lua_getglobal(L, "ours");
    ASSERT_EQ(lua_pcall(L, 2, 0, 0), LUA_OK) << lua_tostring(L, -1);
  }

  void TearDown() override { lua_close(L); }

  // The results of a chunk joined by spaces as tostring gives them, or "error: <message>".
  std::string Run(const std::string& chunk) {
    int base = lua_gettop(L);
    if (luaL_loadstring(L, chunk.c_str()) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
      std::string message = std::string("error: ") + lua_tostring(L, -1);
      lua_settop(L, base);
      return message;
    }
    std::string text;
    for (int i = base + 1; i <= lua_gettop(L); i++) {
      if (i > base + 1) text += ' ';
      text += luaL_tolstring(L, i, nullptr);
      lua_pop(L, 1);
    }
    lua_settop(L, base);
    return text;
  }

  // compare() over the table of cases on top of the stack, which it pops.
  void ExpectSame(int at_least) {
    lua_getglobal(L, "compare");
    lua_insert(L, -2);
    ASSERT_EQ(lua_pcall(L, 1, 2, 0), LUA_OK) << lua_tostring(L, -1);
    EXPECT_GE(lua_tointeger(L, -2), at_least);
    EXPECT_STREQ(lua_tostring(L, -1), "");
    lua_pop(L, 2);
  }

  lua_State* L = nullptr;
};

int PatternsTest::every_calls;
int PatternsTest::every_limit;
int PatternsTest::callbacks;

TEST_F(PatternsTest, TheCasesGiveWhatTheLibraryGives) {
  ASSERT_EQ(luaL_loadstring(L, kCases), LUA_OK);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  ExpectSame(190);
}

// Random patterns from pieces of the pattern language (some of them malformed on purpose)
// over short subjects of the bytes they name, with random init, plain, repl and n arguments.
class Generator {
 public:
  explicit Generator(lua_State* L) : L(L) {}

  void PushCases(int count) {
    lua_createtable(L, count, 0);
    for (int i = 1; i <= count; i++) {
      PushCase();
      lua_rawseti(L, -2, i);
    }
  }

 private:
  size_t Pick(size_t n) { return rng() % n; }

  std::string Subject() {
    static const char kBytes[] = "aab1 ()_x.^%-]\xe9\xff\0";
    std::string s;
    for (size_t n = Pick(14); n > 0; n--) s += kBytes[Pick(sizeof kBytes - 1)];
    return s;
  }

  std::string Pattern() {
    static const std::vector<std::string> kPieces = {
        "a", "b", "x", ".", "%a", "%d", "%s", "%w", "%A", "%p", "%.", "%%", "[ab]", "[^a]",
        "[a-c]", "[%a_]", "[]]", "(", ")", "()", "*", "+", "-", "?", "^", "$", "%b()", "%bxa",
        "%f[%w]", "%f[^a]", "%1", "%2", "%", "[", "]", std::string(1, '\0'), "%z", " ", "(a)",
        "(.-)", "a*", ".-", "[%d]+"};
    std::string p;
    for (size_t n = 1 + Pick(6); n > 0; n--) p += kPieces[Pick(kPieces.size())];
    return p;
  }

  void PushInteger(int low, int high) { lua_pushinteger(L, low + static_cast<int>(Pick(high - low + 1))); }

  void PushRepl() {
    static const std::vector<std::string> kTemplates = {
        "", "-", "%0", "%1", "%2", "<%1|%0>", "%%", "%", "x%", "%a", "%9"};
    switch (Pick(4)) {
      case 0: lua_getglobal(L, "repl_table"); break;
      case 1: lua_getglobal(L, "repl_function"); break;
      default: {
        const std::string& t = kTemplates[Pick(kTemplates.size())];
        lua_pushlstring(L, t.data(), t.size());
      }
    }
  }

  void PushCase() {
    static const char* const kNames[] = {"find", "match", "gmatch", "gsub"};
    const char* name = kNames[Pick(4)];
    std::string s = Subject(), p = Pattern();
    lua_newtable(L);
    lua_pushstring(L, name);
    lua_rawseti(L, -2, 1);
    lua_pushlstring(L, s.data(), s.size());
    lua_rawseti(L, -2, 2);
    lua_pushlstring(L, p.data(), p.size());
    lua_rawseti(L, -2, 3);
    int n = 3;
    std::string which = name;
    if (which == "find" || which == "match") {
      if (Pick(2)) {
        PushInteger(-16, 16);
        lua_rawseti(L, -2, ++n);
        if (which == "find" && Pick(2)) {
          lua_pushboolean(L, Pick(2));
          lua_rawseti(L, -2, ++n);
        }
      }
    } else if (which == "gsub") {
      PushRepl();
      lua_rawseti(L, -2, ++n);
      if (Pick(2)) {
        PushInteger(-1, 4);
        lua_rawseti(L, -2, ++n);
      }
    }
    lua_pushinteger(L, n);
    lua_setfield(L, -2, "n");
  }

  lua_State* L;
  std::mt19937 rng{20270103};
};

TEST_F(PatternsTest, GeneratedCasesGiveWhatTheLibraryGives) {
  ASSERT_EQ(Run(R"(
    repl_table = setmetatable({a = 'A', b = false, x = 1.5, [''] = 'E', ['1'] = true},
                              {__index = function(_, k) note(k) end})
    function repl_function(...)
      note(...)
      local first = ...
      if first == 'a' then return false elseif first == 'b' then return nil end
      return '<' .. tostring(first) .. '>'
    end)"), "");
  Generator(L).PushCases(20000);
  ExpectSame(20000);
}

// Patterns that backtrack for as long as the subject allows: stock never returns from them
// in any time a test could wait.
const char* const kCatastrophic[] = {
    "return ours.find(('a'):rep(3000), '.-.-.-.-x')",
    "return ours.match(('a'):rep(3000), '(.*)(.*)(.*)(.*)x')",
    "for w in ours.gmatch(('a'):rep(3000), 'a*a*a*a*x') do end",
    "return ours.gsub(('a'):rep(3000), '.-.-.-.-x', {})",
    "return ours.find(('ab'):rep(2000), '(.-)%1%1%1x')",
    "return ours.find(('('):rep(3000), '.-%b()%b()x')",
    "return ours.find(('a'):rep(3000), '[' .. ('b'):rep(65536) .. 'a]-[' .. ('b'):rep(65536) .. 'a]-x')",
};

TEST_F(PatternsTest, TheGuardStopsAMatchInProgressAndTheStateStaysUsable) {
  for (const char* chunk : kCatastrophic) {
    SCOPED_TRACE(chunk);
    every_calls = 0;
    every_limit = 5;
    int top = lua_gettop(L);
    EXPECT_NE(Run(chunk).find("stopped by the guard"), std::string::npos);
    EXPECT_EQ(every_calls, 5);
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(Run("return ours.gsub('hello world', '(%w+)', '<%1>')"), "<hello> <world> 2");
  }
}

TEST_F(PatternsTest, AStoppedMatchHoldsNothing) {
  every_limit = -1;
  auto stop = [&] {
    every_calls = 0;
    every_limit = 3;
    return Run("collectgarbage() return ours.gsub(('x'):rep(20000), 'x', 'yy') .. "
               "ours.find(('a'):rep(3000), '.-.-.-x')");
  };
  ASSERT_NE(stop().find("stopped by the guard"), std::string::npos);
  lua_gc(L, LUA_GCCOLLECT, 0);
  int before = lua_gc(L, LUA_GCCOUNT, 0) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
  ASSERT_NE(stop().find("stopped by the guard"), std::string::npos);
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(lua_gc(L, LUA_GCCOUNT, 0) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0), before);
}

TEST_F(PatternsTest, TheGuardIsCalledByStepsNotByCalls) {
  // A short match finishes within one interval; a long one checks in as it goes.
  EXPECT_EQ(Run("for i = 1, 2000 do ours.find('hello world', 'o w') ours.match('a=1', '(%w)=(%w)') end"),
            "");
  EXPECT_EQ(every_calls, 0);
  EXPECT_EQ(Run("return ours.find(('a'):rep(200), '.-.-x')"), "nil");
  // '.-.-x' tries each split of each suffix: at least n^3/6 steps.
  EXPECT_GE(every_calls, 200 * 200 * 200 / 6 / contain::kPatternSteps);
  // Few attempts, each testing a set of 64 KiB: the tests count by the set's length.
  every_calls = 0;
  EXPECT_EQ(Run("return ours.find(('a'):rep(200), '^[' .. ('b'):rep(65536) .. 'a]*x')"), "nil");
  EXPECT_GE(every_calls, 200 * 65536 / 64 / contain::kPatternSteps / 2);
}

struct CallbackCase {
  const char* chunk;
  const char* result;
  int callbacks;
};

TEST_F(PatternsTest, BeforeCallbackPrecedesEachCallOfAFunctionOrTable) {
  const CallbackCase cases[] = {
      {"return ours.gsub('a b c', '%a', string.upper)", "A B C 3", 3},
      {"return ours.gsub('a b c', '%a', {a = 1})", "1 b c 3", 3},
      {"return ours.gsub('a b c', '%a', setmetatable({}, {__index = function(_, k) return k..k end}))",
       "aa bb cc 3", 3},
      {"return ours.gsub('a b c', '%a', '%0%0')", "aa bb cc 3", 0},
      {"return ours.gsub('a b c', '%a', string.upper, 2)", "A B c 2", 2},
      {"return ours.gsub('a b c', '%d', string.upper)", "a b c 0", 0},
      {"return ours.find('a b c', '%a') ", "1 1", 0},
  };
  for (const CallbackCase& c : cases) {
    SCOPED_TRACE(c.chunk);
    callbacks = 0;
    EXPECT_EQ(Run(c.chunk), c.result);
    EXPECT_EQ(callbacks, c.callbacks);
  }
}

TEST_F(PatternsTest, ABeforeCallbackThatRaisesEndsTheGsub) {
  lua_newtable(L);
  contain::OpenPatterns(L, -1, contain::PatternGuards{nullptr, [](lua_State* L) {
                          luaL_error(L, "no callbacks here");
                        }});
  lua_setglobal(L, "refusing");
  EXPECT_EQ(Run("local called = false "
                "local ok, e = pcall(refusing.gsub, 'abc', '%a', function() called = true end) "
                "return ok, e, called"),
            "false no callbacks here false");
  EXPECT_EQ(Run("return refusing.gsub('abc', 'b', '[%0]')"), "a[b]c 1");
  // Without an `every`, a long match runs to its end.
  EXPECT_EQ(Run("return refusing.find(('a'):rep(300), '.-.-x')"), "nil");
}

// The C stack bounds: gsub levels take less than kTimesLess of the library's and at most
// kMostPerLevel bytes each; a matcher level at most kMostPerMatchLevel. AddressSanitizer's red
// zones take more in every frame, on both sides.
#if defined(__SANITIZE_ADDRESS__)
#define PATTERNS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PATTERNS_TEST_ASAN 1
#endif
#endif
#ifdef PATTERNS_TEST_ASAN
constexpr intptr_t kTimesLess = 2, kMostPerLevel = 5000, kMostPerMatchLevel = 1500;
#else
constexpr intptr_t kTimesLess = 3, kMostPerLevel = 2500, kMostPerMatchLevel = 400;
#endif

// The matcher nests at most as deep as Lua's own before "pattern too complex"; a pattern
// that backtracks at that depth takes a bounded C stack, measured where the guard is called.
TEST_F(PatternsTest, TheMatcherNestsInABoundedCStack) {
  static intptr_t deepest;
  deepest = INTPTR_MAX;
  lua_newtable(L);
  contain::OpenPatterns(L, -1, contain::PatternGuards{[](lua_State* L) {
                          volatile char here = 0;
                          intptr_t at = reinterpret_cast<intptr_t>(&here);
                          if (at < deepest) deepest = at;
                          if (++every_calls == 50) luaL_error(L, "stopped by the guard");
                        }, nullptr});
  lua_setglobal(L, "probing");
  volatile char top = 0;
  every_calls = 0;
  // Each optional item nests a level; the failing end makes it try every combination.
  EXPECT_NE(Run("return probing.match(('a'):rep(199), ('a?'):rep(198) .. 'b')").find("stopped"),
            std::string::npos);
  intptr_t used = reinterpret_cast<intptr_t>(&top) - deepest;
  EXPECT_GT(used, 0);
  EXPECT_LT(used, 200 * kMostPerMatchLevel) << used << " bytes";
}

// Upvalues rewritten through the debug library: the functions refuse to run rather than
// call or read what is not theirs.
TEST_F(PatternsTest, RewrittenUpvaluesEndTheCallWithAnError) {
  const char* const chunks[] = {
      "debug.setupvalue(f.find, 1, io.stdout) return f.find('a', 'a+')",
      "debug.setupvalue(f.match, 1, 'x') return f.match('a', 'a')",
      "debug.setupvalue(f.gsub, 1, 99) return f.gsub('a', 'a', 'b')",
      "debug.setupvalue(f.gmatch, 1, -1) return f.gmatch('a', 'a')",
      "local it = f.gmatch('abc', '.') debug.setupvalue(it, 3, io.stdout) return it()",
      "local it = f.gmatch('abc', '.') debug.setupvalue(it, 1, {}) return it()",
      "local it = f.gmatch('abc', '.') debug.setupvalue(it, 4, 1.5) return it()",
      "local long = f.gmatch(('x'):rep(100), 'x') for i = 1, 50 do long() end "
      "local short = f.gmatch('ab', '.') "
      "debug.setupvalue(short, 3, select(2, debug.getupvalue(long, 3))) return short()",
  };
  // Guards kept after the first: their functions name them in an upvalue.
  const contain::PatternGuards later{Every, [](lua_State*) { ++callbacks; }};
  for (const char* chunk : chunks) {
    SCOPED_TRACE(chunk);
    lua_newtable(L);
    contain::OpenPatterns(L, -1, later);
    lua_setglobal(L, "f");
    EXPECT_NE(Run(chunk).find("without its"), std::string::npos);
    EXPECT_EQ(Run("return ours.gsub('abc', '%w', '%0.')"), "a.b.c. 3");
  }
  // The first guards' functions are light: they have no upvalue to rewrite.
  EXPECT_EQ(Run("return debug.getupvalue(ours.find, 1) == nil and "
                "debug.setupvalue(ours.gsub, 1, 99) == nil"),
            "true");
  EXPECT_EQ(Run("return ours.find('xaay', 'a+')"), "2 3");
}

// The C stack between the outermost and the innermost of `depth` gsub callbacks nested in
// each other, measured at a C function called at both ends.
intptr_t StackUsed(lua_State* L, const char* gsub, int depth) {
  lua_pushcfunction(L, [](lua_State* L) {
    volatile char here = 0;
    lua_pushinteger(L, static_cast<lua_Integer>(reinterpret_cast<intptr_t>(&here)));
    return 1;
  });
  lua_setglobal(L, "here");
  std::string chunk = std::string("local gsub = ") + gsub + R"(
    local function nest(d)
      if d == 0 then return here() end
      local inner
      gsub('x', 'x', function() inner = nest(d - 1) end)
      return inner
    end
    local top = here()
    return top - nest(...)
  )";
  EXPECT_EQ(luaL_loadstring(L, chunk.c_str()), LUA_OK);
  lua_pushinteger(L, depth);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    ADD_FAILURE() << lua_tostring(L, -1);
    lua_pop(L, 1);
    return 0;
  }
  intptr_t used = static_cast<intptr_t>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  return used < 0 ? -used : used;
}

TEST_F(PatternsTest, GsubCallbacksNestingDeepTakeLittleCStack) {
  const int depth = 190;
  intptr_t stock = StackUsed(L, "stock.gsub", depth);
  intptr_t ours = StackUsed(L, "ours.gsub", depth);
  EXPECT_EQ(callbacks, depth);
  // The library's gsub keeps a buffer of several kilobytes in each of its frames.
  EXPECT_LT(ours * kTimesLess, stock) << "ours " << ours << " bytes, stock " << stock;
  EXPECT_LT(ours / depth, kMostPerLevel) << ours / depth << " bytes per level";
}

}  // namespace

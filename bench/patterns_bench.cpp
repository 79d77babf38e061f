// The extension's pattern functions against the Lua library's own, in one state, on typical
// calls. Each iteration runs a batch of calls through one side and then the other (the order
// alternating), each in this thread's CPU time; the counter `ours/stock` is the ratio of the
// two sides' totals, and `stock ns`, `ours ns` their times per call.
//
//   build/release/bin/patterns_bench
//   build/release/bin/patterns_bench --benchmark_filter=gsub --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <ctime>

#include "contain/patterns.h"

namespace {

constexpr int kBatch = 200;  // calls per side and iteration

// Each case is a function of a pattern function: one typical call.
constexpr char kCases[] = R"(
local text = ('The quick brown fox jumps over the lazy dog. '):rep(4)
local csv = 'alpha,beta,gamma,delta,epsilon'
local upper = string.upper
cases = {
  find_plain = function(find) return find(text, 'lazy dog', 1, true) end,
  find_specials_free = function(find) return find(text, 'lazy') end,
  find_pattern = function(find) return find(text, '%s(l%a+)') end,
  find_anchored = function(find) return find('2027-01-03', '^(%d+)-(%d+)-(%d+)$') end,
  match_captures = function(match) return match('key = value # note', '^(%w+)%s*=%s*(%w+)') end,
  match_trim = function(match) return match('   padded text   ', '^%s*(.-)%s*$') end,
  match_set = function(match) return match(csv, '[^,]+$') end,
  gmatch_words = function(gmatch) local n = 0 for w in gmatch(text, '%a+') do n = n + 1 end return n end,
  gmatch_pairs = function(gmatch) for k, v in gmatch('a=1, b=2, c=3', '(%w+)=(%w+)') do end end,
  gsub_string = function(gsub) return gsub(text, 'o', '0') end,
  gsub_captures = function(gsub) return gsub(csv, '(%w+)', '<%1>') end,
  gsub_function = function(gsub) return gsub(text, '%a+', upper) end,
  gsub_table = function(gsub) return gsub('$a and $b', '%$(%w+)', {a = 'one', b = 'two'}) end,
  gsub_short = function(gsub) return gsub('hello', 'l', 'L') end,
}
function batch(case, f, n) for _ = 1, n do case(f) end end
)";

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

class Sides {
 public:
  Sides() {
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_newtable(L);
    // Guards that find no limit, as a state without limits has.
    contain::OpenPatterns(L, -1, contain::PatternGuards{[](lua_State*) {}, [](lua_State*) {}});
    lua_setglobal(L, "ours");
    luaL_dostring(L, kCases);
  }
  ~Sides() { lua_close(L); }

  // The CPU time of n calls of the case through one side's function `name`.
  double Time(const char* side, const char* kase, const char* name, int n) {
    lua_getglobal(L, "batch");
    lua_getglobal(L, "cases");
    lua_getfield(L, -1, kase);
    lua_remove(L, -2);
    lua_getglobal(L, side);
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    lua_pushinteger(L, n);
    double start = CpuSeconds();
    lua_call(L, 3, 0);
    return CpuSeconds() - start;
  }

  lua_State* L;
};

Sides& Shared() {
  static Sides sides;
  return sides;
}

void Compare(benchmark::State& state, const char* kase, const char* name) {
  Sides& sides = Shared();
  double stock = 0, ours = 0;
  bool stock_first = true;
  for (auto _ : state) {
    if (stock_first) stock += sides.Time("string", kase, name, kBatch);
    ours += sides.Time("ours", kase, name, kBatch);
    if (!stock_first) stock += sides.Time("string", kase, name, kBatch);
    stock_first = !stock_first;
  }
  double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ours/stock"] = ours / stock;
  state.counters["stock ns"] = stock / calls * 1e9;
  state.counters["ours ns"] = ours / calls * 1e9;
}

#define PATTERN_CASE(kase, name) \
  BENCHMARK_CAPTURE(Compare, kase, #kase, name)->MinTime(0.5)

PATTERN_CASE(find_plain, "find");
PATTERN_CASE(find_specials_free, "find");
PATTERN_CASE(find_pattern, "find");
PATTERN_CASE(find_anchored, "find");
PATTERN_CASE(match_captures, "match");
PATTERN_CASE(match_trim, "match");
PATTERN_CASE(match_set, "match");
PATTERN_CASE(gmatch_words, "gmatch");
PATTERN_CASE(gmatch_pairs, "gmatch");
PATTERN_CASE(gsub_string, "gsub");
PATTERN_CASE(gsub_captures, "gsub");
PATTERN_CASE(gsub_function, "gsub");
PATTERN_CASE(gsub_table, "gsub");
PATTERN_CASE(gsub_short, "gsub");

}  // namespace

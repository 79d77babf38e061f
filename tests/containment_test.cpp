// Containment: the limits an application sets through the module `moonbridge` (time,
// instructions, memory, a watch), the routes by which a script might get past them, runs with
// limits of their own (moonbridge.run), tracebacks, the C stack on a small thread, and Lua's
// own tables that n_lua keeps out of reach. After every stop the state answers the next run
// and the host holds nothing.
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "tests/support.h"

namespace {

using testhost::CallContext;
using testhost::NLua;
using testhost::Value;
using testhost::Vm;

// Shared by the tests below. Both helpers take the state to work on, so they serve the fixture's
// own `lua` as well as a state that a test creates for itself, and both leave that state's stack
// empty, which the height check in Failure relies on at its next call.
class ContainmentTest : public HostTest {
 protected:
  // Runs a chunk that must fail; its message, the stack emptied.
  std::string Failure(NLua& on, const std::string& chunk) {
    // The text is read before the checks, while the message is still on top of the stack. If the
    // chunk succeeded after all, the status check reports it, and the text is whatever the chunk
    // left there.
    pblong status = on.dostring(chunk);
    std::string text = on.tostring(-1).second;
    EXPECT_EQ(status, 1) << chunk;
    // A failed run leaves exactly one value, its message. A second value would mean that the
    // stopped script's leftovers reached the caller's stack. This holds as long as the stack was
    // empty before the call.
    EXPECT_EQ(on.gettop(), 1) << chunk;
    // Pops by the actual height and not by 1, so that a failed expectation here does not upset the
    // checks that follow.
    on.spop(on.gettop());
    return text;
  }

  // The state answers the next run.
  void ExpectUsable(NLua& on) {
    // A run that computes and returns a value shows more than a status would: the limits still in
    // force must leave a short run alone, and its result must arrive on the stack.
    EXPECT_EQ(on.dostring("return 1 + 1"), 0);
    EXPECT_EQ(on.tolong(-1).second, 2);
    on.spop(on.gettop());
  }
};

// One row of the table below: a script that must be stopped, and the exact words it must be
// stopped with.
struct Stop {
  const char* name;
  // Pasted between `limit{` and `}` and evaluated by Lua, so it may hold expressions: `memory = 16
  // * 2^20` sets 16777216, the number the message then names.
  const char* limits;  // the table given to moonbridge.limit
  // An empty string means no preparation. What it defines must be global (`co`, `w`, `waiting`),
  // because the script runs as a separate chunk and sees no locals of this one.
  const char* before;  // run before the limits are set
  const char* script;
  // Compared for equality, so a position in front of the message or a traceback behind it would
  // fail the row.
  const char* message;
};

// Each script runs twice in the same state and must reach its limit both times. That is why the
// `waiting` row prepares two coroutines and removes one per run, and why the loops around `co` and
// `w` go on whatever state the first stop left the coroutine in. In the table.concat row the 48
// pieces of 2^18 bytes hold 12 MiB and the joined string needs another 12, so 24 MiB meet a limit
// of 16. In the string.format row one string of 4 MiB and a result of 12 reach the same limit.
const Stop kStops[] = {
    {"endless loop, time", "seconds = 0.2", "", "while true do end", "time limit of 0.2 s exceeded"},
    {"endless loop, instructions", "instructions = 1e6", "", "while true do end",
     "instruction limit of 1000000 exceeded"},
    {"pcall in a loop", "instructions = 1e6", "",
     "while true do pcall(function() while true do end end) end",
     "instruction limit of 1000000 exceeded"},
    {"xpcall whose handler loops", "seconds = 0.2", "",
     "while true do xpcall(function() while true do end end, function() while true do end end) end",
     "time limit of 0.2 s exceeded"},
    {"xpcall whose handler answers", "instructions = 1e6", "",
     "while true do xpcall(function() while true do end end, function() return 'fine' end) end",
     "instruction limit of 1000000 exceeded"},
    {"coroutine made before the limit", "instructions = 1e6",
     "co = coroutine.create(function() while true do end end)",
     "while true do pcall(coroutine.resume, co) end", "instruction limit of 1000000 exceeded"},
    {"wrapped coroutine made before the limit", "instructions = 1e6",
     "w = coroutine.wrap(function() while true do end end)", "while true do pcall(w) end",
     "instruction limit of 1000000 exceeded"},
    {"coroutine made after the limit", "seconds = 0.2", "",
     "while true do pcall(coroutine.wrap(function() while true do end end)) end",
     "time limit of 0.2 s exceeded"},
    {"hook removed", "instructions = 1e6", "", "debug.sethook() while true do end",
     "instruction limit of 1000000 exceeded"},
    {"hook replaced", "instructions = 1e6", "",
     "debug.sethook(function() end, '', 1) while true do end",
     "instruction limit of 1000000 exceeded"},
    {"hook removed in a coroutine", "instructions = 1e6", "",
     "coroutine.wrap(function() debug.sethook() while true do end end)()",
     "instruction limit of 1000000 exceeded"},
    {"gsub callback", "seconds = 0.2", "",
     "('x'):rep(10):gsub('x', function() while true do end end)", "time limit of 0.2 s exceeded"},
    {"memory kept in a global", "memory = 16 * 2^20", "",
     "t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1000) .. i end",
     "memory limit of 16777216 bytes exceeded"},
    {"memory, caught by pcall", "memory = 16 * 2^20", "",
     "t = {} while true do pcall(function() for i = 1, 1e9 do t[#t + 1] = ('x'):rep(1000) .. i end end) end",
     "memory limit of 16777216 bytes exceeded"},
    {"memory, after a resume of no coroutine", "memory = 16 * 2^20", "",
     "pcall(coroutine.resume, 1) "
     "t = {} while true do pcall(function() for i = 1, 1e9 do t[#t + 1] = ('x'):rep(1000) .. i end end) end",
     "memory limit of 16777216 bytes exceeded"},
    {"memory in one string", "memory = 16 * 2^20", "", "s = 'x' while true do s = s .. s end",
     "memory limit of 16777216 bytes exceeded"},
    {"memory in a coroutine", "memory = 16 * 2^20", "",
     "coroutine.wrap(function() t = {} while true do t[#t + 1] = {} end end)()",
     "memory limit of 16777216 bytes exceeded"},
    {"the application's usual limits, endless loop", "seconds = 1, memory = 64 * 2^20", "",
     "while true do end", "time limit of 1 s exceeded"},
    // The time limits below leave the other limit time enough on a slow build under load.
    {"the application's usual limits, memory kept in a global", "seconds = 30, memory = 64 * 2^20",
     "", "t = {} for i = 1, 1e9 do t[i] = ('x'):rep(1000) .. i end",
     "memory limit of 67108864 bytes exceeded"},
    {"all three, endless loop", "seconds = 30, instructions = 5e7, memory = 64 * 2^20", "",
     "while true do end", "instruction limit of 50000000 exceeded"},
    {"a pattern match that runs inside C", "seconds = 0.2", "",
     "return ('a'):rep(3000):find('.-.-.-.-x')", "time limit of 0.2 s exceeded"},
    {"a pattern match under gmatch", "seconds = 0.2", "",
     "for m in ('a'):rep(3000):gmatch('.-.-.-.-x') do end", "time limit of 0.2 s exceeded"},
    // The script's own hook runs where Lua turns hooks off on the hooked thread.
    {"line hook that loops", "seconds = 0.2", "",
     "coroutine.wrap(function() debug.sethook(function() while true do end end, 'l')\n local x = 1 end)()",
     "time limit of 0.2 s exceeded"},
    {"call hook that loops", "instructions = 1e6", "",
     "coroutine.wrap(function() debug.sethook(function() while true do end end, 'c') print() end)()",
     "instruction limit of 1000000 exceeded"},
    {"count hook that loops, caught by pcall", "instructions = 1e6", "",
     "coroutine.wrap(function()\n"
     "  debug.sethook(function() while true do pcall(function() while true do end end) end end, '', 10)\n"
     "  while true do end\n"
     "end)()",
     "instruction limit of 1000000 exceeded"},
    {"hook that removes itself and loops", "seconds = 0.2", "",
     "debug.sethook(function() debug.sethook() while true do end end, 'l')\nlocal x = 1",
     "time limit of 0.2 s exceeded"},
    {"hook that allocates", "memory = 16 * 2^20", "",
     "coroutine.wrap(function()\n"
     "  t = {} debug.sethook(function() while true do t[#t + 1] = {} end end, 'l')\n  local x = 1\n"
     "end)()",
     "memory limit of 16777216 bytes exceeded"},
    {"hook's error under a handler that loops", "seconds = 0.2", "",
     "coroutine.wrap(function()\n"
     "  debug.sethook(function(e, line) if line == 4 then error('from the hook') end end, 'l')\n"
     "  xpcall(function()\n"
     "    local x = 1\n"
     "  end, function() while true do end end)\n"
     "end)()",
     "time limit of 0.2 s exceeded"},
    {"xpcall entered before the limit, its handler looping", "seconds = 0.2",
     "waiting = {}\n"
     "for i = 1, 2 do\n"
     "  waiting[i] = coroutine.wrap(function()\n"
     "    xpcall(function() coroutine.yield() while true do end end, function() while true do end end)\n"
     "  end)\n"
     "  waiting[i]()\n"
     "end",
     "table.remove(waiting)()", "time limit of 0.2 s exceeded"},
    // String buffers grow through the allocator with no emergency collection behind them.
    {"string.rep caught by pcall", "memory = 16 * 2^20", "",
     "while true do pcall(string.rep, 'x', 2^28) end", "memory limit of 16777216 bytes exceeded"},
    {"table.concat caught by pcall", "memory = 16 * 2^20", "",
     "collectgarbage() local t = {} for i = 1, 48 do t[i] = ('x'):rep(2^18) end\n"
     "while true do pcall(table.concat, t) end",
     "memory limit of 16777216 bytes exceeded"},
    {"string.format caught by pcall", "memory = 16 * 2^20", "",
     "local s = ('x'):rep(2^22) while true do pcall(string.format, '%s%s%s', s, s, s) end",
     "memory limit of 16777216 bytes exceeded"},
    {"gsub's buffer caught by pcall", "memory = 16 * 2^20", "",
     "local s = ('x'):rep(2^20) while true do pcall(string.gsub, s, 'x', 'yyyyyyyyyyyyyyyy') end",
     "memory limit of 16777216 bytes exceeded"},
    {"string.rep as the run's last word", "memory = 16 * 2^20", "", "return ('x'):rep(2^28)",
     "memory limit of 16777216 bytes exceeded"},
    {"string.rep under xpcall", "memory = 16 * 2^20", "",
     "while true do xpcall(string.rep, function(m) return m end, 'x', 2^28) end",
     "memory limit of 16777216 bytes exceeded"},
    {"string.rep in a coroutine", "memory = 16 * 2^20", "",
     "while true do coroutine.resume(coroutine.create(string.rep), 'x', 2^28) end",
     "memory limit of 16777216 bytes exceeded"},
};

// Goes through the table with a new state per row, so that globals, hooks and limits of one script
// cannot influence the next. The second stop is the stricter check: it starts from whatever the
// first one left in the guard's counters, the hooks and the heap.
TEST_F(ContainmentTest, EachLimitStopsItsScriptAndTheStateAnswersTheNextRun) {
  for (const Stop& s : kStops) {
    SCOPED_TRACE(s.name);
    NLua state(vm, ext);
    ASSERT_EQ(state.created(), PBX_OK);
    // Tests the first character: an empty string has nothing to run.
    if (*s.before) {
      ASSERT_EQ(state.dostring(s.before), 0);
    }
    // The limits are set by a run of their own because they hold from the next run on. Set at the
    // head of the script itself, they would not stop it.
    ASSERT_EQ(state.dostring(std::string("require('moonbridge').limit{") + s.limits + "}"), 0);
    EXPECT_EQ(Failure(state, s.script), s.message);
    ExpectUsable(state);
    // Stopped again, from the state that the first stop left.
    EXPECT_EQ(Failure(state, s.script), s.message);
    ExpectUsable(state);
    // Destroyed before the host is asked for leaks, since a living state still holds what it
    // borrowed.
    state.destroy();
    EXPECT_EQ(vm.leaks(), "");
  }
  // The application allocates after the memory bombs, its own memory untouched by them.
  std::unique_ptr<char[]> block(new char[256u << 20]);
  // Writing to the whole block makes the system back it with real memory, where an allocation
  // alone may reserve just addresses. The 268435456 bytes are 16 times the 16 MiB that most memory
  // rows allow their script.
  std::memset(block.get(), 1, 256u << 20);
  EXPECT_EQ(block[(256u << 20) - 1], 1);
}

// Time spent in the application's routines counts for the run that called them.
TEST_F(ContainmentTest, TimeInTheApplicationCountsForTheRun) {
  // In a signature the first letter is the result and the rest are the arguments: 'LL' takes one
  // long and returns one. The sleep of 300 ms is three times the limit of 0.1 s, so the limit has
  // passed by the time Lua gets control back.
  vm.addGlobalFunction("f_slow", "LL", [](Vm&, CallContext& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.setResult(Value::Long(0));
  });
  EnableCall();
  Run("require('moonbridge').limit{seconds = 0.1}");
  // The stop comes once Lua executes instructions again, and the loop after the call provides
  // them. Without the host's time in the count, 1e5 short steps would normally end well within 0.1
  // s and the chunk would answer 'went on', which Failure reports as a wrong status.
  EXPECT_EQ(Failure(lua, "pbcall(pbsession, nil, {_pbtype = 31, _name = 'f_slow', _sign = 'LL'}, 1)\n"
                         "local x = 0 for i = 1, 1e5 do x = x + i end\n"
                         "return 'went on'"),
            "time limit of 0.1 s exceeded");
  // The run ended by a stop and not by its own return, yet the call information of the finished
  // pbcall must have been freed.
  EXPECT_EQ(vm.liveCallInfos(), 0);
  ExpectUsable(lua);
}

// A host method such as gettable can run Lua code through a metamethod without any chunk being
// started. Here the `__index` function loops, so the limit has to apply to that call too, or the
// host would hang in a plain table access.
TEST_F(ContainmentTest, MethodsOtherThanRunsAreLimitedToo) {
  // Defining `t` and setting the limit can share one run, as the looping `__index` is first called
  // by gettable below.
  Run("t = setmetatable({}, {__index = function() while true do end end})\n"
      "require('moonbridge').limit{instructions = 1e6}");
  lua.getglobal("t");
  lua.pushstring("key");
  // The key is on top of the stack and the table beneath it, hence index -2. The stopped call
  // answers -1 instead of raising anything in the host, and leaves the message on top.
  EXPECT_EQ(lua.call("gettable", {Value::Long(-2)}).asLong(), -1);
  EXPECT_EQ(lua.tostring(-1).second, "instruction limit of 1000000 exceeded");
  lua.spop(lua.gettop());
  ExpectUsable(lua);
}

// The cases share one state and depend on their order: what one chunk sets is in force for the
// next. The chunk with 1e5 instructions counts to 1e6 unharmed, the following one is stopped at
// the same work, and the one after that lifts the limit while running under it, being short
// enough.
TEST_F(ContainmentTest, LimitsHoldForLaterRunsAndReadBack) {
  struct Case {
    const char* chunk;
    // What Eval returns: the chunk's result as text, or `error: ` and the message if the run
    // failed. Seconds read back as a float (`2.0`), while instructions and memory read back as
    // integers although 5e7 and 64 * 2^20 are floats in Lua.
    const char* answer;
  } cases[] = {
      {"local mb = require('moonbridge')\n"
       "mb.limit{seconds = 2, instructions = 5e7, memory = 64 * 2^20}\n"
       "local l = mb.limit()\n"
       "return l.seconds .. ' ' .. l.instructions .. ' ' .. l.memory .. ' ' .. tostring(l.watch)",
       "2.0 50000000 67108864 nil"},
      {"local mb = require('moonbridge')\n"
       "local w = function() end\n"
       "mb.limit{watch = w, every = 0.5}\n"
       "local l = mb.limit()\n"
       "return tostring(l.watch == w) .. ' ' .. l.every",
       "true 0.5"},
      {"local mb = require('moonbridge') mb.limit{} return tostring(next(mb.limit()) == nil)", "true"},
      // A limit set by a run holds from the next run on.
      {"require('moonbridge').limit{instructions = 1e5} for i = 1, 1e6 do end return 'ran'", "ran"},
      {"for i = 1, 1e6 do end return 'ran'", "error: instruction limit of 100000 exceeded"},
      {"require('moonbridge').limit{} return 'lifted'", "lifted"},
      {"return select(2, pcall(require('moonbridge').limit, {seconds = -1}))",
       "limit 'seconds' must be a positive number"},
      {"return select(2, pcall(require('moonbridge').limit, {instructions = 1.5}))",
       "limit 'instructions' must be a positive integer"},
      {"return select(2, pcall(require('moonbridge').limit, {speed = 1}))", "unknown limit 'speed'"},
      {"return select(2, pcall(require('moonbridge').limit, {watch = 1}))",
       "limit 'watch' must be a function"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.chunk), c.answer) << c.chunk;
  // A limit below what the state already holds could not be kept, so it is refused when it is set
  // and not at the next allocation.
  std::string tooSmall = Eval("return select(2, pcall(require('moonbridge').limit, {memory = 1000}))");
  // The message goes on with the number of bytes held, which varies from build to build. Calling
  // rfind with position 0 looks for the text at the start alone, so just the fixed part is
  // compared.
  EXPECT_EQ(tooSmall.rfind("memory limit of 1000 bytes is not above what the state holds (", 0), 0u)
      << tooSmall;
}

// Compares two independent accounts of the same heap after growth, after a collection and after
// one large string. The pieces of work run in this order on one state: the third drops the table
// that the second built.
TEST_F(ContainmentTest, UsageCountsEveryByteTheStateHolds) {
  // The guard's count against Lua's own account of the same allocations.
  for (const char* work : {"", "t = {} for i = 1, 1000 do t[i] = {i, tostring(i)} end",
                           "t = nil collectgarbage()", "s = ('x'):rep(1e6)"}) {
    Run(work);
    // Lua reports kilobytes with a fraction. Dividing by 1024 and multiplying by it again is exact
    // in a double, so the comparison can ask for equality down to the single byte.
    EXPECT_EQ(Eval("local u = require('moonbridge').usage()\n"
                   "local c = collectgarbage('count') * 1024\n"
                   "return tostring(u.memory == c and u.peak >= u.memory and u.memory > 0)"),
              "true")
        << work;
  }
  // Set in a run of its own, so that the next run is under an instruction limit from its start.
  // With 1e9 the limit is far from being reached and merely causes the counting.
  EXPECT_EQ(Eval("local mb = require('moonbridge') mb.limit{instructions = 1e9} return 1"), "1");
  // The empty loop executes about one instruction per turn, 1e5 in all. The count advances in
  // steps of 1000, so it may be behind by the step in progress: 100000 - 1000 = 99000, the lower
  // bound.
  EXPECT_EQ(Eval("for i = 1, 1e5 do end local u = require('moonbridge').usage()\n"
                 "return tostring(u.instructions >= 0.99e5 and u.instructions < 2e5 and u.seconds >= 0)"),
            "true");
}

// The count begins at the first usage(); from then on the peak keeps what a run let go of.
// A memory limit of more bytes than the process can address (a 64-bit configuration in a
// 32-bit application) bounds nothing, in limit and in run, and reads back as given.
TEST_F(ContainmentTest, MemoryLimitsBeyondTheAddressSpaceBoundNothing) {
  // `fill` makes 20000 tables, enough allocation for a limit that had been cut short to show. It
  // uses nothing but locals, so it also works when handed to mb.run in an environment that
  // contains nothing else.
  Run("mb = require('moonbridge')\n"
      "function fill() local t = {} for i = 1, 2e4 do t[i] = {} end return #t end");
  // Cut down to 32 bits, these values would become 0, 1024, 1048576 and 4294967295: the first two
  // would refuse practically every allocation. They have to be recognised as beyond the address
  // space before they are converted to a size.
  const char* runs[] = {"2^32", "2^32 + 2^10", "2^40 + 2^20", "math.maxinteger"};
  for (const char* memory : runs) {
    // mb.run answers true and then the chunk's results, so select(2, ...) picks the count, or the
    // message if the run was stopped.
    EXPECT_EQ(Eval(std::string("return select(2, mb.run('return fill()', {fill = fill}, {memory = ") +
                   memory + "}))"),
              "20000")
        << memory;
    Run(std::string("mb.limit{memory = ") + memory + "}");
    EXPECT_EQ(Eval("return fill()"), "20000") << memory;
    // The same expression stands on both sides and Lua compares by value, so 2^32 given as a float
    // equals 4294967296 read back as an integer.
    EXPECT_EQ(Eval(std::string("return tostring(mb.limit().memory == ") + memory + ")"), "true") << memory;
    // Lifts the limit, so that the next value is tried in mb.run first with no limit of the state
    // around it.
    Run("mb.limit{}");
  }
}

// The count may begin while a string buffer is being built (the first usage from a callback of
// table.concat): Lua's count leaves that buffer's block out, and giving it back takes the
// count below nothing.
TEST_F(ContainmentTest, ACountBegunWhileABufferGrowsStaysTrue) {
  // The table is empty, so table.concat asks `__index` for each of the three items. When item 2 is
  // asked for, the buffer already holds the 4e6 bytes of item 1, and the count starts at that
  // moment, in the middle of the buffer's life.
  Run("local mb = require('moonbridge')\n"
      "local big = ('x'):rep(4e6)\n"
      "local t = setmetatable({}, {__index = function(_, i)\n"
      "  if i == 2 then mb.usage() end\n"
      "  return big\n"
      "end})\n"
      "local s = table.concat(t, '', 1, 3)");
  // Gives back what the concatenation left behind, the step at which a count that had missed the
  // buffer's block would be wrong.
  Run("collectgarbage()");
  EXPECT_EQ(Eval("local u = require('moonbridge').usage()\n"
                 "return tostring(u.memory == collectgarbage('count') * 1024 and u.peak >= u.memory)"),
            "true");
  // A limit is checked against the same count. Had the count wrapped below zero, it would read as
  // an enormous size, and either this call or the string of 1e6 bytes in the next run would be
  // refused.
  Run("local mb = require('moonbridge') mb.limit{memory = 64 * 2^20}");
  EXPECT_EQ(Eval("return #('x'):rep(1e6)"), "1000000");
  Run("require('moonbridge').limit{}");
}

// Relies on a state whose usage has not been asked for yet. The first call starts the count, so
// the peak can be barely above the present value; the allowance of 1e5 bytes covers what the call
// itself and the chunk need.
TEST_F(ContainmentTest, PeakKeepsTheMostTheStateHeldSinceItsCountBegan) {
  EXPECT_EQ(Eval("local u = require('moonbridge').usage()\n"
                 "return tostring(u.peak >= u.memory and u.peak < u.memory + 1e5)"),
            "true");
  // Builds one megabyte and lets go of it in the same run, so at the next reading it is no longer
  // in `memory` and must still be in `peak`.
  Run("local s = ('x'):rep(1e6) s = nil collectgarbage()");
  EXPECT_EQ(Eval("local u = require('moonbridge').usage()\n"
                 "return tostring(u.peak >= u.memory + 1e6)"),
            "true");
}

// The watch is a Lua function called at intervals of `every` seconds with the time elapsed. A
// false answer ends the run. `seen` is a global, so the value from the last call can be read after
// the stop.
TEST_F(ContainmentTest, WatchStopsTheRunWithInterrupted) {
  Run("require('moonbridge').limit{every = 0.01, watch = function(elapsed)\n"
      "  seen = elapsed\n"
      "  return elapsed < 0.2\n"
      "end}");
  // Both the pcall and the coroutine are obstacles on purpose: the interruption must pass through
  // them and end the whole run, where an ordinary error would be caught and the loop would go on.
  EXPECT_EQ(Failure(lua, "while true do\n"
                         "  pcall(function() coroutine.wrap(function() while true do end end)() end)\n"
                         "end"),
            "interrupted");
  // Removes the watch before the state is used further, so that the following runs are not
  // interrupted by it.
  Run("require('moonbridge').limit{}");
  // The call that ended the run is the last one, and it was made with at least 0.2 s elapsed. The
  // upper bound is wide, for slow machines.
  EXPECT_EQ(Eval("return tostring(seen >= 0.2 and seen < 60)"), "true");
  ExpectUsable(lua);
}

// An error raised by the watch ends the run just as a false answer does, but the host receives the
// error value itself. A table is raised to show that the value is neither turned into text nor
// replaced by 'interrupted'.
TEST_F(ContainmentTest, WatchThatRaisesEndsTheRunWithItsError) {
  Run("require('moonbridge').limit{every = 0.01, watch = function() error({code = 7}) end}");
  // Failure is not used here because it reads the top of the stack as text, and this error is a
  // table.
  EXPECT_EQ(lua.dostring("while true do pcall(function() while true do end end) end"), 1);
  EXPECT_EQ(lua.call("istable", {Value::Long(-1)}).asBool(), true);
  // Pushes the field above the table, so the code is then at -1 and two values remain to be
  // popped.
  lua.call("getfield", {Value::Long(-1), Value::String(std::string("code"))});
  EXPECT_EQ(lua.tolong(-1).second, 7);
  lua.spop(lua.gettop());
  ExpectUsable(lua);
}

// The watch may itself call the application through pbcall, as a program would to ask whether the
// user has cancelled. That call happens in the middle of an endless script, so it must neither
// disturb the run nor leave a call information behind.
TEST_F(ContainmentTest, WatchCallsTheApplicationToLearnOfACancel) {
  int asked = 0;
  vm.addGlobalFunction("f_cancelled", "B", [&asked](Vm&, CallContext& c) {
    // Answers false, false, true. The watch negates it, so it tells the guard to go on twice and
    // to stop at the third question.
    c.setResult(Value::Bool(++asked == 3));  // the user pressed Cancel meanwhile
  });
  EnableCall();
  Run("local op = {_pbtype = 31, _name = 'f_cancelled', _sign = 'B'}\n"
      "require('moonbridge').limit{every = 0.001, watch = function()\n"
      "  return not pbcall(pbsession, nil, op)\n"
      "end}");
  EXPECT_EQ(Failure(lua, "while true do end"), "interrupted");
  // Exactly three: after the watch has asked for the stop it is not consulted again.
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(vm.liveCallInfos(), 0);
}

// Covers mb.run(chunk, environment, options): true and the results, or false and the error. Limits
// given to a run end that run alone, so the caller goes on, and an inner run can be stopped while
// the outer one succeeds (`true false instruction limit ...`). Global writes land in the
// environment given: `y` is 10 in `env` and stays nil for the caller. The answer has one value
// more than the chunk returned, so 40 results give 41 and 300 give 301.
TEST_F(ContainmentTest, RunAnswersAsPcallUnderTheTighterLimits) {
  struct Case {
    const char* chunk;
    const char* answer;
  } cases[] = {
      {"local ok, a, b = mb.run('return 1, 2') return tostring(ok) .. a .. b", "true12"},
      {"return select('#', mb.run('return'))", "1"},
      {"local ok, e = mb.run('error(\"boom\", 0)') return tostring(ok) .. ' ' .. e", "false boom"},
      {"local ok, e = mb.run('error({})') return type(e)", "table"},
      {"local env = {x = 5}\n"
       "local ok, v = mb.run('y = x * 2 return y', env)\n"
       "return v .. ' ' .. env.y .. ' ' .. tostring(y)",
       "10 10 nil"},
      {"local ok, e = mb.run('return +', nil, {name = '=user'}) return e",
       "user:1: unexpected symbol near '+'"},
      {"return select(2, mb.run(string.dump(function() end)))",
       "attempt to load a binary chunk (mode is 't')"},
      {"return select(2, mb.run('while true do end', nil, {seconds = 0.1}))",
       "time limit of 0.1 s exceeded"},
      {"return select(2, mb.run('while true do pcall(function() while true do end end) end', nil,"
       " {instructions = 1e5}))",
       "instruction limit of 100000 exceeded"},
      {"return select(2, mb.run('local t = {} while true do t[#t + 1] = {} end', nil,"
       " {memory = 1e6}))",
       "memory limit of 1000000 bytes exceeded"},
      {"return select(2, mb.run('while true do end', nil, {watch = function() return false end,"
       " every = 0.01}))",
       "interrupted"},
      {"local ok, e = mb.run('while true do end', nil, {instructions = 1e5})\n"
       "for i = 1, 1e5 do end\n"
       "return 'went on after ' .. e",
       "went on after instruction limit of 100000 exceeded"},
      {"local ok, a, b = mb.run('return mb.run(\"while true do end\", nil, {instructions = 1e5})',"
       " {mb = mb}, {instructions = 1e6})\n"
       "return tostring(ok) .. ' ' .. tostring(a) .. ' ' .. b",
       "true false instruction limit of 100000 exceeded"},
      {"return select(2, pcall(mb.run, 'x', nil, {speed = 1}))", "unknown limit 'speed'"},
      // results that fill the chunk's stack still leave the answer its slot
      {"return select('#', mb.run('return table.unpack({}, 1, 40)'))", "41"},
      {"local r = {mb.run('return table.unpack({}, 1, 300)', nil, {instructions = 1e6})}\n"
       "return tostring(r[1]) .. ' ' .. #r",
       "true 1"},
      {"local r = table.pack(mb.run('return table.unpack({7}, 1, 300)'))\n"
       "return tostring(r[1]) .. ' ' .. r[2] .. ' ' .. r.n",
       "true 7 301"},
      // Lua runs hooks and finalizers with hooks off: a chunk run there could not be stopped.
      {"local r\n"
       "debug.sethook(function() debug.sethook() r = {mb.run('return 1')} end, 'l')\n"
       "local x = 1\n"
       "return tostring(r[1]) .. ' ' .. r[2]",
       "false cannot run inside a debug hook or a finalizer: no limit stops code there"},
      {"local r\n"
       "setmetatable({}, {__gc = function() r = {mb.run('return 1')} end})\n"
       "collectgarbage()\n"
       "return tostring(r[1]) .. ' ' .. r[2]",
       "false cannot run inside a debug hook or a finalizer: no limit stops code there"},
  };
  // Global, since each case is a chunk of its own. Chunks that get an environment do not see it
  // and have to be handed it, as in `{mb = mb}`.
  Run("mb = require('moonbridge')");
  for (const Case& c : cases) EXPECT_EQ(Eval(c.chunk), c.answer) << c.chunk;
}

// Instructions run between two changes of a thread's hooks (debug.sethook, the resume of a
// coroutine) are counted too: no loop of such changes outruns the checks.
TEST_F(ContainmentTest, ChangesOfHooksLeaveNoInstructionUnchecked) {
  // Each workload changes a hook after 200 to 300 turns of a loop, well before a step of 1000
  // instructions is complete. If a change simply restarted the countdown, no check would ever come
  // due, although 1000 rounds of 200 turns make 2e5 instructions, twice the limit below.
  const char* workloads[] = {
      "for round = 1, 1000 do for i = 1, 200 do end debug.sethook() end",
      "local f = function() end\n"
      "for round = 1, 1000 do for i = 1, 200 do end debug.sethook(f, 'r') debug.sethook() end",
      "local co = coroutine.wrap(function() while true do for i = 1, 300 do end coroutine.yield() end end)\n"
      "for round = 1, 1000 do co() end",
      "local co = coroutine.create(function() while true do for i = 1, 300 do end coroutine.yield() end end)\n"
      "for round = 1, 1000 do coroutine.resume(co) end",
      "for round = 1, 1000 do for i = 1, 200 do end mb.run('return') end",
      // the script's hook, run on a helper thread of its own at each line
      "debug.sethook(function() for i = 1, 300 do end end, 'l')\n"
      "for round = 1, 1000 do\n"
      "  local x = round\n"
      "end\n"
      "debug.sethook()",
  };
  // Two kinds of check are tried on each workload: the instruction count, and the watch, which
  // with such a short interval is due at any check and answers with a stop at once.
  struct Limit {
    const char* opts;
    const char* message;
  } limits[] = {
      {"{instructions = 1e5}", "instruction limit of 100000 exceeded"},
      {"{every = 1e-9, watch = function() return false end}", "interrupted"},
  };
  Run("mb = require('moonbridge')");
  for (const char* workload : workloads) {
    for (const Limit& limit : limits) {
      // The source goes through a global instead of being pasted into the chunk, so its quotes and
      // line breaks need no escaping. The added return makes a run that escaped the limit answer
      // 'finished', which shows up in the comparison.
      lua.pushstring(std::string(workload) + "\nreturn 'finished'");
      lua.setglobal("workload");
      EXPECT_EQ(Eval(std::string("return select(2, mb.run(workload, nil, ") + limit.opts + "))"),
                limit.message)
          << workload << " under " << limit.opts;
    }
  }
  ExpectUsable(lua);
}

// A coroutine that a hooked thread makes starts with its maker's hook, which its first resume
// changes: nothing of that hook's countdown ran, and nothing of it counts.
TEST_F(ContainmentTest, CoroutinesNotYetStartedCountNothingOfTheHookTheyWereMadeWith) {
  // Were each coroutine charged with the step in progress of the hook it inherited, 2000 of them
  // would cost 2000 * 1000 = 2e6 instructions and break the limit of 1e6. The work really done is
  // far below it, so the run has to finish.
  EXPECT_EQ(Eval("return select(2, require('moonbridge').run([[\n"
                 "  debug.sethook(function() end, 'l')\n"
                 "  for i = 1, 2000 do coroutine.resume(coroutine.create(function() end)) end\n"
                 "  debug.sethook()\n"
                 "  return 'done'\n"
                 "]], nil, {instructions = 1e6}))"),
            "done");
}

// A change of the hook counts the step of 1000 in progress in full; a call of debug.sethook
// that leaves the hook as it was counts nothing beyond the loop's own instructions.
TEST_F(ContainmentTest, SethookCountsAStepOnlyWhenTheHookChanges) {
  // The expected ranges follow from the step of 1000. With no hook set, 100 calls change nothing
  // and stay below one step. Setting `f` once and repeating it costs one step, so the total is
  // under 2000. Setting and removing a hook 100 times makes 200 changes, 200 * 1000 = 2e5.
  struct Case {
    const char* loop;
    const char* counted;
  } cases[] = {
      {"for i = 1, 100 do debug.sethook() end", "d < 1000"},
      {"debug.sethook(f, '', 0) for i = 1, 100 do debug.sethook(f, '', 0) end", "d < 2000"},
      {"for i = 1, 100 do debug.sethook(f, 'l') debug.sethook() end", "d >= 2e5"},
  };
  // Turns on the counting for the runs that follow; a limit of 1e9 is not reached by them.
  EXPECT_EQ(Eval("require('moonbridge').limit{instructions = 1e9} return 1"), "1");
  // Both readings are taken within the same run and the difference is judged. When the condition
  // fails, the chunk answers the number itself, so the test's output shows how far off it was.
  for (const Case& c : cases)
    EXPECT_EQ(Eval(std::string("local mb, f = require('moonbridge'), function() end\n"
                               "local before = mb.usage().instructions\n") +
                   c.loop + "\nlocal d = mb.usage().instructions - before\n"
                   "return " + c.counted + " and 'true' or tostring(d)"),
              std::string("true"))
        << c.loop;
}

// A call that run refuses holds nothing afterwards: not the watch it was given.
TEST_F(ContainmentTest, RunRefusedForItsArgumentsKeepsNoReference) {
  // Each call is refused at a different argument: a missing chunk, a chunk of the wrong type, an
  // environment that is no table, and options whose lookup raises an error for a field that is
  // absent. Each also carries a watch, which must not outlive the refusal.
  const char* calls[] = {
      "mb.run(nil, nil, {watch = watch})",
      "mb.run({}, nil, {watch = watch})",
      "mb.run('return 1', 42, {watch = watch})",
      ("mb.run('return 1', nil, setmetatable({watch = watch},"
       " {__index = function() error('no name') end}))"),
  };
  // References that C code holds on to Lua values are kept as entries of the registry, so counting
  // its entries reveals one that was not released.
  Run("mb = require('moonbridge')\n"
      "function entries() local n = 0 for _ in pairs(debug.getregistry()) do n = n + 1 end"
      " return n end");
  for (const char* call : calls) {
    // Ten refused calls, each with a new function as its watch. One reference kept per call would
    // leave the registry larger by 10; the difference has to be 0. The pcall absorbs the refusals
    // that arrive as errors.
    std::string chunk = std::string("local before = entries()\n"
                                    "for i = 1, 10 do pcall(function()\n"
                                    "  local watch = function() end\n  ") +
                        call + "\nend) end\n"
                               "collectgarbage()\n"
                               "return entries() - before";
    EXPECT_EQ(Eval(chunk), "0") << call;
  }
}

// The inner run has 100 s of its own, but the state's limit of 1e6 instructions is used up inside
// it. That stop belongs to the enclosing run and must not come back as an ordinary false from
// mb.run: if it did, the error on the next line would replace the expected message.
TEST_F(ContainmentTest, AnEnclosingLimitEndsTheWholeRunFromInsideRun) {
  Run("mb = require('moonbridge') mb.limit{instructions = 1e6}");
  EXPECT_EQ(Failure(lua, "local ok, e = mb.run('while true do end', nil, {seconds = 100})\n"
                         "error('the run went on: ' .. tostring(e))"),
            "instruction limit of 1000000 exceeded");
  ExpectUsable(lua);
}

TEST_F(ContainmentTest, TracebackFollowsTheMessageWhenAsked) {
  Run("function inner() error('deep') end\n"
      "function outer() inner() end\n"
      "function thrower() error({code = 1}) end");
  // Calls a global function without arguments through docall, expects it to fail, and returns the
  // message with the stack emptied.
  auto message = [this](const char* fn) {
    lua.getglobal(fn);
    EXPECT_EQ(lua.docall(0, 0), 1);
    std::string text = lua.tostring(-1).second;
    lua.spop(lua.gettop());
    return text;
  };
  // Without the option the message carries its position alone. The chunk was given as a string, so
  // Lua names it by its first line, followed by dots.
  EXPECT_EQ(message("outer"), "[string \"function inner() error('deep') end...\"]:1: deep");
  Run("require('moonbridge').traceback = true");
  std::string traced = message("outer");
  // Looks for parts and not for the whole text, since the remaining lines of a traceback depend on
  // how the function was called.
  for (const char* part : {":1: deep\nstack traceback:", "in function 'inner'", "in function 'outer'"})
    EXPECT_NE(traced.find(part), std::string::npos) << part << "\n" << traced;
  lua.getglobal("thrower");
  EXPECT_EQ(lua.docall(0, 0), 1);
  // A traceback can be appended to text alone. An error value that is a table has to reach the
  // host unchanged even with the option on.
  EXPECT_EQ(lua.call("istable", {Value::Long(-1)}).asBool(), true);  // stays as raised
  lua.spop(1);
  Run("require('moonbridge').limit{instructions = 1e6}");
  std::string stopped = Failure(lua, "while true do end");
  // With the option still on, a stop by a limit gets its traceback as well, after the same first
  // line as without it.
  EXPECT_EQ(stopped.rfind("instruction limit of 1000000 exceeded\nstack traceback:", 0), 0u)
      << stopped;
}

TEST_F(ContainmentTest, ScriptHooksSeeTheirEventsUnderTheLimits) {
  const char* counting =
      "local lines, counts = 0, 0\n"
      "debug.sethook(function(e) if e == 'line' then lines = lines + 1 end end, 'l')\n"
      "local x = 1\n"
      "x = x + 1\n"
      "x = x + 1\n"
      "debug.sethook(function(e) counts = counts + 1 end, '', 100)\n"
      "for i = 1, 1e4 do end\n"
      "local f, mask, count = debug.gethook()\n"
      "debug.sethook()\n"
      "return lines .. ' ' .. counts .. ' ' .. mask .. ' ' .. count .. ' ' .. tostring(debug.gethook())";
  // Taken before any limit is set, as the reference for the second evaluation.
  std::string bare = Eval(counting);
  EXPECT_EQ(bare.substr(0, 2), "4 ");
  Run("require('moonbridge').limit{instructions = 1e7}");
  // Under a limit the script's hook runs on a thread of its own: Lua no longer counts the
  // hook's own instructions towards the next count event, only the hooked code's.
  std::string limited = Eval(counting);
  // Cuts the second number out of the answer. If it were `4 103  100 nil`, count_at would be 2 and
  // count_end 5, so the middle part is `103` and the rest starts at the space after it.
  std::string::size_type count_at = bare.find(' ') + 1, count_end = bare.find(' ', count_at);
  EXPECT_GE(std::stoi(bare.substr(count_at, count_end - count_at)), 100) << bare;
  // Everything apart from the count must match the run without a limit, so the expected text is
  // the reference with that one number exchanged.
  EXPECT_EQ(limited, bare.substr(0, count_at) + "100" + bare.substr(count_end));
}

// Inside the script's hook and message handlers, what profilers and coverage tools read
// answers the same with and without a limit.
TEST_F(ContainmentTest, ScriptHooksSeeTheHookedCodeAsWithoutALimit) {
  // Line numbers in the answers count from the first line of the chunk, so editing a chunk moves
  // them. Level 2 in the debug calls is the hooked function: level 0 is the debug function itself
  // and level 1 the hook, and this numbering must survive the hook being run on another thread.
  struct Case {
    const char* name;
    const char* chunk;
    const char* answer;  // without a limit
  } cases[] = {
      {"getinfo of the hooked function",
       "local seen = {}\n"
       "debug.sethook(function(e, line)\n"
       "  local i = debug.getinfo(2, 'Sl')\n"
       "  seen[#seen + 1] = e .. ' ' .. line .. ' ' .. i.currentline .. ' ' .. i.what\n"
       "end, 'l')\n"
       "local x = 1\n"
       "debug.sethook()\n"
       "return table.concat(seen, ' ')",
       "line 6 6 main line 7 7 main"},
      {"getlocal and setlocal of the hooked function",
       "local before\n"
       "debug.sethook(function()\n"
       "  local name, value = debug.getlocal(2, 1)\n"
       "  if name == 'before' and value == nil then debug.setlocal(2, 1, 'set by the hook') end\n"
       "end, 'l')\n"
       "local x = 1\n"
       "debug.sethook()\n"
       "return before",
       "set by the hook"},
      {"the hooked function's frames in a traceback",
       "local text\n"
       "local function hooked() local x = 1 end\n"
       "debug.sethook(function(e, line)\n"
       "  if line == 2 and not text then text = debug.traceback('t', 2) end\n"
       "end, 'l')\n"
       "hooked()\n"
       "debug.sethook()\n"
       "return (text:gsub('%[string \"[^\"]*\"%]', 'S'):gsub('\\n%s*', '|'))",
       "t|stack traceback:|S:2: in local 'hooked'|S:6: in main chunk"},
      {"the hook's own frame first in a traceback",
       "local text\n"
       "debug.sethook(function() text = text or debug.traceback() end, 'l')\n"
       "local x = 1\n"
       "debug.sethook()\n"
       "local n = 0 for _ in text:gmatch('\\n') do n = n + 1 end\n"
       "return text:match('^stack traceback:\\n%s*[^\\n]*\\n%s*%[string \"[^\"]*\"%]([^\\n]*)') .. ' / ' .. n",
       ":3: in main chunk / 2"},
      {"gethook and running inside the hook",
       "local answers\n"
       "local function hook()\n"
       "  local f, mask = debug.gethook()\n"
       "  local co, main = coroutine.running()\n"
       "  answers = answers or tostring(f == hook) .. mask .. tostring(main) .. tostring(coroutine.isyieldable())\n"
       "end\n"
       "debug.sethook(hook, 'l')\n"
       "local x = 1\n"
       "debug.sethook()\n"
       "return answers",
       "trueltruefalse"},
      {"a hook that turns itself off",
       "local calls = 0\n"
       "debug.sethook(function() calls = calls + 1 debug.sethook() end, 'l')\n"
       "local x = 1\n"
       "x = 2\n"
       "return calls .. ' ' .. tostring(debug.gethook())",
       "1 nil"},
      {"a hook in a coroutine sees the coroutine",
       "local co\n"
       "co = coroutine.create(function()\n"
       "  debug.sethook(function() same = coroutine.running() == co debug.sethook() end, 'l')\n"
       "  local x = 1\n"
       "end)\n"
       "coroutine.resume(co)\n"
       "return tostring(same)",
       "true"},
      {"the hook's error reaches the hooked code",
       "local co = coroutine.create(function()\n"
       "  debug.sethook(function() debug.sethook() error('from the hook', 0) end, 'l')\n"
       "  local x = 1\n"
       "  return 'went on'\n"
       "end)\n"
       "local ok, e = coroutine.resume(co)\n"
       "return tostring(ok) .. ' ' .. e .. ', then ' .. select(2, coroutine.resume(co))",
       "false from the hook, then cannot resume dead coroutine"},
      {"the hook's error to xpcall's handler",
       "return coroutine.wrap(function()\n"
       "  debug.sethook(function(e, line) if line == 4 then error('from the hook', 0) end end, 'l')\n"
       "  return select(2, xpcall(function()\n"
       "    local x = 1\n"
       "  end, function(m) return 'handled ' .. m end))\n"
       "end)()",
       "handled from the hook"},
      {"a hook that yields",
       "return coroutine.wrap(function()\n"
       "  debug.sethook(function(e, line) if line == 4 then coroutine.yield() end end, 'l')\n"
       "  local ok, e = pcall(function()\n"
       "    local x = 1\n"
       "  end)\n"
       "  debug.sethook()\n"
       "  return tostring(ok) .. ' ' .. e\n"
       "end)()",
       "false attempt to yield across a C-call boundary"},
      {"xpcall's handler and traceback",
       "local text = select(2, xpcall(function() error('x', 0) end, debug.traceback))\n"
       "return (text:gsub('%[string \"[^\"]*\"%]', 'S'):gsub('\\n%s*', '|'))",
       "x|stack traceback:|[C]: in function 'error'|S:1: in function <S:1>|"
       "[C]: in function 'xpcall'|S:1: in main chunk"},
      {"xpcall's results",
       "return table.concat({tostring(xpcall(function(a, b) return a + b, 'y' end, print, 1, 2))}, ' ') .. "
       "select('#', xpcall(function(...) return ... end, print, 1, nil, nil))",
       "true4"},
      {"xpcall across a yield",
       "local co = coroutine.wrap(function()\n"
       "  return xpcall(function() local v = coroutine.yield('paused') error(v, 0) end,\n"
       "                function(m) return 'handled ' .. m end)\n"
       "end)\n"
       "local first = co()\n"
       "local ok, e = co('late')\n"
       "return first .. ' ' .. tostring(ok) .. ' ' .. e",
       "paused false handled late"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, because several chunks leave hooks or globals behind.
    NLua state(vm, ext);
    ASSERT_EQ(state.created(), PBX_OK);
    // Does for this state what Eval does for the fixture's: the result as text, with `error: ` in
    // front if the run failed.
    auto eval = [&state](const char* chunk) {
      pblong status = state.dostring(chunk);
      std::string text = state.tostring(-1).second;
      state.spop(state.gettop());
      return status == 0 ? text : "error: " + text;
    };
    std::string bare = eval(c.chunk);
    // Pins down Lua's own behaviour first. A difference here comes from the chunk or from Lua and
    // not from the limits.
    EXPECT_EQ(bare, c.answer);
    // The limits are far too generous to be reached. What matters is that they are in force, since
    // that alone changes the way hooks and message handlers are run.
    ASSERT_EQ(state.dostring("require('moonbridge').limit{seconds = 100, instructions = 1e9}"), 0);
    EXPECT_EQ(eval(c.chunk), bare);
    state.destroy();
    EXPECT_EQ(vm.leaks(), "");
  }
}

// Under a limit a hook runs on a thread of its own, so a yield in a hook of the main thread
// fails as one in a coroutine's hook does in Lua.
TEST_F(ContainmentTest, AYieldInAMainThreadHookFailsAsInACoroutinesHook) {
  // The hook catches its own failed yield, keeps the message and removes itself, so the chunk ends
  // normally and returns the text.
  const char* chunk =
      "local e\n"
      "debug.sethook(function() e = select(2, pcall(coroutine.yield)) debug.sethook() end, 'l')\n"
      "local x = 1\n"
      "return e";
  // This is the one place where the answer with a limit differs from the one without, so both
  // wordings are stated instead of being compared with each other.
  EXPECT_EQ(Eval(chunk), "attempt to yield from outside a coroutine");
  Run("require('moonbridge').limit{seconds = 100}");
  EXPECT_EQ(Eval(chunk), "attempt to yield across a C-call boundary");
  Run("require('moonbridge').limit{}");
  ExpectUsable(lua);
}

// Hooks set, replaced, removed and left on collected threads: the hooks in force still see
// every event.
TEST_F(ContainmentTest, ScriptHooksCountAfterRemovalAndCollection) {
  // First makes work for the bookkeeping of hooks: three coroutines that are left suspended with a
  // hook and then collected, and a hook set twice and removed. The counter is then reset and the
  // events that follow are known: three lines in the main chunk, including the one that removes
  // the hook, and two in the coroutine after its hook is set, 5 in all.
  const char* chunk =
      "local lines = 0\n"
      "local function hook(e) lines = lines + 1 end\n"
      "for i = 1, 3 do\n"
      "  local co = coroutine.create(function() debug.sethook(hook, 'l') coroutine.yield() end)\n"
      "  coroutine.resume(co)\n"
      "end\n"
      "collectgarbage() collectgarbage()\n"
      "debug.sethook(hook, 'l') debug.sethook(hook, 'l') debug.sethook()\n"
      "lines = 0\n"
      "debug.sethook(hook, 'l')\n"
      "local x = 1\n"
      "x = 2\n"
      "debug.sethook()\n"
      "local co = coroutine.wrap(function() debug.sethook(hook, 'l')\n"
      "  local y = 1\n"
      "end)\n"
      "co()\n"
      "return lines";
  // The empty string gives `limit{}`, which means no limit, so the same number is expected from
  // plain Lua and from the guarded state.
  for (const char* limits : {"", "instructions = 1e9"}) {
    SCOPED_TRACE(limits);
    Run(std::string("require('moonbridge').limit{") + limits + "}");
    EXPECT_EQ(Eval(chunk), "5");
  }
}

// A string buffer that only a collection makes room for fails as Lua's own does (its buffer
// grows with no emergency collection), and the run goes on: only a refusal that no collection
// can help stops it.
TEST_F(ContainmentTest, StringBufferRefusalsThatACollectionHelpsDoNotStopTheRun) {
  Run("require('moonbridge').limit{memory = 16 * 2^20}");
  // With the collector stopped, each round fills the heap to 11 MiB and drops the reference, so it
  // is garbage that still counts. A buffer of 6 MiB would make 17 and exceeds 16. The refusal has
  // to be Lua's ordinary 'not enough memory', which pcall catches, because collecting would make
  // room. The last expression builds the same size once collection is on again: 6 * 2^20 =
  // 6291456.
  EXPECT_EQ(Eval("collectgarbage('stop')\n"
                 "local refused = 0\n"
                 "for i = 1, 5 do\n"
                 "  local garbage = {} while collectgarbage('count') < 11 * 2^10 do garbage[#garbage + 1] = {} end\n"
                 "  garbage = nil\n"
                 "  local ok, e = pcall(string.rep, 'x', 6 * 2^20)\n"
                 "  if not ok and e:find('not enough memory') then refused = refused + 1 end\n"
                 "end\n"
                 "collectgarbage('restart')\n"
                 "return 'refused ' .. refused .. ' of 5, ' .. #('x'):rep(6 * 2^20)"),
            "refused 5 of 5, 6291456");
  ExpectUsable(lua);
}

// ---- The C stack ----------------------------------------------------------------------------

// Runs fn on a new thread whose stack is 1 MB, as the application's thread may be (more with
// the sanitizers, whose frames are larger).
void OnSmallStack(const std::function<void()>& fn) {
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t size = 8u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Nested, and not joined to the line above with `&&`, because a preprocessor that lacks
  // __has_feature could not parse the call even where the first half is false.
  const std::size_t size = 8u << 20;
#else
  const std::size_t size = 1u << 20;
#endif
#else
  const std::size_t size = 1u << 20;
#endif
  auto body = [](void* p) { (*static_cast<const std::function<void()>*>(p))(); };
#if defined(_WIN32)
  // A local class with a static member gives a plain function with the calling convention that
  // CreateThread demands.
  struct Start {
    static DWORD WINAPI Run(LPVOID p) {
      (*static_cast<const std::function<void()>*>(p))();
      return 0;
    }
  };
  (void)body;
  // Without this flag the size would be taken as the memory committed at the start, and the
  // reserved stack could be larger, as set in the executable, which would make the test too easy.
  // Passing the address of the caller's `fn` is possible because this function waits for the
  // thread.
  HANDLE t = CreateThread(nullptr, size, Start::Run, const_cast<std::function<void()>*>(&fn),
                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(t, nullptr);
  // The thread uses `fn` and whatever it captured by reference from the calling test, so it must
  // have ended before this function returns.
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
#else
  struct Start {
    static void* Run(void* p) {
      (*static_cast<const std::function<void()>*>(p))();
      return nullptr;
    }
  };
  (void)body;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The size has to be in the attributes before the thread is created; it cannot be changed
  // afterwards.
  pthread_attr_setstacksize(&attr, size);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, Start::Run, const_cast<std::function<void()>*>(&fn)), 0);
  // Joined for the same reason as the wait on Windows: the body works on variables of the calling
  // test.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
#endif
}

// A script that calls itself without end by way of a C function or a metamethod. It must end in
// Lua's own error and not in the crash of the thread.
struct Recursion {
  const char* name;
  const char* script;
};

// Each route nests a C function or a metamethod call at every level, so it uses up the C stack and
// not just Lua's own, which lives on the heap. In the last one the error is passed on at each
// level with level 0, which adds no position, so the message arrives as it was first raised.
const Recursion kRecursions[] = {
    {"gsub callbacks",
     "local function deep() return (('x'):gsub('x', deep)) end return deep()"},
    {"string.format of __tostring",
     "local mt = {} mt.__tostring = function() return string.format('%s', setmetatable({}, mt)) end\n"
     "return tostring(setmetatable({}, mt))"},
    {"table.concat through __index",
     "local mt = {} mt.__index = function() return table.concat(setmetatable({}, mt), ',', 1, 1) end\n"
     "return table.concat(setmetatable({}, mt), ',', 1, 1)"},
    {"table.sort comparators",
     "local function s() table.sort({3, 2, 1}, function(a, b) s() return a < b end) end s()"},
    {"tostring of __tostring",
     "local mt = {} mt.__tostring = function() return tostring(setmetatable({}, mt)) end\n"
     "return tostring(setmetatable({}, mt))"},
    {"__index functions", "local t = setmetatable({}, {__index = function(t, k) return t[k .. 'x'] end}) return t.x"},
    {"pcall of pcall", "local function p() local ok, e = pcall(p) error(e, 0) end p()"},
};

// The state is created and used on the small thread itself. If Lua's limit on nested C calls were
// too high for 1 MB, the process would die here instead of failing an expectation.
TEST_F(ContainmentTest, NoRecursionUsesUpASmallThreadsStack) {
  for (const Recursion& r : kRecursions) {
    SCOPED_TRACE(r.name);
    OnSmallStack([&] {
      NLua state(vm, ext);
      ASSERT_EQ(state.created(), PBX_OK);
      // The overflow is found as a part of the message, since a position or other text may
      // surround it.
      std::string message = Failure(state, r.script);
      EXPECT_NE(message.find("C stack overflow"), std::string::npos) << message;
      ExpectUsable(state);
    });
  }
}

// A level here consists of Lua, pbcall, the host's function and another dostring on the same
// state, so the frames of the bridge and the host add to those of Lua. The nesting has to end in
// an error at its deepest level while all the levels above return normally.
TEST_F(ContainmentTest, LuaCallingTheApplicationCallingLuaStopsOnASmallThread) {
  std::string innermost;
  int depth = 0;
  OnSmallStack([&] {
    NLua state(vm, ext);
    ASSERT_EQ(state.created(), PBX_OK);
    vm.addGlobalFunction("f_again", "LL", [&](Vm&, CallContext& c) {
      // Counts the calls and is not reduced on the way back, so at the end it tells how deep the
      // nesting went. It also serves as the argument of the next level.
      ++depth;
      // The deepest run fails and leaves its message. The level above gets an ordinary 0 from this
      // function and succeeds, so the message is not overwritten on the way out.
      if (state.dostring("return again(" + std::to_string(depth) + ")") != 0)
        innermost = state.tostring(-1).second;
      // One value to remove in either case: the result of `return again(...)` or the error
      // message.
      state.spop(1);
      c.setResult(Value::Long(0));
    });
    // The path to the fixtures has to be set before enablecall.
    ASSERT_EQ(state.dostring("package.path = '" MOONBRIDGE_FIXTURES "/?.lua;' .. package.path"), 0);
    ASSERT_EQ(state.enablecall(true), 0);
    ASSERT_EQ(state.dostring("function again(n)\n"
                             "  return pbcall(pbsession, nil, {_pbtype = 31, _name = 'f_again', _sign = 'LL'}, n)\n"
                             "end\n"
                             "return again(0)"),
              0);
    state.spop(state.gettop());
    ExpectUsable(state);
  });
  EXPECT_NE(innermost.find("C stack overflow"), std::string::npos) << innermost;
  // A refusal at the first few levels would also produce an error. This makes sure that a
  // reasonable amount of nesting remains possible.
  EXPECT_GT(depth, 10);
  EXPECT_EQ(vm.liveCallInfos(), 0);
}

// ---- Lua's own finalizing tables ------------------------------------------------------------

TEST_F(ContainmentTest, LuasFinalizingTablesStayOutOfReach) {
  // The large string makes Lua create the metatable of its buffer boxes. The loop then looks for
  // the registry entry with a userdata key whose value is a table with a metatable, which is where
  // Lua keeps the loaded C libraries. It is stored in a global so that the host can fetch it with
  // getglobal.
  Run("local s = string.rep('x', 100000)\n"  // builds in a box: registry.LUABOX exists
      "for k, v in pairs(debug.getregistry()) do\n"
      "  if type(k) == 'userdata' and type(v) == 'table' and getmetatable(v) then libraries = v end\n"
      "end\n"
      "assert(libraries and debug.getregistry().LUABOX)");
  // An operation the bridge must refuse. `call` pushes its operands, tries the operation and
  // returns its status. `top` is the number of values pushed, because a refused operation takes
  // nothing from the stack and adds no message.
  struct Case {
    std::string name;
    std::function<pblong()> call;
    pblong top;
  };
  std::vector<Case> cases = {
      {"LUABOX as a metatable", [this] {
         lua.call("createtable", {Value::Long(0), Value::Long(0)});
         // The index is the registry's pseudo-index, named `registry` further down. The box
         // metatable ends up on top of the new table, and setmetatable takes the value on top for
         // the table at -2.
         lua.call("getfield", {Value::Long(-1001000), Value::String(std::string("LUABOX"))});
         return lua.call("setmetatable", {Value::Long(-2)}).asLong();
       }, 2},
      {"the libraries' metatable as a metatable", [this] {
         lua.call("createtable", {Value::Long(0), Value::Long(0)});
         lua.dostring("return getmetatable(libraries)");
         return lua.call("setmetatable", {Value::Long(-2)}).asLong();
       }, 2},
      {"a metatable for the libraries", [this] {
         lua.getglobal("libraries");
         lua.call("createtable", {Value::Long(0), Value::Long(0)});
         return lua.call("setmetatable", {Value::Long(-2)}).asLong();
       }, 2},
      {"an entry in the libraries", [this] {
         lua.getglobal("libraries");
         lua.pushlong(1);
         lua.pushlong(5);
         return lua.call("settable", {Value::Long(-3)}).asLong();
       }, 3},
  };
  constexpr pblong registry = -1001000;
  // The registry's names of library metatables, replaced, would be set on the next box or file.
  auto replace = [this](const char* name, bool copied) {
    // With `copied` the registry is pushed as an ordinary stack value and addressed as -3, beneath
    // the name and the value. A guard that compared the index with the pseudo-index would miss it,
    // so the table itself has to be recognised.
    if (copied) lua.call("scopy", {Value::Long(registry)});
    lua.pushstring(name);
    lua.pushlong(5);
    return lua.call("settable", {Value::Long(copied ? -3 : registry)}).asLong();
  };
  // Two library names are tried by three ways of writing: settable by pseudo-index, settable
  // through a copy, and setfield. The lambdas capture by copy since they run after this loop has
  // ended; `name` points to a literal, which lives on.
  for (const char* name : {"LUABOX", "FILE*"}) {
    cases.push_back({std::string("settable of the registry's ") + name,
                     [=] { return replace(name, false); }, 2});
    cases.push_back({std::string("settable of the registry's ") + name + ", copied",
                     [=] { return replace(name, true); }, 3});
    cases.push_back({std::string("setfield of the registry's ") + name, [=] {
                       lua.pushlong(5);
                       return lua.call("setfield", {Value::Long(registry), Value::String(std::string(name))})
                           .asLong();
                     }, 1});
  }
  // The box metatable's finalizer frees whatever it finalizes as a box: stored anywhere, it
  // could become the finalizer of any value.
  auto finalizer = [this] {
    // Leaves just the function on the stack: pushes the box metatable, then its `__gc`, and
    // removes the metatable from beneath it.
    lua.call("getfield", {Value::Long(registry), Value::String(std::string("LUABOX"))});
    lua.call("getfield", {Value::Long(-1), Value::String(std::string("__gc"))});
    lua.call("sremove", {Value::Long(-2)});
  };
  cases.push_back({"the box finalizer into a table by setfield", [this, finalizer] {
                     lua.call("createtable", {Value::Long(0), Value::Long(0)});
                     finalizer();
                     return lua.call("setfield", {Value::Long(-2), Value::String(std::string("__gc"))})
                         .asLong();
                   }, 2});
  cases.push_back({"the box finalizer into a table by settable", [this, finalizer] {
                     lua.call("createtable", {Value::Long(0), Value::Long(0)});
                     lua.pushstring("__gc");
                     // Fetched last, so that the order on the stack is table, key, value, as
                     // settable expects.
                     finalizer();
                     return lua.call("settable", {Value::Long(-3)}).asLong();
                   }, 3});
  cases.push_back({"the box finalizer as a global", [this, finalizer] {
                     finalizer();
                     return lua.setglobal("__gc");
                   }, 1});
  cases.push_back({"a metatable whose finalizer is the box finalizer", [this] {
                     lua.call("createtable", {Value::Long(0), Value::Long(0)});
                     // Here Lua code has already put the finalizer into an ordinary table, which
                     // the host's checks on writing did not see. The refusal must therefore come
                     // from looking at what the metatable contains and not just at which table it
                     // is.
                     lua.dostring("return {__gc = debug.getregistry().LUABOX.__gc}");
                     return lua.call("setmetatable", {Value::Long(-2)}).asLong();
                   }, 2});
  // A metatable on the registry would answer for the names the registry lacks.
  cases.push_back({"a metatable for the registry", [this] {
                     lua.dostring("return setmetatable({}, {__index = {LUABOX = 5}})");
                     return lua.call("setmetatable", {Value::Long(registry)}).asLong();
                   }, 1});
  cases.push_back({"a metatable for the registry, copied", [this] {
                     // The same attempt through a copy on the stack, where the index no longer
                     // gives away that the target is the registry.
                     lua.call("scopy", {Value::Long(registry)});
                     lua.dostring("return setmetatable({}, {__index = {LUABOX = 5}})");
                     return lua.call("setmetatable", {Value::Long(-2)}).asLong();
                   }, 2});
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.name;
    // Shows that the refusal left the operands in place, so the host can clean up by the same
    // count as it pushed.
    EXPECT_EQ(lua.gettop(), c.top) << c.name;
    lua.spop(lua.gettop());
  }
  // Uses both protected metatables once more: a file is opened and closed, a boxed string is
  // built, and the collector runs the finalizers. If one of the attempts above had got through,
  // the damage would show here.
  Run("local f = io.tmpfile() f:close()\n"
      "assert(#string.rep('x', 100000) == 100000)\n"
      "collectgarbage()");
  // The registry takes other writes as ever.
  lua.pushlong(5);
  // The protection is meant for particular names, so a write of any other field must still succeed
  // and answer 0.
  EXPECT_EQ(lua.call("setfield", {Value::Long(registry), Value::String(std::string("mine"))}).asLong(), 0);
  EXPECT_EQ(Eval("return debug.getregistry().mine"), "5");
  // An ordinary table still takes a metatable.
  lua.call("createtable", {Value::Long(0), Value::Long(0)});
  lua.call("createtable", {Value::Long(0), Value::Long(0)});
  // The counterpart to the refusals: two plain tables, and the answer is 1. Without this check a
  // bridge that refused every metatable would pass as well.
  EXPECT_EQ(lua.call("setmetatable", {Value::Long(-2)}).asLong(), 1);
  lua.spop(lua.gettop());
  // Drops the global that kept the libraries' table within reach, and collects once more with the
  // state still in use.
  Run("libraries = nil collectgarbage()");
}

}  // namespace

// What the bridge costs the host, as ratios measured side by side in one process: each
// operation of moonbridge against a yardstick that does the same host calls and Lua work
// without moonbridge's own machinery.
//
// Run as is, it times every case with Google Benchmark and prints the ratios of CPU time.
// Run under callgrind (valgrind --tool=callgrind bin/ratio_bench, in a directory where it may
// write its dumps), it counts instructions instead: a fixed number of runs of each case, one
// dump per case, and prints the ratios of those counts, which a busy machine does not disturb;
// an argument limits the count to the cases whose names contain it.
#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define MOONBRIDGE_CALLGRIND 1
#endif

#include "testhost/testhost.h"

namespace {

using testhost::Value;

const pblong kLoop = 200;  // pbcalls per run of a Lua loop

// The Lua loops, defined by one chunk: each function makes n calls of one kind.
const char kLoops[] = R"(
local s = require('pbcall').s
local hw = package.loadlib(handwritten_path, 'luaopen_handwritten')()
local pbcall, readlong, classcall, objectcall = pbcall, hw.readlong, hw.classcall, hw.objectcall
local sys, unrecorded = {_pbtype = 2}, {_pbtype = 2}
local calc = {_pbtype = 20, _pbobject = calc_object}
local read = {_pbtype = 21, _name = 'gl_total'}
local add = {_pbtype = 31, _name = 'f_add', _sign = 'LLL'}
local objadd = {_pbtype = 32, _name = 'of_add', _sign = 'LLL'}
local syscls, calccls = hw.systemclass(s), hw.classof(s, calc_object)
pbcall(s, sys)
pbcall(s, calc)
assert(pbcall(s, nil, read) == 7 and readlong(s, 'gl_total') == 7)
assert(pbcall(s, sys, add, 2, 3) == 5 and classcall(s, syscls, 'f_add', 'LLL', 2, 3) == 5)
assert(pbcall(s, calc, objadd, 2, 3) == 5)
assert(objectcall(s, calc_object, calccls, 'of_add', 'LLL', 2, 3) == 5)

function pbcall_read(n) for i = 1, n do pbcall(s, nil, read) end end
function hand_read(n) for i = 1, n do readlong(s, 'gl_total') end end
function pbcall_read_recorded(n)
  for i = 1, n do sys._finished = true; pbcall(s, sys, read) end
end
function pbcall_read_unrecorded(n)
  for i = 1, n do unrecorded._finished = nil; pbcall(s, unrecorded, read) end
end
function pbcall_system(n) for i = 1, n do pbcall(s, sys, add, i, 1) end end
function hand_system(n) for i = 1, n do classcall(s, syscls, 'f_add', 'LLL', i, 1) end end
function pbcall_object(n) for i = 1, n do pbcall(s, calc, objadd, i, 1) end end
function hand_object(n)
  for i = 1, n do objectcall(s, calc_object, calccls, 'of_add', 'LLL', i, 1) end
end
)";

// Lua code that does some of everything: numbers, strings, tables, calls.
const char kWorkload[] = R"(
local t = {}
for i = 1, 300 do t[i] = string.format('%05d:%s', (i * 7919) % 1000, tostring(i * 1.5)) end
table.sort(t)
local n = 0
for _, v in ipairs(t) do n = n + #v + select('#', v:byte(1, 3)) end
return n
)";

void AddLLL(testhost::Vm& vm, pbclass cls, const char* name) {
  vm.addFunction(cls, name, "LLL", [](testhost::Vm&, testhost::CallContext& c) {
    c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + c.arg(1).integer())));
  });
}

std::string Beside(const std::string& library, const char* file) {
  std::string::size_type slash = library.find_last_of('/');
  return (slash == std::string::npos ? std::string() : library.substr(0, slash + 1)) + file;
}

// The emulated application, an n_lua object with pbcall enabled, and an object of the direct
// extension, all in one VM whose call log is off, as in a real VM.
struct World {
  testhost::Vm vm;
  testhost::Extension ext;
  testhost::Extension direct{Beside(ext.path(), MOONBRIDGE_DIRECT_OBJECT)};
  testhost::NLua lua{vm, ext};
  testhost::NLua plain{vm, direct};
  testhost::NLua worker{vm, ext};  // runs the workload, in a state as fresh as `bare`
  pbobject nluaHandle = nullptr;
  lua_State* bare = luaL_newstate();
  const pbmethodID luaMids[2] = {Mid(ext, "pushlong"), Mid(ext, "spop")};
  const pbmethodID directMids[2] = {Mid(direct, "pushlong"), Mid(direct, "spop")};

  World() {
    vm.setLogging(false);
    vm.addGlobal("gl_total", Value::Long(7));
    AddLLL(vm, vm.systemFunctions(), "f_add");
    pbclass calc = vm.addUserObject("u_calc");
    AddLLL(vm, calc, "of_add");
    nluaHandle = vm.newObject(vm.classNamed("n_lua"));
    luaL_openlibs(bare);

    lua.pushstring(Beside(ext.path(), MOONBRIDGE_HANDWRITTEN));
    lua.setglobal("handwritten_path");
    lua.pushpowerobject(vm.newObject(calc));
    lua.setglobal("calc_object");
    Check(lua.dostring(std::string("package.path = '") + MOONBRIDGE_FIXTURES +
                       "/?.lua;' .. package.path") == 0 &&
              lua.enablecall(true) == 0 && lua.dostring(kLoops) == 0,
          "setting up the Lua loops");
  }
  ~World() { lua_close(bare); }

  void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "ratio_bench: %s failed: %s\n", what, lua.tostring(-1).second.c_str());
    std::exit(1);
  }

  // pushlong(42) and spop(1) by method number, so that the host's lookup of a name among
  // n_lua's 39 and the direct object's two does not count.
  void RoundTrip(testhost::NLua& object, const pbmethodID (&mids)[2]) {
    static const std::vector<Value> value{Value::Long(42)}, one{Value::Long(1)};
    object.invoke(mids[0], value);
    object.invoke(mids[1], one);
  }

  static pbmethodID Mid(const testhost::Extension& e, const char* name) {
    return static_cast<pbmethodID>(e.methodNumber(name));
  }

  void Loop(const char* function) {
    lua.getglobal(function);
    lua.pushlong(kLoop);
    if (lua.docall(1, 0) != 0) Check(false, function);
  }

  // An n_lua object made and destroyed as the VM does it.
  void CreateDestroy() {
    testhost::Vm::Entry entry(vm);
    IPBX_NonVisualObject* obj = nullptr;
    if (ext.create(vm.session(), nluaHandle, "n_lua", &obj) == PBX_OK) obj->Destroy();
  }

  void BareCreateDestroy() {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_close(L);
  }

  void Dostring() {
    worker.dostring(kWorkload);
    worker.spop(1);
  }

  void BareDostring() {
    if (luaL_dostring(bare, kWorkload) != 0) std::exit(1);
    lua_settop(bare, 0);
  }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

struct Case {
  const char* name;
  std::function<void(World&)> run;
};

std::function<void(World&)> LuaLoop(const char* function) {
  return [function](World& w) { w.Loop(function); };
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"pbcall_read", LuaLoop("pbcall_read")},
      {"hand_read", LuaLoop("hand_read")},
      {"pbcall_read_recorded", LuaLoop("pbcall_read_recorded")},
      {"pbcall_read_unrecorded", LuaLoop("pbcall_read_unrecorded")},
      {"pbcall_system", LuaLoop("pbcall_system")},
      {"hand_system", LuaLoop("hand_system")},
      {"pbcall_object", LuaLoop("pbcall_object")},
      {"hand_object", LuaLoop("hand_object")},
      {"nlua_roundtrip", [](World& w) { w.RoundTrip(w.lua, w.luaMids); }},
      {"direct_roundtrip", [](World& w) { w.RoundTrip(w.plain, w.directMids); }},
      {"nlua_create_destroy", [](World& w) { w.CreateDestroy(); }},
      {"bare_create_destroy", [](World& w) { w.BareCreateDestroy(); }},
      {"nlua_dostring", [](World& w) { w.Dostring(); }},
      {"bare_dostring", [](World& w) { w.BareDostring(); }},
  };
  return cases;
}

struct Ratio {
  const char* what;
  const char* subject;
  const char* yardstick;
  double goal;  // the highest ratio that meets the goal
};

const Ratio kRatios[] = {
    {"pbcall global read / hand-written binding", "pbcall_read", "hand_read", 1.5},
    {"global read, recorded target / hand-written", "pbcall_read_recorded", "hand_read", 0},
    {"global read, recorded / unrecorded target", "pbcall_read_recorded",
     "pbcall_read_unrecorded", 1.0},
    {"system function 'LLL', recorded / hand-written", "pbcall_system", "hand_system", 1.5},
    {"object function 'LLL', recorded / hand-written", "pbcall_object", "hand_object", 1.5},
    {"n_lua pushlong+spop / object without dispatch", "nlua_roundtrip", "direct_roundtrip",
     1.05},
    {"n_lua create+destroy / bare Lua state", "nlua_create_destroy", "bare_create_destroy", 1.1},
    {"dostring workload / luaL_dostring", "nlua_dostring", "bare_dostring", 1.0},
};

void PrintRatios(const std::map<std::string, double>& cost, const char* unit) {
  std::printf("\nRatios (%s):\n", unit);
  for (const Ratio& r : kRatios) {
    auto s = cost.find(r.subject), y = cost.find(r.yardstick);
    if (s == cost.end() || y == cost.end() || y->second <= 0) continue;
    double ratio = s->second / y->second;
    if (r.goal > 0)
      std::printf("  %-50s %6.3fx  (goal <= %.2fx%s)\n", r.what, ratio, r.goal,
                  std::round(ratio * 100) / 100 <= r.goal ? "" : ", missed");
    else
      std::printf("  %-50s %6.3fx\n", r.what, ratio);
  }
}

// Heap bytes that one n_lua object holds against one bare state with the standard libraries.
void PrintMemory(World& w) {
  const int n = 64;
  std::vector<IPBX_NonVisualObject*> objects(n);
  std::vector<lua_State*> states(n);
  testhost::Vm::Entry entry(w.vm);
  size_t before = mallinfo2().uordblks;
  for (auto& o : objects) w.ext.create(w.vm.session(), w.nluaHandle, "n_lua", &o);
  size_t objectsUsed = mallinfo2().uordblks - before;
  before = mallinfo2().uordblks;
  for (auto& L : states) luaL_openlibs(L = luaL_newstate());
  size_t statesUsed = mallinfo2().uordblks - before;
  for (auto* o : objects) o->Destroy();
  for (auto* L : states) lua_close(L);
  std::printf("  %-50s %6.0f bytes (bare state %.0f; goal <= +1024)\n",
              "memory per n_lua object, over a bare state",
              static_cast<double>(objectsUsed) / n - static_cast<double>(statesUsed) / n,
              static_cast<double>(statesUsed) / n);
}

// Google Benchmark's console output, keeping each case's CPU time per run.
class Keeper : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> cpu;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration) cpu[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

int Timed(int argc, char** argv) {
  for (const Case& c : Cases())
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& state) {
      World& w = TheWorld();
      for (auto _ : state) c.run(w);
    });
  benchmark::Initialize(&argc, argv);
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  PrintRatios(keeper.cpu, "CPU time");
  PrintMemory(TheWorld());
  return 0;
}

#ifdef MOONBRIDGE_CALLGRIND
// The instruction count of callgrind's dump number n of this process, or -1.
double DumpedInstructions(int n) {
  std::string path = "callgrind.out." + std::to_string(getpid()) + "." + std::to_string(n);
  std::ifstream in(path);
  std::string line;
  double count = -1;
  while (std::getline(in, line))
    if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0)
      count = std::stod(line.substr(line.find(' ') + 1));
  in.close();
  std::remove(path.c_str());
  return count;
}

// Counts the cases whose names contain `only` (all when it is null).
int Counted(const char* only) {
  const int warmup = 3, runs = 20;
  World& w = TheWorld();
  std::map<std::string, double> instructions;
  int dump = 0;
  for (const Case& c : Cases()) {
    if (only != nullptr && std::string(c.name).find(only) == std::string::npos) continue;
    for (int i = 0; i < warmup; ++i) c.run(w);
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < runs; ++i) c.run(w);
    CALLGRIND_DUMP_STATS_AT(c.name);
    double count = DumpedInstructions(++dump);
    if (count < 0) {
      std::printf("%-24s (no dump callgrind.out.<pid>.<n> in the working directory)\n", c.name);
      continue;
    }
    instructions[c.name] = count / runs;
    std::printf("%-24s %12.0f instructions per run\n", c.name, count / runs);
  }
  PrintRatios(instructions, "instructions");
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef MOONBRIDGE_CALLGRIND
  if (RUNNING_ON_VALGRIND) return Counted(argc > 1 ? argv[1] : nullptr);
#endif
  return Timed(argc, argv);
}

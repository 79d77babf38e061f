// What one crossing of the boundary costs: an n_lua method call from PowerBuilder script, and
// a pbcall from Lua into the application. The host's call log is off, as in a real VM.
#include <benchmark/benchmark.h>

#include <string>

#include "testhost/testhost.h"

namespace {

using testhost::Value;

struct Bench {
  testhost::Vm vm;
  testhost::Extension ext;
  testhost::NLua lua{vm, ext};

  Bench() {
    vm.setLogging(false);
    vm.addGlobal("gl_total", Value::Long(7));
    vm.addGlobalFunction("f_add", "LLL", [](testhost::Vm&, testhost::CallContext& c) {
      c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + c.arg(1).integer())));
    });
    lua.dostring(std::string("package.path = '") + MOONBRIDGE_FIXTURES + "/?.lua;' .. package.path");
    lua.enablecall(true);
  }

  // Runs a Lua loop of n pbcalls; the chunk defines run(n).
  void loop(benchmark::State& state, const char* chunk) {
    lua.dostring(chunk);
    const int n = 1000;
    for (auto _ : state) {
      lua.getglobal("run");
      lua.pushlong(n);
      if (lua.docall(1, 0) != 0) state.SkipWithError("the Lua loop failed");
    }
    state.SetItemsProcessed(state.iterations() * n);
  }
};

void PushReadPop(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    b.lua.pushlong(42);
    benchmark::DoNotOptimize(b.lua.tolong(-1));
    b.lua.spop(1);
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(PushReadPop);

void DostringSmallChunk(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    b.lua.dostring("return 1 + 1");
    b.lua.spop(1);
  }
}
BENCHMARK(DostringSmallChunk);

void PbcallReadGlobal(benchmark::State& state) {
  Bench b;
  b.loop(state, R"(
    local s = require('pbcall').s
    local op = {_pbtype = 21, _name = 'gl_total'}
    function run(n) for i = 1, n do pbcall(s, nil, op) end end)");
}
BENCHMARK(PbcallReadGlobal);

void PbcallGlobalFunction(benchmark::State& state) {
  Bench b;
  b.loop(state, R"(
    local s = require('pbcall').s
    local op = {_pbtype = 31, _name = 'f_add', _sign = 'LLL'}
    function run(n) for i = 1, n do pbcall(s, nil, op, i, 1) end end)");
}
BENCHMARK(PbcallGlobalFunction);

void AddTwice(Bench& b) {
  b.vm.addFunction(b.vm.systemFunctions(), "f_twice", "LL",
                   [](testhost::Vm&, testhost::CallContext& c) {
                     c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() * 2)));
                   });
}

// A target kept across calls records its resolution; a fresh one pays for the lookups.
void PbcallSystemFunctionRecordedTarget(benchmark::State& state) {
  Bench b;
  AddTwice(b);
  b.loop(state, R"(
    local s = require('pbcall').s
    local sys, op = {_pbtype = 2}, {_pbtype = 31, _name = 'f_twice', _sign = 'LL'}
    function run(n) for i = 1, n do pbcall(s, sys, op, i) end end)");
}
BENCHMARK(PbcallSystemFunctionRecordedTarget);

void PbcallSystemFunctionFreshTarget(benchmark::State& state) {
  Bench b;
  AddTwice(b);
  b.loop(state, R"(
    local s = require('pbcall').s
    local op = {_pbtype = 31, _name = 'f_twice', _sign = 'LL'}
    function run(n) for i = 1, n do pbcall(s, {_pbtype = 2}, op, i) end end)");
}
BENCHMARK(PbcallSystemFunctionFreshTarget);

}  // namespace

// Fuzzes n_lua as PowerBuilder script drives it: each input is a sequence of method calls
// (method numbers declared and not) with troublesome arguments: indices around 0, the top,
// the room Lua guarantees and far beyond, the registry and the upvalue pseudo-indices;
// counts at the extremes; 16-bit booleans of any bits; strings with zero bytes; nulls;
// chunks that raise, yield, recurse, collect or set traps for later calls.
//
// After every input: every call was answered with PBX_OK (or refused for a number without a
// method), the host recorded no error, nothing lent is outstanding, the state still computes,
// and destroying the object leaves the host clean. Lua's API checks and the sanitizers catch
// the rest as it happens.
//
// Every input replays on its own: it runs on an n_lua object made for it, in a host that no
// input changes, and its first four bytes are the Lua string-hash seed (fuzz/replay.h).
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/input.h"
#include "fuzz/replay.h"
#include "testhost/testhost.h"

namespace {

using fuzz::Fail;
using fuzz::Input;
using testhost::Value;

const int kMaxCalls = 64;
const pblong kRegistry = -1001000;  // LUA_REGISTRYINDEX in Lua 5.3
const pblong kFunctionType = 6;    // the type code that getfield and gettable return

// Indices, some relative to the top at the time of the call.
enum Relative : pblong { kTop = 1, kAboveTop, kFarAboveTop, kBottom, kBelowBottom, kRaw };
struct Index {
  Relative relative;  // 0 for an absolute index
  pblong value;
};
const Index kIndices[] = {
    {Relative(0), 0},  {Relative(0), 1},   {Relative(0), 2},        {Relative(0), -1},
    {Relative(0), -2}, {Relative(0), -3},  {Relative(0), 20},       {Relative(0), 21},
    {Relative(0), 22}, {Relative(0), 41},  {Relative(0), INT_MAX},  {Relative(0), INT_MIN},
    {Relative(0), INT_MAX - 1}, {Relative(0), INT_MIN + 1}, {Relative(0), kRegistry},
    {Relative(0), kRegistry + 1}, {Relative(0), kRegistry - 1}, {Relative(0), kRegistry - 256},
    {Relative(0), -1000000}, {Relative(0), 1000000}, {kTop, 0}, {kAboveTop, 0},
    {kFarAboveTop, 0}, {kBottom, 0}, {kBelowBottom, 0}, {kRaw, 0},
};

// Counts for spop and docall, and table sizes. A size that Lua can grant (megabytes and
// more) is no fault, only slow, so sizes are small or beyond any allocation.
const pblong kCounts[] = {0, 1, 2, 3, -1, -2, 20, 21, 100, INT_MAX, INT_MIN, 1 << 20, -(1 << 20)};
const pblong kSizes[] = {0, 1, 2, 3, -1, -2, 20, 100, INT_MAX, INT_MIN, -(1 << 20)};

const pbdouble kDoubles[] = {0.0, -0.0, 1.5, 2.0, -1.0, NAN, INFINITY, -INFINITY, 1e308,
                             9223372036854775808.0, -9223372036854775808.0, 4.9e-324};

const pbboolean kBooleans[] = {0, 1, -1, 2, 0x0100, 0x0200, 0x00FF, INT16_MIN};

const char* const kChunks[] = {
    "return 1, 'two', {}, nil, 2.5",
    "error('raised')",
    "error({code = 7})",
    "error()",
    "error(setmetatable({}, {__tostring = function() error('in tostring') end}))",
    "return +",
    "local function f(n) if n == 0 then error('deep') end return 1 + f(n - 1) end return f(150)",
    "local t = setmetatable({}, {}) getmetatable(t).__index = function(s, k) return s[k] end "
    "return t.x",
    "return coroutine.yield(1)",
    "collectgarbage() collectgarbage('step')",
    "return setmetatable({}, {__gc = function() error('in gc') end})",
    "return setmetatable({}, {__index = function(t, k) error('no ' .. tostring(k)) end, "
    "__newindex = function() error({}) end, __call = function() error('call') end, "
    "__len = function() error('len') end, __tostring = function() return 5 end})",
    "return setmetatable({}, {__index = function(t, k) return k end})",
    "return function(...) return ... end",
    "return function() error('in function') end",
    "return function() coroutine.yield() end",
    "return coroutine.create(function() coroutine.yield() end)",
    "return coroutine.wrap(function() error('wrapped') end)",
    "return io.stdout",
    "t = {1, 2, 3, x = {}} return t, 'x', 1",
    "return string.rep('x', 100000)",
    "return table.unpack({}, 1, 60)",
    "return 2^53, -0.0, 0/0, math.huge, math.mininteger, math.maxinteger, 2^63",
    "return '\\0a\\0', 'caf\\xc3\\xa9', '12', ' 0x10 ', '1e400'",
    "pb = {attach = function(name, w) return name, w end}",
    "pb = {attach = function() error('attach') end}",
    "pb = setmetatable({}, {__index = function() error('pb') end})",
    "pb = {attach = 5}",
    "pb = nil",
    "package.loaded.pbcall = {session = function(s) S = s end}",
    "package.loaded.pbcall = {session = function() error('session') end}",
    "package.loaded.pbcall = {session = setmetatable({}, {__call = function() end})}",
    "package.loaded.pbcall = {session = 5}",
    "package.loaded.pbcall = nil package.preload.pbcall = nil",
    "package.loaded.pbcall = setmetatable({}, {__index = function() error('module') end})",
    "return pbcall(S, {_pbtype = 2}, {_pbtype = 20})",
    "return pbcall()",
    "setmetatable(_G, {__index = function(_, k) error('global ' .. tostring(k)) end, "
    "__newindex = function() error('read-only') end})",
    "setmetatable(_G, nil)",
    "debug.setmetatable(1, {__index = function() error('number') end})",
    "debug.setmetatable(nil, {__index = function() return 1 end})",
    "return select('#', ...)",
    "local co = coroutine.create(function() error('in coroutine') end) return coroutine.resume(co)",
};

const char* const kPaths[] = {"", "/nonexistent/x.lua", "/"};

// Sets the object up as the fuzzer expects it: a `pbcall` module to require. Returns the test
// of Lua's own faults (below), which the harness keeps in the registry under its own key.
const char kSetup[] =
    "package.preload.pbcall = function() return {session = function(s) S = s end} end "
    "local rawequal, rawget, registry = rawequal, rawget, debug.getregistry() "
    "local clibs, clibsgc "
    "for k, v in pairs(registry) do "
    "  local mt = type(k) == 'userdata' and type(v) == 'table' and getmetatable(v) "
    "  if mt and rawget(mt, '__gc') then clibs, clibsgc = v, mt end "
    "end "
    "return function(write, v) "
    "  if v == nil then return false end "
    "  if write then return rawequal(v, clibs) end "
    "  return rawequal(v, clibsgc) or rawequal(v, rawget(registry, 'LUABOX')) "
    "end";

const testhost::Extension& TheExtension() {
  static testhost::Extension* ext = new testhost::Extension;  // loaded once per process
  if (!ext->loaded()) Fail("extension not loaded: " + ext->error());
  return *ext;
}

// The world of an input: an emulated host with a window and a user object, which nothing an
// input does changes (it has no variables; pbcall reaches it only to resolve), and an n_lua
// object made for the input. The host serves kHostInputs inputs, so that the n_lua objects'
// own host objects do not pile up.
const int kHostInputs = 256;

struct Host {
  const testhost::Extension& ext;
  testhost::Vm vm;
  pbobject window = nullptr;
  pbobject thing = nullptr;
  pbobject ruleKey = nullptr;  // the registry key of the rules' test; no input has it
  std::unique_ptr<testhost::NLua> lua;
  int inputs = 0;

  Host() : ext(TheExtension()) {
    vm.setLogging(false);
    window = vm.newObject(vm.addWindow("w_main"));
    thing = vm.newObject(vm.addUserObject("u_thing"));
    ruleKey = vm.newObject(vm.addUserObject("u_rulekey"));
  }

  // A new n_lua object, set up as the fuzzer expects it.
  void MakeObject() {
    vm.clearErrors();
    lua.reset(new testhost::NLua(vm, ext));
    if (lua->created() != PBX_OK) Fail("n_lua not created");
    lua->pushpowerobject(ruleKey);
    if (lua->dostring(kSetup) != 0 || lua->call("settable", {Value::Long(kRegistry)}).asLong() != 0)
      Fail("setup failed");
  }

  bool RuleForbids(pblong idx, bool write);
};

Host& NextHost() {
  static Host* host = nullptr;
  if (host == nullptr || host->inputs == kHostInputs) {
    delete host;
    host = new Host;
  }
  ++host->inputs;
  host->MakeObject();
  return *host;
}

// ---- Lua's own faults, refused by n_lua ----------------------------------------------------
//
// Two faults of Lua 5.3 itself, which stock Lua shows the same way (docs/n_lua.md); n_lua
// refuses exactly the calls that would plant them (-1, nothing changed), which the harness
// makes and checks:
//
// The LUABOX rule. lauxlib.c keeps the metatable of its buffer boxes in the registry as
// LUABOX; its __gc, boxgc, takes the finalized value for a box and dereferences null (or frees
// a pointer it never allocated) on anything else:
//   lua5.3 -e "local s = string.rep('x', 100000) setmetatable({}, debug.getregistry().LUABOX)"
// n_lua reaches it with nextkey(-1001000), which finds LUABOX among the registry's pairs once
// a large string was built, and then setmetatable with LUABOX's metatable on top.
//
// The CLIBS rule. loadlib.c keeps the libraries that require loaded in the registry table
// `_CLIBS`, under a light userdata key; its metatable's __gc, gctm, hands every integer entry
// to dlclose, a null one for anything that is no library handle:
//   lua5.3 -e "for k, v in pairs(debug.getregistry()) do if type(k) == 'userdata' then v[1] = 5 end end"
// n_lua reaches the table with nextkey(-1001000), and then settable on it (or setmetatable of
// its metatable on another table).
//
// The test runs in the state (kSetup); a state in which it cannot run (no room, its registry
// entry replaced by the input) answers false, and the call is not checked.

// True when n_lua must refuse the call for the value at idx: a settable target (write) or the
// metatable on top.
bool Host::RuleForbids(pblong idx, bool write) {
  testhost::NLua& l = *lua;
  pblong top = l.gettop();
  if (idx < 0 && idx != kRegistry) idx = top + idx + 1;
  if (idx < 1 || idx > top) return false;  // the registry, or a call that is refused anyway
  bool forbids = l.pushpowerobject(ruleKey) == 0 &&
                 l.call("gettable", {Value::Long(kRegistry)}).asLong() == kFunctionType &&
                 l.pushboolean(write) == 0 && l.call("scopy", {Value::Long(idx)}).asLong() == 0 &&
                 l.docall(2, 1) == 0 && l.toboolean(-1).second;
  l.spop(l.gettop() - top);
  return forbids;
}

pblong IndexArg(Input& in, testhost::NLua& lua) {
  const Index& i = in.pick(kIndices);
  if (i.relative == 0) return i.value;
  if (i.relative == kRaw) return static_cast<pblong>(in.u32());
  pblong top = lua.gettop();
  switch (i.relative) {
    case kTop: return top;
    case kAboveTop: return top + 1;
    case kFarAboveTop: return top + 1 + in.byte();
    case kBottom: return -top;
    default: return -top - 1;
  }
}

Value LongArg(Input& in, testhost::NLua& lua, const std::string& name) {
  if (name == "idx") return Value::Long(IndexArg(in, lua));
  if (name == "arr" || name == "rec")
    return Value::Long(in.chance(4) ? in.byte() : in.pick(kSizes));
  if (in.chance(8)) return Value::Long(static_cast<pblong>(in.u32()));
  if (in.chance(4)) return Value::Long(lua.gettop() + static_cast<int8_t>(in.byte()) % 3);
  return Value::Long(in.pick(kCounts));
}

// A host text of any bytes, or in Unicode mode of any units (two bytes each), lone surrogates
// and zeros included.
Value AnyText(Input& in) {
  std::string bytes = in.bytes(24);
#if defined(MOONBRIDGE_UNICODE)
  testhost::HostString units;
  for (size_t k = 0; k + 1 < bytes.size(); k += 2)
    units += static_cast<pbtchar>(static_cast<uint8_t>(bytes[k]) |
                                  static_cast<uint8_t>(bytes[k + 1]) << 8);
  return Value::String(units);
#else
  return Value::String(bytes);
#endif
}

Value StringArg(Input& in, const std::string& name) {
  if (name == "str") return Value::String(in.pick(kChunks));
  if (name == "path") return Value::String(in.pick(kPaths));
  if (in.chance(3)) return Value::String(in.pick(kChunks));
  return AnyText(in);
}

Value ObjectArg(Input& in, Host& host) {
  switch (in.byte() % 4) {
    case 0: return Value::NullObject();
    case 1: return Value::Object(host.window);
    case 2: return Value::Object(host.lua->handle());
    default: return Value::Object(host.thing);
  }
}

Value Arg(Input& in, Host& host, const testhost::DeclParam& p) {
  if (in.chance(16)) return Value::Null(p.type.type);
  if (p.type.isObject) return ObjectArg(in, host);
  switch (p.type.type) {
    case pbvalue_long: return LongArg(in, *host.lua, p.name);
    case pbvalue_boolean:
      return Value::BoolBits(in.chance(4) ? static_cast<pbboolean>(in.u16()) : in.pick(kBooleans));
    case pbvalue_double:
      return Value::Double(in.chance(4) ? static_cast<pbdouble>(static_cast<int32_t>(in.u32()))
                                        : in.pick(kDoubles));
    case pbvalue_string: return StringArg(in, p.name);
    default: return Value();
  }
}

void Check(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

// One method call; numbers past the declared ones go through the raw dispatch.
void CallOne(Input& in, Host& host) {
  testhost::NLua& lua = *host.lua;
  const std::vector<testhost::Declaration>& methods = host.ext.methods();
  pbmethodID mid = static_cast<pbmethodID>(in.byte() % (methods.size() + 3));
  if (mid >= methods.size()) {
    lua.invoke(mid == methods.size() + 2 ? 0xFFFF : mid);
    return;
  }
  const testhost::Declaration& m = methods[mid];
  std::vector<Value> args;
  for (const testhost::DeclParam& p : m.params) args.push_back(Arg(in, host, p));
  bool refused = (m.name == "setmetatable" && host.RuleForbids(-1, false)) ||
                 (m.name == "settable" &&
                  host.RuleForbids(static_cast<pblong>(args[0].integer()), true));
  pblong top = lua.gettop();
  testhost::Result r = lua.invoke(mid, args);
  Check(r.status == PBX_OK, m.line + ": status " + std::to_string(r.status));
  if (refused)
    Check(r.asLong() == -1 && lua.gettop() == top, m.line + ": a finalizing table was reached " + std::to_string(r.asLong()) + " " + std::to_string(top) + " " + std::to_string(lua.gettop()) + " idx " + std::to_string(args[0].integer()));
  Check(lua.gettop() >= 0, m.line + ": negative top");
}

void CheckHost(Host& host) {
  testhost::Vm& vm = host.vm;
  Check(vm.errors().empty(), "host error: " + (vm.errors().empty() ? "" : vm.errors()[0]));
  Check(vm.lentTexts() == 0, "a lent text was not given back");
  Check(vm.liveCallInfos() == 0, "a call information was not freed");
}

// The state still computes, and is left empty for the next input.
void CheckUsable(testhost::NLua& lua) {
  Check(lua.spop(lua.gettop()) == 0, "the stack could not be emptied");
  if (lua.dostring("return 40 + 2") != 0) return;  // _G may hold a trap the input set
  Check(lua.tolong(-1).second == 42, "the state no longer computes");
  lua.spop(lua.gettop());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::PlantedFinding();
  Input in(data, size);
  fuzz::SeedLua(in.u32());
  Host& host = NextHost();
  testhost::NLua& lua = *host.lua;
  for (int n = 0; n < kMaxCalls && in.more() && lua.alive(); ++n) CallOne(in, host);
  CheckHost(host);
  if (lua.alive()) CheckUsable(lua);
  CheckHost(host);
  lua.destroy();
  CheckHost(host);
  Check(host.vm.totalGlobalRefs() == 0, "a global reference was not given back");
  host.lua.reset();
  return 0;
}

// Fuzzes pbcall as Lua code drives it: each input is a sequence of pbcall calls with
// sessions real and forged, targets and operations of every `_pbtype` (in range and out),
// names and signatures that fit and that do not, recorded descriptors with forged group,
// class and object handles, descriptors whose metamethods raise, and call values of every Lua
// type, tables of items of one kind (with holes, in rows, of objects) among them; the shaped
// operations' optional keys (`_level`, `_missing`, `_wrap`), and bound functions made with
// routes of every shape and then called. The
// application holds global variables of every type and arrays of every element type, shared
// and instance variables that are arrays, objects and anys, and routines that take every type
// and an array of every element type, that re-enter the n_lua object and that destroy it.
//
// After every input: no call information or lent text is outstanding; and unless the input
// itself handed the host a handle it never issued, misplaced one, or released or closed
// something, the host recorded no error and Lua holds no reference it did not give back (a
// window opened through 43 keeps its own). Pointers of Lua's and of the bridge used as objects
// (the session, recorded class and group handles, a registry key) provoke nothing: the bridge
// must pass them as no object at all.
//
// The interpreter of the input is Lua code (kDriver) in the object's own state. Every input
// replays on its own: it runs on an n_lua object made for it, in an application whose every
// variable has been set back to its first value (see Host), and its first four bytes are the
// Lua string-hash seed (fuzz/replay.h); the driver reads the rest.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/input.h"
#include "fuzz/replay.h"
#include "testhost/testhost.h"

namespace {

using fuzz::Fail;
using testhost::CallContext;
using testhost::Value;
using testhost::Vm;

const char kDriver[] = R"(
local S, forged1, forged2, object, window = ...
local H = {forged1, forged2}  -- pointers handed over as objects that the host never issued
local R = {object, window}    -- real handles
-- Pointers that Lua holds and that are no objects: the session, a class and a group that a
-- descriptor recorded, the registry's light userdata key. The bridge must never hand one to
-- the host as an object, so using one as `_pbobject` provokes nothing.
-- Real groups and classes join R, misplaced or not, as Lua finds them.
local P = {S}
for _, d in ipairs({{_pbtype = 3, _name = 'u_thing'}, {_pbtype = 4, _name = 'w_main'},
                    {_pbtype = 2}}) do
  pbcall(S, d, {_pbtype = 20})
  for _, h in ipairs({d._pbclass, d._pbgroup}) do P[#P + 1], R[#R + 1] = h, h end
end
for k in pairs(debug.getregistry()) do
  if type(k) == 'userdata' then P[#P + 1] = k end
end
local sigs = {'LLL', 'SSS', 'L', 'Q', 'QIBNLUKEHFDMSOYTWA', 'QRL', 'QCu_thing.', 'LL', 'X', 42, ''}
local routines = {{'of_add', 'LLL'}, {'of_join', 'SSS'}, {'of_all', 'QIBNLUKEHFDMSOYTWA'},
  {'of_ref', 'QRL'}, {'of_obj', 'QCu_thing.'}, {'of_reenter', 'L'}, {'of_destroy', 'L'},
  {'ue_event', 'L'}, {'f_join', 'SSS'}, {'open', 'IRCwindow.'}, {'close', 'ICwindow.'},
  {'of_arrays', 'L[]L[]RS[]Cu_thing.[]'}, {'of_blob', 'LO'}, {'of_any', 'AA'}}
local vars = {'gl', 'gi', 'gui', 'gul', 'gll', 'gby', 'gch', 'gb', 'gr', 'gd', 'gdc', 'gs',
  'gblob', 'gdt', 'gtm', 'gdtm', 'ga', 'gao', 'ge', 'go', 'gthing', 'garr', 'ggrid', 'gsarr', 'gsgrid',
  'il', 'ioarr', 'ii', 'is', 'iblob', 'ia', 'io', 'iarr',
  'sl', 'ss', 'sblob', 'sarr', 'so', 'sa', 'missing', 42}
-- An array of every element type, global, and a routine that takes one: ga_L is a long[],
-- of_arr_L a routine 'QL[]'.
for c in ('IBNLUKEHFDMSOYTWA'):gmatch('.') do
  vars[#vars + 1] = 'ga_' .. c
  routines[#routines + 1] = {'of_arr_' .. c, 'Q' .. c .. '[]'}
end
vars[#vars + 1] = 'ga_C'
routines[#routines + 1] = {'of_arr_C', 'QCu_thing.[]'}
local LONG = string.rep('a long text ', 8)
local names = {'u_thing', 'w_main', 'missing', 'SystemFunctions', 42, ''}
local kinds = {2, 3, 4, 20, 21, 99, 0, -1, 2^31, 0/0, '3', 3.9, 1e300}
local codes = {20, 21, 22, 23, 24, 25, 26, 31, 32, 33, 41, 42, 43, 44, 27, 0, -1, 21.7, 'x', 2^40,
  51, 52, 53, 54, 55, 56, 57, 58, 59, 61, 62, 63}

return function(hex)
  local data = hex:gsub('..', function(h) return string.char(tonumber(h, 16)) end)
  local pos, provoked, opened, made = 0, false, false, {}
  local function b() pos = pos + 1 return data:byte(pos) or 0 end
  local function pick(t) return t[b() % #t + 1] end
  local function forged() provoked = true return pick(H) end
  -- A handle put in a descriptor by Lua itself: forged, or real and perhaps misplaced.
  local function handle() provoked = true if b() % 4 == 0 then return pick(H) end return pick(R) end
  local function text() local n = b() % 8 return data:sub(pos + 1, pos + n) end
  -- Items of one kind, so that a table can fit an array of some element type.
  local scalars = {
    function() return b() - 128 end, function() return (b() - 128) / 4 end,
    function() return b() % 2 == 0 end, function() return pick({'12', '-12.5', '1e3', 'x'}) end,
    text, function() return pick({'2024-02-29', '1999-12-31', '2024-02-30'}) end,
    function() return pick({'23:59:59.5', '00:00:00', '24:00:00'}) end,
    function() return pick({'2024-02-29 23:59:59', '2000-01-01 00:00:00.25'}) end,
    function() return #made > 0 and pick(made) or object end,
  }
  -- A sequence of up to four items, some of them holes.
  local function items(f)
    local t = {}
    for i = 1, b() % 5 do if b() % 6 > 0 then t[i] = f() end end
    return t
  end
  local function value()
    local k = b() % 24
    if k == 0 then return nil elseif k == 1 then return b() % 2 == 0
    elseif k == 2 then return b() - 128 elseif k == 3 then return pick({2^31, 2^53, -0.0, 0/0, 1/0, math.mininteger, math.maxinteger, 2^63, 1.5})
    elseif k == 4 then return pick({'', 'text', 'a\0b', '12', ' 0x10 ', '2024-02-29', '23:59:59.5', '2024-02-29 23:59:59', '1e400', '-12.5', LONG})
    elseif k == 5 then return text() elseif k == 6 then return {}
    elseif k == 7 then return {_pbobject = (#made > 0 and pick(made)._pbobject) or nil}
    elseif k == 8 then return {_pbobject = forged()} elseif k == 9 then return print
    elseif k == 10 then return coroutine.create(print) elseif k == 11 then return io.stdout
    elseif k == 12 then return forged()
    elseif k == 13 then return setmetatable({}, {__index = function() error('value') end})
    elseif k == 14 then return {_pbobject = pick(P)}
    elseif k == 15 then return items(pick(scalars))
    elseif k == 16 then local f = pick(scalars) return {items(f), items(f), b() % 2 == 0 and items(f) or nil}
    elseif k == 17 then return object
    else return b() end
  end
  -- A descriptor, and the code or kind it was given (a proxy's keys may raise when read).
  local function descriptor(codes_or_kinds)
    local code = pick(codes_or_kinds)
    local t = {_pbtype = code}
    if b() % 4 > 0 then t._name = pick(names) end
    local f = b() % 8
    if f == 0 then t._finished = true t._pbclass = handle() t._pbgroup = handle()
    elseif f == 1 then t._finished = true t._pbobject = handle() t._pbclass = handle()
    elseif f == 2 then t._pbobject = handle()
    elseif f == 4 then t._pbobject = pick(P)
    elseif f == 3 then
      local raw = t
      t = setmetatable({}, {__index = function(_, k) if b() % 8 == 0 then error('key ' .. k) end return raw[k] end})
    end
    return t, code
  end
  -- Real targets are likelier than forged ones: only they reach shared and instance variables.
  local function target()
    local k = b() % 10
    if k == 0 then return nil elseif k == 1 then return 'text'
    elseif k < 4 and #made > 0 then return pick(made)
    elseif k == 4 then return {_pbtype = 20, _pbobject = object}  -- its class, the host's to find
    elseif k == 5 then return {_pbtype = 3, _name = 'u_thing'} end
    return descriptor(kinds)
  end
  -- The keys that bound functions route by, and that their calls pass.
  local keyset = {'gl', 'il', 'of_add', 'LLL', 1, true}
  local operation, note
  -- The creating operations among the routes: 41 rewrites its descriptor as 41 always does,
  -- so the objects that routes create are given back with the others.
  local creating = {}
  -- A route's operation, counted as the main loop counts its own.
  local function routed()
    local op, code = operation(true)
    note(code)
    if code == 41 then creating[#creating + 1] = op end
    return op
  end
  -- A bound function's routes: by one key or two, to operations, pairs or plain values.
  local function routes(paired)
    local r = {}
    for _ = 1, b() % 4 do
      local route
      if b() % 4 == 0 then route = 5
      elseif paired then route = {target(), routed()}
      else route = routed() end
      if b() % 2 == 0 then r[pick(keyset)] = route else r[pick(keyset)] = {[pick(keyset)] = route} end
    end
    return r
  end
  -- The optional keys of the shaped operations, and (not inside a route) a binding's.
  local function extras(op, routed)
    local k = b() % 16
    if k == 0 then rawset(op, '_level', pick({1, 2, 0, -1, 'x', 1e9}))
    elseif k == 1 then rawset(op, '_missing', pick({'not here', 42}))
    elseif k == 2 then rawset(op, '_wrap', pick({function(h) return {h} end, error, 5}))
    elseif k < 5 and not routed then
      local paired = b() % 2 == 0
      -- Mostly what a binding takes, sometimes what it refuses.
      if b() % 8 > 0 then rawset(op, '_pbtype', 20) end
      rawset(op, '_bind', routes(paired))
      rawset(op, '_pairs', paired)
      rawset(op, '_from', pick({1, 2, 1, 2, 1, 2, 3, 'x'}))
      rawset(op, '_keys', pick({0, 1, 2, 3, 4, 1, 2, 5}))
      if b() % 2 == 0 then
        local count = function(...) return select('#', ...) end
        rawset(op, '_else', pick({count, error, count, error, count, 5}))
      end
    end
  end
  operation = function(routed)
    local op, code = descriptor(codes)
    local named = b() % 8
    if named < 4 then
      local r = pick(routines)
      rawset(op, '_name', r[1]) rawset(op, '_sign', r[2])
    elseif named < 7 then rawset(op, '_name', pick(vars)) rawset(op, '_sign', pick(sigs)) end
    if b() % 4 == 0 then rawset(op, '_strict', pick({false, true, 0})) end
    extras(op, routed)
    return op, code
  end
  local function session()
    local k = b() % 16
    if k == 0 then return forged() elseif k == 1 then return nil elseif k == 2 then return 5 end
    return S
  end
  note = function(code)
    if code == 42 or code == 44 then provoked = true end
    if code == 43 then opened = true end
  end
  for _ = 1, 24 do
    if pos >= #data then break end
    local s, t = session(), target()
    local op, code = operation()
    note(code)
    if rawget(op, '_bind') ~= nil and b() % 2 == 0 then t = nil end  -- the module binds so
    local n, v = b() % 5, {}
    for i = 1, n do v[i] = value() end
    local ok, bound = pcall(pbcall, s, t, op, table.unpack(v, 1, n))
    if ok and type(bound) == 'function' then
      for _ = 1, 1 + b() % 3 do pcall(bound, pick(keyset), pick(keyset), value(), value()) end
    end
    -- 41 rewrites its operation descriptor into the new object's target descriptor.
    if code == 41 and rawget(op, '_pbobject') then made[#made + 1] = op end
  end
  for _, op in ipairs(creating) do
    if rawget(op, '_pbobject') then made[#made + 1] = op end
  end
  -- What Lua created it gives back (through plain descriptors: a proxy's keys may raise),
  -- unless the input already did, which counts as provoked.
  for _, m in ipairs(made) do
    pcall(pbcall, S, {_finished = true, _pbobject = rawget(m, '_pbobject')}, {_pbtype = 42})
  end
  return provoked, opened
end
)";

const testhost::Extension& TheExtension() {
  static testhost::Extension* ext = new testhost::Extension;  // loaded once per process
  if (!ext->loaded()) Fail("extension not loaded: " + ext->error());
  return *ext;
}

// The application, made once for many inputs (and anew every kAppInputs, so that the objects
// that inputs leave behind do not pile up): before each input every variable is set back to
// its first value, so an input finds the application as the first one found it. What an
// earlier input made (objects, windows) no later one can reach: nothing refers to it.
const int kAppInputs = 256;

struct Variable {
  enum Owner { Global, Shared, Field, WindowField } owner;
  std::string name;
  Value first;
};

struct Host {
  const testhost::Extension& ext;
  Vm vm;
  std::unique_ptr<testhost::NLua> lua;
  std::vector<pbobject> forged;  // two
  std::vector<pbobject> real;    // an object and a window
  std::vector<Variable> variables;
  int inputs = 0;

  Host() : ext(TheExtension()) {
    // FUZZ_LOG=1 keeps the host's call log, which a finding then prints.
    vm.setLogging(std::getenv("FUZZ_LOG") != nullptr);
    InstallApplication();
  }

  void InstallApplication();
  void Reset();
  void MakeObject();
};

// The host for the next input: the application as it was made, and a new n_lua object.
Host& NextHost() {
  static Host* host = nullptr;
  if (host == nullptr || host->inputs == kAppInputs) {
    delete host;
    host = new Host;
  }
  ++host->inputs;
  host->Reset();
  host->MakeObject();
  return *host;
}

void Host::Reset() {
  for (const Variable& v : variables) {
    switch (v.owner) {
      case Variable::Global: vm.setGlobal(v.name, v.first); break;
      case Variable::Shared: vm.setShared(vm.group("u_thing"), v.name, v.first); break;
      case Variable::Field: vm.setField(real[0], v.name, v.first); break;
      case Variable::WindowField: vm.setField(real[1], v.name, v.first); break;
    }
  }
  vm.clearErrors();
  vm.clearLog();
}

const char kEveryType[] = "QIBNLUKEHFDMSOYTWA";
// The element types of the arrays ga_<letter> and the routines of_arr_<letter>.
const char kArrayTypes[] = "IBNLUKEHFDMSOYTW";

pbuint ElementType(char letter) {
  return testhost::ParseSignature(std::string("Q") + letter).params.at(0).type.type;
}

void AddVariables(Host& h, pbclass thing) {
  Vm& vm = h.vm;
  const std::pair<const char*, Value> globals[] = {
      {"gl", Value::Long(1)},          {"gi", Value::Int(-2)},
      {"gui", Value::Uint(3)},         {"gul", Value::Ulong(4)},
      {"gll", Value::LongLong(-5)},    {"gby", Value::Byte(6)},
      {"gch", Value::Char('A')},       {"gb", Value::Bool(true)},
      {"gr", Value::Real(1.5f)},       {"gd", Value::Double(2.5)},
      {"gdc", Value::Decimal("12.50")}, {"gs", Value::String("moon")},
      {"gblob", Value::Blob(std::string("a\0b", 3))}, {"gdt", Value::Date(2024, 1, 31)},
      {"gtm", Value::Time(1, 2, 3.5)}, {"gdtm", Value::DateTime(2026, 1, 2, 3, 4, 5)},
      {"ge", Value::Enum(3)},          {"go", Value::Object(nullptr)},
      {"garr", Value::Array(pbvalue_long, {Value::Long(1)})},
      {"ggrid", Value::BoundedArray(pbvalue_double, {{1, 2}, {0, 2}})},
      {"gsarr", Value::Array(pbvalue_string, {Value::String("a")})},
      {"gsgrid", Value::BoundedArray(pbvalue_string, {{1, 2}, {1, 2}})},
      {"ga_A", Value::Array(pbvalue_any, {Value::Long(1), Value::String("x"), Value()})},
  };
  std::vector<Variable>& keep = h.variables;
  for (const auto& g : globals) {
    vm.addGlobal(g.first, g.second);
    keep.push_back({Variable::Global, g.first, g.second});
  }
  vm.addGlobal("ga", pbvalue_any, Value::Long(7));
  keep.push_back({Variable::Global, "ga", Value::Long(7)});
  for (const char* c = kArrayTypes; *c; ++c) {
    pbuint type = ElementType(*c);
    Value first = Value::Array(type, {Value::Initial(type), Value::Null(type)});
    std::string name = std::string("ga_") + *c;
    vm.addGlobal(name, first);
    keep.push_back({Variable::Global, name, first});
  }
  const std::pair<const char*, Value> fields[] = {
      {"il", Value::Long(1)}, {"ii", Value::Int(1)}, {"is", Value::String("x")},
      {"iblob", Value::Blob("xyz")}, {"io", Value::NullObject()},
      {"ioarr", Value::ObjectArray({}, "u_thing")},
      {"iarr", Value::Array(pbvalue_string, {Value::String("i")})}};
  for (const auto& f : fields) {
    vm.addField(thing, f.first, f.second);
    keep.push_back({Variable::Field, f.first, f.second});
  }
  vm.addField(thing, "ia", pbvalue_any, Value::String("any"));
  keep.push_back({Variable::Field, "ia", Value::String("any")});
  const std::pair<const char*, Value> shared[] = {
      {"sl", Value::Long(2)}, {"ss", Value::String("shared")}, {"sblob", Value::Blob("")},
      {"sarr", Value::Array(pbvalue_long, {Value::Long(2), Value::Null(pbvalue_long)})},
      {"so", Value::NullObject()}};
  for (const auto& v : shared) {
    vm.addShared(vm.group("u_thing"), v.first, v.second);
    keep.push_back({Variable::Shared, v.first, v.second});
  }
  vm.addShared(vm.group("u_thing"), "sa", pbvalue_any, Value::Long(5));
  keep.push_back({Variable::Shared, "sa", Value::Long(5)});
}

void AddRoutines(Host& h, pbclass thing) {
  Vm& vm = h.vm;
  Host* host = &h;
  vm.addFunction(thing, "of_add", "LLL", [](Vm&, CallContext& c) {
    c.setResult(Value::Long(static_cast<pblong>(c.arg(0).integer() + c.arg(1).integer())));
  });
  vm.addFunction(thing, "of_join", "SSS", [](Vm&, CallContext& c) {
    c.setResult(Value::String(c.arg(0).units() + c.arg(1).units()));
  });
  vm.addFunction(thing, "of_all", kEveryType, [](Vm&, CallContext&) {});
  vm.addFunction(thing, "of_ref", "QRL", [](Vm&, CallContext& c) { c.setArg(0, Value::Long(9)); });
  vm.addFunction(thing, "of_obj", "QCu_thing.", [](Vm&, CallContext&) {});
  vm.addFunction(thing, "of_arrays", "L[]L[]RS[]Cu_thing.[]", [](Vm&, CallContext& c) {
    c.setArg(1, Value::Array(pbvalue_string, {Value::String("back")}));
    c.setResult(c.arg(0));
  });
  // PowerBuilder code that calls back into the same n_lua object, as the VM allows.
  vm.addFunction(thing, "of_reenter", "L", [host](Vm&, CallContext& c) {
    testhost::NLua& lua = *host->lua;
    pblong top = lua.gettop();
    lua.dostring("return pbcall(S, {_pbtype = 3, _name = 'u_thing'}, {_pbtype = 23, _name = 'sl'})");
    lua.pushnil();
    lua.spop(lua.gettop() - top);
    c.setResult(Value::Long(top));
  });
  vm.addFunction(thing, "of_destroy", "L", [host](Vm&, CallContext&) { host->lua->destroy(); });
  // Each keeps the array it was given in the global of its type, where a read finds it.
  for (const char* c = kEveryType + 1; *c; ++c) {
    std::string letter(1, *c), global = "ga_" + letter;
    vm.addFunction(thing, "of_arr_" + letter, "Q" + letter + "[]",
                   [global](Vm& vm, CallContext& c) { vm.setGlobal(global, c.arg(0)); });
  }
  vm.addFunction(thing, "of_arr_C", "QCu_thing.[]",
                 [](Vm& vm, CallContext& c) { vm.setGlobal("ga_C", c.arg(0)); });
  vm.addFunction(thing, "of_blob", "LO", [](Vm&, CallContext& c) {
    c.setResult(Value::Long(static_cast<pblong>(c.arg(0).bytes().size())));
  });
  vm.addFunction(thing, "of_any", "AA", [](Vm&, CallContext& c) { c.setResult(c.arg(0)); });
  vm.addEvent(thing, "ue_event", "L", [](Vm&, CallContext& c) { c.setResult(Value::Long(7)); });
  vm.addGlobalFunction("f_join", "SSS", [](Vm&, CallContext& c) {
    c.setResult(Value::String(c.arg(0).units() + c.arg(1).units()));
  });
}

void Host::InstallApplication() {
  pbclass thing = vm.addUserObject("u_thing");
  AddVariables(*this, thing);
  AddRoutines(*this, thing);
  pbclass main = vm.addWindow("w_main");
  vm.addField(main, "is_title", Value::String("Main"));
  variables.push_back({Variable::WindowField, "is_title", Value::String("Main")});
  pbobject window = vm.newObject(main), object = vm.newObject(thing);
  vm.addGlobal("gthing", Value::Object(object));
  variables.push_back({Variable::Global, "gthing", Value::Object(object)});
  vm.addGlobal("gao", pbvalue_any, Value::Object(object));
  variables.push_back({Variable::Global, "gao", Value::Object(object)});
  Value things = Value::ObjectArray({Value::Object(object), Value::NullObject()}, "u_thing");
  vm.addGlobal("ga_C", things);
  variables.push_back({Variable::Global, "ga_C", things});
  // The objects, handed over as PowerBuilder hands objects over (pushpowerobject); the driver
  // adds the groups and classes that resolution records.
  real = {object, window};
  // Pointers that the host hands over as objects though it never issued them.
  forged = {reinterpret_cast<pbobject>(1), reinterpret_cast<pbobject>(0xdeadbeef)};
}

// The setup chunk: a `pbcall` module to require, and the driver's factory. It is compiled once
// per process into a binary chunk in a file of its own, which every input's state loads with
// dofile: undumping costs a fraction of parsing. The file has no name from the start: it is
// reached through the descriptor the process keeps open, so no run leaves it behind, not even
// one that a finding aborts.
const std::string& SetupFile() {
  static std::string* path = nullptr;
  if (path != nullptr) return *path;
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/pbcall_fuzz_setup_XXXXXX";
  int fd = mkstemp(&name[0]);
  if (fd < 0) Fail("no file for the setup chunk");
  unlink(name.c_str());
  path = new std::string("/proc/self/fd/" + std::to_string(fd));
  testhost::Vm vm;
  testhost::NLua lua(vm, TheExtension());
  std::string source = std::string(
      "package.preload.pbcall = function() return {session = function(s) S = s end} end\n"
      "return function(...)\n") + kDriver + "\nend";
  lua.pushstring(*path);
  lua.setglobal("PATH");
  lua.pushstring(source);
  lua.setglobal("SOURCE");
  if (lua.dostring("local f = assert(io.open(PATH, 'wb')) "
                   "f:write(string.dump(assert(load(SOURCE, '=driver')))) f:close()") != 0)
    Fail("setup chunk not compiled: " + lua.tostring(-1).second);
  return *path;
}

// The n_lua object with its session handed over and the driver as the global `drive`.
void Host::MakeObject() {
  lua.reset(new testhost::NLua(vm, ext));
  if (lua->created() != PBX_OK) Fail("n_lua not created");
  if (lua->dofile(SetupFile()) != 0 || lua->enablecall(true) != 0)
    Fail("setup failed: " + lua->tostring(-1).second);
  lua->getglobal("S");
  for (pbobject h : forged) lua->pushpowerobject(h);
  for (pbobject h : real) lua->pushpowerobject(h);
  if (lua->docall(5, 1) != 0) Fail("driver: " + lua->tostring(-1).second);
  lua->setglobal("drive");
}

std::string Hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

void Check(Host& host, bool ok, const std::string& what) {
  if (ok) return;
  std::fputs(host.vm.logText().c_str(), stderr);
  Fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  fuzz::Input in(data, size);
  fuzz::SeedLua(in.u32());
  const size_t skip = size < 4 ? size : 4;
  Host& host = NextHost();
  fuzz::PlantedFinding();  // here, where a finding of the input's own would be
  testhost::NLua& lua = *host.lua;
  Vm& vm = host.vm;
  int refs = vm.totalGlobalRefs();
  lua.getglobal("drive");
  lua.pushstring(Hex(data + skip, size - skip));
  pblong status = lua.docall(1, 2);
  bool provoked = true, opened = true;
  if (lua.alive()) {
    Check(host, status == 0, "the driver failed: " + lua.tostring(-1).second);
    provoked = lua.toboolean(-2).second;
    opened = lua.toboolean(-1).second;
    lua.spop(lua.gettop());
    Check(host, lua.gettop() == 0, "the stack could not be emptied");
  }
  lua.destroy();
  Check(host, vm.liveCallInfos() == 0, "a call information was not freed");
  Check(host, vm.lentTexts() == 0, "a lent text was not given back");
  if (!provoked) {
    Check(host, vm.errors().empty(),
          "host error: " + (vm.errors().empty() ? "" : vm.errors()[0]));
  }
  // A window that 43 opened keeps its reference: its handle never reached Lua.
  if (!provoked && !opened) {
    Check(host, vm.totalGlobalRefs() == refs, "a global reference was not given back");
  }
  host.lua.reset();
  return 0;
}

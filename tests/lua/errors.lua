-- Every error the module raises: what it says, and that it points at the caller's line.
local check = require('check')
local raises = check.raises

local c = pb.create('u_counter')
local w = pb.open('w_main')
local counter = pb.class('u_counter')

local cases = {
  {"no global function 'f_nothere' with signature 'LL'", function() pb.func('f_nothere', 'LL')(1) end},
  -- A boolean result reaches Lua whenever the routine runs, false included.
  {"no global function 'f_nothere' with signature 'BS'", function() pb.func('f_nothere', 'BS')('x') end},
  -- A function that is there, but not with that signature, is not there.
  {"no global function 'f_add' with signature 'LL'", function() pb.func('f_add', 'LL')(1) end},
  {"no system function 'nothere' with signature 'ISS'", function() pb.system('nothere', 'ISS')('a', 'b') end},
  {"u_counter has no function 'of_nothere' with signature 'LL'", function() c:call('of_nothere', 'LL', 1) end},
  -- An event is not a function, and a function is not an event.
  {"u_counter has no function 'ue_reset' with signature 'L'", function() c:call('ue_reset', 'L') end},
  {"u_counter has no event 'of_value' with signature 'L'", function() c:event('of_value', 'L') end},
  {"u_counter has no event 'ue_nothere' with signature 'LL'", function() c:event('ue_nothere', 'LL', 1) end},
  {"class u_counter has no function 'of_nothere' with signature 'L'", function() counter:call('of_nothere', 'L') end},
  {"no global variable 'gl_nothere'", function() local _ = pb.global.gl_nothere end},
  {"class u_counter has no shared variable 'sl_nothere'", function() local _ = counter.sl_nothere end},
  {"u_counter has no instance variable 'il_nothere'", function() local _ = c.il_nothere end},
  {"u_counter has no instance variable 'il_nothere'", function() c:get('il_nothere') end},
  {"w_main has no instance variable 'is_nothere'", function() local _ = w.is_nothere end},
  {"PowerBuilder variables have names: 1 is none", function() local _ = pb.global[1] end},
  -- Strict conversion: the routine or variable, the parameter, both types.
  {"f_add: parameter 1 expects a long, got float 1.5", function() pb.func('f_add', 'LLL')(1.5, 2) end},
  {"f_add: parameter 2 expects a long, got string '2'", function() pb.func('f_add', 'LLL')(1, '2') end},
  {"f_add: the result has the unknown type letter 'l' (signature 'lll')", function() pb.func('f_add', 'lll')(1, 2) end},
  {"f_greet: parameter 1 expects a string, got integer 53", function() pb.func('f_greet', 'SS')(53) end},
  {"f_counter_value: parameter 1 expects an object, got integer 7", function() pb.func('f_counter_value', 'LCu_counter.')(7) end},
  {"of_increment: parameter 1 expects a long, got boolean true", function() c:call('of_increment', 'LL', true) end},
  {"gl_total expects a long, got float 0.5", function() pb.global.gl_total = 0.5 end},
  {"gi_count expects an int, got integer 70000", function() pb.global.gi_count = 70000 end},
  {"il_value expects a long, got string 'x'", function() c.il_value = 'x' end},
  {"no global variable 'gl_nothere'", function() pb.global.gl_nothere = 1 end},
  {"no instance variable 'il_nothere'", function() c.il_nothere = 1 end},
  {"gl_values item [2] expects a long, got string 'x'", function() pb.global.gl_values = {1, 'x'} end},
  {"gd_grid item [3] lies outside the array's bounds: dimension 1 holds 2 items (1 to 2)", function() pb.global.gd_grid = {{}, {}, {}} end},
  {"f_sum: parameter 1 item [1] expects a long, got float 0.5", function() pb.func('f_sum', 'LL[]')({0.5}) end},
  {"no global function 'f_log' with signature 'QL'", function() pb.func('f_log', 'QL')(1) end},
  {"global has no array variable 'gl_total'", function() pb.bounds('gl_total') end},
  {"PowerBuilder variables have names: 2 is none", function() c[2] = 0 end},
  {"no user object class 'u_nothere'", function() pb.create('u_nothere') end},
  {"no user object class 'w_main'", function() pb.class('w_main') end},
  {"no window class 'w_nothere'", function() pb.open('w_nothere') end},
  {"no window class 'u_counter'", function() pb.windowclass('u_counter') end},
  {"pb.create: a class name is needed", function() pb.create() end},
  {"pb.open: a class name is needed", function() pb.open(42) end},
  {"class u_counter is no window class", function() counter:open() end},
  {"window class w_main: windows are opened (pb.open), not created", function() pb.windowclass('w_main'):create() end},
  {"a class value is needed (pb.class or pb.windowclass)", function() counter.create({}) end},
  {"pb.func: a name and a signature are needed, as in ('f_add', 'LLL')", function() pb.func('f_add') end},
  {"pb.system: a name and a signature are needed, as in ('f_add', 'LLL')", function() pb.system('messagebox', '') end},
  {"call: a name and a signature are needed, as in ('f_add', 'LLL')", function() c:call('of_value') end},
  {"event: a name and a signature are needed, as in ('f_add', 'LLL')", function() c:event(nil, 'L') end},
  {"call: an object value is needed (o:call(...))", function() c.call(counter, 'of_value', 'L') end},
  {"destroy: an object value is needed (o:destroy(...))", function() c.destroy() end},
  {"destroy: w_main was not made by pb.create, so Lua holds no reference to give back", function() w:destroy() end},
  {"close: u_counter was not made by pb.open, so Lua holds no reference to give back", function() c:close() end},
}
for _, case in ipairs(cases) do raises(case[1], case[2]) end

-- An object read from a variable holds no reference of Lua's: destroying it would give back
-- one that Lua never took. (So does a window that attach hands over: module_test.cpp.)
local found = pb.func('f_findwindow', 'BS')('w_main') and pb.global.gw_found
raises("destroy: object gw_found was not made by pb.create, so Lua holds no reference to give back", function() found:destroy() end)

-- Once destroyed or closed, a value is spent.
c:destroy()
w:close()
local spent = {
  {"u_counter was destroyed", function() local _ = c.il_value end},
  {"u_counter was destroyed", function() c.il_value = 1 end},
  {"u_counter was destroyed", function() c:call('of_value', 'L') end},
  {"u_counter was destroyed", function() c:event('ue_reset', 'L') end},
  {"u_counter was destroyed", function() c:destroy() end},
  {"w_main was closed", function() w:close() end},
  {"w_main was closed", function() local _ = w.is_title end},
  -- The reference went back with the first close: no other value of the window has one.
  {"close: object gw_found was not made by pb.open, so Lua holds no reference to give back", function() found:close() end},
}
for _, case in ipairs(spent) do raises(case[1], case[2]) end

-- The module loaded where there is no bridge, and before any session.
local path = debug.getinfo(require('pbcall').session, 'S').source:sub(2)
local function fresh(bridge)
  local env = setmetatable({pbcall = bridge}, {__index = _G})
  return assert(loadfile(path, 't', env))()
end
local nobridge = fresh(false)
raises("this Lua state has no bridge function pbcall", function() nobridge.func('f_add', 'LLL')(1, 2) end)
local nosession = fresh(pbcall)
raises("no PowerBuilder session yet: n_lua.enablecall(true) hands it over", function() local _ = nosession.global.gl_total end)
nosession.session(pb.s)
assert(nosession.global.gs_appname == 'moonbridge demo')
print('errors.lua: passed')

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
  {"no global variable 'gl_nothere' (or it is an array)", function() local _ = pb.global.gl_nothere end},
  {"class u_counter has no shared variable 'sl_nothere' (or it is an array)", function() local _ = counter.sl_nothere end},
  {"u_counter has no instance variable 'il_nothere' (or it is an array)", function() local _ = c.il_nothere end},
  {"u_counter has no instance variable 'il_nothere' (or it is an array)", function() c:get('il_nothere') end},
  {"w_main has no instance variable 'is_nothere' (or it is an array)", function() local _ = w.is_nothere end},
  {"PowerBuilder variables have names: 1 is none", function() local _ = pb.global[1] end},
  {"PowerBuilder variables have names: 2 is none", function() c[2] = 0 end},
  {"no user object class 'u_nothere'", function() pb.create('u_nothere') end},
  {"no user object class 'w_main'", function() pb.class('w_main') end},
  {"no window class 'w_nothere'", function() pb.open('w_nothere') end},
  {"no window class 'u_counter'", function() pb.windowclass('u_counter') end},
  {"pb.create: a class name is needed", function() pb.create() end},
  {"pb.open: a class name is needed", function() pb.open(42) end},
  {"class u_counter is no window class", function() counter:open() end},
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
local path = assert(package.searchpath('pbcall', package.path))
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

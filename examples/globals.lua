-- Reading and writing PowerBuilder variables from Lua: the demo application's globals, a
-- shared variable of the class u_counter and an instance variable of one u_counter object.
--   moonbridge-run examples/globals.lua
local pb = require('pbcall')

-- Operation descriptors for one variable: reading and writing, by family.
local READ = {global = 21, shared = 23, instance = 25}

local function get(family, target, name)
  return pbcall(pb.s, target, {_pbtype = READ[family], _name = name})
end

-- Passes the value as the last argument: pbcall hands back what it stored, as Lua left it.
local function set(family, target, name, value)
  return pbcall(pb.s, target, {_pbtype = READ[family] + 1, _name = name}, value)
end

local function show(name, value)
  print(string.format('  %-12s %-8s %s', name, math.type(value) or type(value), tostring(value)))
end

print('globals as the application started them:')
for _, name in ipairs({'gs_appname', 'gi_count', 'gl_total', 'gd_rate', 'gb_enabled',
                       'gdt_started', 'gdc_price'}) do
  show(name, get('global', nil, name))
end

-- Each variable converts by its own type: an int wraps at 16 bits, a string takes a number as
-- its text, a datetime and a decimal take their text forms.
set('global', nil, 'gi_count', 70000)
assert(get('global', nil, 'gi_count') == 4464)
set('global', nil, 'gl_total', 20 + 22)
assert(get('global', nil, 'gl_total') == 42)
set('global', nil, 'gd_rate', 0.125)
assert(get('global', nil, 'gd_rate') == 0.125)
set('global', nil, 'gb_enabled', false)
assert(get('global', nil, 'gb_enabled') == false)
assert(set('global', nil, 'gs_appname', 2026) == '2026')
assert(get('global', nil, 'gs_appname') == '2026')
set('global', nil, 'gdt_started', '2026-12-24 18:00:00.500000')
assert(get('global', nil, 'gdt_started') == '2026-12-24 18:00:00.500000')
set('global', nil, 'gdc_price', '99.95')
assert(get('global', nil, 'gdc_price') == '99.95')
-- No text makes the variable null, and a null variable reads as nil.
set('global', nil, 'gdc_price', nil)
assert(get('global', nil, 'gdc_price') == nil)

print('globals after the writes:')
for _, name in ipairs({'gs_appname', 'gi_count', 'gl_total', 'gd_rate', 'gb_enabled',
                       'gdt_started', 'gdc_price'}) do
  show(name, get('global', nil, name))
end

-- A shared variable belongs to the class's group; the target descriptor keeps its resolution.
local counter = pb.userobject('u_counter')
set('shared', counter, 'sl_instances', 3)
assert(get('shared', counter, 'sl_instances') == 3)
show('sl_instances', get('shared', counter, 'sl_instances'))

-- An instance variable belongs to an object: create one, use it, release it.
local obj = pbcall(pb.s, counter, {_pbtype = 41})
set('instance', obj, 'il_value', 41)
local value = pbcall(pb.s, obj, {_pbtype = 32, _name = 'of_increment', _sign = 'LL'}, 1)
assert(value == 42 and get('instance', obj, 'il_value') == 42)
show('il_value', get('instance', obj, 'il_value'))
pbcall(pb.s, obj, {_pbtype = 42})

print('globals.lua: done')

-- Variables through the module: globals by name, shared variables through class values,
-- instance variables through object values.
local check = require('check')

-- Reads give each variable's own type; null reads as nil.
local reads = {
  {'gs_appname', 'moonbridge demo'}, {'gi_count', 0}, {'gl_total', 0}, {'gd_rate', 0.5},
  {'gb_enabled', true}, {'gdt_started', '2026-01-02 03:04:05'}, {'gdc_price', '12.50'},
  {'gw_found', nil},
}
for _, case in ipairs(reads) do
  local v = pb.global[case[1]]
  assert(v == case[2], case[1] .. ' read as ' .. tostring(v))
end
assert(math.type(pb.global.gl_total) == 'integer')

-- Writes take values that fit the variable's type (errors.lua has those that do not); nil
-- makes a variable null. Not strict, they convert as the bridge's protocol does.
local writes = {
  {'gl_total', 42, 42}, {'gi_count', -7, -7}, {'gs_appname', 'x', 'x'},
  {'gb_enabled', false, false}, {'gd_rate', 0.125, 0.125}, {'gdc_price', '99.95', '99.95'},
  {'gdt_started', '2026-12-24 18:00:00', '2026-12-24 18:00:00'}, {'gdc_price', nil, nil},
  {'gl_total', nil, nil}, {'gl_total', 12.0, 12},
  {'gi_count', 70000, 4464, false}, {'gs_appname', 2026, '2026', false}, {'gl_total', 3.5, 0, false},
}
for _, case in ipairs(writes) do
  pb.strict(case[4] ~= false)
  pb.global[case[1]] = case[2]
  local v = pb.global[case[1]]
  assert(v == case[3], case[1] .. ' = ' .. tostring(case[2]) .. ' read back as ' .. tostring(v))
end
pb.strict(true)

-- Shared variables belong to the class; the class value is made once.
local counter = pb.class('u_counter')
assert(pb.class('u_counter') == counter and pb.class('U_COUNTER') == counter)
counter.sl_instances = 3
assert(counter.sl_instances == 3 and pb.class('u_counter').sl_instances == 3)
assert(tostring(counter) == 'class u_counter')

-- Instance variables belong to each object.
local a, b = pb.create('u_counter'), pb.create('u_counter')
a.il_value = 41
assert(a.il_value == 41 and b.il_value == 0)
b:set('il_value', 7)
assert(b:get('il_value') == 7)

-- An object-holding variable reads as an object value once it holds one.
local w = pb.open('w_main')
assert(pb.func('f_findwindow', 'BS')('w_main'))  -- the demo's: the window into gw_found
local found = pb.global.gw_found
assert(found == w and found.is_title == 'Main')
w:close()
a:destroy()
b:destroy()
print('variables.lua: passed')

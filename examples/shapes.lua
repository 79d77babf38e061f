-- Arrays, by-reference results, objects as arguments and strict conversion: the operation
-- codes 51 to 59 and 61 to 63, beyond the protocol's table.
--   moonbridge-run examples/shapes.lua
local pb = require('pbcall')

local function show(v)
  if type(v) ~= 'table' then return tostring(v) end
  local out = {}
  for i = 1, #v do out[i] = show(v[i]) end
  return '{' .. table.concat(out, ', ') .. '}'
end

-- 51 reads a variable as 21 does, and an array as a Lua sequence: index 1 is its first item.
local values = pbcall(pb.s, nil, {_pbtype = 51, _name = 'gl_values'})
assert(show(values) == '{1, 2, 3}')
print('gl_values = ' .. show(values))

-- 52 writes one; the whole array is replaced. A bounded array of two dimensions is a table of
-- rows, and 57 tells its bounds.
pbcall(pb.s, nil, {_pbtype = 52, _name = 'gs_names'}, {'ada', 'grace'})
assert(show(pbcall(pb.s, nil, {_pbtype = 51, _name = 'gs_names'})) == '{ada, grace}')
pbcall(pb.s, nil, {_pbtype = 52, _name = 'gd_grid'}, {{1, 2, 3}, {4, 5, 6}})
local grid = pbcall(pb.s, nil, {_pbtype = 51, _name = 'gd_grid'})
assert(grid[2][3] == 6.0)
local bounds = pbcall(pb.s, nil, {_pbtype = 57, _name = 'gd_grid'})
assert(show(bounds) == '{{1, 2}, {1, 3}}' and bounds.bounded)
print('gd_grid = ' .. show(grid) .. ', bounds ' .. show(bounds))

-- A table that does not fit is an error that names the item; the variable keeps its value.
local ok, err = pcall(pbcall, pb.s, nil, {_pbtype = 52, _name = 'gd_grid'}, {{}, {}, {}, {}})
assert(not ok and err:find('gd_grid item [3] lies outside', 1, true), err)
print(err)

-- 61 calls a global function (62 an object function, 63 an event) with arrays and objects
-- among its arguments; it returns the result, then the by-reference parameters.
local f_sum = {_pbtype = 61, _name = 'f_sum', _sign = 'LL[]'}
assert(pbcall(pb.s, nil, f_sum, {4, 5, 6}) == 15)
local f_range = {_pbtype = 61, _name = 'f_range', _sign = 'L[]L'}
assert(show(pbcall(pb.s, nil, f_range, 3)) == '{1, 2, 3}')
local f_split = {_pbtype = 61, _name = 'f_split', _sign = 'BSRSRS'}
local split, head, tail = pbcall(pb.s, nil, f_split, 'moon,bridge')
assert(split == true and head == 'moon' and tail == 'bridge')
print('f_split("moon,bridge") = ' .. tostring(split) .. ', ' .. head .. ', ' .. tail)

local counter = pbcall(pb.s, pb.userobject('u_counter'), {_pbtype = 41})
pbcall(pb.s, counter, {_pbtype = 32, _name = 'of_increment', _sign = 'LL'}, 7)
local f_counter_value = {_pbtype = 61, _name = 'f_counter_value', _sign = 'LCu_counter.'}
assert(pbcall(pb.s, nil, f_counter_value, counter) == 7)  -- a descriptor with _pbobject
assert(pbcall(pb.s, nil, f_counter_value, nil) == nil)     -- the null object
pbcall(pb.s, counter, {_pbtype = 42})

-- The object and class counterparts: 62 calls an object function and 63 triggers an event
-- (each returns the result, then any by-reference parameters); 55 and 56 read and write an
-- instance variable, 53 and 54 a shared one, strictly; 59 and 58 tell their bounds, which for
-- a variable that holds no array are no dimensions at all.
local counter_class = pb.userobject('u_counter')
local c = pbcall(pb.s, counter_class, {_pbtype = 41})
assert(pbcall(pb.s, c, {_pbtype = 62, _name = 'of_increment', _sign = 'LL'}, 4) == 4)
assert(pbcall(pb.s, c, {_pbtype = 63, _name = 'ue_changed', _sign = 'LL'}, 3) == 7)
pbcall(pb.s, c, {_pbtype = 56, _name = 'il_value'}, 40)
assert(pbcall(pb.s, c, {_pbtype = 55, _name = 'il_value'}) == 40)
ok, err = pcall(pbcall, pb.s, c, {_pbtype = 56, _name = 'il_value'}, 'forty')
assert(not ok and err:find("il_value expects a long, got string 'forty'", 1, true), err)
pbcall(pb.s, counter_class, {_pbtype = 54, _name = 'sl_instances'}, 1)
assert(pbcall(pb.s, counter_class, {_pbtype = 53, _name = 'sl_instances'}) == 1)
assert(show(pbcall(pb.s, c, {_pbtype = 59, _name = 'il_value'})) == '{}')
assert(show(pbcall(pb.s, counter_class, {_pbtype = 58, _name = 'sl_instances'})) == '{}')
pbcall(pb.s, c, {_pbtype = 42})
print('u_counter: of_increment, ue_changed, il_value and sl_instances through 53 to 63')

-- Strictly (unless `_strict` is false) a value must fit its parameter as it stands.
local f_add = {_pbtype = 61, _name = 'f_add', _sign = 'LLL'}
ok, err = pcall(pbcall, pb.s, nil, f_add, 1.5, 2)
assert(not ok and err == 'f_add: parameter 1 expects a long, got float 1.5', err)
print(err)
local lenient = {_pbtype = 61, _name = 'f_add', _sign = 'LLL', _strict = false}
assert(pbcall(pb.s, nil, lenient, 1.5, 2) == 2)  -- the protocol's conversion: 1.5 gives 0

-- A routine that is not there runs nothing: pbcall gives back its last argument.
local nothere = {_pbtype = 61, _name = 'f_nothere', _sign = 'L'}
assert(pbcall(pb.s, nil, nothere, 'last') == 'last')
print('shapes.lua: arrays, references, objects and strict conversion')

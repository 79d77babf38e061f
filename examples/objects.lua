-- PowerBuilder objects from Lua: looking up a class ahead (operation 20), creating a
-- u_counter (41), calling its functions (32), triggering its event (33), its instance variable
-- (25, 26), and releasing it (42).
--   moonbridge-run examples/objects.lua
local pb = require('pbcall')

local of_increment = {_pbtype = 32, _name = 'of_increment', _sign = 'LL'}
local of_value = {_pbtype = 32, _name = 'of_value', _sign = 'L'}
local ue_reset = {_pbtype = 33, _name = 'ue_reset', _sign = 'L'}
local il_value = {_pbtype = 25, _name = 'il_value'}

-- 20 resolves a target and does nothing else: the class is looked up once and recorded in
-- its descriptor, which later calls take as it stands.
local counter_class = {_pbtype = 3, _name = 'u_counter'}
local op = {_pbtype = 20}
assert(pbcall(pb.s, counter_class, op) == op)
assert(counter_class._finished == true and type(counter_class._pbclass) == 'userdata')

local function create(class)
  -- The operation descriptor comes back rewritten: a target descriptor of the new object.
  return pbcall(pb.s, pb.userobject(class), {_pbtype = 41})
end

local a = create('u_counter')
assert(type(a._pbobject) == 'userdata', 'no object created')
assert(a._pbtype == 32 and math.type(a._pbtype) == 'integer' and a._finished == true)
local b = create('u_counter')
assert(a._pbobject ~= b._pbobject)

assert(pbcall(pb.s, a, of_increment, 5) == 5)
assert(pbcall(pb.s, a, of_increment, 3) == 8)
assert(pbcall(pb.s, b, of_increment, 1) == 1)
assert(pbcall(pb.s, a, of_value) == 8)
print('two counters: ' .. pbcall(pb.s, a, of_value) .. ' and ' .. pbcall(pb.s, b, of_value))

-- The instance variable behind the functions.
assert(pbcall(pb.s, a, il_value) == 8)
pbcall(pb.s, a, {_pbtype = 26, _name = 'il_value'}, 100)
assert(pbcall(pb.s, a, of_value) == 100)

-- An event is looked up as an event: ue_reset as a function is not there.
assert(pbcall(pb.s, a, {_pbtype = 32, _name = 'ue_reset', _sign = 'L'}, 'not called') == 'not called')
assert(pbcall(pb.s, a, il_value) == 100)
assert(pbcall(pb.s, a, ue_reset) == 0)
assert(pbcall(pb.s, a, il_value) == 0)
assert(pbcall(pb.s, b, il_value) == 1)
print('ue_reset set the first counter back to ' .. pbcall(pb.s, a, il_value))

-- Releasing gives the object's reference back to PowerBuilder.
assert(pbcall(pb.s, a, {_pbtype = 42}) == true)
assert(pbcall(pb.s, b, {_pbtype = 42}) == true)
print('objects.lua: both counters released')

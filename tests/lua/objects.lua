-- Objects: created, called, their events triggered, their variables used, destroyed.
local c = pb.create('u_counter')
assert(c:call('of_increment', 'LL', 5) == 5)
assert(c:call('of_increment', 'LL', 3) == 8)
assert(c.il_value == 8 and c:call('of_value', 'L') == 8)
assert(c:event('ue_changed', 'LL', 1) == 9)
c.il_value = 100
assert(c:call('of_value', 'L') == 100)
assert(c:event('ue_reset', 'L') == 0 and c.il_value == 0)

-- Each object is its own; an object value equals another one of the same object.
local d = pb.class('u_counter'):create()
d:call('of_increment', 'LL', 2)
assert(c.il_value == 0 and d.il_value == 2)
assert(c ~= d and c == c)
assert(tostring(c):match('^u_counter %(userdata: .+%)$'), tostring(c))

-- A function of the class, called without an object: the demo's routines give null then.
assert(pb.class('u_counter'):call('of_value', 'L') == nil)

-- Keys with a leading underscore are the descriptor's: the value works with pbcall itself.
assert(type(c._pbobject) == 'userdata' and c._pbtype == 32)
assert(pbcall(pb.s, c, {_pbtype = 25, _name = 'il_value'}) == 0)

c:destroy()
d:destroy()
assert(tostring(c):match(', destroyed$'))
print('objects.lua: passed')

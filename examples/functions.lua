-- Calling PowerBuilder functions from Lua (operation 31): global functions of the demo
-- application and a system function.
--   moonbridge-run examples/functions.lua
local pb = require('pbcall')

-- An operation descriptor names the function and its signature in the host's notation: the
-- result's code, then one code per parameter ("LLL": a long function of two longs).
local f_add = {_pbtype = 31, _name = 'f_add', _sign = 'LLL'}
local f_greet = {_pbtype = 31, _name = 'f_greet', _sign = 'SS'}
local messagebox = {_pbtype = 31, _name = 'messagebox', _sign = 'ISS'}

-- Without a target the name is taken as a global function's.
local sum = pbcall(pb.s, nil, f_add, 40, 2)
assert(sum == 42 and math.type(sum) == 'integer', 'f_add gave ' .. tostring(sum))
print('f_add(40, 2) = ' .. sum)

-- Each call value converts to its parameter's type: a number for a string parameter becomes
-- its text, a numeric text for a long parameter its number, and a missing one a zero.
assert(pbcall(pb.s, nil, f_greet, 'Lua') == 'Hello, Lua')
assert(pbcall(pb.s, nil, f_greet, 53) == 'Hello, 53')
assert(pbcall(pb.s, nil, f_add, '20', 22) == 42)
assert(pbcall(pb.s, nil, f_add, 5) == 5)
assert(pbcall(pb.s, nil, f_add, 1, 2, 'ignored') == 3)

-- System functions have a target of their own, resolved once and recorded in the table.
local shown = pbcall(pb.s, pb.system, messagebox, 'functions.lua', pbcall(pb.s, nil, f_greet, 'world'))
assert(shown == 1, 'messagebox gave ' .. tostring(shown))
assert(pb.system._finished == true and type(pb.system._pbclass) == 'userdata')

-- A function that is not there, or not with that signature, is not called: pbcall gives back
-- its last argument.
local nothere = {_pbtype = 31, _name = 'f_nothere', _sign = 'LL'}
assert(pbcall(pb.s, nil, nothere, 7) == 7)
assert(pbcall(pb.s, nil, nothere) == nothere)
assert(pbcall(pb.s, nil, {_pbtype = 31, _name = 'f_add', _sign = 'LL'}, 1) == 1)
print('functions.lua: global and system functions called; missing ones left alone')

-- The first example: Lua inside a PowerBuilder application, talking back to it.
local pb = require('pbcall')

local appname = pbcall(pb.s, nil, {_pbtype = 21, _name = 'gs_appname'})
assert(appname == 'moonbridge demo', 'unexpected application name: ' .. tostring(appname))

local sum = pbcall(pb.s, nil, {_pbtype = 31, _name = 'f_add', _sign = 'LLL'}, 20, 22)
assert(sum == 42, 'f_add gave ' .. tostring(sum))

local shown = pbcall(pb.s, pb.system, {_pbtype = 31, _name = 'messagebox', _sign = 'ISS'},
                     appname, 'Hello from ' .. _VERSION .. ': 20 + 22 = ' .. sum)
assert(shown == 1)
print('hello.lua: done')

-- PowerBuilder windows from Lua: opening a w_main (operation 43) and closing it (44).
--   moonbridge-run examples/windows.lua
local pb = require('pbcall')

local open = {_pbtype = 43}
local f_findwindow = {_pbtype = 31, _name = 'f_findwindow', _sign = 'BS'}

-- "open" hands the new window to no one, and pbcall gives back its last argument; the bridge
-- writes the new window into the operation's `_pbobject`. The window keeps a reference until
-- Lua closes it.
assert(pbcall(pb.s, pb.window('w_main'), open) == open)
assert(type(open._pbobject) == 'userdata')
assert(pbcall(pb.s, nil, f_findwindow, 'w_main') == true, 'w_main is not open')

-- The demo application puts the open window into the object variable gw_found. Reading it
-- gives back the operation descriptor with the window in `_pbobject`: with a target kind of
-- the object range it becomes the window's target descriptor.
local window = pbcall(pb.s, nil, {_pbtype = 21, _name = 'gw_found'})
assert(window._pbobject == open._pbobject)
window._pbtype = 20
assert(pbcall(pb.s, window, {_pbtype = 25, _name = 'is_title'}) == 'Main')
print('w_main is open, titled ' .. pbcall(pb.s, window, {_pbtype = 25, _name = 'is_title'}))

local close = {_pbtype = 44}
assert(pbcall(pb.s, window, close) == close)
assert(pbcall(pb.s, nil, f_findwindow, 'w_main') == false, 'w_main is still open')
print('windows.lua: w_main opened and closed')

-- Windows: opened, used, closed. The demo application finds the window it opened through
-- pb.findwindow, which moonbridge-run installs with the shipped module.
assert(type(pb.findwindow) == 'function')
local w = pb.open('w_main')
assert(w ~= nil, 'pb.open gave no window')
assert(w.is_title == 'Main')
w.is_title = 'Renamed'
assert(w.is_title == 'Renamed')
assert(pb.func('f_findwindow', 'BS')('w_main') == true)
w:close()
assert(pb.func('f_findwindow', 'BS')('w_main') == false)
assert(tostring(w):match('^w_main %(.+%), closed$'), tostring(w))

-- Windows that attach hands over are kept in pb.windows, by name.
local v = pb.open('w_main')
pb.attach('main', v._pbobject)
assert(pb.windows.main == v and pb.windows.main.is_title == 'Main')
v:close()
assert(pb.windows.main == nil)

-- Without a finder, and with no window attaching itself, open cannot hand the window back.
local finder = pb.findwindow
pb.findwindow = nil
assert(pb.open('w_main') == nil)
pb.findwindow = finder
assert(pb.func('f_findwindow', 'BS')('w_main') == true)
print('windows.lua: passed')

-- Windows: opened, used, closed.
local w = pb.open('w_main')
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
assert(tostring(pb.windows.main):match('^window main %(.+%)$'), tostring(pb.windows.main))
v:close()
assert(pb.windows.main == nil)
print('windows.lua: passed')

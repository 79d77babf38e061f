-- Global and system functions as Lua functions.
local f_add = pb.func('f_add', 'LLL')
assert(f_add(40, 2) == 42 and math.type(f_add(40, 2)) == 'integer')
-- The function is made once per name and signature, with its descriptor.
assert(pb.func('f_add', 'LLL') == f_add and pb.func('f_add', 'LL') ~= f_add)

-- Call values convert to the parameters; missing ones are absent values, extra ones ignored.
local cases = {
  {{'20', 22}, 42}, {{5}, 5}, {{}, 0}, {{1, 2, 'ignored'}, 3},
}
for _, case in ipairs(cases) do
  local v = f_add(table.unpack(case[1]))
  assert(v == case[2], 'f_add gave ' .. tostring(v))
end
assert(pb.func('f_greet', 'SS')('Lua') == 'Hello, Lua')
assert(pb.func('f_greet', 'SS')() == 'Hello, ')

local messagebox = pb.system('messagebox', 'ISS')
assert(messagebox('functions.lua', 'a system function') == 1)
assert(pb.system('messagebox', 'ISS') == messagebox)

-- A boolean result, and false is a result, not a missing function.
assert(pb.func('f_findwindow', 'BS')('w_nothere') == false)

-- A blob as the last parameter goes in full, zero bytes included.
assert(pb.func('f_bloblen', 'LO')('ab\0cd') == 5)
assert(pb.func('f_bloblen', 'LO')('ab\0cd', 2) == 2)

-- A routine without a result gives nothing, and so does one that is not there: for them the
-- protocol cannot tell the two apart, and the module raises nothing.
assert(select('#', pb.func('f_log', 'QS')('from functions.lua')) == 1)
assert(pb.func('f_log', 'QS')('again') == nil)
assert(pb.func('f_nothere', 'QS')('no one hears this') == nil)
print('functions.lua: passed')

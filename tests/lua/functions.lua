-- Global and system functions as Lua functions.
local f_add = pb.func('f_add', 'LLL')
assert(f_add(40, 2) == 42 and math.type(f_add(40, 2)) == 'integer')
-- The function is made once per name and signature, with its descriptor.
assert(pb.func('f_add', 'LLL') == f_add and pb.func('f_add', 'LL') ~= f_add)

-- Call values must fit the parameters (errors.lua); missing ones are null, extra ones ignored.
local cases = {
  {{40.0, 2}, 42}, {{5}, 5}, {{}, 0}, {{1, 2, 'ignored'}, 3},
}
for _, case in ipairs(cases) do
  local v = f_add(table.unpack(case[1]))
  assert(v == case[2], 'f_add gave ' .. tostring(v))
end
assert(pb.func('f_greet', 'SS')('Lua') == 'Hello, Lua')
assert(pb.func('f_greet', 'SS')() == 'Hello, ')

-- Not strict, the protocol's conversions apply: numeric texts, fractions to 0, numbers as
-- text. The same function follows the mode of the moment.
assert(pb.strict(false) == true and pb.strict() == false)
for _, case in ipairs({{{'20', 22}, 42}, {{1.5, 2}, 2}, {{2^32 + 5, 1}, 6}}) do
  local v = f_add(table.unpack(case[1]))
  assert(v == case[2], 'not strict, f_add gave ' .. tostring(v))
end
assert(pb.func('f_greet', 'SS')(53) == 'Hello, 53')
pb.strict(true)

local messagebox = pb.system('messagebox', 'ISS')
assert(messagebox('functions.lua', 'a system function') == 1)
assert(pb.system('messagebox', 'ISS') == messagebox)

-- A boolean result, and false is a result, not a missing function.
assert(pb.func('f_findwindow', 'BS')('w_nothere') == false)

-- A blob goes in full, zero bytes included; not strict, the value after a last blob is its
-- length, as the protocol has it.
assert(pb.func('f_bloblen', 'LO')('ab\0cd') == 5)
assert(pb.func('f_bloblen', 'LO')('ab\0cd', 2) == 5)
pb.strict(false)
assert(pb.func('f_bloblen', 'LO')('ab\0cd') == 5)
assert(pb.func('f_bloblen', 'LO')('ab\0cd', 2) == 2)
pb.strict(true)

-- A routine without a result gives nil; one that is not there raises (errors.lua).
assert(select('#', pb.func('f_log', 'QS')('from functions.lua')) == 1)
assert(pb.func('f_log', 'QS')('again') == nil)
assert(not pcall(pb.func('f_nothere', 'QS'), 'no one hears this'))

-- Arrays, references and objects (shapes.lua has more).
assert(pb.func('f_sum', 'LL[]')({4, 5, 6}) == 15)
local ok, head, tail = pb.func('f_split', 'BSRSRS')('a,b')
assert(ok == true and head == 'a' and tail == 'b')
print('functions.lua: passed')

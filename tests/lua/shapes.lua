-- Arrays, by-reference results, objects as arguments and strict conversion through the
-- module, against the demo application.
local check = require('check')
local raises = check.raises

local function same(a, b)
  if type(a) ~= 'table' or type(b) ~= 'table' then
    return a == b and math.type(a) == math.type(b)
  end
  if #a ~= #b then return false end
  for i = 1, #a do if not same(a[i], b[i]) then return false end end
  return true
end

-- Array variables are Lua sequences; more dimensions nest.
assert(same(pb.global.gl_values, {1, 2, 3}))
assert(same(pb.global.gs_names, {}))
pb.global.gs_names = {'a', 'b'}
assert(same(pb.global.gs_names, {'a', 'b'}))
pb.global.gs_names = {'c'}  -- the whole array is replaced
assert(same(pb.global.gs_names, {'c'}))
local grid = pb.global.gd_grid
assert(#grid == 2 and #grid[1] == 3 and #grid[2] == 3 and grid[2][3] == 0.0)
pb.global.gd_grid = {{1, 2, 3}, {4, 5, 6}}
assert(same(pb.global.gd_grid, {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}))
raises("gd_grid item [3] lies outside the array's bounds: dimension 1 holds 2 items (1 to 2)",
       function() pb.global.gd_grid = {{1}, {2}, {3}, {4}} end)
assert(same(pb.global.gd_grid, {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}))
local b = pb.bounds('gd_grid')
assert(same(b, {{1, 2}, {1, 3}}) and b.bounded == true)
assert(same(pb.bounds('gl_values'), {{1, 3}}) and pb.bounds('gl_values').bounded == false)

-- A table reaches an array whole: every hole is a null item, which reads back as nil, and an
-- array read with null items and written back stays as it was.
pb.global.gl_values = {1, nil, 3}
local holes = pb.global.gl_values
assert(holes[1] == 1 and holes[2] == nil and holes[3] == 3, 'the items with a hole')
assert(same(pb.bounds('gl_values'), {{1, 3}}))
pb.global.gl_values = holes
holes = pb.global.gl_values
assert(holes[1] == 1 and holes[2] == nil and holes[3] == 3)
assert(same(pb.bounds('gl_values'), {{1, 3}}))
assert(pb.func('f_sum', 'LL[]')({4, nil, 6}) == 10)
pb.global.gl_values = {1, 2, 3}

-- Arrays as arguments and results.
assert(pb.func('f_sum', 'LL[]')({4, 5, 6}) == 15)
assert(pb.func('f_sum', 'LL[]')({}) == 0)
assert(same(pb.func('f_range', 'L[]L')(3), {1, 2, 3}))
assert(same(pb.func('f_range', 'L[]L')(0), {}))

-- By-reference parameters come back after the result, in parameter order.
assert(same({pb.func('f_split', 'BSRSRS')('a,b')}, {true, 'a', 'b'}))
assert(same({pb.func('f_split', 'BSRSRS')('ab', 'x', 'y')}, {false, 'x', 'y'}))

-- An object value reaches an object parameter; nil is the null object.
local c = pb.create('u_counter')
c:call('of_increment', 'LL', 7)
assert(pb.func('f_counter_value', 'LCu_counter.')(c) == 7)
assert(pb.func('f_counter_value', 'LCu_counter.')(nil) == nil)
c:destroy()

-- Strict by default; pb.strict(false) gives the protocol's conversions for scalars, but a
-- table that does not fit is an error all the same.
raises('f_add: parameter 1 expects a long, got float 1.5', function() pb.func('f_add', 'LLL')(1.5, 2) end)
assert(pb.strict(false) == true)
assert(pb.func('f_add', 'LLL')(1.5, 2) == 2)
raises("gl_values item [1] expects a long, got string 'x'", function() pb.global.gl_values = {'x'} end)
pb.strict(true)
print('shapes.lua: passed')

-- The editor's annotations (lua/types/pbcall.lua) and the module name the same API: every
-- public field of the module, every method of object and class values, and nothing else
-- (fields marked optional with '?' are set by Lua code, not by the module).
local here = debug.getinfo(1, 'S').source:sub(2):match('^(.*)[/\\]') or '.'
local file = assert(io.open(here .. '/../../lua/types/pbcall.lua'))
local text = file:read('a')
file:close()

local function names(pattern, within)
  local found = {}
  for name in (within or text):gmatch(pattern) do found[name] = true end
  return found
end

local function upvalue(f, wanted)
  for i = 1, math.huge do
    local name, value = debug.getupvalue(f, i)
    if name == nil then return nil end
    if name == wanted then return value end
  end
end

-- Every key of `actual` is annotated, and every annotated name but the optional ones is a key.
local function same(what, annotated, optional, actual)
  for k in pairs(actual) do
    assert(annotated[k] or optional[k], string.format("%s '%s' has no annotation", what, k))
  end
  for k in pairs(annotated) do
    assert(actual[k] ~= nil, string.format("%s '%s' is annotated but does not exist", what, k))
  end
end

local module = {}
for k in pairs(pb) do module[k] = true end
local class = assert(text:match('\n%-%-%-@class pbcall\n(.-\n)local pb = {}'))
local fields = names('%-%-%-@field ([%w_]+) ', class)
for k in pairs(names('\nfunction pb%.([%w_]+)%(')) do fields[k] = true end
same('pb field', fields, names('%-%-%-@field ([%w_]+)%? ', class), module)

local o = pb.create('u_counter')
local Object = assert(upvalue(upvalue(upvalue(pb.session, 'install'), 'object_index'), 'Object'))
same('object method', names('\nfunction Object:([%w_]+)%('), {}, Object)
o:destroy()

local Class = assert(upvalue(getmetatable(pb.class('u_counter')).__index, 'Class'))
same('class method', names('\nfunction Class:([%w_]+)%('), {}, Class)

print('annotations.lua: passed')

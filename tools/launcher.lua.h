// The Lua half of moonbridge-run's launcher (tools/launcher.cpp), kept as Lua text: the one
// chunk that the launcher runs through n_lua's dostring before anything else. It returns a
// table of the functions that lua.c has in C and n_lua does not offer:
//
//   run(f, ...)       f(...) protected with lua.c's message handler: true and f's results, or
//                     false and the message (the error's text, or what its __tostring gives,
//                     with lauxlib's traceback, whose last frame is lua.c's own "[C]: in ?")
//   load(text, name)  the chunk, or nil and the message (load and loadfile as they were before
//   loadfile(path)    any code of the user's ran: lua.c calls the C functions underneath)
//   scriptargs()      the script's arguments, as lua.c's pushargs takes them from `arg`
//
// The traceback is lauxlib's luaL_traceback, line for line, over the frames above run: the
// frames of the launcher itself are not the user's, and lua.c has none of them.
#ifndef MOONBRIDGE_TOOLS_LAUNCHER_LUA_H
#define MOONBRIDGE_TOOLS_LAUNCHER_LUA_H

inline constexpr char kLauncherLua[] = R"lua(
local load, loadfile, xpcall, error, type, next, rawget, rawequal =
      load, loadfile, xpcall, error, type, next, rawget, rawequal
local getinfo, getregistry, getmetatable = debug.getinfo, debug.getregistry, debug.getmetatable
local pack, unpack, concat, tointeger = table.pack, table.unpack, table.concat, math.tointeger
local LEVELS1, LEVELS2 = 10, 11

local run

-- The deepest level of the stack, counted from the caller (lauxlib's lastlevel).
local function lastlevel()
  local li, le = 1, 1
  while getinfo(le + 1, '') do li = le; le = le * 2 end
  while li < le do
    local m = (li + le) // 2
    if getinfo(m + 1, '') then li = m + 1 else le = m end
  end
  return le - 1
end

-- lauxlib's pushglobalfuncname: the function's name in package.loaded, two levels deep.
local function globalname(f)
  local loaded = getregistry()._LOADED
  if type(loaded) ~= 'table' then return nil end
  for k, v in next, loaded do
    if type(k) == 'string' then
      if rawequal(v, f) then return k end
      if type(v) == 'table' then
        for k2, v2 in next, v do
          if type(k2) == 'string' and rawequal(v2, f) then return k .. '.' .. k2 end
        end
      end
    end
  end
end

local function funcname(ar)
  local name = globalname(ar.func)
  if name then
    if name:sub(1, 3) == '_G.' then name = name:sub(4) end
    return "function '" .. name .. "'"
  elseif ar.namewhat ~= '' then return ar.namewhat .. " '" .. ar.name .. "'"
  elseif ar.what == 'main' then return 'main chunk'
  elseif ar.what ~= 'C' then return 'function <' .. ar.short_src .. ':' .. ar.linedefined .. '>'
  end
  return '?'
end

local function frame(ar)
  local line = ar.currentline > 0 and ar.currentline .. ':' or ''
  return '\n\t' .. ar.short_src .. ':' .. line .. ' in ' .. funcname(ar) ..
         (ar.istailcall and '\n\t(...tail calls...)' or '')
end

-- lua.c's msghandler. Its levels: 1 is the handler, 2 the function that raised the error.
local handler
function handler(e)
  local msg
  if type(e) == 'string' then
    msg = e
  elseif type(e) == 'number' then
    msg = e .. ''
  else
    local mt = getmetatable(e)
    if mt ~= nil and rawget(mt, '__tostring') ~= nil then
      local s = (rawget(mt, '__tostring'))(e)
      if type(s) == 'string' then return s end
    end
    msg = '(error object is a ' .. type(e) .. ' value)'
  end
  -- The frames of lua.c's traceback: its level c is ours c + 1, down to the caller of run's
  -- xpcall; lua.c's last is its pmain, a C function.
  local bottom = lastlevel()
  while bottom > 2 and getinfo(bottom, 'f').func ~= run do bottom = bottom - 1 end
  local last = bottom - 2
  local n1 = last - 1 > LEVELS1 + LEVELS2 and LEVELS1 or -1
  local out = {msg, '\nstack traceback:'}
  local level = 1
  while level <= last do
    local this = level
    level = level + 1
    if n1 == 0 then
      out[#out + 1] = '\n\t...'
      level = last - LEVELS2 + 1
    else
      -- pmain and msghandler are lua.c's C functions, the handler here stands for the latter
      local ar = this < last and getinfo(this + 1, 'Slntf')
      out[#out + 1] = (ar and ar.func ~= handler) and frame(ar) or '\n\t[C]: in ?'
    end
    n1 = n1 - 1
  end
  return concat(out)
end

-- Not a tail call: run's own frame marks where the user's frames end.
run = function(f, ...)
  local r = pack(xpcall(f, handler, ...))
  return unpack(r, 1, r.n)
end

local function scriptargs()
  local a = arg
  if type(a) ~= 'table' then error("'arg' is not a table", 0) end
  local n = tointeger(#a)
  if n == nil then error('object length is not an integer', 0) end
  local t = {}
  for i = 1, n do t[i] = rawget(a, i) end
  return unpack(t, 1, n)
end

return {run = run, load = load, loadfile = loadfile, scriptargs = scriptargs}
)lua";

#endif

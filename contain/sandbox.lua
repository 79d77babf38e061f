-- The sandbox: an environment for code that the application does not trust.
--
-- The extension runs this chunk when require('moonbridge') first runs, with the state's table
-- of loaded modules, its globals table (the registry's, whatever a script did to the globals
-- `package` or `_G`) and the registry's weak-keyed set of what belongs to a sandbox, which
-- string.dump asks (contain/sandbox.cpp). It returns sandbox(opts), which makes one
-- environment per call:
--
--   local env = sandbox{allow = {...}}   -- see docs/containment.md for `allow`
--
-- What an environment holds is a copy of the safe part of the standard library, taken from the
-- libraries as they are when sandbox() runs, so that functions the containment layer replaced
-- are the replacements. What it does not hold it cannot reach: the registry, the globals, the
-- real library tables, the string metatable, the bridge function pbcall and the session. Its
-- `pb` is a facade over the pbcall module that checks every request against `allow` before the
-- module (and so the host) is asked anything; values it hands out are facades too.
local LOADED, G, SANDBOXED = ...

local base, string, table, debug = LOADED._G, LOADED.string, LOADED.table, LOADED.debug
local type, pairs, next, select = base.type, base.pairs, base.next, base.select
local error, pcall = base.error, base.pcall
local rawget, tostring = base.rawget, base.tostring
local setmetatable, getmetatable = base.setmetatable, base.getmetatable
local load, collectgarbage = base.load, base.collectgarbage
local format, lower, find, sub = string.format, string.lower, string.find, string.sub
local pack, unpack = table.pack, table.unpack
local getinfo = debug and debug.getinfo

-- ---- Errors -------------------------------------------------------------------------------

-- Errors are the script's: they point at the first frame outside this chunk.
local here = getinfo and getinfo(1, 'S').source
local prefix = here and sub(here, 1, 1) == '=' and
               '^' .. sub(here, 2):gsub('%p', '%%%0') .. ':%d+: '

local function fail(fmt, ...)
  local level = 2
  while here do
    local info = getinfo(level, 'S')
    if not info or info.source ~= here then break end
    level = level + 1
  end
  error(format(fmt, ...), level)
end

local function refuse(fmt, ...)
  fail('not allowed: ' .. fmt, ...)
end

-- f(...) through a frame of this chunk, so that an error that f positions at its caller names
-- a place here (the pbcall module positions its errors at the first frame outside it).
local function through(f, ...)
  local r = pack(f(...))
  return unpack(r, 1, r.n)
end

-- The outcome of pcall(through, ...): its results, or its error raised again. An error that
-- names a place in this chunk is the script's: it names the script's place instead. Any other
-- (a limit's, the module's own) travels on as it is.
local function relay(ok, ...)
  if ok then return ... end
  local e = ...
  if type(e) == 'string' and prefix then
    local _, stop = find(e, prefix)
    if stop then fail('%s', sub(e, stop + 1)) end
  end
  error(e, 0)
end

-- f(...), protected, its error relayed.
local function protected(f, ...)
  return relay(pcall(through, f, ...))
end

-- ---- The allowlist ------------------------------------------------------------------------

-- PowerBuilder names are not case-sensitive; signatures are.
local function key(name)
  return type(name) == 'string' and lower(name) or nil
end

local function bad(fmt, ...)
  fail('sandbox: ' .. fmt, ...)
end

-- The entries of an optional table of the allowlist.
local function entries(list, what)
  if list == nil then return pairs({}) end
  if type(list) ~= 'table' then bad('%s: a table is needed', what) end
  return pairs(list)
end

-- Routines: name = 'SIGN', name = {'SIGN', ...}, or name = true for any signature.
local function routines(list, what)
  local out = {}
  for name, signs in entries(list, what) do
    if type(name) ~= 'string' then bad('%s: names are strings, not %s', what, tostring(name)) end
    local s = {}
    if signs == true then
      s = true
    elseif type(signs) == 'string' then
      s[signs] = true
    elseif type(signs) == 'table' then
      for _, sign in pairs(signs) do
        if type(sign) ~= 'string' then bad("%s.%s: signatures are strings", what, name) end
        s[sign] = true
      end
    else
      bad("%s.%s: a signature, a list of them, or true", what, name)
    end
    out[key(name)] = s
  end
  return out
end

-- Variables: name = 'read', or name = 'write' (read and write).
local function variables(list, what)
  local out = {}
  for name, right in entries(list, what) do
    if type(name) ~= 'string' then bad('%s: names are strings, not %s', what, tostring(name)) end
    if right ~= 'read' and right ~= 'write' then
      bad("%s.%s: 'read' or 'write', not %s", what, name, tostring(right))
    end
    out[key(name)] = right
  end
  return out
end

local function known(t, keys, what)
  if type(t) ~= 'table' then bad('%s: a table is needed', what) end
  for k in pairs(t) do
    if not keys[k] then bad("%s: unknown key '%s'", what, tostring(k)) end
  end
  return t
end

local CLASS_KEYS = {create = true, open = true, functions = true, events = true, fields = true,
                    shared = true}
local ALLOW_KEYS = {system = true, functions = true, globals = true, classes = true}

local function class_rights(c, name)
  local what = 'allow.classes.' .. name
  known(c, CLASS_KEYS, what)
  for _, flag in pairs({'create', 'open'}) do
    if c[flag] ~= nil and type(c[flag]) ~= 'boolean' then
      bad('%s.%s: true or false, not %s', what, flag, tostring(c[flag]))
    end
  end
  return {name = name, create = c.create == true, open = c.open == true,
          functions = routines(c.functions, what .. '.functions'),
          events = routines(c.events, what .. '.events'),
          fields = variables(c.fields, what .. '.fields'),
          shared = variables(c.shared, what .. '.shared')}
end

-- The allowlist as this chunk reads it, taken when the sandbox is made: changing the caller's
-- table later changes nothing.
local function allowlist(allow)
  known(allow, ALLOW_KEYS, 'allow')
  local a = {system = routines(allow.system, 'allow.system'),
             functions = routines(allow.functions, 'allow.functions'),
             globals = variables(allow.globals, 'allow.globals'), classes = {}}
  for name, c in entries(allow.classes, 'allow.classes') do
    if type(name) ~= 'string' then bad('allow.classes: names are strings') end
    a.classes[key(name)] = class_rights(c, name)
  end
  return a
end

local function permits(signs, sign)
  return signs == true or (type(signs) == 'table' and signs[sign] == true)
end

-- The variable's name, when its right lets the script read it (or write it); otherwise
-- refuses, saying what it is: `what` formats the name and the arguments after it.
local function variable(right, name, writing, what, ...)
  local may = right == 'write' or not writing and right == 'read'
  if not may then refuse('%s ' .. what, writing and 'writing' or 'reading', tostring(name), ...) end
  return name
end

-- Each value converted, as many as there are.
local function each(convert, ...)
  local r = pack(...)
  for i = 1, r.n do r[i] = convert(r[i]) end
  return unpack(r, 1, r.n)
end

-- ---- The pbcall module, reached ------------------------------------------------------------

-- The module that enablecall loaded, asked for at each request: a sandbox made before
-- enablecall reaches the application once it has run.
local function module()
  local m = LOADED.pbcall
  if type(m) ~= 'table' then
    fail('no PowerBuilder session yet: n_lua.enablecall(true) hands it over')
  end
  return m
end

-- ---- Facades ------------------------------------------------------------------------------

local function make(opts)
  local allow = allowlist(opts.allow or {})
  local facades = setmetatable({}, {__mode = 'k'})  -- facade -> its state
  local made = {}                                  -- handles this sandbox created or opened
  local handles = nil                              -- class handle -> rights, once resolved

  local ObjectMT, ClassMT = {__metatable = false}, {__metatable = false}

  local function state_of(v, mt)
    return type(v) == 'table' and getmetatable(v) == false and facades[v] ~= nil and
           facades[v].mt == mt and facades[v] or nil
  end

  local function object(real, rights)
    local o = setmetatable({}, ObjectMT)
    facades[o] = {mt = ObjectMT, real = real, rights = rights}
    return o
  end

  -- What goes to the module: facades become the values they stand for; a table without a
  -- metatable (an array) is copied with its items converted.
  local function inward(v, seen)
    if type(v) ~= 'table' then return v end
    local s = facades[v]
    if s then return s.real end
    if getmetatable(v) ~= nil then return v end
    seen = seen or {}
    if seen[v] then return seen[v] end
    local copy = {}
    seen[v] = copy
    for k, item in pairs(v) do copy[k] = inward(item, seen) end
    return copy
  end

  -- What comes back: object values become facades, arrays keep their shape; anything else the
  -- module made (a handle, an internal table) never reaches the script.
  local function outward(v)
    local t = type(v)
    if t == 'table' then
      if getmetatable(v) == nil then
        for k, item in pairs(v) do v[k] = outward(item) end
        return v
      end
      if type(v._pbobject) == 'userdata' then return object(v, nil) end
      return nil
    end
    if t == 'userdata' or t == 'function' or t == 'thread' then return nil end
    return v
  end

  local function call(f, ...)
    return each(outward, protected(f, each(inward, ...)))
  end

  -- The rights of an object's class: known from pb.create and pb.open, otherwise found by its
  -- class handle among the classes that the allowlist names (looked up once, and only when a
  -- request that some class permits needs it).
  local function resolve(name, kind)
    local bridge, session = G.pbcall, module().s
    local desc = {_pbtype = kind, _name = name}
    protected(bridge, session, desc, {_pbtype = 20})
    return desc._pbclass
  end

  local function rights_of(s)
    if s.rights ~= nil then return s.rights end
    if not handles then  -- kept only when every lookup answered
      local found = {}
      for _, c in pairs(allow.classes) do
        local first, second = 3, 4
        if c.open then first, second = 4, 3 end
        local h = resolve(c.name, first) or resolve(c.name, second)
        if h ~= nil then found[h] = c end
      end
      handles = found
    end
    s.rights = handles[s.real._pbclass] or false
    return s.rights
  end

  local function any_class(part, name)
    for _, c in pairs(allow.classes) do
      if c[part][name] ~= nil then return true end
    end
    return false
  end

  local function label(s)
    local r = s.rights
    if r then return r.name end
    local n = s.real._name
    return type(n) == 'string' and n or 'object'
  end

  -- The rights entry that permits `part`/`name` for the object, or nil.
  local function granted(s, part, name)
    if not any_class(part, name) then return nil end
    local r = rights_of(s)
    return r and r[part][name]
  end

  -- The state of the facade a method was called on: an object value (o:method(...)) or a
  -- class value (cls:method(...)).
  local function method_state(v, mt, method)
    local s = state_of(v, mt)
    if not s then
      local what, var = 'an object value', 'o'
      if mt == ClassMT then what, var = 'a class value', 'cls' end
      fail('%s: %s is needed (%s:%s(...))', method, what, var, method)
    end
    return s
  end

  local function self_state(o, method) return method_state(o, ObjectMT, method) end

  local function routine_of(part, method, what)
    return function(o, name, sign, ...)
      local s = self_state(o, method)
      if not permits(granted(s, part, key(name)), sign) then
        refuse("%s %s of %s with signature '%s'", what, tostring(name), label(s), tostring(sign))
      end
      return call(s.real[method], s.real, name, sign, ...)
    end
  end

  -- A key with a leading underscore would reach the module's descriptor, no variable.
  local function field_name(s, name, writing)
    if type(name) ~= 'string' or sub(name, 1, 1) == '_' then
      variable(nil, name, writing, '%s of %s', label(s))
    end
    return variable(granted(s, 'fields', key(name)), name, writing, 'instance variable %s of %s',
                    label(s))
  end

  local function get(s, name)
    name = field_name(s, name, false)
    return call(s.real.get, s.real, name)
  end

  local function set(s, name, v)
    name = field_name(s, name, true)
    call(s.real.set, s.real, name, v)
  end

  -- Only what this sandbox created or opened may it give back. A value that gave its
  -- reference back already says so again as trusted code's does ("... was destroyed").
  local function ending(method, what)
    return function(o)
      local s = self_state(o, method)
      local h = s.real._pbobject
      if not made[h] and not s.ended then
        refuse('%s %s, which the script did not %s', method, label(s), what)
      end
      call(s.real[method], s.real)
      made[h] = nil
      s.ended = true
    end
  end

  local Object = {
    call = routine_of('functions', 'call', 'function'),
    event = routine_of('events', 'event', 'event'),
    get = function(o, name) return get(self_state(o, 'get'), name) end,
    set = function(o, name, v) set(self_state(o, 'set'), name, v) end,
    destroy = ending('destroy', 'create'),
    close = ending('close', 'open'),
  }

  ObjectMT.__index = function(o, k)
    if Object[k] then return Object[k] end
    return get(facades[o], k)
  end
  ObjectMT.__newindex = function(o, k, v) set(facades[o], k, v) end
  ObjectMT.__eq = function(a, b)
    local sa, sb = state_of(a, ObjectMT), state_of(b, ObjectMT)
    return sa ~= nil and sb ~= nil and sa.real._pbobject == sb.real._pbobject
  end
  ObjectMT.__tostring = function(o) return tostring(facades[o].real) end

  -- ---- pb -----------------------------------------------------------------------------------

  local function class_entry(name, what)
    local c = allow.classes[key(name) or false]
    if not c then refuse('%s %s', what, tostring(name)) end
    return c
  end

  local function created(real, c)
    if real == nil then return nil end
    made[real._pbobject] = true
    return object(real, c)
  end

  -- pb.create and pb.open: what the class's entry allows (`create`, `open`), through the
  -- module's function of that name.
  local function making(via, what)
    return function(name)
      local c = class_entry(name, what)
      if not c[via] then refuse('%s %s', what, name) end
      return created(protected(module()[via], name), c)
    end
  end

  local create = making('create', 'creating an object of class')
  local open = making('open', 'opening window')

  local function class_state(cls, method) return method_state(cls, ClassMT, method) end

  local Class = {}
  function Class.create(cls) return create(class_state(cls, 'create').rights.name) end
  function Class.open(cls) return open(class_state(cls, 'open').rights.name) end
  function Class.call(cls, name, sign, ...)
    local s = class_state(cls, 'call')
    if not permits(s.rights.functions[key(name) or false], sign) then
      refuse("function %s of %s with signature '%s'", tostring(name), s.rights.name,
             tostring(sign))
    end
    return call(s.real.call, s.real, name, sign, ...)
  end

  local function shared_name(s, name, writing)
    return variable(s.rights.shared[key(name) or false], name, writing,
                    'shared variable %s of %s', s.rights.name)
  end

  ClassMT.__index = function(cls, k)
    if Class[k] then return Class[k] end
    local s = facades[cls]
    k = shared_name(s, k, false)
    return call(function() return s.real[k] end)
  end
  ClassMT.__newindex = function(cls, k, v)
    local s = facades[cls]
    k = shared_name(s, k, true)
    call(function(x) s.real[k] = x end, v)
  end
  ClassMT.__tostring = function(cls) return tostring(facades[cls].real) end

  local function class_value(name, what, via)
    local c = class_entry(name, what)
    local real = protected(module()[via], name)
    local cls = setmetatable({}, ClassMT)
    facades[cls] = {mt = ClassMT, real = real, rights = c}
    return cls
  end

  local pb = {}

  local function routine(list, what, via)
    return function(name, sign)
      if not permits(list[key(name) or false], sign) then
        if list[key(name) or false] == nil then refuse('%s %s', what, tostring(name)) end
        refuse("%s %s with signature '%s'", what, name, tostring(sign))
      end
      return function(...) return call(module()[via](name, sign), ...) end
    end
  end

  pb.system = routine(allow.system, 'system function', 'system')
  pb.func = routine(allow.functions, 'global function', 'func')
  pb.create = create
  pb.open = open
  function pb.class(name) return class_value(name, 'class', 'class') end
  function pb.windowclass(name) return class_value(name, 'class', 'windowclass') end

  local function global_name(name, writing)
    return variable(allow.globals[key(name) or false], name, writing, 'global variable %s')
  end

  pb.global = setmetatable({}, {
    __metatable = false,
    __index = function(_, k)
      k = global_name(k, false)
      return call(function() return module().global[k] end)
    end,
    __newindex = function(_, k, v)
      k = global_name(k, true)
      call(function(x) module().global[k] = x end, v)
    end,
  })

  -- The windows that the application handed over with attach; what they allow is their
  -- class's.
  pb.windows = setmetatable({}, {
    __metatable = false,
    __index = function(_, k) return call(function() return module().windows[k] end) end,
    __newindex = function() refuse('changing pb.windows') end,
    __pairs = function()
      local windows = module().windows
      local function step(_, k)
        local name, w = next(windows, k)
        if name == nil then return nil end
        return name, outward(w)
      end
      return step, nil, nil
    end,
  })

  -- pb.bounds(name), pb.bounds(cls, name), pb.bounds(obj, name): as readable as the variable.
  function pb.bounds(owner, name)
    if name == nil then
      return call(module().bounds, global_name(owner, false))
    end
    local s = state_of(owner, ClassMT)
    if s then return call(module().bounds, s.real, shared_name(s, name, false)) end
    s = self_state(owner, 'bounds')
    return call(module().bounds, s.real, field_name(s, name, false))
  end

  -- The conversion mode is the application's: the script may ask it, not change it.
  function pb.strict(on)
    if on ~= nil then refuse('changing pb.strict') end
    return protected(module().strict)
  end

  return pb
end

-- ---- The standard library -----------------------------------------------------------------

local BASE = {'assert', 'error', 'ipairs', 'next', 'pairs', 'pcall', 'print', 'select',
              'tonumber', 'tostring', 'type', 'xpcall', 'rawequal', 'rawlen', 'rawget', 'rawset',
              '_VERSION'}

-- Library tables copied whole but for what reaches past the sandbox: string.dump makes
-- bytecode, math.randomseed reseeds the generator that trusted code draws from too.
local LIBRARIES = {string = {dump = true}, table = {}, math = {randomseed = true}, utf8 = {},
                   coroutine = {}}
local OS = {'clock', 'time', 'date', 'difftime'}

local function copy(lib, without)
  local t = {}
  for k, v in pairs(lib or {}) do
    if not without[k] then t[k] = v end
  end
  return t
end

-- getmetatable as the sandbox sees it: a table's own metatable; for a string a stand-in whose
-- __index is the sandbox's string table (the real metatable is shared with trusted code);
-- nothing for the other types, whose metatables, when trusted code set any, are shared too.
local function guarded_getmetatable(string_meta)
  return function(v)
    local t = type(v)
    if t == 'table' then return getmetatable(v) end
    if t == 'string' then return string_meta end
    return nil
  end
end

-- A table marked for finalisation would run its __gc later, whenever the collector gets to
-- it, outside any limit: the sandbox refuses a metatable with a __gc field (any value: Lua
-- marks the table when the field is there and calls whatever it holds by then).
-- The library's functions are called by their own names (an argument error names the
-- function as its caller calls it), from a frame of this chunk (so protected() makes their
-- errors the script's).
local function set(t, mt)
  local r = setmetatable(t, mt)
  return r
end

local function loaded(chunk, name, env)
  local f, err = load(chunk, name, 't', env)
  return f, err
end

local function guarded_setmetatable(t, mt)
  if type(mt) == 'table' and rawget(mt, '__gc') ~= nil then refuse('a __gc metamethod') end
  return protected(set, t, mt)
end

local function guarded_collectgarbage(opt, ...)
  if opt == 'count' then return collectgarbage('count') end
  refuse("collectgarbage('%s')", tostring(opt == nil and 'collect' or opt))
end

-- load of text only, into the sandbox unless the script names another environment.
local function guarded_load(env)
  return function(chunk, name, _, ...)
    if select('#', ...) == 0 then return protected(loaded, chunk, name, env) end
    return protected(loaded, chunk, name, (...))
  end
end

-- A coroutine runs on a stack of its own, where no frame of the script's main chunk lies under
-- its body: the body's first step marks the coroutine as the sandbox's. Then the body runs in
-- the marker's place (a tail call), so errors and levels are as without it.
local running = LOADED.coroutine and LOADED.coroutine.running

local function marked(f)
  return function(...)
    SANDBOXED[running()] = true
    return f(...)
  end
end

local function coroutines(lib)
  local create, wrap = lib.create, lib.wrap
  -- Anything but a function goes to the library's own, to be refused as it refuses it; one
  -- function each, so that the refusal names it as the script knows it.
  local function created(...)
    local f = ...
    if type(f) ~= 'function' then create(...) end
    local co = create(marked(f))
    return co
  end
  local function wrapped(...)
    local f = ...
    if type(f) ~= 'function' then wrap(...) end
    local resume = wrap(marked(f))
    return resume
  end
  -- Without coroutine.running no coroutine could be marked: the sandbox then has none.
  lib.create = create and running and function(...) return protected(created, ...) end or nil
  lib.wrap = wrap and running and function(...) return protected(wrapped, ...) end or nil
end

local function sandbox(opts)
  if opts == nil then opts = {} end
  known(opts, {allow = true}, 'sandbox options')
  local env = {}
  for _, name in pairs(BASE) do env[name] = G[name] end
  for name, without in pairs(LIBRARIES) do env[name] = copy(LOADED[name], without) end
  coroutines(env.coroutine)
  env.os = {}
  for _, name in pairs(OS) do env.os[name] = LOADED.os and LOADED.os[name] end
  local string_meta = setmetatable({__index = env.string}, {
    __metatable = false,
    __newindex = function() refuse('changing the string metatable') end,
  })
  env.getmetatable = guarded_getmetatable(string_meta)
  env.setmetatable = guarded_setmetatable
  env.collectgarbage = guarded_collectgarbage
  env.load = guarded_load(env)
  env.pb = make(opts)
  env._G = env
  SANDBOXED[env] = true
  return env
end

return sandbox

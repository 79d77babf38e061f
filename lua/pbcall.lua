-- pbcall: the running PowerBuilder application, seen from Lua.
--
--   local pb = require('pbcall')          -- also the global pb
--   pb.global.gl_total = pb.func('f_add', 'LLL')(40, 2)
--   pb.system('messagebox', 'ISS')('Lua', pb.global.gs_appname)
--   local c = pb.create('u_counter')
--   c:call('of_increment', 'LL', 5); print(c.il_value); c:destroy()
--
-- n_lua's enablecall(true) requires this module and hands it the session (M.session);
-- n_lua's attach(name, window) hands windows to pb.attach, which keeps them in pb.windows.
-- Everything here goes through the bridge function pbcall and its descriptor tables.
--
-- Telling failures apart. A call that could not run (a function, event or variable that the
-- host does not have) pushes nothing, and pbcall then gives back its last argument. Every call
-- here passes NOVALUE, a table of this module's own, as the extra last argument: it comes back
-- only from a call that produced no value. Routines run through the bridge's shaped
-- operations (61 to 63), which always give a value when the routine ran (nil for none), then
-- the by-reference parameters; variables are read through the protocol's operations and,
-- when those give nothing, through the shaped ones, which tell an array from a name that is
-- not there; writes go through the shaped ones. Opening and closing a window give the last
-- argument on every path: an open or close that the host refused goes unnoticed.
-- Classes are looked up once, when their value is made: an unknown class is an error there.
--
-- Strict conversion (pb.strict, on by default): a value that does not fit its parameter's or
-- variable's type raises, and so does a write to a variable that the application does not
-- have and a signature with an unknown type letter. pb.strict(false) restores the protocol's
-- conversions (3.5 into a long is 0). Arrays convert strictly either way.

local bridge = pbcall

local M = {}

local NOVALUE = setmetatable({}, {__name = 'pbcall.novalue',
                                  __tostring = function() return 'pbcall.novalue' end})

-- Target kinds and operation codes of the protocol.
local SYSTEM, USEROBJECT, WINDOWCLASS, OBJECT = 2, 3, 4, 20
local NOOP = 20
local GET_GLOBAL, SET_GLOBAL, GET_SHARED, SET_SHARED, GET_FIELD, SET_FIELD = 21, 22, 23, 24, 25, 26
local CALL_CLASS, CALL_OBJECT, TRIGGER = 31, 32, 33
local CREATE, RELEASE, OPEN, CLOSE = 41, 42, 43, 44
-- The bridge's shaped operations: arrays, objects as arguments, by-reference results, strict
-- conversion (bridge/shapes.cpp).
local SHAPED_GET = {[GET_GLOBAL] = 51, [GET_SHARED] = 53, [GET_FIELD] = 55}
local SHAPED_SET = {[SET_GLOBAL] = 52, [SET_SHARED] = 54, [SET_FIELD] = 56}
local SHAPED_BOUNDS = {[GET_GLOBAL] = 57, [GET_SHARED] = 58, [GET_FIELD] = 59}
local SHAPED_CALL = {[CALL_CLASS] = 61, [CALL_OBJECT] = 62, [TRIGGER] = 63}

local strict = true

local session

-- Errors are the caller's: they point at the first frame outside this module, through any
-- metamethod or helper of it.
local here = debug and debug.getinfo(1, 'S').source

local function fail(fmt, ...)
  local level = 2
  while here do
    local info = debug.getinfo(level, 'S')
    if not info or info.source ~= here then break end
    level = level + 1
  end
  error(string.format(fmt, ...), level)
end

-- Called by n_lua's enablecall with the PowerBuilder session; each call replaces the last.
function M.session(s)
  session = s
  M.s = s
end

local function ready()
  if not bridge then fail('this Lua state has no bridge function pbcall') end
  if session == nil then
    fail('no PowerBuilder session yet: n_lua.enablecall(true) hands it over')
  end
end

local function call(...)
  ready()
  return bridge(session, ...)
end

-- A shaped operation, whose errors (a value that does not fit) become the caller's. Answers
-- its results packed.
local function call_shaped(...)
  ready()
  local r = table.pack(pcall(bridge, session, ...))
  if not r[1] then fail('%s', tostring(r[2])) end
  return r
end

-- pb.strict(on): strict conversion on or off; answers what it was. pb.strict() only asks.
function M.strict(on)
  local was = strict
  if on ~= nil then strict = on and true or false end
  return was
end

-- ---- Signatures ---------------------------------------------------------------------------

-- The type letters of the host's notation (Q for a result only).
local LETTERS = {B = true, I = true, N = true, L = true, U = true, K = true, E = true,
                 H = true, F = true, D = true, M = true, S = true, O = true, Y = true,
                 T = true, W = true, C = true, X = true, A = true}

-- One code of the signature at position i: its letter and the position after it, and whether
-- it names an array.
local function code_at(sign, i)
  local c = sign:sub(i, i)
  local j = i + 1
  if c == 'C' or c == 'X' then j = (sign:find('.', j, true) or #sign) + 1 end
  local array = sign:sub(j, j + 1) == '[]'
  if array then j = j + 2 end
  return c, j, array
end

-- What the module needs of a signature: how many parameters there are, whether the last one
-- is a blob (whose length the protocol's conversion takes from the value after it), and the
-- first unknown type letter, if any (`bad`: the letter and the parameter, 0 for the result).
local parsed = {}

local function parse(sign)
  local p = parsed[sign]
  if p then return p end
  local c, i, array = code_at(sign, 1)
  p = {params = 0, lastblob = false}
  if not LETTERS[c] and c ~= 'Q' then p.bad = {letter = c, param = 0} end
  while i <= #sign do
    if sign:sub(i, i) == 'R' then i = i + 1 end
    c, i, array = code_at(sign, i)
    p.params = p.params + 1
    p.lastblob = c == 'O' and not array
    if not LETTERS[c] and not p.bad then p.bad = {letter = c, param = p.params} end
  end
  parsed[sign] = p
  return p
end

-- Strictly, a signature with a letter that the host's notation does not have is an error.
local function check_letters(p, name, sign)
  if not (strict and p.bad) then return end
  local where = p.bad.param == 0 and 'the result' or 'parameter ' .. p.bad.param
  fail("%s: %s has the unknown type letter '%s' (signature '%s')", name, where, p.bad.letter,
       sign)
end

local function check_routine(name, sign, what)
  if type(name) ~= 'string' or type(sign) ~= 'string' or sign == '' then
    fail("%s: a name and a signature are needed, as in ('f_add', 'LLL')", what)
  end
end

-- ---- Object values ------------------------------------------------------------------------

-- Object and window values hold their target descriptor under a key of their own, so that
-- every name a PowerBuilder identifier can have stays free for instance variables.
local REC = setmetatable({}, {__name = 'pbcall.record'})
local ObjectMT = {}
local Object = {}

-- Handles for which Lua holds the host's global reference: 'object' from pb.create, 'window'
-- from pb.open. Only these may be destroyed or closed, which gives the reference back.
local held = {}

local function record(v)
  return type(v) == 'table' and getmetatable(v) == ObjectMT and rawget(v, REC) or nil
end

-- An object value as the bridge takes it for an any argument: its descriptor.
local function unwrap(v)
  local r = record(v)
  if r then return r.desc end
  return v
end

local function describe(r)
  return r.label
end

local function live(r)
  if r.dead then fail('%s was %s', describe(r), r.dead) end
  return r.desc
end

-- An object value for a handle that reached Lua, or nil for the null object. With a session
-- the handle is resolved right away: a handle of no class (the null object) gives nil.
local function wrap(handle, label)
  if type(handle) ~= 'userdata' then return nil end
  local desc = {_pbtype = OBJECT, _pbobject = handle, _name = label}
  if session ~= nil then
    call(desc, {_pbtype = NOOP})
    if desc._pbclass == nil then return nil end
  end
  return setmetatable({[REC] = {desc = desc, label = label or 'object'}}, ObjectMT)
end

-- ---- Calls --------------------------------------------------------------------------------

-- A value that reached Lua: object handles become object values, also inside a table (an
-- array of objects).
local function result(v)
  local t = type(v)
  if t == 'userdata' then return wrap(v) end
  if t == 'table' and getmetatable(v) == nil then
    for k, item in pairs(v) do
      if type(item) == 'userdata' or type(item) == 'table' then v[k] = result(item) end
    end
  end
  return v
end

local ops = {}

-- One operation descriptor per operation, name, signature and strictness: the module makes it
-- once.
local function operation(code, name, sign)
  local key = code .. '\0' .. name .. '\0' .. (sign or '') .. '\0' .. tostring(strict)
  local op = ops[key]
  if not op then
    op = {_pbtype = code, _name = name, _sign = sign, _strict = strict}
    ops[key] = op
  end
  return op
end

-- Runs a routine with the call values padded to its parameters (so NOVALUE never lands in a
-- parameter), not strictly a trailing blob's length added, and NOVALUE last. Returns the
-- result and then the by-reference parameters' values; raises the caller's error (fmt, ...)
-- for a routine that is not there.
local function invoke(target, code, name, sign, fmt)
  local p = parse(sign)
  local by_strictness = {}
  return function(...)
    check_letters(p, name, sign)
    local op = by_strictness[strict]
    if not op then
      op = operation(SHAPED_CALL[code], name, sign)
      by_strictness[strict] = op
    end
    local n = select('#', ...)
    local args = {...}
    for i = 1, n do args[i] = unwrap(args[i]) end
    if n < p.params then n = p.params end
    if not strict and p.lastblob and n == p.params and type(args[n]) == 'string' then
      n = n + 1
      args[n] = #args[n - 1]
    end
    args[n + 1] = NOVALUE
    local r = call_shaped(target, op, table.unpack(args, 1, n + 1))
    if r.n == 2 and r[2] == NOVALUE then fail(fmt, name, sign) end
    for i = 2, r.n do r[i] = result(r[i]) end
    return table.unpack(r, 2, r.n)
  end
end

-- ---- Variables ----------------------------------------------------------------------------

-- Reads a variable; an object it holds comes back in the descriptor's `_pbobject`. What the
-- protocol does not convert (an array) the shaped read gives; it gives nothing for a name that
-- is not there.
local function read(target, code, name, fmt, ...)
  local op = operation(code, name)
  op._pbobject = nil
  local v = call(target, op, NOVALUE)
  if v ~= NOVALUE then return result(v) end
  if op._pbobject ~= nil then return wrap(op._pbobject, 'object ' .. name) end
  v = call(target, operation(SHAPED_GET[code], name), NOVALUE)
  if v ~= NOVALUE then return result(v) end
  fail(fmt, ...)
end

-- Writes a variable. A blob takes its length from the value after it: the whole text.
local function write(target, code, name, v)
  v = unwrap(v)
  local t = type(v)
  local op = operation(SHAPED_SET[code], name)
  if t == 'string' or t == 'number' then
    call_shaped(target, op, v, #tostring(v))
  elseif t == 'table' and getmetatable(v) == nil and v._pbobject == nil then
    local items = {}  -- an array: object values stand for their descriptors
    for k, item in pairs(v) do items[k] = unwrap(item) end
    call_shaped(target, op, items)
  else
    call_shaped(target, op, v)
  end
end

local function variable_name(k)
  if type(k) ~= 'string' then
    fail('PowerBuilder variables have names: %s is none', tostring(k))
  end
  return k
end

M.global = setmetatable({}, {
  __index = function(_, k)
    local name = variable_name(k)
    return read(nil, GET_GLOBAL, name, "no global variable '%s'", name)
  end,
  __newindex = function(_, k, v) write(nil, SET_GLOBAL, variable_name(k), v) end,
})

-- ---- Functions ----------------------------------------------------------------------------

local SYSTEM_TARGET = {_pbtype = SYSTEM}
local functions = {}

local function routine(target, name, sign, what)
  local key = what .. '\0' .. name .. '\0' .. sign
  local f = functions[key]
  if f then return f end
  f = invoke(target, CALL_CLASS, name, sign, "no " .. what .. " function '%s' with signature '%s'")
  functions[key] = f
  return f
end

-- A global function of the application as a Lua function.
function M.func(name, sign)
  check_routine(name, sign, 'pb.func')
  return routine(nil, name, sign, 'global')
end

-- A system function (messagebox, …) as a Lua function.
function M.system(name, sign)
  check_routine(name, sign, 'pb.system')
  return routine(SYSTEM_TARGET, name, sign, 'system')
end

-- ---- Classes ------------------------------------------------------------------------------

local ClassMT = {}
local Class = {}
local classes = {}

local function class_record(c)
  local r = type(c) == 'table' and getmetatable(c) == ClassMT and rawget(c, REC)
  if not r then fail('a class value is needed (pb.class or pb.windowclass)') end
  return r
end

-- A class value, resolved now and kept, so the host looks the class up once.
local function class_value(kind, name, what)
  if type(name) ~= 'string' then fail('%s: a class name is needed', what) end
  local key = kind .. '\0' .. name:lower()
  local c = classes[key]
  if c then return c end
  local desc = {_pbtype = kind, _name = name}
  call(desc, {_pbtype = NOOP})
  if desc._pbclass == nil then
    fail("no %s class '%s'", kind == WINDOWCLASS and 'window' or 'user object', name)
  end
  c = setmetatable({[REC] = {desc = desc, name = name, kind = kind}}, ClassMT)
  classes[key] = c
  return c
end

function M.class(name) return class_value(USEROBJECT, name, 'pb.class') end
function M.windowclass(name) return class_value(WINDOWCLASS, name, 'pb.windowclass') end

ClassMT.__index = function(c, k)
  if Class[k] then return Class[k] end
  local r = rawget(c, REC)
  local name = variable_name(k)
  return read(r.desc, GET_SHARED, name, "class %s has no shared variable '%s'", r.name, name)
end

ClassMT.__newindex = function(c, k, v)
  write(rawget(c, REC).desc, SET_SHARED, variable_name(k), v)
end

ClassMT.__tostring = function(c)
  local r = rawget(c, REC)
  return (r.kind == WINDOWCLASS and 'window class ' or 'class ') .. r.name
end

-- A function of the class, called without an object.
function Class.call(c, name, sign, ...)
  local r = class_record(c)
  check_routine(name, sign, 'call')
  local missing = 'class ' .. r.name .. " has no function '%s' with signature '%s'"
  return invoke(r.desc, CALL_CLASS, name, sign, missing)(...)
end

-- A new object of a user object class; it lives until c:destroy().
-- The object holds its reference from the create operation on. So every Lua value it needs is
-- made first; only its `held` entry comes after, and when that cannot be made (memory), the
-- reference goes back through a release descriptor made beforehand, before the error travels
-- on.
function Class.create(c)
  local r = class_record(c)
  local op = {_pbtype = CREATE, _name = r.name}
  local o = setmetatable({[REC] = {desc = op, label = r.name, dead = false}}, ObjectMT)
  local release = {_pbtype = RELEASE}
  local made = false
  local ok, err = pcall(function()
    call(r.desc, op)
    if op._pbobject == nil then return end
    made = true
    held[op._pbobject] = 'object'
  end)
  if not ok then
    if made then bridge(session, op, release, NOVALUE) end
    error(err, 0)
  end
  if not made then fail('could not create an object of class %s', r.name) end
  return o
end

local attached = {count = 0}

-- Opens a window of the class. The host hands the new window to no one: it reaches Lua as a
-- value when the window attaches itself while it opens (n_lua.attach in its open event), or
-- through pb.findwindow(classname) when Lua code has set one. Without either, nil.
-- The window holds its reference from the open operation on; the bridge writes its handle
-- into the operation descriptor, in a slot made beforehand, which serves to close it again.
-- When what Lua makes of the window afterwards cannot be made (memory), the window is closed
-- again, through descriptors made beforehand whose keys all exist (writing them allocates
-- nothing), before the error travels on.
function Class.open(c)
  local r = class_record(c)
  if r.kind ~= WINDOWCLASS then fail('%s is no window class', tostring(c)) end
  local before = attached.count
  local open, close = {_pbtype = OPEN, _pbobject = false}, {_pbtype = CLOSE}
  local target = {_pbtype = OBJECT, _pbobject = false, _pbclass = false, _finished = false}
  local handle, w = nil, nil
  local ok, err = pcall(function()
    call(r.desc, open, NOVALUE)
    if type(open._pbobject) == 'userdata' then handle = open._pbobject end
    if attached.count ~= before then
      w = attached.last
    elseif M.findwindow then
      w = M.findwindow(r.name)
      if type(w) == 'userdata' then w = wrap(w, r.name) end
    end
    local wr = record(w)
    if not wr then
      w = nil
      return
    end
    wr.dead = false
    if wr.label:sub(1, 7) == 'object ' then wr.label = r.name end
    held[wr.desc._pbobject] = 'window'
  end)
  if not ok then
    if handle ~= nil then
      target._pbobject = handle
      bridge(session, target, close, NOVALUE)
      if record(w) then rawget(w, REC).dead = 'closed' end
      for name, v in pairs(M.windows) do
        if rawequal(v, w) then M.windows[name] = nil end
      end
    end
    error(err, 0)
  end
  return w
end

function M.create(name) return Class.create(class_value(USEROBJECT, name, 'pb.create')) end
function M.open(name) return Class.open(class_value(WINDOWCLASS, name, 'pb.open')) end

-- ---- Windows handed over by attach --------------------------------------------------------

M.windows = {}

-- Called by n_lua's attach(name, window).
function M.attach(name, handle)
  local w = wrap(handle, 'window ' .. tostring(name))
  M.windows[name] = w
  attached.count = attached.count + 1
  attached.last = w
end

-- ---- Methods of object values -------------------------------------------------------------

-- The record of the object value a method was called on.
local function self_record(o, method)
  local r = record(o)
  if not r then fail('%s: an object value is needed (o:%s(...))', method, method) end
  return r
end

-- o:call(name, sign, ...) and o:event(name, sign, ...): the object routine of the operation
-- code op, which the host calls a `what`.
local function object_routine(method, op, what)
  return function(o, name, sign, ...)
    local r = self_record(o, method)
    check_routine(name, sign, method)
    local missing = describe(r):gsub('%%', '%%%%') .. ' has no ' .. what ..
                    " '%s' with signature '%s'"
    return invoke(live(r), op, name, sign, missing)(...)
  end
end

Object.call = object_routine('call', CALL_OBJECT, 'function')
Object.event = object_routine('event', TRIGGER, 'event')

-- Instance variables by any name, also one that a method name hides.
function Object.get(o, name)
  local r = self_record(o, 'get')
  name = variable_name(name)
  return read(live(r), GET_FIELD, name, "%s has no instance variable '%s'", describe(r), name)
end

function Object.set(o, name, v)
  write(live(self_record(o, 'set')), SET_FIELD, variable_name(name), v)
end

-- The record of an object value whose reference Lua holds, made by `kind`.
local function holding(o, kind, what)
  local r = self_record(o, what)
  local desc = live(r)
  if held[desc._pbobject] ~= kind then
    fail('%s: %s was not made by %s, so Lua holds no reference to give back',
         what, describe(r), kind == 'object' and 'pb.create' or 'pb.open')
  end
  return r, desc
end

-- Destroy and close keep the record until the host has released: what they make (the
-- operation descriptor, the record's `dead` slot) is made first, and the bridge call raises
-- only before the host releases. After it, the `held` entry and `dead` are written in slots
-- that exist, which allocates nothing, so a value the host has let go is always marked.

-- Gives the object's reference back to PowerBuilder, which destroys it when nothing else
-- holds it. The value is unusable afterwards.
function Object.destroy(o)
  local r, desc = holding(o, 'object', 'destroy')
  local op = {_pbtype = RELEASE}
  r.dead = false
  call(desc, op, NOVALUE)
  held[desc._pbobject] = nil
  r.dead = 'destroyed'
end

-- Closes a window that pb.open opened.
function Object.close(o)
  local r, desc = holding(o, 'window', 'close')
  local op = {_pbtype = CLOSE}
  r.dead = false
  call(desc, op, NOVALUE)
  held[desc._pbobject] = nil
  r.dead = 'closed'
  for name, w in pairs(M.windows) do
    if record(w) and record(w).desc._pbobject == desc._pbobject then M.windows[name] = nil end
  end
end

-- Keys with a leading underscore are no PowerBuilder names: they are the descriptor's, so an
-- object value can go to pbcall itself as a target descriptor.
ObjectMT.__index = function(o, k)
  if Object[k] then return Object[k] end
  local r = rawget(o, REC)
  if type(k) == 'string' and k:sub(1, 1) == '_' then return r.desc[k] end
  local name = variable_name(k)
  return read(live(r), GET_FIELD, name, "%s has no instance variable '%s'", describe(r), name)
end

ObjectMT.__newindex = function(o, k, v)
  local r = rawget(o, REC)
  if type(k) == 'string' and k:sub(1, 1) == '_' then
    r.desc[k] = v
    return
  end
  write(live(r), SET_FIELD, variable_name(k), v)
end

ObjectMT.__eq = function(a, b)
  local ra, rb = record(a), record(b)
  return ra ~= nil and rb ~= nil and ra.desc._pbobject == rb.desc._pbobject
end

ObjectMT.__tostring = function(o)
  local r = rawget(o, REC)
  return string.format('%s (%s)%s', describe(r), tostring(r.desc._pbobject),
                       r.dead and ', ' .. r.dead or '')
end

-- ---- Array bounds -------------------------------------------------------------------------

-- pb.bounds(name) of a global array variable, pb.bounds(class, name) of a shared one and
-- pb.bounds(object, name) of an instance one: {{lower, upper}, …} per dimension, with
-- `bounded` false for an unbounded array (1 to its length).
function M.bounds(owner, name)
  local target, code, what
  if name == nil then
    name, code, what = owner, GET_GLOBAL, 'global'
  elseif getmetatable(owner) == ClassMT then
    target, code, what = class_record(owner).desc, GET_SHARED, rawget(owner, REC).name
  else
    local r = self_record(owner, 'bounds')
    target, code, what = live(r), GET_FIELD, describe(r)
  end
  name = variable_name(name)
  local b = call(target, operation(SHAPED_BOUNDS[code], name), NOVALUE)
  if b == NOVALUE then fail("%s has no array variable '%s'", what, name) end
  return b
end

M.NOVALUE = NOVALUE

if rawget(_G, 'pb') == nil then rawset(_G, 'pb', M) end

return M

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
-- host does not have) pushes nothing, and pbcall then gives back its last argument. Reads and
-- routine calls here pass NOVALUE, a table of this module's own, as the extra last argument:
-- it comes back only from a call that produced no value; the simplest routines instead have
-- the bridge raise their error itself (`_missing`). Errors that the bridge raises name the
-- caller's line where the descriptor asks it to (`_level`). Variables and routines go through
-- the bridge's shaped operations (51 to 56, 61 to 63): a read gives the value (nil for null),
-- a routine that ran its result (nil for none) and then the by-reference parameters. What
-- opening and closing a window return is never read: an open tells its success by the window
-- it writes into its descriptor, and a close that the host refuses raises.
-- Classes are looked up once, when their value is made: an unknown class is an error there.
--
-- The paths a loop takes make no table and no closure per call: a routine, a variable's
-- operation descriptor and an object's routines are made once and kept, the call values go to
-- the bridge as they are (object values too: the bridge reads their `_pbobject`), and the
-- results come back the same way. With a session, pb.global's metamethods, the object values'
-- __index and their call and event are bound functions of the bridge (operation 20 with
-- `_bind`): each finds the descriptors that this module made in its routes and reaches the
-- host with no Lua frame; what it finds no route for goes to this module's Lua function,
-- which adds the route once it has the descriptors.
--
-- Strict conversion (pb.strict, on by default): a value that does not fit its parameter's or
-- variable's type raises, and so does a write to a variable that the application does not
-- have and a signature with an unknown type letter. pb.strict(false) restores the protocol's
-- conversions (3.5 into a long is 0). Arrays convert strictly either way.

local bridge = pbcall
local type, select, pcall, tostring, rawequal = type, select, pcall, tostring, rawequal
local getmetatable, setmetatable, rawget, pairs = getmetatable, setmetatable, rawget, pairs

local M = {}

local NOVALUE = setmetatable({}, {__name = 'pbcall.novalue',
                                  __tostring = function() return 'pbcall.novalue' end})

-- Target kinds and operation codes of the protocol.
local SYSTEM, USEROBJECT, WINDOWCLASS, OBJECT = 2, 3, 4, 20
local NOOP = 20
local CALL_CLASS, CALL_OBJECT, TRIGGER = 31, 32, 33
local CREATE, RELEASE, OPEN, CLOSE = 41, 42, 43, 44
-- The bridge's shaped operations: arrays, objects as values, by-reference results, strict
-- conversion.
local READ_GLOBAL, WRITE_GLOBAL, READ_SHARED, WRITE_SHARED, READ_FIELD, WRITE_FIELD =
  51, 52, 53, 54, 55, 56
local BOUNDS_GLOBAL, BOUNDS_SHARED, BOUNDS_FIELD = 57, 58, 59
local SHAPED_CALL = {[CALL_CLASS] = 61, [CALL_OBJECT] = 62, [TRIGGER] = 63}

local strict = true

local session

-- The bridge's bound functions that this module made: they stand for functions of it.
local bound = setmetatable({}, {__mode = 'k'})

-- Errors are the caller's: they point at the first frame outside this module, through any
-- metamethod or helper of it, bound functions included.
local here = debug and debug.getinfo(1, 'S').source

local function fail(fmt, ...)
  local level = 2
  while here do
    local info = debug.getinfo(level, 'Sf')
    if not info or (info.source ~= here and not bound[info.func]) then break end
    level = level + 1
  end
  error(string.format(fmt, ...), level)
end

-- Installs the bound functions for the session, or this module's Lua functions without one
-- (defined with the values they serve, below).
local install

-- Whether calls may go to the bridge: there is one, and a session.
local ready_state = false

-- Called by n_lua's enablecall with the PowerBuilder session; each call replaces the last.
function M.session(s)
  session = s
  M.s = s
  ready_state = bridge and s ~= nil or false
  install()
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

-- Two-level caches, c[a][b], their inner tables made as needed.
local function cached(c, a, b)
  local inner = c[a]
  return inner and inner[b]
end

local function cache(c, a, b, v)
  local inner = c[a]
  if not inner then
    inner = {}
    c[a] = inner
  end
  inner[b] = v
  return v
end

-- Routes that only the strict mode takes: emptied when the mode changes (defined below).
local forget_strict_routes

-- pb.strict(on): strict conversion on or off; answers what it was. pb.strict() only asks.
function M.strict(on)
  local was = strict
  if on ~= nil then strict = on and true or false end
  if strict ~= was then forget_strict_routes() end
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

-- The letters whose values may be objects: an object of a class, a structure, an any.
local OBJECT_LETTERS = {C = true, X = true, A = true}

-- What the module needs of a signature: how many parameters there are, whether the last one
-- is a blob (whose length the protocol's conversion takes from the value after it), whether
-- a result or parameter may hold an object handle (`objects`: one that Lua must wrap), and the
-- first unknown type letter, if any (`bad`: the letter and the parameter, 0 for the result).
local parsed = {}

local function parse(sign)
  local p = parsed[sign]
  if p then return p end
  local c, i, array = code_at(sign, 1)
  p = {params = 0, refs = 0, lastblob = false, objects = OBJECT_LETTERS[c] or array}
  if not LETTERS[c] and c ~= 'Q' then p.bad = {letter = c, param = 0} end
  while i <= #sign do
    if sign:sub(i, i) == 'R' then
      i = i + 1
      p.refs = p.refs + 1
    end
    c, i, array = code_at(sign, i)
    p.params = p.params + 1
    p.lastblob = c == 'O' and not array
    p.objects = p.objects or OBJECT_LETTERS[c] or array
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
-- from pb.open. Only these may be destroyed or closed, which gives the reference back, once:
-- the reference belongs to the handle, so any value of the object may give it back.
-- A value's record: `desc`, its target descriptor; `label`, how it prints; `made`, 'object' or
-- 'window' for the value that pb.create or pb.open gave; `dead`, false while that value may
-- give the reference back, then 'destroyed' or 'closed' (the value is spent).
local held = {}

local function record(v)
  return type(v) == 'table' and getmetatable(v) == ObjectMT and rawget(v, REC) or nil
end

-- Every object value's record, by the value, entered as the value is made: so a method finds
-- the record of the value it was called on in one look, whatever that value is.
local records = setmetatable({}, {__mode = 'k'})

-- The routes of the object values' call and event, by code, then value, name and signature:
-- the pair {target, descriptor} of each direct routine that the value has run while not spent.
-- (Their __index finds the methods, Object, for every value.)
local call_routes = {}

-- A value whose reference goes back runs no route from then on, so that its methods raise as
-- a spent value's. Dropping them is harmless whenever, so destroy and close do it before the
-- host is asked.
local function spent(o)
  for _, routes in pairs(call_routes) do routes[o] = nil end
end

-- An object value of the record.
local function object_value(r)
  local o = setmetatable({[REC] = r}, ObjectMT)
  records[o] = r
  return o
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
  return object_value({desc = desc, label = label or 'object'})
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

-- Each value that reached Lua, through result().
local function results(...)
  local n = select('#', ...)
  if n == 0 then return end
  if n == 1 then return result((...)) end
  return result((...)), results(select(2, ...))
end

-- The bridge, called protected with exactly k call values (nil for those missing) and NOVALUE
-- after them, so that NOVALUE never lands in a parameter: for k from 0 to 6, without a table.
local CALLERS = {
  [0] = function(t, op) return pcall(bridge, session, t, op, NOVALUE) end,
  function(t, op, a) return pcall(bridge, session, t, op, a, NOVALUE) end,
  function(t, op, a, b) return pcall(bridge, session, t, op, a, b, NOVALUE) end,
  function(t, op, a, b, c) return pcall(bridge, session, t, op, a, b, c, NOVALUE) end,
  function(t, op, a, b, c, d) return pcall(bridge, session, t, op, a, b, c, d, NOVALUE) end,
  function(t, op, a, b, c, d, e)
    return pcall(bridge, session, t, op, a, b, c, d, e, NOVALUE)
  end,
  function(t, op, a, b, c, d, e, f)
    return pcall(bridge, session, t, op, a, b, c, d, e, f, NOVALUE)
  end,
}

-- The same for k parameters of any count, the values packed; with `blob`, a string for the
-- last parameter is followed by its length, where the protocol's conversion takes it from.
local function call_packed(t, op, k, blob, ...)
  local args = table.pack(...)
  local n = args.n < k and k or args.n
  if blob and args.n == k and type(args[k]) == 'string' then
    n = k + 1
    args[n] = #args[k]
  end
  args[n + 1] = NOVALUE
  return pcall(bridge, session, t, op, table.unpack(args, 1, n + 1))
end

-- Where the bridge's errors point when its caller is a function that Lua code called directly
-- (or through tail calls): that code's line, as fail() would find it.
local CALLER = 2

-- A routine of k parameters (up to 4), none by reference, none an object, the last no blob,
-- as a Lua function that hands its values to the bridge and nothing else: no table, no
-- vararg, no protected call, not even a look at the result. Its descriptors, `on` and `off`
-- (strict and not), have the bridge raise the caller's errors itself (`_level`), that of a
-- routine that is not there included (`_missing`).
local function direct_function(k, target, on, off)
  if k == 0 then
    return function()
      if not ready_state then ready() end
      return bridge(session, target, strict and on or off)
    end
  elseif k == 1 then
    return function(a)
      if not ready_state then ready() end
      return bridge(session, target, strict and on or off, a)
    end
  elseif k == 2 then
    return function(a, b)
      if not ready_state then ready() end
      return bridge(session, target, strict and on or off, a, b)
    end
  elseif k == 3 then
    return function(a, b, c)
      if not ready_state then ready() end
      return bridge(session, target, strict and on or off, a, b, c)
    end
  end
  return function(a, b, c, d)
    if not ready_state then ready() end
    return bridge(session, target, strict and on or off, a, b, c, d)
  end
end

-- A routine of the target (nil: a global function) as a Lua function. It returns the result
-- and then the by-reference parameters' values; it raises the caller's error for a routine
-- that is not there, naming its owner as missing() says ("no global function", "u_counter
-- has no event"). Its descriptors are made once; a direct routine's strict one comes after
-- the function, so that a route may run it.
local function routine_function(target, code, name, sign, missing)
  local p = parse(sign)
  local function absent() fail("%s '%s' with signature '%s'", missing(), name, sign) end
  if p.params <= 4 and p.refs == 0 and not (p.objects or p.lastblob or p.bad) then
    local shaped = SHAPED_CALL[code]
    local text = string.format("%s '%s' with signature '%s'", missing(), name, sign)
    local on = {_pbtype = shaped, _name = name, _sign = sign, _strict = true, _level = CALLER,
                _missing = text}
    local off = {_pbtype = shaped, _name = name, _sign = sign, _strict = false,
                 _level = CALLER, _missing = text}
    return direct_function(p.params, target, on, off), on
  end
  local op = {_pbtype = SHAPED_CALL[code], _name = name, _sign = sign, _strict = strict}
  local run, bad, lastblob = CALLERS[p.params], p.bad, p.lastblob
  local always = run and not lastblob  -- `run` serves whatever the strictness
  -- Neither NOVALUE nor any value the bridge gives has __eq: == compares them raw.
  local function finish(ok, v, ...)
    if not ok then fail('%s', tostring(v)) end
    if v == NOVALUE and select('#', ...) == 0 then absent() end
    return v, ...
  end
  if p.objects then
    local plain = finish
    finish = function(...) return results(plain(...)) end
  end
  return function(...)
    if not ready_state then ready() end
    local on = strict
    if on and bad then check_letters(p, name, sign) end
    op._strict = on
    if always or (run and on) then return finish(run(target, op, ...)) end
    return finish(call_packed(target, op, p.params, not on and lastblob, ...))
  end
end

-- ---- Variables ----------------------------------------------------------------------------

-- A variable's name, or the caller's error.
local function variable_name(k)
  if type(k) ~= 'string' then
    fail('PowerBuilder variables have names: %s is none', tostring(k))
  end
  return k
end

-- One descriptor per shaped operation and name, made once; the write's strictness is set on
-- each write, and the bridge points a write's errors at the caller of write(). The bridge
-- writes nothing into them.
local var_ops = {}
for code = READ_GLOBAL, BOUNDS_FIELD do var_ops[code] = {} end
local WRITES = {[WRITE_GLOBAL] = true, [WRITE_SHARED] = true, [WRITE_FIELD] = true}
local READS = {[READ_GLOBAL] = true, [READ_SHARED] = true, [READ_FIELD] = true}

-- What a read gave, when it is a handle or a table: an object value (named by its variable)
-- or an array whose object handles are object values.
local function read_value(v, name)
  if type(v) == 'userdata' then return wrap(v, 'object ' .. name) end
  return result(v)
end

-- The variable's descriptor, once the bridge may be called; the caller's error for a name
-- that is none, and when it may not. A read's descriptor has the bridge hand each handle or
-- table it reads to read_value (`_wrap`); a global read's has the bridge raise the error of a
-- variable that is not there itself (`_missing`).
local function var_op(code, name)
  local op = var_ops[code][name]
  if op and ready_state then return op end
  variable_name(name)
  ready()
  if not op then
    op = {_pbtype = code, _name = name, _strict = strict, _level = WRITES[code] and CALLER}
    if READS[code] then op._wrap = function(v) return read_value(v, name) end end
    if code == READ_GLOBAL then
      op._level, op._missing = CALLER, string.format("no global variable '%s'", name)
    end
    var_ops[code][name] = op
  end
  return op
end

-- Reads the variable through the shaped operation `code`; raises the caller's error (fmt with
-- a and b) for a name that the host does not have.
local function read(target, code, name, fmt, a, b)
  local op = var_ops[code][name]
  if not (op and ready_state) then op = var_op(code, name) end
  local v = bridge(session, target, op, NOVALUE)
  if v == NOVALUE then fail(fmt, a, b) end
  return v
end

-- Writes the variable through the shaped operation `code`. Strictly a blob takes the whole
-- string; otherwise its length from the value after it: the string's, or a number's text's.
-- Every caller calls it as a tail call, so the caller of write() is the code that wrote.
local function write(target, code, name, v)
  local op = var_ops[code][name]
  if not (op and ready_state) then op = var_op(code, name) end
  if strict then
    op._strict = true
    bridge(session, target, op, v)
    return
  end
  op._strict = false
  local t = type(v)
  if t == 'string' then
    bridge(session, target, op, v, #v)
  elseif t == 'number' then
    bridge(session, target, op, v, #tostring(v))
  else
    bridge(session, target, op, v)
  end
end

-- pb.global's read hands its descriptor to the bridge and nothing else, and its write is
-- write()'s strict path: the paths a loop takes most. Each adds the route of its bound
-- function (the descriptor), a write only while strict, as writes in the other mode go on
-- through write().
local global_reads, global_writes = var_ops[READ_GLOBAL], var_ops[WRITE_GLOBAL]
local read_routes, write_routes = {}, {}

local function global_read(_, k)
  local op = global_reads[k]
  if not (op and ready_state) then op = var_op(READ_GLOBAL, k) end
  read_routes[k] = op
  return bridge(session, nil, op)
end

local function global_write(_, k, v)
  local op = global_writes[k]
  if not (op and ready_state and strict) then return write(nil, WRITE_GLOBAL, k, v) end
  op._strict = true
  write_routes[k] = op
  bridge(session, nil, op, v)
end

local GlobalMT = {__index = global_read, __newindex = global_write}
M.global = setmetatable({}, GlobalMT)

-- ---- Functions ----------------------------------------------------------------------------

local SYSTEM_TARGET = {_pbtype = SYSTEM}
local functions = {global = {}, system = {}}

local function routine(target, name, sign, what, api)
  local f = cached(functions[what], name, sign)
  if f then return f end
  check_routine(name, sign, api)
  local missing = 'no ' .. what .. ' function'
  f = routine_function(target, CALL_CLASS, name, sign, function() return missing end)
  return cache(functions[what], name, sign, f)
end

-- A global function of the application as a Lua function.
function M.func(name, sign) return routine(nil, name, sign, 'global', 'pb.func') end

-- A system function (messagebox, …) as a Lua function.
function M.system(name, sign)
  return routine(SYSTEM_TARGET, name, sign, 'system', 'pb.system')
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
  c = setmetatable({[REC] = {desc = desc, name = name, kind = kind, routines = {}}}, ClassMT)
  classes[key] = c
  return c
end

function M.class(name) return class_value(USEROBJECT, name, 'pb.class') end
function M.windowclass(name) return class_value(WINDOWCLASS, name, 'pb.windowclass') end

ClassMT.__index = function(c, k)
  local m = Class[k]
  if m then return m end
  local r = rawget(c, REC)
  return read(r.desc, READ_SHARED, k, "class %s has no shared variable '%s'", r.name, k)
end

ClassMT.__newindex = function(c, k, v)
  return write(rawget(c, REC).desc, WRITE_SHARED, k, v)
end

ClassMT.__tostring = function(c)
  local r = rawget(c, REC)
  return (r.kind == WINDOWCLASS and 'window class ' or 'class ') .. r.name
end

-- A function of the class, called without an object.
function Class.call(c, name, sign, ...)
  local r = class_record(c)
  local f = cached(r.routines, name, sign)
  if not f then
    check_routine(name, sign, 'call')
    local missing = 'class ' .. r.name .. ' has no function'
    f = routine_function(r.desc, CALL_CLASS, name, sign, function() return missing end)
    cache(r.routines, name, sign, f)
  end
  return f(...)
end

-- A new object of a user object class; it lives until c:destroy(). A window made without
-- being opened is no window PowerBuilder shows or closes, so a window class makes none.
-- The object holds its reference from the create operation on. So every Lua value it needs is
-- made first; only its `held` entry comes after, and when that cannot be made (memory), the
-- reference goes back through a release descriptor made beforehand, before the error travels
-- on.
function Class.create(c)
  local r = class_record(c)
  if r.kind == WINDOWCLASS then
    fail('%s: windows are opened (pb.open), not created', tostring(c))
  end
  local op = {_pbtype = CREATE, _name = r.name}
  local o = object_value({desc = op, label = r.name, dead = false, made = 'object'})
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

-- Opens a window of the class and gives Lua the window: the value that the window's attach
-- handed over while it opened (n_lua.attach in its open event), when it did, or else a new one.
-- The window holds its reference from the open operation on; the bridge writes its handle
-- into the operation descriptor, in a slot made beforehand, which serves to close it again.
-- When what Lua makes of the window afterwards cannot be made (memory), the window is closed
-- again, through descriptors made beforehand whose keys all exist (writing them allocates
-- nothing), before the error travels on: every window that Lua opened has a value that
-- closes it. An open that gives no window is an error.
-- Takes a window value out of pb.windows, under whatever names hold it.
local function forget_window(v)
  for name, x in pairs(M.windows) do
    if rawequal(x, v) then M.windows[name] = nil end
  end
end

function Class.open(c)
  local r = class_record(c)
  if r.kind ~= WINDOWCLASS then fail('%s is no window class', tostring(c)) end
  ready()
  local before = attached.count
  local open, close = {_pbtype = OPEN, _pbobject = false}, {_pbtype = CLOSE}
  local target = {_pbtype = OBJECT, _pbobject = false, _pbclass = false, _finished = false}
  local handle, w = nil, nil
  local ok, err = pcall(function()
    call(r.desc, open, NOVALUE)
    if type(open._pbobject) ~= 'userdata' then return end
    handle = open._pbobject
    local wr = attached.count ~= before and record(attached.last)
    if wr and rawequal(wr.desc._pbobject, handle) then
      w = attached.last
    else
      w = wrap(handle, r.name)
      wr = record(w)
    end
    if not wr then return end
    wr.dead, wr.made = false, 'window'
    held[handle] = 'window'
  end)
  if handle ~= nil and not (ok and w) then
    target._pbobject = handle
    bridge(session, target, close, NOVALUE)
    if record(w) then
      rawget(w, REC).dead = 'closed'
      spent(w)
    end
    forget_window(w)
  elseif not ok and attached.count ~= before then
    forget_window(attached.last)  -- it attached itself while an open that failed ran: Lua holds no reference
  end
  if not ok then error(err, 0) end
  if not w then fail('could not open a window of class %s', r.name) end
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
-- code, which the host calls a `what`. Each object value keeps the routines it has run, by
-- code, name and signature.
-- A direct routine's strict descriptor is kept beside its function (r.direct), for the routes:
-- a route passes the call values as they come, which is what the strict descriptor does with
-- them (a missing one is nil, extra ones are ignored); the other mode keeps to the function.
local function object_routine(method, code, what)
  call_routes[code] = setmetatable({}, {__mode = 'k'})
  local routes = call_routes[code]
  return function(o, name, sign, ...)
    local r = records[o]
    if not r then r = self_record(o, method) end
    local desc = not r.dead and r.desc or live(r)
    local by_name = r[code]
    local by_sign = by_name and by_name[name]
    local f = by_sign and by_sign[sign]
    if not f then
      check_routine(name, sign, method)
      if not by_name then
        by_name = {}
        r[code] = by_name
      end
      local on
      f, on = routine_function(desc, code, name, sign,
                               function() return describe(r) .. ' has no ' .. what end)
      cache(by_name, name, sign, f)
      if on then cache(r, 'direct', f, on) end
    end
    local direct = strict and r.direct and r.direct[f]
    if direct then
      local by = routes[o]
      if not by then
        by = {}
        routes[o] = by
      end
      if not cached(by, name, sign) then cache(by, name, sign, {desc, direct}) end
    end
    return f(...)
  end
end

local object_call = object_routine('call', CALL_OBJECT, 'function')
local object_event = object_routine('event', TRIGGER, 'event')
Object.call, Object.event = object_call, object_event

-- Instance variables by any name, also one that a method name hides.
function Object.get(o, name)
  local r = self_record(o, 'get')
  return read(live(r), READ_FIELD, name, "%s has no instance variable '%s'", describe(r), name)
end

function Object.set(o, name, v)
  return write(live(self_record(o, 'set')), WRITE_FIELD, name, v)
end

-- The record of an object value whose reference Lua holds, made by `kind`.
local function holding(o, kind, what)
  local r = self_record(o, what)
  local desc = live(r)
  if held[desc._pbobject] == kind then return r, desc end
  if r.made == kind then
    fail('%s: %s was given back already, through another value of the same object', what,
         describe(r))
  end
  fail('%s: %s was not made by %s, so Lua holds no reference to give back',
       what, describe(r), kind == 'object' and 'pb.create' or 'pb.open')
end

-- Destroy and close keep the record until the host has released: what they make (the
-- operation descriptor, the record's `dead` slot) is made first, and the bridge call raises
-- only before the host releases. After it, the `held` entry and `dead` are written in slots
-- that exist, which allocates nothing, so a value the host has let go is always marked.

-- Gives the reference back through the operation `code` (release or close); the value is
-- spent afterwards. Answers the descriptor. PowerBuilder code that runs meanwhile (a window's
-- close event) may call the value through Lua and so give it routes again: they go once the
-- host has released.
local function give_back(o, kind, method, code, how)
  local r, desc = holding(o, kind, method)
  local op = {_pbtype = code}
  r.dead = false
  spent(o)
  call(desc, op, NOVALUE)
  held[desc._pbobject] = nil
  r.dead = how
  spent(o)
  return desc
end

-- Gives the object's reference back to PowerBuilder, which destroys it when nothing else
-- holds it. The value is unusable afterwards.
function Object.destroy(o) give_back(o, 'object', 'destroy', RELEASE, 'destroyed') end

-- Closes a window that pb.open opened.
function Object.close(o)
  local desc = give_back(o, 'window', 'close', CLOSE, 'closed')
  for name, w in pairs(M.windows) do
    if record(w) and record(w).desc._pbobject == desc._pbobject then M.windows[name] = nil end
  end
end

-- Keys with a leading underscore are no PowerBuilder names: they are the descriptor's, so an
-- object value can go to pbcall itself as a target descriptor.
local UNDERSCORE = string.byte('_')

local function descriptor_key(k) return type(k) == 'string' and k:byte(1) == UNDERSCORE end

local function object_index(o, k)
  local m = Object[k]
  if m then return m end
  local r = rawget(o, REC)
  if descriptor_key(k) then return r.desc[k] end
  return read(live(r), READ_FIELD, k, "%s has no instance variable '%s'", describe(r), k)
end
ObjectMT.__index = object_index

ObjectMT.__newindex = function(o, k, v)
  local r = rawget(o, REC)
  if descriptor_key(k) then
    r.desc[k] = v
    return
  end
  return write(live(r), WRITE_FIELD, k, v)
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
    name, code, what = owner, BOUNDS_GLOBAL, 'global'
  elseif getmetatable(owner) == ClassMT then
    target, code, what = class_record(owner).desc, BOUNDS_SHARED, rawget(owner, REC).name
  else
    local r = self_record(owner, 'bounds')
    target, code, what = live(r), BOUNDS_FIELD, describe(r)
  end
  local b = bridge(session, target, var_op(code, name), NOVALUE)
  if b == NOVALUE then fail("%s has no array variable '%s'", what, name) end
  return b
end

-- ---- Bound functions ----------------------------------------------------------------------

-- A bound function whose `keys` arguments from position `from` choose a route (a descriptor
-- without a target, or when `paired` a pair {target, descriptor}), with `fallback` for what
-- it finds no route for; the fallback itself where the bridge makes none (no session, or one it
-- refuses).
local function bind(from, keys, routes, fallback, paired)
  if not ready_state then return fallback end
  local ok, f = pcall(bridge, session, nil, {_pbtype = NOOP, _bind = routes, _from = from,
                                             _keys = keys, _else = fallback, _pairs = paired})
  if not (ok and type(f) == 'function') then return fallback end
  bound[f] = true
  return f
end

install = function()
  GlobalMT.__index = bind(2, 1, read_routes, global_read)
  GlobalMT.__newindex = bind(2, 1, write_routes, global_write)
  ObjectMT.__index = bind(2, 1, Object, object_index)
  Object.call = bind(1, 3, call_routes[CALL_OBJECT], object_call, true)
  Object.event = bind(1, 3, call_routes[TRIGGER], object_event, true)
end

local function empty(t)
  for k in pairs(t) do t[k] = nil end
end

forget_strict_routes = function()
  empty(write_routes)
  for _, routes in pairs(call_routes) do empty(routes) end
end

M.NOVALUE = NOVALUE

if rawget(_G, 'pb') == nil then rawset(_G, 'pb', M) end

return M

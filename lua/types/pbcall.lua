---@meta pbcall
-- The module pbcall (pbcall.lua) and the bridge function pbcall, described for the Lua
-- language server: with this folder on its library path ("Lua.workspace.library"), an editor
-- completes and checks `pb.` calls. Nothing here runs; pbcall.lua is the module.

---A PowerBuilder session, as enablecall hands it to the module (light userdata).
---@alias pbcall.session lightuserdata

---A routine's signature: its result's code, then one code per parameter, `R` before a
---parameter passed by reference, `[]` after an array's code (`'LLL'`, `'QS'`, `'IRCwindow.'`).
---@alias pbcall.signature string

---A value as it crosses to PowerBuilder or back: objects and windows as object values, an
---array as a sequence (each further dimension one table deeper).
---@alias pbcall.value nil|boolean|number|integer|string|pbcall.object|pbcall.value[]

---The bounds of an array variable: one {lower, upper} per dimension.
---@class pbcall.bounds
---@field [integer] integer[]
---@field bounded boolean  false for an unbounded array (one dimension, 1 to its length)

---A target or operation descriptor of the raw protocol (`_pbtype` and the keys it needs).
---@class pbcall.descriptor
---@field _pbtype integer   target kind (2 system, 3 user object class, 4 window class, 20+ object) or operation code
---@field _name? string     a class, variable, routine or event name
---@field _sign? string     a routine's signature
---@field _pbgroup? lightuserdata  recorded by the bridge
---@field _pbclass? lightuserdata  recorded by the bridge
---@field _pbobject? lightuserdata an object or window handle
---@field _finished? boolean       set when the target's resolution is recorded
---@field _strict? boolean         operations 51 to 56 and 61 to 63: false converts scalars as the protocol does

---A PowerBuilder object or window as Lua holds it. Instance variables read and write as
---fields (`o.il_value`, `o.il_value = 5`); keys with a leading underscore are the descriptor's.
---Two values of the same object are equal (`==`).
---@class pbcall.object: pbcall.descriptor
---@field [string] pbcall.value
local Object = {}

---Calls an object function: its result (nil for none), then the values that it left in its
---by-reference parameters, in parameter order.
---@param name string
---@param sign pbcall.signature
---@param ... pbcall.value
---@return pbcall.value result
---@return pbcall.value ... by-reference parameters
function Object:call(name, sign, ...) end

---Triggers an event of the object: its result, then its by-reference parameters' values.
---@param name string
---@param sign pbcall.signature
---@param ... pbcall.value
---@return pbcall.value result
---@return pbcall.value ... by-reference parameters
function Object:event(name, sign, ...) end

---Reads an instance variable by any name, also one that a method name hides.
---@param name string
---@return pbcall.value
function Object:get(name) end

---Writes an instance variable by any name.
---@param name string
---@param value pbcall.value
function Object:set(name, value) end

---Gives back the reference that pb.create took; the value is unusable afterwards.
function Object:destroy() end

---Closes a window that pb.open opened.
function Object:close() end

---A user object or window class. Shared variables read and write as fields.
---@class pbcall.class
---@field [string] pbcall.value
local Class = {}

---Calls a function of the class without an object: its result, then its by-reference
---parameters' values.
---@param name string
---@param sign pbcall.signature
---@param ... pbcall.value
---@return pbcall.value result
---@return pbcall.value ... by-reference parameters
function Class:call(name, sign, ...) end

---A new object of the class (user object classes; a window class raises: pb.open opens
---windows); it lives until o:destroy().
---@return pbcall.object
function Class:create() end

---Opens a window of the class (window classes) and returns it: the value that the window's
---attach handed over while it opened, or else a new one. It stays open until w:close().
---@return pbcall.object
function Class:open() end

---@class pbcall
---@field s pbcall.session?  the session enablecall handed over
---@field global table<string, pbcall.value>  the application's global variables, by name
---@field windows table<string, pbcall.object>  the windows that n_lua.attach handed over
---@field NOVALUE table  what a call that produced no value gives back, as the bridge's last argument
---@field findwindow? fun(classname: string): pbcall.object|nil  set by Lua code (moonbridge-run's demo application sets one); pb.open does not need it
local pb = {}

---Called by n_lua.enablecall with the PowerBuilder session.
---@param s pbcall.session
function pb.session(s) end

---A global function of the application as a Lua function, which gives the routine's result
---and then the values of its by-reference parameters.
---@param name string
---@param sign pbcall.signature
---@return fun(...: pbcall.value): pbcall.value, ...: pbcall.value
function pb.func(name, sign) end

---A system function (messagebox, ...) as a Lua function, as pb.func.
---@param name string
---@param sign pbcall.signature
---@return fun(...: pbcall.value): pbcall.value, ...: pbcall.value
function pb.system(name, sign) end

---Strict conversion (on at first) on or off: a value that does not fit its parameter's or
---variable's type raises, and so does a write to a variable that is not there. Without an
---argument it only asks.
---@param on? boolean
---@return boolean was  what it was before
function pb.strict(on) end

---The bounds of an array variable: pb.bounds(name) of a global one, pb.bounds(class, name) of
---a shared one, pb.bounds(object, name) of an instance one.
---@overload fun(name: string): pbcall.bounds
---@param owner pbcall.class|pbcall.object
---@param name string
---@return pbcall.bounds
function pb.bounds(owner, name) end

---A user object class, looked up once.
---@param name string
---@return pbcall.class
function pb.class(name) end

---A window class, looked up once.
---@param name string
---@return pbcall.class
function pb.windowclass(name) end

---A new object of a user object class; it lives until o:destroy().
---@param name string
---@return pbcall.object
function pb.create(name) end

---Opens a window of a window class and returns it; it stays open until w:close().
---@param name string
---@return pbcall.object
function pb.open(name) end

---Called by n_lua.attach: keeps the window as pb.windows[name].
---@param name string
---@param window lightuserdata
function pb.attach(name, window) end

---The module, also the global `pb` once it has loaded.
---@type pbcall
_G.pb = pb

---The bridge into the running application: acts on `target` as `operation` says and returns
---one value (the last argument when the operation produced none); the routine calls 61 to 63
---return the result and then one value per by-reference parameter.
---@param session pbcall.session
---@param target pbcall.descriptor|pbcall.object|nil
---@param operation pbcall.descriptor
---@param ... any
---@return any
---@return any ... by-reference parameters (61 to 63)
function pbcall(session, target, operation, ...) end

return pb

# moonbridge-run beside the stock interpreter: run with cmake -DRUN=moonbridge-run -DLUA=lua5.3
# -DWORK=<dir> -P. Each case runs both with the same arguments and no input; their outputs
# (the program's name set aside, in what they print too) and exit statuses must be the same.
cmake_minimum_required(VERSION 3.20)

file(WRITE ${WORK}/as_lua_args.lua "print(select('#', ...), ...)\nprint(#arg, arg[0], arg[1])\n")
file(WRITE ${WORK}/as_lua_deep.lua
  "local function r(n) if n == 0 then error('deep') end return (r(n - 1)) end\nr(40)\n")
file(WRITE ${WORK}/as_lua_overflow.lua "local function r() return 1 + r() end\nr()\n")
file(WRITE ${WORK}/as_lua_syntax.lua "x = = 1\n")

set(cases
  "${WORK}/as_lua_args.lua|a|b"
  "${WORK}/as_lua_deep.lua"
  "${WORK}/as_lua_overflow.lua"
  "${WORK}/as_lua_syntax.lua"
  "${WORK}/nothere.lua"
  "-e|error({})"
  "-e|error(nil)"
  "-e|error(42)"
  "-e|error(setmetatable({}, {__tostring = function() return 'mine' end}))"
  "-e|error(setmetatable({}, {__tostring = function() error('bad') end}))"
  "-e|local t = setmetatable({}, {__index = function(_, k) error('no ' .. k, 2) end}) print(t.x)"
  "-e|coroutine.wrap(function() local x x() end)()"
  "-e|string.rep()"
  "-e|os.exit(7)"
  "-e|arg = nil|${WORK}/as_lua_args.lua"
  "-e|print(#arg, arg[0], arg[1], arg[2], arg[-1])"
  "-E|-e|print(#arg, arg[0], arg[1], arg[2], arg[3])"
  "-l|nothere"
  "-x"
  "-e")

set(failures 0)
foreach(case ${cases})
  string(REPLACE "|" ";" args "${case}")
  foreach(program RUN LUA)
    execute_process(COMMAND ${${program}} ${args} INPUT_FILE /dev/null
      OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    string(REGEX REPLACE "[^ \n]*(lua5\\.3|moonbridge-run):" "PROGRAM:" err "${err}")
    string(REGEX REPLACE "[^ \t\n]*(lua5\\.3|moonbridge-run)\t" "PROGRAM\t" out "${out}")
    string(REGEX REPLACE "usage: [^ ]*" "usage: PROGRAM" err "${err}")
    set(${program}_got "status ${rc}\nstdout:\n${out}\nstderr:\n${err}")
  endforeach()
  if(NOT RUN_got STREQUAL LUA_got)
    message(SEND_ERROR "${case}:\nmoonbridge-run: ${RUN_got}\nlua: ${LUA_got}")
  endif()
endforeach()

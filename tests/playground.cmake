# moonbridge-run as a prompt: run with cmake -DRUN="<emulator;>moonbridge-run" -DWORK=<dir> -P.
# Each case feeds standard input, runs the program with its arguments and checks the exit
# status and what it printed (a Windows build prints \r\n).
cmake_minimum_required(VERSION 3.20)

set(failures 0)

# case(NAME INPUT STATUS OUT_REGEX ERR_REGEX [ENV COMMAND_PREFIX... ARGS] ARGS...)
function(case name input status out err)
  cmake_parse_arguments(PARSE_ARGV 5 C "" "" "ENV;ARGS")
  if(NOT DEFINED C_ENV)
    set(C_ARGS ${ARGN})
  endif()
  file(WRITE ${WORK}/${name}.in "${input}")
  execute_process(COMMAND ${C_ENV} ${RUN} ${C_ARGS}
    INPUT_FILE ${WORK}/${name}.in
    OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr RESULT_VARIABLE rc)
  string(REPLACE "\r" "" stdout "${stdout}")
  string(REPLACE "\r" "" stderr "${stderr}")
  if(NOT rc STREQUAL status OR NOT stdout MATCHES "${out}" OR NOT stderr MATCHES "${err}")
    message(SEND_ERROR "${name}: status ${rc} (expected ${status})\n"
      "stdout:\n${stdout}\n(expected to match: ${out})\n"
      "stderr:\n${stderr}\n(expected to match: ${err})")
  endif()
endfunction()

# Standard input that is no terminal runs as one chunk, with the module loaded.
case(pipe "print(pb.func('f_add','LLL')(40,2))\n" 0 "^42\n$" "^$")
case(dash "print(arg[0], arg[1])\n" 0 "^-\tx\n$" "^$" - x)
case(chunks "" 0 "^42\n\\[t\\] x\n1\n$" "^$"
  -e "print(pb.func('f_add','LLL')(40,2))" -e "print(pb.system('messagebox','ISS')('t','x'))")
# An uncaught error: its message and traceback as lua's message handler gives them, status 1.
set(bottom "\t\\[C\\]: in \\?\n$")
case(chunk_fails "" 1 "^$"
  "^moonbridge-run: \\(command line\\):1: boom\nstack traceback:\n\t\\[C\\]: in function 'error'\n\t\\(command line\\):1: in main chunk\n${bottom}"
  -e "error('boom')")
case(error_object "" 1 "^$"
  "^moonbridge-run: \\(error object is a table value\\)\nstack traceback:\n\t\\[C\\]: in function 'error'\n"
  -e "error({})")
case(error_tostring "" 1 "^$" "^moonbridge-run: it failed\n$"
  -e "error(setmetatable({}, {__tostring = function() return 'it failed' end}))")
case(exit_status "" 3 "^$" "^$" -e "os.exit(3)")
case(syntax "" 1 "^$" "near <eof>" -e "print(1")
# The prompt: expressions print their values, statements run, an incomplete one reads on.
case(prompt "x = 20\nx + 22\n=x\nfor i = 1, 2 do\nprint(i)\nend\nc = pb.create('u_counter')\nc:call('of_increment', 'LL', 5)\nc.il_value\n" 0
  "^moonbridge-run: Lua 5\\.3[^\n]*\n> > 42\n> 20\n> >> >> 1\n2\n> > 5\n> 5\n> \n$" "^$" -i)
case(prompt_errors "pb.global.gl_nothere\nprint(\n)\n1 +\nif true then\n" 0
  "^moonbridge-run: Lua 5\\.3[^\n]*\n> > >> \n> > >> > \n$"
  "^stdin:1: no global variable 'gl_nothere'\nstack traceback:\n.*\tstdin:1: in main chunk\n\t\\[C\\]: in \\?\nstdin:1: unexpected symbol near '1'\nstdin:1: 'end' expected near <eof>\n$" -i)
case(version "" 0 "^moonbridge-run: Lua 5\\.3[^\n]*\n$" "^$" -v)
case(usage "" 1 "^$" "^moonbridge-run: unrecognized option '-x'\nusage: moonbridge-run" -x)
case(needs_argument "" 1 "^$" "^moonbridge-run: '-e' needs argument\n" -e)

# A script's arguments in ... and in arg, as lua gives them.
file(WRITE ${WORK}/args.lua "print(select('#', ...), ...)\nprint(arg[-1], arg[0], arg[1], arg[2], arg[3])\n")
case(script_args "" 0 "^2\ta\tb\nx = 1\t${WORK}/args.lua\ta\tb\tnil\n$" "^$"
  -e "x = 1" ${WORK}/args.lua a b)
case(stdin_args "print(select('#', ...), ...)" 0 "^1\tz\n$" "^$" - z)
# A sandboxed script gets no arguments: the sandbox has no arg.
file(WRITE ${WORK}/sandbox_args.lua "print(select('#', ...), arg)\n")
case(sandbox_args "" 0 "^0\tnil\n$" "^$" --sandbox ${WORK}/sandbox_args.lua a b)
# -l: require into a global; LUA_INIT_5_3 before LUA_INIT, "@file" a file; -E ignores both.
case(library "" 0 "^table\n$" "^$" -l pbcall -e "print(type(pbcall))")
file(WRITE ${WORK}/init.lua "print('init file', arg[0])\n")
set(env ${CMAKE_COMMAND} -E env LUA_INIT=print\('LUA_INIT'\))
case(lua_init "" 0 "^LUA_INIT\nchunk\n$" "^$" ENV ${env} ARGS -e "print('chunk')")
case(lua_init_5_3 "" 0 "^init file\t${WORK}/args.lua\n2\t" "^$"
  ENV ${env} LUA_INIT_5_3=@${WORK}/init.lua ARGS ${WORK}/args.lua a b)
case(lua_init_fails "" 1 "^$" "^moonbridge-run: LUA_INIT:1: boom\nstack traceback:\n"
  ENV ${CMAKE_COMMAND} -E env LUA_INIT=error\('boom'\) ARGS -e "print('not reached')")
case(no_environment "" 0 "^chunk\n$" "^$" ENV ${env} ARGS -E -e "print('chunk')")

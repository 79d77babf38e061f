# moonbridge-run as a prompt: run with cmake -DRUN="<emulator;>moonbridge-run" -DWORK=<dir> -P.
# Each case feeds standard input, runs the program with its arguments and checks the exit
# status and what it printed (a Windows build prints \r\n).
cmake_minimum_required(VERSION 3.20)

set(failures 0)

# case(NAME INPUT STATUS OUT_REGEX ERR_REGEX ARGS...)
function(case name input status out err)
  file(WRITE ${WORK}/${name}.in "${input}")
  execute_process(COMMAND ${RUN} ${ARGN}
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
case(chunk_fails "" 1 "^$" "^moonbridge-run: \\(command line\\):1: boom\n$" -e "error('boom')")
case(syntax "" 1 "^$" "near <eof>" -e "print(1")
# The prompt: expressions print their values, statements run, an incomplete one reads on.
case(prompt "x = 20\nx + 22\n=x\nfor i = 1, 2 do\nprint(i)\nend\nc = pb.create('u_counter')\nc:call('of_increment', 'LL', 5)\nc.il_value\n" 0
  "^moonbridge-run: Lua 5\\.3[^\n]*\n> > 42\n> 20\n> >> >> 1\n2\n> > 5\n> 5\n> \n$" "^$" -i)
case(prompt_errors "pb.global.gl_nothere\nprint(\n)\n1 +\nif true then\n" 0
  "^moonbridge-run: Lua 5\\.3[^\n]*\n> > >> \n> > >> > \n$"
  "^moonbridge-run: stdin:1: no global variable 'gl_nothere'\nmoonbridge-run: stdin:1: unexpected symbol near '1'\nmoonbridge-run: stdin:1: 'end' expected near <eof>\n$" -i)
case(version "" 0 "^moonbridge-run: Lua 5\\.3[^\n]*\n$" "^$" -v)
case(usage "" 2 "^$" "^usage: moonbridge-run" -x)

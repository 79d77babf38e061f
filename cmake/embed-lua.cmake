# Writes a C++ header that holds a Lua file's text as one constant:
#
#   cmake -DINPUT=file.lua -DOUTPUT=file.lua.h -DNAME=kConstant -P embed-lua.cmake
#
# The text goes in a raw string literal, byte for byte; a text that holds the literal's
# closing delimiter fails the build.
file(READ "${INPUT}" text)
string(FIND "${text}" ")lua\"" closing)
if(NOT closing EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the sequence )lua\" that ends the embedded text")
endif()
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${source}: edit that file, not this one.\n"
  "#pragma once\n\n"
  "inline constexpr char ${NAME}[] = R\"lua(${text})lua\";\n")
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.tmp")

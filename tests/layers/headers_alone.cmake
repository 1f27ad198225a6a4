# cmake -DCXX=compiler -DINCLUDES="dir|dir|..." -DFOLDER=dir -P headers_alone.cmake: every
# header in FOLDER finds what it includes with those include folders alone (its library's):
# a header that includes a layer above its own fails here even when only the layers above,
# which see both, include it. Prints each offence, fails if there is any.
string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags)
foreach(d ${dirs})
  list(APPEND flags "-I${d}")
endforeach()
file(GLOB headers ${FOLDER}/*.h)
list(SORT headers)
set(bad 0)
foreach(h ${headers})
  execute_process(COMMAND ${CXX} -std=c++20 -x c++ -E -o /dev/null ${flags} ${h}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REGEX MATCH "[^\n]*No such file[^\n]*" first "${err}")
    message("sees too much or too little: ${first}")
    math(EXPR bad "${bad} + 1")
  endif()
endforeach()
if(NOT headers)
  message(FATAL_ERROR "no header in ${FOLDER}")
endif()
if(bad GREATER 0)
  message(FATAL_ERROR "${bad} header(s) reach beyond their layer")
endif()

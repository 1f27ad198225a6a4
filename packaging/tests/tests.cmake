# The package's tests: "package_build" makes the .deb once with cpack (the fixture), the
# other cases look at it and at what it unpacks to. They test the packaging, not the code,
# so a sanitizer build leaves them out.
if(RUPELO_SANITIZE)
  return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(PACKAGE_TEST ${CMAKE_CURRENT_LIST_DIR}/test_package.py)
set(PACKAGE_TEST_ARGS --build ${CMAKE_BINARY_DIR} --source ${CMAKE_SOURCE_DIR}
    --debdir ${CMAKE_BINARY_DIR}/packaging/test)
execute_process(COMMAND ${Python3_EXECUTABLE} -B ${PACKAGE_TEST} --list
                OUTPUT_VARIABLE PACKAGE_CASES OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE PACKAGE_LIST_RC)
if(NOT PACKAGE_LIST_RC EQUAL 0)
  message(FATAL_ERROR "packaging/tests/test_package.py --list failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PACKAGE_TEST})
string(REPLACE "\n" ";" PACKAGE_CASES "${PACKAGE_CASES}")

foreach(c ${PACKAGE_CASES})
  add_test(NAME package_${c} COMMAND ${Python3_EXECUTABLE} -B ${PACKAGE_TEST} ${PACKAGE_TEST_ARGS} ${c})
  set_tests_properties(package_${c} PROPERTIES
    SKIP_RETURN_CODE 77
    ENVIRONMENT "CPACK=${CMAKE_CPACK_COMMAND}"
    TIMEOUT 300
    LABELS package)
  if(c STREQUAL "build")
    set_tests_properties(package_${c} PROPERTIES FIXTURES_SETUP rupelo_deb)
  else()
    set_tests_properties(package_${c} PROPERTIES FIXTURES_REQUIRED rupelo_deb)
  endif()
endforeach()
# The unpacked main window runs under Xvfb and openbox, as the real-window suite does.
if(TEST package_installed_rupelo)
  set_tests_properties(package_installed_rupelo PROPERTIES PROCESSORS 2 RESOURCE_GROUPS displays:1)
endif()

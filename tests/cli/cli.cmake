# The rupelo-render tests run the real executable, beside a main window driven offscreen.
add_executable(test_cli ${CMAKE_SOURCE_DIR}/tests/cli/test_cli.cpp ${CMAKE_SOURCE_DIR}/tests/support/testsupport.cpp
                        ${CMAKE_SOURCE_DIR}/tests/support/mainwindow.cpp
                        ${CMAKE_SOURCE_DIR}/tests/support/naive.cpp)
target_include_directories(test_cli PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(test_cli PRIVATE rupelo_main Qt6::Test)
target_compile_definitions(test_cli PRIVATE
  RUPELO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  RUPELO_RENDER="$<TARGET_FILE:rupelo-render>")
add_dependencies(test_cli rupelo-render)
add_test(NAME test_cli COMMAND test_cli)
set_tests_properties(test_cli PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;SDL_AUDIODRIVER=dummy"
  TIMEOUT 300)

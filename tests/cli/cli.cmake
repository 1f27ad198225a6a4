# The rupelo-render tests run the real executable, beside a main window driven offscreen.
add_executable(test_cli ${CMAKE_SOURCE_DIR}/tests/cli/test_cli.cpp)
target_link_libraries(test_cli PRIVATE rupelo_testsupport)
target_compile_definitions(test_cli PRIVATE
  RUPELO_VERSION="${PROJECT_VERSION}"
  RUPELO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  RUPELO_RENDER="$<TARGET_FILE:rupelo-render>")
add_dependencies(test_cli rupelo-render)
add_test(NAME test_cli COMMAND test_cli)
set_tests_properties(test_cli PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;SDL_AUDIODRIVER=dummy"
  TIMEOUT 300)

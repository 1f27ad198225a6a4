# rupelo-render: the renderer from the command line (no window, no display needed).
add_executable(rupelo-render ${CMAKE_CURRENT_LIST_DIR}/rupelo_render.cpp)
target_link_libraries(rupelo-render PRIVATE rupelo_render rupelo_platform rupelo_faces)
install(TARGETS rupelo-render RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/cli/cli.cmake)
  include(${CMAKE_SOURCE_DIR}/tests/cli/cli.cmake)
endif()
if(TARGET bench_cli AND EXISTS ${CMAKE_SOURCE_DIR}/bench/cli.cmake)
  include(${CMAKE_SOURCE_DIR}/bench/cli.cmake)
endif()

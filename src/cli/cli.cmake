# rupelo-render: the renderer from the command line (no window, no display needed).
# Its code is an object library, which compiles beside the layers below instead of after
# them (an executable's own files wait until everything it links is built).
add_library(rupelo_render_cli OBJECT ${CMAKE_CURRENT_LIST_DIR}/rupelo_render.cpp
            ${CMAKE_CURRENT_LIST_DIR}/options.cpp ${CMAKE_CURRENT_LIST_DIR}/batch.cpp)
target_link_libraries(rupelo_render_cli PUBLIC rupelo_render rupelo_faces rupelo_terminal rupelo_imaging)
target_compile_definitions(rupelo_render_cli PRIVATE RUPELO_VERSION="${PROJECT_VERSION}")
add_executable(rupelo-render $<TARGET_OBJECTS:rupelo_render_cli>)
target_link_libraries(rupelo-render PRIVATE rupelo_render_cli)
install(TARGETS rupelo-render RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/cli/cli.cmake)
  include(${CMAKE_SOURCE_DIR}/tests/cli/cli.cmake)
endif()
if(TARGET bench_cli AND EXISTS ${CMAKE_SOURCE_DIR}/bench/cli.cmake)
  include(${CMAKE_SOURCE_DIR}/bench/cli.cmake)
endif()

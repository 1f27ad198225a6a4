# bench_cli (made by bench/CMakeLists.txt from bench_cli.cpp) runs the rupelo-render built here.
target_compile_definitions(bench_cli PRIVATE RUPELO_RENDER="$<TARGET_FILE:rupelo-render>"
                                           RUPELO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(bench_cli rupelo-render)

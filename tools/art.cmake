# The artwork generator: `cmake --build build --target art` redraws assets/art/.
add_executable(make_art ${CMAKE_CURRENT_LIST_DIR}/make_art.cpp)
target_link_libraries(make_art PRIVATE rupelo_render rupelo_imaging)

add_custom_target(art
  COMMAND make_art ${CMAKE_SOURCE_DIR}/assets/art
  DEPENDS make_art
  COMMENT "Drawing the artwork into assets/art")

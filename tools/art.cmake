# The artwork generator: `cmake --build build --target art` redraws assets/art/.
add_executable(make_art ${CMAKE_CURRENT_LIST_DIR}/make_art.cpp)
target_link_libraries(make_art PRIVATE rupelo_core)

# The grinning portrait and help figure 2 come from the program's own renderer.
file(GLOB _art_render_sources ${CMAKE_SOURCE_DIR}/src/render/*.cpp)
foreach(f ${_art_render_sources})
  file(STRINGS ${f} _hit REGEX "renderRect\\(")
  if(_hit)
    target_compile_definitions(make_art PRIVATE RUPELO_ART_WITH_RENDERER)
  endif()
endforeach()

add_custom_target(art
  COMMAND make_art ${CMAKE_SOURCE_DIR}/assets/art
  DEPENDS make_art
  COMMENT "Drawing the artwork into assets/art")

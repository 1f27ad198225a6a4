# The file dialog's bead and path band. `cmake --build build --target dialog_art` remakes
# them in assets/art/ (they are committed, so a normal build never runs this).
add_executable(make_dialog_art ${CMAKE_CURRENT_LIST_DIR}/make_dialog_art.cpp)
target_link_libraries(make_dialog_art PRIVATE Qt6::Gui)
add_custom_target(dialog_art
  COMMAND make_dialog_art ${CMAKE_SOURCE_DIR}/assets/art
  DEPENDS make_dialog_art
  COMMENT "Drawing the file dialog's bead and path band into assets/art/")

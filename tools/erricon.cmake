# The error window's warning icon. `cmake --build build --target erricon` draws it again into
# assets/art/erricon.ico (it is committed, so a normal build never runs this).
add_executable(make_erricon ${CMAKE_CURRENT_LIST_DIR}/make_erricon.cpp)
add_custom_target(erricon
  COMMAND make_erricon ${CMAKE_SOURCE_DIR}/assets/art/erricon.ico
  DEPENDS make_erricon
  COMMENT "Drawing the warning icon into assets/art/erricon.ico"
  VERBATIM)

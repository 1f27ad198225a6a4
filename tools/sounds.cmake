# The wave files in assets/sounds/ are made by make_sounds; `cmake --build build --target sounds`
# writes them again into the source tree (commit the result).
add_executable(make_sounds ${CMAKE_CURRENT_LIST_DIR}/make_sounds.cpp)
add_custom_target(sounds
  COMMAND make_sounds ${CMAKE_SOURCE_DIR}/assets/sounds
  DEPENDS make_sounds
  COMMENT "Writing assets/sounds/*.wav"
  VERBATIM)

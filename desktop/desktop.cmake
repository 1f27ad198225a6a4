# Desktop integration: a launcher that hands a file over as the command-line argument, and
# the program's icon in the hicolor theme at the usual sizes, both installed by
# `cmake --install`.
install(FILES ${CMAKE_SOURCE_DIR}/desktop/rupelo.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(RUPELO_ICON ${CMAKE_SOURCE_DIR}/assets/art/rupelo.png)
set(RUPELO_ICON_SIZES 16 22 24 32 48 64 128 256)
if(EXISTS ${RUPELO_ICON})
  add_executable(make_icons ${CMAKE_SOURCE_DIR}/desktop/make_icons.cpp)
  target_link_libraries(make_icons PRIVATE Qt6::Gui)
  set(icon_outputs)
  foreach(s ${RUPELO_ICON_SIZES})
    list(APPEND icon_outputs ${CMAKE_BINARY_DIR}/icons/hicolor/${s}x${s}/apps/rupelo.png)
  endforeach()
  add_custom_command(OUTPUT ${icon_outputs}
    COMMAND make_icons ${RUPELO_ICON} ${CMAKE_BINARY_DIR}/icons/hicolor ${RUPELO_ICON_SIZES}
    DEPENDS make_icons ${RUPELO_ICON}
    COMMENT "Scaling the program icon to the hicolor sizes")
  add_custom_target(icons ALL DEPENDS ${icon_outputs})
  install(DIRECTORY ${CMAKE_BINARY_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
else()
  message(STATUS "assets/art/rupelo.png is missing: the launcher is installed without its icon")
endif()

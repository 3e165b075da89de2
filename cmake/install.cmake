# What "cmake --install" puts under the prefix (DESTDIR honoured): the program, its desktop entry and its
# icon in the hicolor theme, written out as PNG at build time from the icon the program draws.
include(GNUInstallDirs)

if(TARGET zandrel)
  add_executable(zandrel_icon tools/zandrel_icon/zandrel_icon.cpp)
  target_link_libraries(zandrel_icon PRIVATE zandrelapp)

  # The sizes are the icon's own (app_icon::sizes); the stamp stands for the files written.
  set(ZANDREL_ICON_DIR ${CMAKE_CURRENT_BINARY_DIR}/icons)
  add_custom_command(OUTPUT ${ZANDREL_ICON_DIR}/written.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZANDREL_ICON_DIR}/hicolor
    COMMAND zandrel_icon ${ZANDREL_ICON_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${ZANDREL_ICON_DIR}/written.stamp
    DEPENDS zandrel_icon
    COMMENT "Writing the program's icon into the hicolor theme")
  add_custom_target(zandrel_icons ALL DEPENDS ${ZANDREL_ICON_DIR}/written.stamp)

  install(TARGETS zandrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES app/zandrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(DIRECTORY ${ZANDREL_ICON_DIR}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
endif()

# `cmake --install <build> [--prefix P]` (or `make install PREFIX=P`) on Linux:
#
#   P/bin/zorvane-launcher                            the launcher
#   P/share/applications/zorvane-launcher.desktop     its menu entry
#   <data directory>/helper                           the helper
#
# The helper goes where the login service and the launcher look for it: the
# installing user's data directory, $XDG_DATA_HOME/zorvane when that is an
# absolute path, else ~/.local/share/zorvane, whatever the prefix. The folder
# is made private (0700), as the helper itself would make it.
if(APPLE)
  return()  # the macOS installer is outside this build
endif()

install(PROGRAMS $<TARGET_FILE:launcher> DESTINATION bin RENAME zorvane-launcher)
install(CODE "set(ZV_HELPER_BIN \"$<TARGET_FILE:helper>\")
set(ZV_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/linux/zorvane-launcher.desktop.in\")")
install(CODE [[
  set(data "$ENV{XDG_DATA_HOME}")
  if(NOT IS_ABSOLUTE "${data}")
    set(data "$ENV{HOME}/.local/share")
  endif()
  set(dir "$ENV{DESTDIR}${data}/zorvane")
  file(MAKE_DIRECTORY "${dir}")
  file(CHMOD "${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  message(STATUS "Installing: ${dir}/helper")
  # Through a temporary name and a rename: a helper running from the old
  # file keeps its program, and the next start runs the new one.
  file(COPY_FILE "${ZV_HELPER_BIN}" "${dir}/helper.tmp")
  file(CHMOD "${dir}/helper.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  file(RENAME "${dir}/helper.tmp" "${dir}/helper")

  # The Exec key is a command line that the desktop parses: "%" starts a
  # field code, and quotes, "$", "`" and "\" would need a second layer of
  # escaping that launchers read differently. A prefix with those is refused.
  set(ZV_LAUNCHER_EXEC "${CMAKE_INSTALL_PREFIX}/bin/zorvane-launcher")
  if(ZV_LAUNCHER_EXEC MATCHES "[\"`$\\\n]")
    message(FATAL_ERROR "install prefix ${CMAKE_INSTALL_PREFIX}: a desktop entry cannot name a path holding \", `, $ or \\")
  endif()
  string(REPLACE "%" "%%" ZV_LAUNCHER_EXEC "${ZV_LAUNCHER_EXEC}")
  set(apps "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
  file(MAKE_DIRECTORY "${apps}")
  message(STATUS "Installing: ${apps}/zorvane-launcher.desktop")
  configure_file("${ZV_DESKTOP_TEMPLATE}" "${apps}/zorvane-launcher.desktop" @ONLY)
]])

# ---- Installing ---------------------------------------------------------------
# `cmake --install` puts the program in bin/, its manual page (compressed) in
# share/man/man1/, the service, timer and path units in the system unit
# directory, the kit that wires VORKEN to Debian's fbb mailbox in
# share/vorken/fbb/, the cron line and the example BBS directory in
# share/doc/vorken/examples/, and the account's sysusers.d entry, the license
# and the changelog. The Debian package (debian/, `dpkg-buildpackage`) is
# built from the same rules; there debhelper installs the last three itself.
# Included from the top-level CMakeLists.txt after the vorken target.
include(GNUInstallDirs)

option(VORKEN_DEBIAN_BUILD "Built by debian/rules: debhelper installs the account, the license and the changelog" OFF)
set(VORKEN_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the units go (relative: below the install prefix)")

# Debian keeps manual pages and changelogs compressed, without a time stamp in
# the gzip header (-n) so that the same sources make the same files.
find_program(VORKEN_GZIP gzip REQUIRED)
set(packaging ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging})
set(compressed ${packaging}/vorken.1.gz ${packaging}/changelog.gz)
foreach(source IN ITEMS ${PROJECT_SOURCE_DIR}/docs/vorken.1 ${PROJECT_SOURCE_DIR}/debian/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${packaging}/${name}.gz
                     COMMAND ${VORKEN_GZIP} -9nc ${source} > ${packaging}/${name}.gz
                     DEPENDS ${source} VERBATIM)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})

set(kit ${PROJECT_SOURCE_DIR}/examples)
install(TARGETS vorken RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging}/vorken.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${kit}/systemd/vorken.service ${kit}/systemd/vorken.timer ${kit}/systemd/vorken.path
        DESTINATION ${VORKEN_SYSTEMD_UNIT_DIR})
install(PROGRAMS ${kit}/fbb/wire-fbb.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/vorken/fbb)
install(FILES ${kit}/fbb/fbb.conf ${kit}/fbb/fbb.service ${kit}/fbb/forward.sys ${kit}/fbb/port.sys
              ${kit}/fbb/vorken-fbb.conf ${kit}/fbb/vorken-fbb.path.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vorken/fbb)
install(DIRECTORY ${kit}/cron ${kit}/bbs DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
if(NOT VORKEN_DEBIAN_BUILD)
  install(FILES ${PROJECT_SOURCE_DIR}/debian/vorken.sysusers DESTINATION lib/sysusers.d RENAME vorken.conf)
  install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright ${packaging}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# ---- Installing and packaging -----------------------------------------------
# `cmake --install` puts the program in bin/, its manual page (compressed) in
# share/man/man1/, and the license, the changelog and the examples (systemd
# units, cron line, example BBS directory, the kit for the fbb mailbox) in share/doc/vorken/;
# `cpack -G DEB`, run in the build directory, packs the same files for Debian.
# Included from the top-level CMakeLists.txt after the vorken target.
include(GNUInstallDirs)

# Who answers for the package: Debian's DEBFULLNAME and DEBEMAIL when the
# packager has them set, otherwise the project's own address.
set(vorken_default_maintainer "the VORKEN developers <vorken@vorken.example>")
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(vorken_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()
set(VORKEN_MAINTAINER "${vorken_default_maintainer}" CACHE STRING
    "The Debian package's maintainer and changelog signer, as \"Name <address>\"")

set(CPACK_PACKAGE_NAME vorken)
set(CPACK_PACKAGE_VENDOR "the VORKEN developers")
set(CPACK_PACKAGE_CONTACT "${VORKEN_MAINTAINER}")
# A native package: the project ships its Debian packaging itself, so the
# package's version is the program's, and its changelog is the project's.

# The license as Debian's copyright file holds it: its permission text
# indented by one blank, an empty line written as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(FIND "${license}" "Permission is hereby granted" start)
string(SUBSTRING "${license}" ${start} -1 license)
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
set(VORKEN_LICENSE_BODY " ${license}")
set(packaging ${PROJECT_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${packaging}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${packaging}/changelog @ONLY)

# Debian keeps manual pages and changelogs compressed, without a time stamp in
# the gzip header (-n) so that the same sources make the same package.
find_program(VORKEN_GZIP gzip REQUIRED)
set(compressed ${packaging}/vorken.1.gz ${packaging}/changelog.gz)
foreach(source IN ITEMS ${PROJECT_SOURCE_DIR}/docs/vorken.1 ${packaging}/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${packaging}/${name}.gz
                     COMMAND ${VORKEN_GZIP} -9nc ${source} > ${packaging}/${name}.gz
                     DEPENDS ${source} VERBATIM)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})

install(TARGETS vorken RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging}/vorken.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging}/copyright ${packaging}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/systemd ${PROJECT_SOURCE_DIR}/examples/cron
                  ${PROJECT_SOURCE_DIR}/examples/bbs ${PROJECT_SOURCE_DIR}/examples/fbb
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file server for a packet-radio BBS")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "VORKEN answers the file requests that users of a packet-radio bulletin board
system (BBS) send it as messages. Each run takes the BBS's request spool over
and appends one reply message per request, carrying the requested text file or
an apology, to a reply file that the BBS imports. Run it from a timer in the
BBS's directory; see vorken(1).")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# The package's dependencies come from the binary itself where Debian's tools
# for that are installed (dpkg-shlibdeps from dpkg-dev, which CPack runs on
# the output of `file`); otherwise they are the C and C++ runtimes.
find_program(VORKEN_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(VORKEN_FILE file)
if(VORKEN_DPKG_SHLIBDEPS AND VORKEN_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
# The package and cpack's scratch tree go into the build directory wherever cpack
# runs (-B sets another), never into the sources.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
include(CPack)

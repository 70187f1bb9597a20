# The operator's kit: the installed tree and the Debian package, and VORKEN
# against a real packet-radio mailbox, and the shipped service under a booted
# systemd. Included from the top-level CMakeLists.txt after the vorken
# target; each test skips (status 77) where its tools are not installed, and
# says why in its output (ctest -V -R NAME). Configuring says it up front.
if(NOT VORKEN_TESTS)
  return()
endif()
enable_testing()

# The Debian source and binary packages, built from debian/ as a packager
# builds them (dpkg-buildpackage, about half a minute); the install test
# checks them and service_boot installs the binary package in a booted root.
add_test(NAME debian_package
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/debian/build_package.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(debian_package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS kit FIXTURES_SETUP debian_package)
add_test(NAME install
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(install PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS kit FIXTURES_REQUIRED debian_package)

# The mailbox's forward and import run on the minute; the test bounds its own
# waits well below this timeout.
add_test(NAME fbb_mailbox
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fbb/fbb_test.sh $<TARGET_FILE:vorken>)
add_test(NAME fbb_mailbox_body
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fbb/fbb_test.sh $<TARGET_FILE:vorken> body)
set_tests_properties(fbb_mailbox fbb_mailbox_body PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240 LABELS "kit;e2e")

# How the mailbox reads long lines (in pieces of 79 bytes, each judged as a
# line start), and random served files through VORKEN and that mailbox: no
# reply cut short, no forged message. The second takes about a minute and a
# half; its seed is fixed unless VORKEN_PIECES_SEED is set.
add_test(NAME fbb_pieces_rule COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fbb/fbb_pieces_test.sh rule)
add_test(NAME fbb_pieces_replies
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fbb/fbb_pieces_test.sh replies $<TARGET_FILE:vorken>)
set_tests_properties(fbb_pieces_rule fbb_pieces_replies PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS "kit;e2e")

# Binary files through the same mailbox: 7PLUS and uuencode, whole and in
# parts; the stored 7PLUS lines against the real encoder's vectors, the
# stored uuencode messages through uudecode and uudeview (seed fixed unless
# VORKEN_BINARY_SEED is set).
add_test(NAME fbb_binary COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fbb/fbb_binary_test.sh $<TARGET_FILE:vorken>)
set_tests_properties(fbb_binary PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240 LABELS "kit;e2e")

# The same mailbox live: its daemon exports to VORKEN's spool and imports the
# replies VORKEN hands it, while users keep sending and VORKEN runs again and
# again, on a clock sped up tenfold; once with the spool on a drive entry,
# once through a symbolic link. Each bounds itself to five minutes.
add_test(NAME fbb_mailbox_live
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fbb/fbb_live_test.sh $<TARGET_FILE:vorken>)
add_test(NAME fbb_mailbox_live_link
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fbb/fbb_live_test.sh $<TARGET_FILE:vorken>)
set_tests_properties(fbb_mailbox_live_link PROPERTIES ENVIRONMENT VORKEN_FBB_SPOOL=link)
set_tests_properties(fbb_mailbox_live fbb_mailbox_live_link PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 400
                     LABELS "kit;e2e")

# The Debian package and its hardened vorken.service in a minimal Debian root
# booted with systemd-nspawn. The first run makes the root with debootstrap (a
# minute or two, from this machine's Debian mirror) and keeps it in the build
# directory. It tries the package that debian/ builds, the same for every
# preset, so the sanitized build leaves it out (its program would need its
# sanitizer's library in the root, and memory that is both written and run,
# which the service forbids).
if(NOT VORKEN_SANITIZE)
  add_test(NAME service_boot
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/boot/service_boot_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(service_boot PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 LABELS "kit;e2e"
                       FIXTURES_REQUIRED debian_package)
endif()

# Which of these tests will skip here, and why: CTest's summary names a
# skipped test but not the reason.
find_program(vorken_xfbbd xfbbd PATHS /usr/sbin)
file(GLOB vorken_faketime /usr/lib/*/faketime/libfaketime.so.1)
find_program(vorken_nspawn systemd-nspawn)
find_program(vorken_debootstrap debootstrap PATHS /usr/sbin)
find_program(vorken_uudeview uudeview)
find_program(vorken_uudecode uudecode)
set(vorken_skips)
if(NOT vorken_xfbbd)
  list(APPEND vorken_skips "fbb_mailbox, fbb_mailbox_body, fbb_mailbox_live, fbb_mailbox_live_link: no mailbox (apt-get install -y fbb)")
elseif(NOT vorken_faketime)
  list(APPEND vorken_skips "fbb_mailbox_live, fbb_mailbox_live_link: no libfaketime (apt-get install -y faketime)")
endif()
if(vorken_xfbbd AND NOT (vorken_uudeview AND vorken_uudecode))
  list(APPEND vorken_skips "fbb_binary: no uudecode or uudeview (apt-get install -y sharutils uudeview)")
endif()
if(NOT vorken_nspawn)
  list(APPEND vorken_skips "service_boot: no systemd-nspawn (apt-get install -y systemd-container)")
elseif(NOT vorken_debootstrap AND NOT EXISTS ${CMAKE_BINARY_DIR}/boot-root/lib/systemd/systemd)
  list(APPEND vorken_skips "service_boot: no debootstrap to make its root (apt-get install -y debootstrap)")
endif()
foreach(skip IN LISTS vorken_skips)
  message(STATUS "Will skip ${skip}")
endforeach()

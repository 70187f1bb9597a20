# The operator's kit: the installed tree and the Debian package, and VORKEN
# against a real packet-radio mailbox. Included from the top-level
# CMakeLists.txt after the vorken target; both tests skip (status 77) where
# their tools are not installed.
if(NOT VORKEN_TESTS)
  return()
endif()
enable_testing()

add_test(NAME install
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(install PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS kit)

# The mailbox's forward and import run on the minute; the test bounds its own
# waits well below this timeout.
add_test(NAME fbb_mailbox
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fbb/fbb_test.sh $<TARGET_FILE:vorken>)
set_tests_properties(fbb_mailbox PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240 LABELS "kit;e2e")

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

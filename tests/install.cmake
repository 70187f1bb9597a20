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

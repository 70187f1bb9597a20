# Runs vorken once on a fresh copy of the example BBS directory, so the
# example itself stays as shipped, then shows what the run produced.
#   -DVORKEN=<binary> -DSOURCE=<examples/bbs> -DWORK=<scratch directory>
file(REMOVE_RECURSE "${WORK}")
file(COPY "${SOURCE}/" DESTINATION "${WORK}")
execute_process(COMMAND "${VORKEN}" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status)
foreach(name VORKEN.OUT VORKEN.LOG)
  if(EXISTS "${WORK}/${name}")
    file(READ "${WORK}/${name}" text)
    string(REPLACE "\r" "" text "${text}")
    message("\n----- ${WORK}/${name} -----\n${text}")
  endif()
endforeach()
message("vorken ended with exit status ${status}.")
message("The replies for the BBS to import are in ${WORK}/VORKEN.OUT, the run log in ${WORK}/VORKEN.LOG.")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the example run failed")
endif()

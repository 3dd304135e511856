# `tee-sim run` serving the client commands of other tee-sim processes
# through its socket, through the real program.
add_test(NAME tee_sim.run_cli COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/run_cli_test.py $<TARGET_FILE:tee-sim>)
set_tests_properties(tee_sim.run_cli PROPERTIES TIMEOUT 240 PASS_REGULAR_EXPRESSION "run cli ok" ${TEE_PHONE_TEST_PROPERTIES}
  ENVIRONMENT "L4H_TIME_SCALE=1")

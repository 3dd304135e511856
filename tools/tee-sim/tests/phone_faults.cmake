# The running phone under faults and load, one scenario each, through
# `tee-sim run` and the real programs.
foreach(scenario leak crossed dead record leftover stop secret smaller)
  add_test(NAME tee_sim.faults.${scenario}
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/phone_faults_test.py $<TARGET_FILE:tee-sim> ${scenario})
  set_tests_properties(tee_sim.faults.${scenario} PROPERTIES TIMEOUT 300 ${TEE_PHONE_TEST_PROPERTIES}
    PASS_REGULAR_EXPRESSION "phone faults ${scenario} ok"
    ENVIRONMENT "L4H_TIME_SCALE=1;TEE_SIM_LOAD=$<TARGET_FILE:tee_sim_load>")
endforeach()

# The socket fuzzer, briefly (a long run: see the README).
add_test(NAME tee_sim.fuzz COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/socket_fuzz.py $<TARGET_FILE:tee-sim>)
set_tests_properties(tee_sim.fuzz PROPERTIES TIMEOUT 600 ${TEE_PHONE_TEST_PROPERTIES} PASS_REGULAR_EXPRESSION "socket fuzz ok"
  ENVIRONMENT "L4H_TIME_SCALE=1")

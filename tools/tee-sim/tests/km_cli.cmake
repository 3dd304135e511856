# The keymaster and gatekeeper commands a user reaches for, through the real
# program and a running phone.
add_test(NAME tee_sim.km_cli COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/km_cli_test.py $<TARGET_FILE:tee-sim>)
set_tests_properties(tee_sim.km_cli PROPERTIES TIMEOUT 240 PASS_REGULAR_EXPRESSION "km cli ok" ${TEE_PHONE_TEST_PROPERTIES}
  ENVIRONMENT "L4H_TIME_SCALE=1")

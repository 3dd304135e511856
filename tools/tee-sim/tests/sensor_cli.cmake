# The phone's fingerprint sensor: the 8 variants kept across restarts, the
# sensor socket and the run socket's sensor frames.
add_test(NAME tee_sim.sensor_cli COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/sensor_cli_test.py $<TARGET_FILE:tee-sim>)
set_tests_properties(tee_sim.sensor_cli PROPERTIES TIMEOUT 180 PASS_REGULAR_EXPRESSION "sensor cli ok" ${TEE_PHONE_TEST_PROPERTIES})

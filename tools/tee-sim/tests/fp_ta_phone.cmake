# The fingerprint application in the whole phone through `tee-sim fp`; only
# when the phone is configured with it (TEE_SIM_FP_TA). Added once the whole
# tree is configured: fp_ta itself is added at that point.
function(tee_sim_add_fp_ta_phone_test)
  if(TEE_SIM_FP_TA AND TARGET ${TEE_SIM_FP_TA})
    add_test(NAME tee_sim.fp_ta_phone
             COMMAND python3 ${TEE_SIM_TESTS_DIR}/fp_ta_phone_test.py $<TARGET_FILE:tee-sim>)
    set_tests_properties(tee_sim.fp_ta_phone PROPERTIES TIMEOUT 240 PASS_REGULAR_EXPRESSION "fp ta phone ok"
      ${TEE_PHONE_TEST_PROPERTIES})
    # Each of the eight sensor variants: boot, then `fp init` on it.
    add_test(NAME tee_sim.fp_ta_sensors
             COMMAND python3 ${TEE_SIM_TESTS_DIR}/fp_ta_sensors_test.py $<TARGET_FILE:tee-sim>)
    set_tests_properties(tee_sim.fp_ta_sensors PROPERTIES TIMEOUT 240 PASS_REGULAR_EXPRESSION "fp ta sensors ok"
      ${TEE_PHONE_TEST_PROPERTIES})
    # Payment statements with the application's identify record.
    add_test(NAME tee_sim.payment_fp_ta
             COMMAND python3 ${TEE_SIM_TESTS_DIR}/payment_fp_ta_test.py $<TARGET_FILE:tee-sim>)
    set_tests_properties(tee_sim.payment_fp_ta PROPERTIES TIMEOUT 240 PASS_REGULAR_EXPRESSION "payment fp ta ok"
      ${TEE_PHONE_TEST_PROPERTIES})
  endif()
endfunction()
set(TEE_SIM_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tee_sim_add_fp_ta_phone_test)

# The accuracy run's arithmetic and its reading of a generated set.
tee_add_gtest(tee_sim_frr_far_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frr_far_test.cpp
  LIBS tee_sim_boot tee_sim_test_support)

# The fingerprint application's FRR/FAR harness, test and dump commands in
# the whole phone; only when the phone is configured with the application
# (TEE_SIM_FP_TA). Added once the whole tree is configured. Not in the
# sanitizer build: it is an accuracy run of some 1,300 play-back attempts,
# minutes under ASan, whose code paths the harness's own tests cover there.
function(tee_sim_add_fp_frr_far_phone_test)
  if(TEE_SIM_FP_TA AND TARGET "${TEE_SIM_FP_TA}" AND TARGET fpgen-tool AND NOT TEE_SANITIZE)
    add_test(NAME tee_sim.fp_frr_far_phone
             COMMAND python3 ${TEE_SIM_TESTS_DIR}/fp_frr_far_phone_test.py $<TARGET_FILE:tee-sim> $<TARGET_FILE:fpgen-tool>)
    set_tests_properties(tee_sim.fp_frr_far_phone PROPERTIES TIMEOUT 300 PASS_REGULAR_EXPRESSION "fp frr-far phone ok"
      ${TEE_PHONE_TEST_PROPERTIES})
  endif()
endfunction()
set(TEE_SIM_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tee_sim_add_fp_frr_far_phone_test)

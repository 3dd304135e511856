# The normal world's fingerprint flows through the interrupt loop on the
# phone with the fingerprint application: a new user (enrolment, stored
# objects, restart, identification and its token unlocking a key) and the
# finger slots. Only when the phone is configured with the application
# (TEE_SIM_FP_TA); added once the whole tree is configured, as fp_ta is.
function(tee_sim_add_fp_loop_phone_tests)
  if(TEE_SIM_FP_TA AND TARGET ${TEE_SIM_FP_TA})
    foreach(t new_user slots irq_input)
      add_test(NAME tee_sim.fp_${t}
               COMMAND python3 ${TEE_SIM_FP_LOOP_TESTS}/fp_${t}_test.py $<TARGET_FILE:tee-sim>)
      string(REPLACE "_" " " words "${t}")
      set_tests_properties(tee_sim.fp_${t} PROPERTIES TIMEOUT 300 PASS_REGULAR_EXPRESSION "fp ${words} ok"
        ${TEE_PHONE_TEST_PROPERTIES})
    endforeach()
  endif()
endfunction()
set(TEE_SIM_FP_LOOP_TESTS ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tee_sim_add_fp_loop_phone_tests)

# The loop itself against a scripted application and sensor (any build).
tee_add_gtest(tee_sim_fp_irq_loop_test SOURCES nw_fingerprint_irq_test.cpp LIBS tee_sim_boot TIMEOUT 60)

# The flows in process on that phone: a match's token MACed under the
# keymaster's per-boot key, which a secure-world harness task fetches, and a
# sensor that stops answering mid-enrolment.
if(TEE_SIM_FP_TA)
  tee_add_gtest(tee_sim_fp_loop_phone_test SOURCES fp_loop_phone_test.cpp
    LIBS tee_sim_boot tee_sim_km_client tee_sim_test_support zqkeymaster kavro_chip_model TIMEOUT 180 SERIAL)
  target_compile_definitions(tee_sim_fp_loop_phone_test PRIVATE TEE_SIM_CONFIG="$<TARGET_FILE_DIR:tee-sim>/phone.json"
    SEAL_CHECK="${CMAKE_SOURCE_DIR}/pv_ta/Locals/Code/pv_lib/secure_object/tests/open_sealed_object.py")
  add_dependencies(tee_sim_fp_loop_phone_test tee-sim)
endif()

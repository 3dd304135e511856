# Payment-scheme statements through the real tee-sim program; told when the
# phone's fingerprint service is the application (known once the tree is
# generated), whose statements payment_fp_ta shows.
set(payment_fp_app "")
if(TEE_SIM_FP_TA)
  set(payment_fp_app "$<$<TARGET_EXISTS:${TEE_SIM_FP_TA}>:--fp-app>")
endif()
add_test(NAME tee_sim.payment_cli
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/payment_cli_test.py $<TARGET_FILE:tee-sim> ${payment_fp_app})
set_tests_properties(tee_sim.payment_cli PROPERTIES TIMEOUT 240 PASS_REGULAR_EXPRESSION "payment cli ok"
  ${TEE_PHONE_TEST_PROPERTIES})

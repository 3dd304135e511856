# Payment-scheme statements through the real tee-sim program.
add_test(NAME tee_sim.payment_cli COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/payment_cli_test.py $<TARGET_FILE:tee-sim>)
set_tests_properties(tee_sim.payment_cli PROPERTIES TIMEOUT 240 PASS_REGULAR_EXPRESSION "payment cli ok"
  RUN_SERIAL TRUE)

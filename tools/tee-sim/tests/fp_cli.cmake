# `tee-sim fp`: the client's requests unpacked by an independent struct
# reader playing the phone on the socket, its output and exit codes.
add_test(NAME tee_sim.fp_cli COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/fp_cli_test.py $<TARGET_FILE:tee-sim>)
set_tests_properties(tee_sim.fp_cli PROPERTIES TIMEOUT 120 PASS_REGULAR_EXPRESSION "fp cli ok")

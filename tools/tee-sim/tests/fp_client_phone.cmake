# The fingerprint application client against the phone's fingerprint
# service, from a secure program of its own.
if(TARGET zqfp_client)
  add_executable(gate_fp_probe ${CMAKE_CURRENT_LIST_DIR}/fp_probe.cpp)
  target_link_libraries(gate_fp_probe PRIVATE zqfp_client vmbridge zqmsg zqcommon zqlog l4host)
  target_link_options(gate_fp_probe PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:zqcommon>" "LINKER:--no-whole-archive")
  tee_add_gtest(tee_sim_fp_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fp_client_phone_test.cpp
    LIBS tee_sim_boot tee_sim_test_support TIMEOUT 120 SERIAL)
  # Which program serves "fp_server" is known once the tree is generated.
  set(fp_app 0)
  if(TEE_SIM_FP_TA)
    set(fp_app "$<TARGET_EXISTS:${TEE_SIM_FP_TA}>")
  endif()
  target_compile_definitions(tee_sim_fp_client_test PRIVATE TEE_SIM_CONFIG="${TEE_SIM_BIN}/phone.json"
    FP_PROBE_EXE="$<TARGET_FILE:gate_fp_probe>" TEE_SIM_FP_APP=${fp_app})
  add_dependencies(tee_sim_fp_client_test tee-sim gate_fp_probe)
endif()

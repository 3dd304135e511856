# Enciphered files of the trusted file system in the whole phone: a secure
# program writes and reads them through the real storage service and gate,
# and the test checks what lands in the normal world's files with openssl.
if(TARGET zqtsfs AND TARGET sst_service)
  add_executable(tsfs_probe ${CMAKE_CURRENT_LIST_DIR}/tsfs_probe.cpp)
  # As for gate_vfs_probe: libsecvfs and libvmbridge bind to the support
  # libraries the program carries, so the whole archive goes in.
  target_link_libraries(tsfs_probe PRIVATE zqtsfs zqsst secvfs zqmsg zqcommon zqlog l4host)
  target_link_options(tsfs_probe PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:zqcommon>" "LINKER:--no-whole-archive")

  tee_add_gtest(tee_sim_tsfs_phone_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tsfs_phone_test.cpp
                LIBS tee_sim_boot tee_sim_test_support SERIAL TIMEOUT 120)
  target_compile_definitions(tee_sim_tsfs_phone_test PRIVATE
    TEE_SIM_CONFIG="${TEE_SIM_BIN}/phone.json"
    TSFS_PROBE_EXE="$<TARGET_FILE:tsfs_probe>")
  add_dependencies(tee_sim_tsfs_phone_test tee-sim tsfs_probe)
endif()

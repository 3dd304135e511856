# The image service in the whole phone, through a harness client.
# ZqNANDspace itself is added once the tree is configured.
if(TARGET lib_l1 AND TARGET zqsst)
  tee_add_gtest(tee_sim_image_phone_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_phone_test.cpp
    LIBS tee_sim_boot tee_sim_test_support lib_l1 zqsst TIMEOUT 180 SERIAL)
  target_compile_definitions(tee_sim_image_phone_test PRIVATE TEE_SIM_CONFIG="${TEE_SIM_BIN}/phone.json"
    ZQNAND_ROM_DIR="${ZQNAND_ROM_DIR}"
    IMAGE_CERTS_PY="${PROJECT_SOURCE_DIR}/src/l4/pkg/ZqNANDspace/server/tests/make_image_certs.py")
  add_dependencies(tee_sim_image_phone_test tee-sim ZqNANDspace)
endif()

# Factory steps and boots through the real tee-sim program.
add_test(NAME tee_sim.image_cli COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/image_cli_test.py $<TARGET_FILE:tee-sim>
  ${PROJECT_SOURCE_DIR}/src/l4/pkg/ZqNANDspace/server/tests/make_image_certs.py ${TEE_SIM_FP_IMAGE} ${ZQNAND_ROM_DIR})
set_tests_properties(tee_sim.image_cli PROPERTIES TIMEOUT 300 PASS_REGULAR_EXPRESSION "image cli ok" ${TEE_PHONE_TEST_PROPERTIES})

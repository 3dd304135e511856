# The keymaster's RPMB records through the real storage service in the
# whole phone, across a restart; a deleted key is gone.
tee_add_gtest(tee_sim_km_store_phone_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/km_store_phone_test.cpp
  LIBS tee_sim_boot tee_sim_test_support tee_sim_km_client zqkeymaster TIMEOUT 120 SERIAL)
target_compile_definitions(tee_sim_km_store_phone_test PRIVATE TEE_SIM_CONFIG="${TEE_SIM_BIN}/phone.json")
# Command numbers, tags and header offsets only: the test decodes the
# records itself.
target_include_directories(tee_sim_km_store_phone_test PRIVATE ${PROJECT_SOURCE_DIR}/src/l4/pkg/keymaster/lib/include)
add_dependencies(tee_sim_km_store_phone_test tee-sim)

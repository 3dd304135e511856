# The normal world's keymaster client ("tee-sim km ..."): the command
# messages sent as driver request 101, the key blob files and the command
# line; and its end-to-end test through the booted phone.
set(TEE_SIM_KM_CLIENT_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(tee_sim_km_client STATIC
  ${TEE_SIM_KM_CLIENT_DIR}/nw_keymaster.cpp
  ${TEE_SIM_KM_CLIENT_DIR}/km_command.cpp)
target_include_directories(tee_sim_km_client
  PUBLIC ${TEE_SIM_KM_CLIENT_DIR}
  # Command numbers, header offsets, tags and error codes only: the
  # normal world links nothing of the keymaster itself.
  PRIVATE ${PROJECT_SOURCE_DIR}/src/l4/pkg/keymaster/lib/include)
target_link_libraries(tee_sim_km_client PUBLIC tee_sim_boot)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  tee_add_gtest(tee_sim_km_client_test
    SOURCES ${TEE_SIM_KM_CLIENT_DIR}/tests/km_client_test.cpp
    LIBS tee_sim_km_client
    TIMEOUT 120
    SERIAL)
  # The phone tee-sim boots: its launch configuration sits beside it.
  target_compile_definitions(tee_sim_km_client_test PRIVATE
    TEE_SIM_CONFIG="$<TARGET_FILE_DIR:tee-sim>/phone.json")
  add_dependencies(tee_sim_km_client_test tee-sim)
endif()

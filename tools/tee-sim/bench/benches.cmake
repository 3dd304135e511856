# Driver request round trip against a booted phone (run by hand, not a test).
add_executable(tee_sim_driver_bench bench/driver_round_trip_bench.cpp)
target_link_libraries(tee_sim_driver_bench PRIVATE tee_sim_boot benchmark::benchmark)
target_compile_definitions(tee_sim_driver_bench PRIVATE TEE_SIM_CONFIG="${CMAKE_CURRENT_BINARY_DIR}/phone.json")
add_dependencies(tee_sim_driver_bench tee-sim)


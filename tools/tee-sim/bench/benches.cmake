# Driver request round trip against a booted phone (run by hand, not a test).
add_executable(tee_sim_driver_bench bench/driver_round_trip_bench.cpp)
target_link_libraries(tee_sim_driver_bench PRIVATE tee_sim_boot benchmark::benchmark)
target_compile_definitions(tee_sim_driver_bench PRIVATE TEE_SIM_CONFIG="${CMAKE_CURRENT_BINARY_DIR}/phone.json")
add_dependencies(tee_sim_driver_bench tee-sim)

# The whole phone measured: libsecvfs throughput for a 1 MiB file (timed by
# the secure program gate_vfs_bench itself) and keymaster signing through
# the normal world's driver, each beside its raw cost. Run by hand, or with
# --brief as a quick check.
if(TARGET secvfs)
  add_executable(gate_vfs_bench bench/vfs_bench_program.cpp)
  # libsecvfs binds to the support libraries this program carries; the
  # linker does not search archives for a shared library's references, so
  # the whole archive goes in.
  target_link_libraries(gate_vfs_bench PRIVATE secvfs zqmsg zqcommon zqlog l4host)
  target_link_options(gate_vfs_bench PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:zqcommon>" "LINKER:--no-whole-archive")

  add_executable(tee_sim_phone_bench
    bench/phone_bench.cpp
    bench/vfs_throughput.cpp
    bench/km_sign_bench.cpp
    bench/km_request_bench.cpp
    bench/gk_bench.cpp
    bench/round_trip_floor.cpp
    bench/op_counts.cpp
    bench/op_budget.cpp
    bench/idle_cpu.cpp)
  target_link_libraries(tee_sim_phone_bench PRIVATE tee_sim_km_client tee_sim_boot)
  # Command numbers and tags only: the normal world links nothing of the
  # keymaster itself.
  target_include_directories(tee_sim_phone_bench PRIVATE ${PROJECT_SOURCE_DIR}/src/l4/pkg/keymaster/lib/include)
  target_compile_definitions(tee_sim_phone_bench PRIVATE
    $<$<BOOL:${TEE_SIM_FP_TA}>:TEE_SIM_PHONE_FP_TA>
    TEE_SIM_CONFIG="${CMAKE_CURRENT_BINARY_DIR}/phone.json"
    VFS_BENCH_EXE="$<TARGET_FILE:gate_vfs_bench>")
  add_dependencies(tee_sim_phone_bench tee-sim gate_vfs_bench)
  # The keymaster core's own signing time, the floor of the signatures
  # through the phone, comes from kmcore_bench (defined elsewhere, so looked
  # up once every directory is read).
  function(tee_sim_phone_bench_core)
    if(TARGET kmcore_bench)
      target_compile_definitions(tee_sim_phone_bench PRIVATE KMCORE_BENCH_EXE="$<TARGET_FILE:kmcore_bench>")
      add_dependencies(tee_sim_phone_bench kmcore_bench)
    else()
      target_compile_definitions(tee_sim_phone_bench PRIVATE KMCORE_BENCH_EXE="")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tee_sim_phone_bench_core)

  # The host-kernel operations per keymaster request, signature and 1 MiB
  # file must stay within their recorded budget: a path that grew slower
  # shows here even when timings are noisy.
  add_test(NAME tee_sim.op_budget
           COMMAND tee_sim_phone_bench --counts --budget ${CMAKE_CURRENT_SOURCE_DIR}/bench/op_budget.txt)
  set_tests_properties(tee_sim.op_budget PROPERTIES TIMEOUT 300 ${TEE_PHONE_TEST_PROPERTIES})
endif()

# The image service: a 16 MiB image query beside a libsecvfs read of the
# same file and openssl's verification of it.
if(TARGET secvfs AND TARGET gate_vfs_bench)
  add_executable(tee_sim_image_bench bench/image_bench.cpp)
  target_link_libraries(tee_sim_image_bench PRIVATE tee_sim_boot)
  target_compile_definitions(tee_sim_image_bench PRIVATE
    TEE_SIM_CONFIG="${CMAKE_CURRENT_BINARY_DIR}/phone.json"
    TEE_SIM_IMAGE_KEY="${TEE_SIM_IMAGE_KEY}" TEE_SIM_IMAGE_PUB="${TEE_SIM_IMAGE_PUB}"
    VFS_BENCH_EXE="$<TARGET_FILE:gate_vfs_bench>")
  add_dependencies(tee_sim_image_bench tee-sim gate_vfs_bench)
endif()
# The running phone under load: persistent clients signing and verifying,
# with each program's descriptors and resident size before and after.
add_executable(tee_sim_load bench/phone_load.cpp)
target_link_libraries(tee_sim_load PRIVATE tee_sim_km_client tee_sim_boot OpenSSL::Crypto)
target_include_directories(tee_sim_load PRIVATE ${PROJECT_SOURCE_DIR}/src/l4/pkg/keymaster/lib/include)
# What a user waits for at the fingerprint sensor (the phone with the
# fingerprint application only): enrolment, the IRQ command with the image
# and touch to token, beside the query round trip and a frame capture.
if(TEE_SIM_FP_TA)
  add_executable(tee_sim_fp_latency_bench bench/fp_latency_bench.cpp bench/round_trip_floor.cpp bench/op_budget.cpp)
  target_link_libraries(tee_sim_fp_latency_bench PRIVATE tee_sim_boot tee_sim_km_client kavro_chip_model)
  target_include_directories(tee_sim_fp_latency_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(tee_sim_fp_latency_bench PRIVATE TEE_SIM_CONFIG="${CMAKE_CURRENT_BINARY_DIR}/phone.json")
  add_dependencies(tee_sim_fp_latency_bench tee-sim)
  # The host-kernel operations of one fingerprint command must stay within
  # their recorded budget (added once fp_ta itself is).
  function(tee_sim_add_fp_op_budget_test)
    if(TEE_SIM_FP_TA AND TARGET ${TEE_SIM_FP_TA})
      add_test(NAME tee_sim.fp_op_budget
               COMMAND tee_sim_fp_latency_bench --counts --budget ${TEE_SIM_BENCH_DIR}/op_budget.txt)
      set_tests_properties(tee_sim.fp_op_budget PROPERTIES TIMEOUT 300 ${TEE_PHONE_TEST_PROPERTIES})
    endif()
  endfunction()
  set(TEE_SIM_BENCH_DIR ${CMAKE_CURRENT_SOURCE_DIR}/bench CACHE INTERNAL "")
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tee_sim_add_fp_op_budget_test)
endif()

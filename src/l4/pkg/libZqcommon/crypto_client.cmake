# The crypto-engine client of the support libraries, with the crypto
# library's time and entropy hooks. Included by absolute path; paths here
# are relative to this file's directory.
if(NOT TARGET zq_crypto_client)
  set(_zq_crypto_client_dir ${CMAKE_CURRENT_LIST_DIR})
  add_library(zq_crypto_client STATIC ${_zq_crypto_client_dir}/lib/src/crypto_client.cpp)
  target_include_directories(zq_crypto_client PUBLIC ${_zq_crypto_client_dir}/lib/include)
  # Only the hook declarations: the crypto library links this one, not the
  # other way round.
  target_include_directories(zq_crypto_client PRIVATE
    $<TARGET_PROPERTY:crypto_primitives,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(zq_crypto_client PUBLIC zqmsg zqtime zqlog l4host)
endif()

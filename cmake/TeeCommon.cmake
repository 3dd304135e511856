# Shared build settings: warnings, sanitizers, dependencies and test helpers.

option(TEE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TEE_WERROR "Treat warnings in the project's own code as errors" OFF)

set(TEE_WARNING_FLAGS -Wall -Wextra)
if(TEE_WERROR)
  list(APPEND TEE_WARNING_FLAGS -Werror)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:CXX,C>:${TEE_WARNING_FLAGS}>")

if(TEE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # A preloaded library must not come before the sanitizer's runtime: an
  # LD_PRELOAD value starts with this prefix (empty without sanitizers).
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE TEE_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(TEE_SANITIZER_PRELOAD "${TEE_ASAN_RUNTIME}:")
else()
  set(TEE_SANITIZER_PRELOAD "")
endif()

# ThreadSanitizer, for the few targets that are checked with it (see
# android/ridgemond/README.md); not combined with TEE_SANITIZE.
option(TEE_TSAN "Build with ThreadSanitizer" OFF)
if(TEE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBGCRYPT REQUIRED IMPORTED_TARGET libgcrypt)

# Debian's mbedTLS 2.28 and cJSON ship plain libraries; wrap them as targets.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/version.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
find_library(MBEDX509_LIBRARY mbedx509 REQUIRED)
find_library(MBEDTLS_LIBRARY mbedtls REQUIRED)
add_library(tee_mbedtls INTERFACE)
target_include_directories(tee_mbedtls SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(tee_mbedtls INTERFACE ${MBEDTLS_LIBRARY} ${MBEDX509_LIBRARY} ${MBEDCRYPTO_LIBRARY})

find_path(CJSON_INCLUDE_DIR cjson/cJSON.h REQUIRED)
find_library(CJSON_LIBRARY cjson REQUIRED)
add_library(tee_cjson INTERFACE)
target_include_directories(tee_cjson SYSTEM INTERFACE ${CJSON_INCLUDE_DIR})
target_link_libraries(tee_cjson INTERFACE ${CJSON_LIBRARY})

include(GoogleTest)

# Adds each listed directory (relative to the current source dir) that has a
# CMakeLists.txt.
function(tee_add_present_dirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every immediate subdirectory of the current source dir that has a
# CMakeLists.txt, in name order.
function(tee_add_all_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# Whole-phone tests hold real time limits (the gate gives a service request
# 5 s) that a fully loaded machine can exceed. Each claims several of CTest's
# parallel slots, so only a few phones run at once beside the unit tests.
set(TEE_PHONE_TEST_PROPERTIES PROCESSORS 4)

# tee_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [SERIAL])
# One GoogleTest executable whose cases are registered with CTest one by one.
# SERIAL marks whole-phone cases (TEE_PHONE_TEST_PROPERTIES).
function(tee_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Properties as one list: an empty LABELS value would vanish from it and
  # turn the next property's name into a label.
  set(T_PROPS TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    string(REPLACE ";" "\\;" T_LABEL_VALUE "${T_LABELS}")
    list(APPEND T_PROPS LABELS "${T_LABEL_VALUE}")
  endif()
  if(T_SERIAL)
    list(APPEND T_PROPS ${TEE_PHONE_TEST_PROPERTIES})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${T_PROPS}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

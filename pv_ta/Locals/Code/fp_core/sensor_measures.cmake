# Sensor-side measures of the algorithm core: finger-down detection, base
# update check, the bad-point test's fixed-point blur and the cover tilt
# measures; plus host stand-ins for the fingerprint application's services.
target_sources(fp_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sensor/finger_down.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sensor/base_update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sensor/badpoint_blur.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sensor/badpoint_mat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sensor/cover_tilt.cpp
)
target_include_directories(fp_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sensor/include)

# The fingerprint application provides log, error names and base frames;
# host programs and tests without it link these stand-ins.
add_library(fp_core_ta_standins STATIC ${CMAKE_CURRENT_LIST_DIR}/sensor/standins/fp_ta_standins.cpp)
target_include_directories(fp_core_ta_standins PUBLIC ${CMAKE_CURRENT_LIST_DIR}/sensor/standins)
target_link_libraries(fp_core_ta_standins PUBLIC fp_core pv_ta_base)
# The navigation library defines the real pv_nav_get_base; programs without
# it link this stand-in as well (never both).
add_library(fp_core_nav_base_standin STATIC ${CMAKE_CURRENT_LIST_DIR}/sensor/standins/fp_ta_nav_base_standin.cpp)
target_link_libraries(fp_core_nav_base_standin PUBLIC fp_core_ta_standins)

if(TARGET fpgen)
  tee_add_gtest(fp_core_finger_down_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sensor_finger_down_test.cpp
    LIBS fp_core fp_core_ta_standins fp_core_nav_base_standin fpgen)
  tee_add_gtest(fp_core_base_update_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sensor_base_update_test.cpp
    LIBS fp_core fp_core_testing fpgen)
  tee_add_gtest(fp_core_badpoint_blur_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sensor_badpoint_blur_test.cpp
    LIBS fp_core fp_core_testing fpgen)
  tee_add_gtest(fp_core_cover_tilt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sensor_cover_tilt_test.cpp
    LIBS fp_core fp_core_testing fpgen)
endif()

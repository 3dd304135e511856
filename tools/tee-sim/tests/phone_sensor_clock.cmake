# The phone's sensor on the phone's scaled clock: detection periods and
# capture time counted on a scripted host clock.
tee_add_gtest(tee_sim_phone_sensor_clock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/phone_sensor_clock_test.cpp
  LIBS tee_sim_boot kavro_chip_model TIMEOUT 60)

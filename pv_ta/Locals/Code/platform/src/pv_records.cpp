// The application's global records: the configuration, the performance
// dump words, the sensor record and the chip operation table.
#include "pv_platform/pv_config.h"
#include "pv_spi/pv_sensor.h"
#include "pv_spi/pv_spi_function.h"

pv_config_t g_config{};
uint32_t g_dump_performance[PV_DUMP_PERFORMANCE_WORDS]{};
pv_sensor_t g_sensor{};
pv_spi_function_t g_spi_function{};

// Preloaded into the fingerprint application's program, which maps
// "MTK6753_SPI1": plugs in the SPI controller's model before main runs,
// with the phone's sensor as its slave. The sensor lives in the phone's own
// process and is reached over the socket named by TEE_SIM_SENSOR_SOCKET
// (one round trip per controller transfer); without it, or once its peer is
// gone, every transfer reads 0xFF and the program's log says so.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "sensor_link.h"
#include "spi_controller_model.h"

namespace {

void log_line(const std::string &line) {
  std::fprintf(stderr, "[spi_plug] %s\n", line.c_str());
  std::fflush(stderr);
}

struct Plug {
  Plug() {
    const char *path = std::getenv(sim::sensor_link::kSocketEnv);
    if (path == nullptr || *path == '\0')
      log_line(std::string("no sensor socket (") + sim::sensor_link::kSocketEnv + " is unset)");
    auto sensor = std::make_shared<sim::sensor_link::RemoteSensorSlave>(path != nullptr ? path : "", log_line);
    sim::spi::SpiControllerModel::install(sensor);
  }
};

Plug g_plug;

} // namespace

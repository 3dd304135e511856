// Test support for the adapter: its configuration for a generated chip, a
// generated sensor with its base frame, records framed independently with
// zlib, the counting heap's live blocks and the captured log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fpgen/sensor.h"
#include "pv_algo.h"

namespace adapter_test {

// The configuration the application builds for a chip type (defaults of
// its configuration; sensor id "sensor-<type>").
pv_algo_config_t configFor(int chip_type);
std::vector<uint8_t> pack(const pv_algo_config_t& config);

// A generated sensor of the chip type.
fpgen::SensorModel sensorFor(int chip_type, uint64_t seed = 11);

// Fresh process state: stand-ins reset, adapter destroyed, safe class 2.
void resetAll();
// pv_algo_init with the configuration, then pv_algo_calibration on the
// sensor's base frame; the active group is `group`.
void initAndCalibrate(const pv_algo_config_t& config, const fpgen::SensorModel& sensor, uint32_t group);

// A finger record framed here (zlib's CRC) around a template stream.
std::vector<uint8_t> frameFingerRecord(uint32_t finger_id, uint32_t weight, uint32_t group,
                                       const std::vector<uint8_t>& stream, const std::vector<uint8_t>& optional = {});
// The stream of a random template of the configuration's geometry.
std::vector<uint8_t> randomTemplateStream(uint32_t chip_info, uint32_t seed, int32_t samples);

// Lines logged since the last clear, and whether one equals `line`.
bool logged(const std::string& line);
bool loggedPrefix(const std::string& prefix);
bool loggedSuffix(const std::string& suffix);
std::string logText();

// Runs the record checker script on a file: "finger" or "calibration".
int runRecordChecker(const std::string& kind, const std::vector<uint8_t>& bytes, const std::string& extra = "");

}  // namespace adapter_test

// A phone sensor with a fixed die for the fingerprint tests and the latency
// bench: variant h, a fixed die seed and its factory OTP, written as the
// data directory's sensor record before the first boot. On this die the
// current matcher enrols finger 1 (impressions 101-108) in eight touches and
// matches its impression 999, deterministically (fixed seeds).
#pragma once

#include <filesystem>
#include <fstream>

namespace teesim::testsupport {

inline constexpr const char *kFixedSensorRecord =
    "variant h\ndie-seed 5eed5eed5eed0019\n"
    "otp 3d3e3f4041424344055c5f6265686b6e71742546010135ca11112233045c0f64\n";

// Finger seeds that enrol in eight touches on that die.
inline constexpr uint64_t kEnrollingFingers[] = {1, 11, 19, 20, 21};

inline void write_fixed_sensor(const std::filesystem::path &data_dir) {
  std::filesystem::create_directories(data_dir);
  std::ofstream(data_dir / "sensor") << kFixedSensorRecord;
  std::filesystem::permissions(data_dir / "sensor",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

} // namespace teesim::testsupport

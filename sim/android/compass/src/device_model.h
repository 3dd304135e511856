// The magnetometer and accelerometer drivers behind "/dev/msensor" and
// "/dev/gsensor": the requests the compass daemon makes, answered from the
// synthetic generator, with failures and replaced texts as configured.
#pragma once

namespace compass_sim {

enum class Device { kMsensor, kGsensor };

// Answers one request on a device descriptor: 0, or -1 with errno set.
int device_ioctl(Device device, unsigned long request, void* arg);

// The device a path names, if it is one of ours.
bool device_for_path(const char* path, Device* out);

}  // namespace compass_sim

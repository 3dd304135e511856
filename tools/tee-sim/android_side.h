// What the phone's Android side keeps in the data directory: its device
// identity files and its property store, which a boot empties and the TEE
// daemon marks once the secure world is up.
#pragma once

#include <filesystem>

namespace teesim {

// A new data directory's device identity, below fs/: the eMMC card's cid
// (32 lower-case hex digits and a newline) and the 16-byte "/proc/rid",
// both derived from the key library's device secret and the directory, so
// two directories are two phones. Also the phone's /data/local/tmp.
void write_device_identity(const std::filesystem::path &data_dir);

// Android properties do not survive a reboot.
void forget_android_properties(const std::filesystem::path &data_dir);

// "sivrel.vesk.init" = "INIT_OK", as the TEE daemon sets it once the secure
// world reports the boot complete.
void mark_tee_initialised(const std::filesystem::path &data_dir);

} // namespace teesim

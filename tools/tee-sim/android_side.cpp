/*
 * Derives the identity files from a keyed hash and changes Android properties through a store
 * opened anew on the data directory in each call, so no state is held here. The same hardware id
 * and directory path give the same identity again.
 */
#include "android_side.h"

#include <android_sim/property_store.h>
#include <keylib/sst_key.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace teesim {

namespace {

namespace fs = std::filesystem;

// HMAC-SHA256(hardware id, label || directory), the first 16 bytes.
std::string identity_bytes(const fs::path &data_dir, const std::string &label) {
  unsigned char hwid[8];
  if (sst_get_key(SST_KEY_HWID, hwid, sizeof hwid) != 0)
    throw std::runtime_error("the key library gave no hardware id");
  // Normalising makes "a/../b" and "b" the same phone. Symbolic links are not resolved, and
  // another path gives another identity.
  const std::string msg = label + fs::absolute(data_dir).lexically_normal().string();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), hwid, sizeof hwid, reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), mac,
            &mac_len))
    throw std::runtime_error("HMAC failed for the device identity");
  // The explicit length matters: the hash is binary and may contain zero bytes.
  return std::string(reinterpret_cast<const char *>(mac), 16);
}

void write_file(const fs::path &path, const std::string &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing brings out write errors before the stream closes, and also catches a failed open.
  if (!out.flush())
    throw std::runtime_error("cannot write " + path.string());
}

} // namespace

void write_device_identity(const fs::path &data_dir) {
  static const char digits[] = "0123456789abcdef";
  std::string cid;
  // As unsigned char, b >> 4 stays within 0-15: 0xA7 becomes "a7".
  for (unsigned char b : identity_bytes(data_dir, "mmc0 cid "))
    cid += {digits[b >> 4], digits[b & 15]};
  write_file(data_dir / "fs/sys/class/mmc_host/mmc0/mmc0:0001/cid", cid + "\n");
  // Unlike the cid, these are the raw bytes, with no newline.
  write_file(data_dir / "fs/proc/rid", identity_bytes(data_dir, "rid "));
  fs::create_directories(data_dir / "fs/data/local/tmp");
}

void forget_android_properties(const fs::path &data_dir) { android_sim::PropertyStore(data_dir).clear(); }

void mark_tee_initialised(const fs::path &data_dir) {
  if (!android_sim::PropertyStore(data_dir).set("sivrel.vesk.init", "INIT_OK"))
    throw std::runtime_error("cannot set sivrel.vesk.init in " + data_dir.string());
}

} // namespace teesim

/*
 * Gives an RPMB device its key and moves blocks to and from it in frames protected by a MAC under
 * that key, so provisioning comes first. write and read cut a transfer into requests, and each
 * request is built, sent and checked on its own. The device's answer replaces the request in the
 * same buffer, which is why the checks read the buffer that was just sent.
 */
#include "rpmb_blocks.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <stdexcept>
#include <vector>

#include "keylib/sst_key.h"
#include "nw/byte_order.h"

namespace teesim {

namespace r = nwsim::rpmb;

void provision_rpmb(nwsim::RpmbDevice &rpmb, const std::filesystem::path &data_dir) {
  // The key library keeps a record that it provisioned this directory's
  // device: a device found unprogrammed on a directory that had one was
  // replaced, and everything kept on the old one (keys bound to it
  // included) is gone.
  const std::filesystem::path record = data_dir / "keylib-rpmb-provisioned";
  if (rpmb.key_programmed()) {
    // Adds the record where it is missing, so that a later replacement of this device is noticed.
    if (!std::filesystem::exists(record))
      std::ofstream(record) << "provisioned\n";
    return;
  }
  if (std::filesystem::exists(record)) {
    std::fprintf(stderr,
                 "[tee-sim] WARNING: the RPMB device %s is new, but this data directory had one: provisioning "
                 "a new RPMB device; keys and records kept on the old one are lost\n",
                 (data_dir / "rpmb.img").c_str());
    std::fflush(stderr);
  }
  std::array<uint8_t, 32> key{};
  if (sst_get_key(SST_KEY_RPMB, key.data(), key.size()) != 0)
    throw std::runtime_error("the key library has no RPMB key");
  const uint16_t result = rpmb.program_key(std::span<const uint8_t, 32>(key.data(), key.size()));
  // Wiped before the result is looked at, so the throw below leaves no copy of the key on the
  // stack either.
  OPENSSL_cleanse(key.data(), key.size());
  if (result != 0)
    throw std::runtime_error("the RPMB device refused its key (result " + std::to_string(result) + ")");
  // Written only once the device has taken the key. Written earlier, a refused key would make the
  // next run warn of a lost device.
  std::ofstream(record) << "provisioned\n";
}

// Keeps the key until the destructor wipes it, and holds the device by reference, so the device
// must outlive this object.
RpmbBlocks::RpmbBlocks(nwsim::RpmbDevice &rpmb) : _rpmb(rpmb) {
  if (sst_get_key(SST_KEY_RPMB, _key, sizeof _key) != 0)
    throw std::runtime_error("the key library has no RPMB key");
}

RpmbBlocks::~RpmbBlocks() { OPENSSL_cleanse(_key, sizeof _key); }

// One HMAC over all n frames in order. Each part starts at the frame's data field, which leaves
// out the MAC field in front of it, so the result may be stored into a frame it covers.
void RpmbBlocks::mac(const uint8_t *frames, size_t n, uint8_t *out) const {
  std::vector<std::span<const uint8_t>> parts;
  for (size_t k = 0; k < n; ++k)
    parts.emplace_back(frames + k * r::kFrameSize + r::kData, r::kMacInputLen);
  nwsim::hmac_sha256({_key, sizeof _key}, parts, out);
}

namespace {

// Runs `step` over requests of at most 32 blocks; the first failure ends it.
template <typename Step> uint16_t in_requests(uint16_t address, size_t blocks, Step step) {
  // 70 blocks at address 100 become requests of 32 at 100, 32 at 132 and 6 at 164. Zero blocks
  // send nothing and return kOk. After a failure the earlier requests stay done.
  for (size_t done = 0; done < blocks;) {
    const size_t n = std::min<size_t>(r::kMaxFramesPerRequest, blocks - done);
    const uint16_t rc = step(static_cast<uint16_t>(address + done), done, n);
    if (rc != r::kOk)
      return rc;
    done += n;
  }
  return r::kOk;
}

} // namespace

uint16_t RpmbBlocks::write(uint16_t address, const uint8_t *data, size_t blocks) {
  return in_requests(address, blocks, [&](uint16_t at, size_t done, size_t n) {
    return write_chunk(at, data + done * r::kBlockSize, n);
  });
}

uint16_t RpmbBlocks::read(uint16_t address, uint8_t *data, size_t blocks) {
  return in_requests(address, blocks, [&](uint16_t at, size_t done, size_t n) {
    return read_chunk(at, data + done * r::kBlockSize, n);
  });
}

uint16_t RpmbBlocks::write_chunk(uint16_t address, const uint8_t *data, size_t n) {
  // The write counter first, in a read-counter request under a fresh nonce.
  std::vector<uint8_t> f(r::kFrameSize, 0);
  uint8_t nonce[r::kNonceLen];
  RAND_bytes(nonce, sizeof nonce);
  std::memcpy(f.data() + r::kNonce, nonce, sizeof nonce);
  nwsim::store_be16(f.data() + r::kType, r::kReqReadCounter);
  _rpmb.read_request(f);
  uint8_t m[32];
  mac(f.data(), 1, m);
  // Checked before the result code, which means nothing unless the answer is authentic. The nonce
  // ties the answer to this request, so the answer to an earlier one does not pass.
  if (CRYPTO_memcmp(m, f.data() + r::kKeyMac, sizeof m) != 0 ||
      std::memcmp(f.data() + r::kNonce, nonce, sizeof nonce) != 0)
    return kBadAnswer;
  if (const uint16_t rc = nwsim::load_be16(f.data() + r::kResult); rc != r::kOk)
    return rc;
  const uint32_t counter = nwsim::load_be32(f.data() + r::kWriteCounter);

  std::vector<uint8_t> frames(n * r::kFrameSize, 0);
  // The frames of a request share the same counter, start address and block count; only the data
  // differs.
  for (size_t k = 0; k < n; ++k) {
    uint8_t *fk = frames.data() + k * r::kFrameSize;
    std::memcpy(fk + r::kData, data + k * r::kBlockSize, r::kBlockSize);
    nwsim::store_be32(fk + r::kWriteCounter, counter);
    nwsim::store_be16(fk + r::kAddress, address);
    nwsim::store_be16(fk + r::kBlockCount, static_cast<uint16_t>(n));
    nwsim::store_be16(fk + r::kType, r::kReqAuthWrite);
  }
  // The request carries one MAC, in its last frame: with n = 3 it goes into frame 2 and the MAC
  // fields of frames 0 and 1 stay zero.
  mac(frames.data(), n, frames.data() + (n - 1) * r::kFrameSize + r::kKeyMac);
  _rpmb.write_request(frames);
  // The answer to a write is a single frame, left in the first place of the buffer, so the MAC is
  // computed over that one alone.
  mac(frames.data(), 1, m);
  if (CRYPTO_memcmp(m, frames.data() + r::kKeyMac, sizeof m) != 0)
    return kBadAnswer;
  return nwsim::load_be16(frames.data() + r::kResult);
}

uint16_t RpmbBlocks::read_chunk(uint16_t address, uint8_t *data, size_t n) {
  std::vector<uint8_t> frames(n * r::kFrameSize, 0);
  uint8_t nonce[r::kNonceLen];
  RAND_bytes(nonce, sizeof nonce);
  // Only the first frame is filled in; the number of blocks wanted shows in the size of the
  // buffer.
  std::memcpy(frames.data() + r::kNonce, nonce, sizeof nonce);
  nwsim::store_be16(frames.data() + r::kAddress, address);
  nwsim::store_be16(frames.data() + r::kType, r::kReqAuthRead);
  _rpmb.read_request(frames);
  uint8_t m[32];
  mac(frames.data(), n, m);
  // The answer's MAC covers all n frames and sits in the last one, so the nonce, address and
  // result are read there as well.
  const uint8_t *last = frames.data() + (n - 1) * r::kFrameSize;
  if (CRYPTO_memcmp(m, last + r::kKeyMac, sizeof m) != 0 || std::memcmp(last + r::kNonce, nonce, sizeof nonce) != 0 ||
      nwsim::load_be16(last + r::kAddress) != address)
    return kBadAnswer;
  if (const uint16_t rc = nwsim::load_be16(last + r::kResult); rc != r::kOk)
    return rc;
  // Copied only after every check has passed, so a failed request leaves its part of the caller's
  // buffer as it was.
  for (size_t k = 0; k < n; ++k)
    std::memcpy(data + k * r::kBlockSize, frames.data() + k * r::kFrameSize + r::kData, r::kBlockSize);
  return r::kOk;
}

} // namespace teesim

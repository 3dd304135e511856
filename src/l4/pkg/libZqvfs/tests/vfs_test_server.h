// A TZ_vfs device for tests: one session at a time, requests executed by the
// simulated normal world's file service on a sandbox directory (and its RPMB
// device), with hooks that make the normal world misbehave.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <l4host/l4.h>

#include "nw/file_service.h"
#include "nw/phys_memory.h"
#include "nw/rpmb_device.h"
#include "nw/sandbox_fs.h"

namespace vfstest {

class Vfs_test_server {
public:
  static constexpr uint32_t kBufferSize = 0x80000; // >= one 512000-byte piece

  // Runs before the file service sees an ioctl (before = true: may change
  // the request's data, u32 length then the frames) and after it answered
  // (may change the reply's data and the result).
  using Ioctl_hook = std::function<void(uint32_t cmd, bool before, std::span<uint8_t> data, int32_t &result)>;

  // root: the sandbox directory; the RPMB state file lies beside it.
  explicit Vfs_test_server(const std::filesystem::path &root);
  ~Vfs_test_server();
  Vfs_test_server(const Vfs_test_server &) = delete;
  Vfs_test_server &operator=(const Vfs_test_server &) = delete;

  // The object to register under "TZ_vfs" (from the serving task's thread).
  L4::Server_object *device();

  void set_ioctl_hook(Ioctl_hook hook);
  // Every read answers this many bytes more than asked (0: honest).
  std::atomic<int> read_overclaim{0};
  // Every write stores at most this many bytes (0: all), as a full disk would.
  std::atomic<int32_t> write_limit{0};

  nwsim::RpmbDevice &rpmb() { return *_rpmb; }
  const std::filesystem::path &root() const { return _root; }
  unsigned messages(uint8_t op) const;
  std::vector<int32_t> read_lengths() const;
  unsigned opens() const { return _opens; }
  unsigned refused_opens() const { return _refused; }

private:
  class Session;
  class Admin;
  friend class Session;
  friend class Admin;
  int32_t execute(const uint8_t *req, unsigned len, uint8_t *shared, uint32_t shared_size);

  std::filesystem::path _root;
  nwsim::SandboxFs _fs;
  std::unique_ptr<nwsim::RpmbDevice> _rpmb;
  nwsim::FileService _files;
  nwsim::OwnedPhysMemory _mem;
  nwsim::PhysRegion _region;
  std::unique_ptr<Session> _session;
  std::unique_ptr<Admin> _admin;
  mutable std::mutex _mu;
  Ioctl_hook _hook;
  std::map<uint8_t, unsigned> _counts;
  std::vector<int32_t> _read_lengths;
  std::atomic<unsigned> _opens{0};
  std::atomic<unsigned> _refused{0};
};

} // namespace vfstest

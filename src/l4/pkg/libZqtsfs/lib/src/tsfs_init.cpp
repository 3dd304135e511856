// Initialisation of the trusted file system: the space's root path and key
// from the secure storage service.
#include <cstring>

#include <l4host/l4.h>

#include "tsfs_log.h"
#include "zqcommon/env_cap.h"
#include "zqsst/sst_client.h"
#include "zqtsfs/file_cipher.h"
#include "zqtsfs/tsfs.h"

// Connects the program to a storage space, first from tsfs_startup before main and later on
// request. f_init_fs checks the named capability, get_root_path fills vfs_root_path, and
// file_cipher_init then fetches the key through l2_get_huk_by_name. This flag blocks another
// initialisation until f_close_fs clears it. Service sessions are nested: connection, then space,
// then query, closed in reverse order even when the query fails.
uint32_t sst_mount_fs = 0;
char sst_client_name[TSFS_NAME_MAX + 1];
char vfs_root_path[TSFS_PATH_MAX + 1];

namespace {

constexpr const char *kDefaultName = "sst_client";

// The space's level-2 root path into vfs_root_path: 0 or -1.
int get_root_path(const char *name) {
  uint32_t device = 0;
  int32_t handle = 0;
  sst_space_info_t space{};
  int r = Sst_Open(name, &device, &handle);
  if (r != 0) {
    TSFS_LOGE("[%s:%d/%s]Cannot connect to sst-server. result=%d\n", r);
    TSFS_LOGE("[%s:%d/%s]Cannot get VFS's root directory. result=%d\n", -1);
    return -1;
  }
  // Remembers a failure while the remaining closes still run.
  bool ok = true;
  r = Sst_Open_Current_Cap_Space(handle, &space);
  if (r != 0) {
    TSFS_LOGE("[%s:%d/%s]Cannot open current cap to sst-server. result=%d\n", r);
    ok = false;
  } else {
    r = sst_l2_vfs_get_root_path(handle, vfs_root_path, sizeof vfs_root_path);
    if (r != 0) {
      TSFS_LOGE("[%s:%d/%s]Cannot get the vfs root path. result=%d\n", r);
      ok = false;
    }
    // Runs whether or not the path was read, because the space is open by now. A failed close
    // makes the whole call fail too.
    r = Sst_Close_Current_Cap_Space(handle, &space);
    if (r != 0) {
      TSFS_LOGE("[%s:%d/%s]Cannot close current cap of sst-server. result=%d\n", r);
      ok = false;
    }
  }
  r = Sst_Close(device, handle);
  if (r != 0) {
    TSFS_LOGE("[%s:%d/%s]Cannot disconnect sst-server. result=%d\n", r);
    ok = false;
  }
  if (!ok) {
    TSFS_LOGE("[%s:%d/%s]Cannot get VFS's root directory. result=%d\n", -1);
    return -1;
  }
  return 0;
}

// Runs once before main.
__attribute__((constructor)) void tsfs_startup() {
  const int r = f_init_fs(nullptr);
  // 1 means that no usable capability exists under the default name; it is not logged as a failure
  // here.
  if (r != 0 && r != 1)
    TSFS_LOGE("[%s:%d/%s]Can not initialize the SST. result=%d\n", r);
}

} // namespace

extern "C" {

int f_init_fs(const char *name) {
  if (sst_mount_fs != 0) {
    TSFS_LOGE("[%s:%d/%s]Initialize the sst after CLOSE the file system.\n");
    return -1;
  }
  std::memset(sst_client_name, 0, sizeof sst_client_name);
  if (name == nullptr) {
    std::strcpy(sst_client_name, kDefaultName);
  } else if (std::strlen(name) > TSFS_NAME_MAX) {
    TSFS_LOGE("[%s:%d/%s]Input sst name is TOO long( > %d).\n", static_cast<int>(TSFS_NAME_MAX));
    return -2;
  } else {
    std::strcpy(sst_client_name, name);
  }
  uint32_t cap = L4_INVALID_CAP;
  // Returns before sst_mount_fs is set, so another name can be tried without f_close_fs.
  if (zq_env_find_cap(sst_client_name, &cap) != 0 || l4_is_invalid_cap(cap))
    return 1;
  const long valid = l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, cap));
  if (valid != 1) {
    TSFS_LOGE("[%s:%d/%s]Capability %s is NOT validate! result=%d\n", sst_client_name, static_cast<int>(valid));
    return 1;
  }
  int r = get_root_path(sst_client_name);
  if (r != 0) {
    TSFS_LOGE("[%s:%d/%s]Failed initialize sst, result=%d.\n", r);
    return -3;
  }
  // Set before the cipher is keyed: after -4 the space counts as mounted, and f_close_fs is needed
  // before the next attempt.
  sst_mount_fs = 1;
  r = file_cipher_init(sst_client_name);
  if (r != 0) {
    TSFS_LOGE("[%s:%d/%s]Failed initialize file cipher, result=%d.\n", r);
    return -4;
  }
  return 0;
}

int f_close_fs(void) {
  // Drops only the flag; the name and root path stay until the next f_init_fs. Closing when
  // nothing is mounted also returns 0.
  if (sst_mount_fs != 0)
    sst_mount_fs = 0;
  return 0;
}

int l2_get_huk_by_name(const char *name, unsigned char *buffer, uint32_t length) {
  if (buffer == nullptr) {
    TSFS_LOGE("[%s:%d/%s]HUK buffer is NULL!\n");
    return -22;
  }
  // Bad arguments give -22, which callers can tell from the -1 of a service failure.
  if (length != TSFS_HUK_LEN) {
    TSFS_LOGE("[%s:%d/%s]HUK buffer length MUST be 32.\n");
    return -22;
  }
  uint32_t device = 0;
  int32_t handle = 0;
  sst_space_info_t space{};
  int r = Sst_Open(name, &device, &handle);
  if (r != 0) {
    TSFS_LOGE("[%s:%d/%s]Cannot connect to sst-server. result=%d\n", r);
    return -1;
  }
  bool ok = true;
  r = Sst_Open_Current_Cap_Space(handle, &space);
  if (r != 0) {
    TSFS_LOGE("[%s:%d/%s]Cannot open current cap to sst-server. result=%d\n", r);
    ok = false;
  } else {
    r = sst_get_huk(handle, buffer, TSFS_HUK_LEN);
    if (r != 0) {
      TSFS_LOGE("[%s:%d/%s]Failed to get HUK. return=%d\n", r);
      ok = false;
    }
    if ((r = Sst_Close_Current_Cap_Space(handle, &space)) != 0) {
      TSFS_LOGE("[%s:%d/%s]Cannot close current cap of sst-server. result=%d\n", r);
      ok = false;
    }
  }
  if ((r = Sst_Close(device, handle)) != 0) {
    TSFS_LOGE("[%s:%d/%s]Cannot disconnect sst-server. result=%d\n", r);
    ok = false;
  }
  // Wipes the key even if it was read correctly and only a close failed, so this failure path
  // leaves no key behind. The early return after Sst_Open leaves the buffer as it was.
  if (!ok)
    std::memset(buffer, 0, length);
  return ok ? 0 : -1;
}

// Asks for the default space, whatever name f_init_fs was given.
int l2_get_huk(unsigned char *buffer, uint32_t length) { return l2_get_huk_by_name(kDefaultName, buffer, length); }

int l2_get_huk_by_sel(int32_t handle, unsigned char *buffer, uint32_t length) {
  if (buffer == nullptr) {
    TSFS_LOGE("[%s:%d/%s]HUK buffer is NULL!\n");
    return -22;
  }
  if (length != TSFS_HUK_LEN) {
    TSFS_LOGE("[%s:%d/%s]HUK buffer length MUST be 32.\n");
    return -22;
  }
  // Works on the caller's session, which it neither opens nor closes, and passes the service's
  // result on unchanged.
  return sst_get_huk(handle, buffer, TSFS_HUK_LEN);
}

} // extern "C"

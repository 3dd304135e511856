// Permission checks against the service manager's permission table.
#pragma once

#include <utils/String16.h>

#include <sys/types.h>

namespace android {

class PermissionCache {
public:
  // uid 0 and this process itself pass; any other caller passes when the
  // table grants the permission to its uid.
  static bool checkPermission(const String16 &permission, pid_t pid, uid_t uid);
  // The same for the sender of the transaction being served.
  static bool checkCallingPermission(const String16 &permission);
};

}  // namespace android

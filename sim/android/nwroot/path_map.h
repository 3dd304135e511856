/* Which paths of an Android program live in the simulated phone's
 * normal-world file tree, and where. */
#ifndef ANDROID_NWROOT_PATH_MAP_H
#define ANDROID_NWROOT_PATH_MAP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum nwroot_map_result {
  NWROOT_UNTOUCHED = 0, /* not a phone path: use it as it is */
  NWROOT_MAPPED = 1,    /* out holds the path below the root */
  NWROOT_TOO_LONG = 2   /* a phone path whose host path does not fit out */
};

/* 1 for an absolute path at or below one of the phone's trees ("/data",
 * "/sys", "/proc/rid", "/vendor"), compared whole component by component:
 * "/database" is not below "/data". */
int nwroot_is_phone_path(const char *path);

/* Maps path below root (the host directory standing for "/"): root + path
 * into out (size bytes, NUL-terminated). A null path is untouched. */
enum nwroot_map_result nwroot_map(const char *root, const char *path, char *out, size_t size);

/* The root of this process: <data dir>/fs, made absolute from the working
 * directory the first time it is asked for (see android_sim/data_dir.h). */
const char *nwroot_root(void);

#ifdef __cplusplus
}
#endif

#endif

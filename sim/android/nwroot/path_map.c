/* Path rule of the normal-world file root. */
#include "path_map.h"

#include <android_sim/data_dir.h>

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char *const k_phone_trees[] = {"/data", "/sys", "/proc/rid", "/vendor"};

int nwroot_is_phone_path(const char *path) {
  if (!path || path[0] != '/')
    return 0;
  for (size_t i = 0; i < sizeof k_phone_trees / sizeof k_phone_trees[0]; ++i) {
    const size_t n = strlen(k_phone_trees[i]);
    /* The match must end at a component boundary. For "/database" and "/data", n is 5 and path[5]
       is 'b', so the tree is passed over. path[n] can be read because a full match of n characters
       means the path is at least that long. */
    if (strncmp(path, k_phone_trees[i], n) == 0 && (path[n] == '\0' || path[n] == '/'))
      return 1;
  }
  return 0;
}

enum nwroot_map_result nwroot_map(const char *root, const char *path, char *out, size_t size) {
  if (!nwroot_is_phone_path(path))
    return NWROOT_UNTOUCHED;
  if (!root || !*root)
    return NWROOT_TOO_LONG; /* never the host's own /data */
  const int n = snprintf(out, size, "%s%s", root, path);
  /* snprintf returns the full length without the NUL, so a result equal to size is already cut
     short. */
  return n < 0 || (size_t)n >= size ? NWROOT_TOO_LONG : NWROOT_MAPPED;
}

static char g_root[PATH_MAX];
static pthread_once_t g_root_once = PTHREAD_ONCE_INIT;

static void find_root(void) {
  const char *dir = android_sim_data_dir();
  char cwd[PATH_MAX];
  int n;
  if (dir[0] == '/' || !getcwd(cwd, sizeof cwd))
    n = snprintf(g_root, sizeof g_root, "%s/fs", dir);
  else
    n = snprintf(g_root, sizeof g_root, "%s/%s/fs", cwd, dir);
  /* An emptied root makes nwroot_map refuse phone paths, where a cut one would name some other
     directory. */
  if (n < 0 || (size_t)n >= sizeof g_root)
    g_root[0] = '\0'; /* every phone path then fails with ENAMETOOLONG */
}

const char *nwroot_root(void) {
  /* Threads racing on the first call wait until find_root has finished, so none sees a
     half-written g_root. */
  pthread_once(&g_root_once, find_root);
  return g_root;
}

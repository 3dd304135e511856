/* Makes each file call the normal-world root covers on phone paths, as an
 * Android program would, and a few on paths it must leave alone (argv[1] is
 * a host directory outside the root). Prints the first call that failed. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* These are the entry points that glibc's fortified headers use for an open without a mode.
   Declaring them here lets the probe call them by name, whatever the build flags. */
int __open_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);

static int g_failed;
/* A failed check is printed and remembered but does not stop the run, so one file that was not
   created can make later checks on it fail too. */
#define CHECK(cond)                                                                                                    \
  do {                                                                                                                 \
    if (!(cond)) {                                                                                                     \
      printf("failed: %s (errno %d)\n", #cond, errno);                                                                 \
      g_failed = 1;                                                                                                    \
    }                                                                                                                  \
  } while (0)

/* Takes over fd and closes it on success and failure alike. A failed open arrives as -1, the write
   then fails and the result is -1, so one CHECK covers both the open and the write. */
static int write_text(int fd, const char *text) {
  const ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == (ssize_t)strlen(text) ? 0 : -1;
}

int main(int argc, char **argv) {
  /* Exit status 2 means a missing argument, 1 a failed check. */
  if (argc < 2)
    return 2;
  struct stat st;
  struct stat64 st64;
  struct statx stx;
  char buf[64] = {0};

  /* mkdir makes one level only, so /data must already exist below the root and nw must not. */
  CHECK(mkdir("/data/nw", 0755) == 0);
  CHECK(mkdirat(AT_FDCWD, "/data/nw/sub", 0755) == 0);
  /* Each file holds the name of the call that made it, so the later size checks expect 4 bytes for
     "open" and 8 for "openat64". */
  CHECK(write_text(open("/data/nw/open", O_CREAT | O_WRONLY | O_TRUNC, 0644), "open") == 0);
  CHECK(write_text(open64("/data/nw/open64", O_CREAT | O_WRONLY, 0644), "open64") == 0);
  CHECK(write_text(openat(AT_FDCWD, "/data/nw/openat", O_CREAT | O_WRONLY, 0644), "openat") == 0);
  CHECK(write_text(openat64(AT_FDCWD, "/data/nw/openat64", O_CREAT | O_WRONLY, 0644), "openat64") == 0);
  CHECK(write_text(creat("/data/nw/creat", 0600), "creat") == 0);
  CHECK(write_text(creat64("/data/nw/creat64", 0600), "creat64") == 0);
  FILE *f = fopen("/data/nw/fopen", "w");
  CHECK(f && fputs("fopen", f) >= 0 && fclose(f) == 0);
  f = fopen64("/data/nw/fopen64", "w");
  CHECK(f && fputs("fopen64", f) >= 0 && fclose(f) == 0);

  int fd = __open_2("/data/nw/open", O_RDONLY);
  /* buf starts zeroed and at most 63 bytes are read, so strcmp finds a terminated string. */
  CHECK(fd >= 0 && read(fd, buf, sizeof buf - 1) == 4 && strcmp(buf, "open") == 0);
  close(fd);
  fd = __openat_2(AT_FDCWD, "/vendor/etc/probe.conf", O_RDONLY);
  CHECK(fd >= 0);
  close(fd);
  fd = open("/proc/rid", O_RDONLY);
  /* Needs at least 16 bytes in the file. The bytes overwrite buf, which is not used as a string
     after this. */
  CHECK(fd >= 0 && read(fd, buf, 16) == 16);
  close(fd);
  CHECK(access("/sys/class/probe", R_OK) == 0);
  CHECK(faccessat(AT_FDCWD, "/sys/class/probe", R_OK, 0) == 0);

  CHECK(stat("/data/nw/open", &st) == 0 && st.st_size == 4);
  CHECK(stat64("/data/nw/open64", &st64) == 0 && st64.st_size == 6);
  CHECK(lstat("/data/nw/openat", &st) == 0 && st.st_size == 6);
  CHECK(lstat64("/data/nw/openat64", &st64) == 0 && st64.st_size == 8);
  CHECK(fstatat(AT_FDCWD, "/data/nw/creat", &st, 0) == 0 && st.st_size == 5);
  CHECK(fstatat64(AT_FDCWD, "/data/nw/creat64", &st64, 0) == 0 && st64.st_size == 7);
  CHECK(statx(AT_FDCWD, "/data/nw/fopen", 0, STATX_SIZE, &stx) == 0 && stx.stx_size == 5);

  DIR *d = opendir("/data/nw");
  int entries = 0;
  /* When opendir fails, entries stays 0 and the count check below reports it. */
  if (d) {
    while (readdir(d))
      ++entries;
    closedir(d);
  }
  /* The count holds only here, after the last file is created and before the renames and removals
     below. */
  CHECK(entries == 2 + 9); /* ".", "..", sub and the eight files */

  /* From here on the calls change the tree. The test that starts this program inspects what they
     leave, so new names, modes and lengths must match its expectations. */
  CHECK(rename("/data/nw/open", "/data/nw/renamed") == 0);
  CHECK(renameat(AT_FDCWD, "/data/nw/open64", AT_FDCWD, "/data/nw/renamedat") == 0);
  CHECK(renameat2(AT_FDCWD, "/data/nw/openat", AT_FDCWD, "/data/nw/renamedat2", 0) == 0);
  /* The file was created with 0644, so a mode of 0600 shows that chmod reached it. */
  CHECK(chmod("/data/nw/renamed", 0600) == 0);
  CHECK(fchmodat(AT_FDCWD, "/data/nw/renamedat", 0640, 0) == 0);
  /* Cuts "open" to "op"; the next call cuts "open64" to "ope". */
  CHECK(truncate("/data/nw/renamed", 2) == 0);
  CHECK(truncate64("/data/nw/renamedat", 3) == 0);
  CHECK(unlink("/data/nw/creat") == 0);
  CHECK(unlinkat(AT_FDCWD, "/data/nw/creat64", 0) == 0);
  CHECK(remove("/data/nw/fopen64") == 0);
  /* AT_REMOVEDIR makes unlinkat act like rmdir, which needs sub to be empty. */
  CHECK(unlinkat(AT_FDCWD, "/data/nw/sub", AT_REMOVEDIR) == 0);

  /* Not phone paths: the host's tree as it is. */
  char host[4096];
  snprintf(host, sizeof host, "%s/untouched", argv[1]);
  CHECK(write_text(open(host, O_CREAT | O_WRONLY, 0644), "host") == 0);
  /* errno means something only once stat has failed, so the order of the two conditions matters. */
  CHECK(stat("/database", &st) != 0 && errno == ENOENT);
  CHECK(stat("/proc/self", &st) == 0);
  /* A relative path is the program's own business. */
  CHECK(access("data", F_OK) != 0);
  return g_failed;
}

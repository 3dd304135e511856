/* Trusted file system: program paths mapped under the storage space's
 * level-2 root in the normal world, plain file operations, space keys. */
#ifndef ZQTSFS_TSFS_H
#define ZQTSFS_TSFS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TSFS_NAME_MAX = 31,      /* characters of a storage capability name */
  TSFS_PATH_MAX = 256,     /* characters of a mapped path */
  TSFS_FILE_MODE = 0660,   /* mode of created files */
  TSFS_O_APPEND = 0x400,   /* the normal world's append flag */
  TSFS_HUK_LEN = 32
};

extern uint32_t sst_mount_fs;
extern char sst_client_name[TSFS_NAME_MAX + 1];
extern char vfs_root_path[TSFS_PATH_MAX + 1];
extern int fd_errno;

int f_init_fs(const char *name);
int f_close_fs(void);

int f_open(const char *path, int flags);
int f_close(int handle);
int f_read(int handle, void *buffer, int length);
int f_write(int handle, const void *buffer, int length);
int f_lseek(int handle, int offset, int whence);
int f_move(int handle, int offset);
int f_tell(int handle);
int f_size(int handle);
int f_eof(int handle);
int f_truncate(int handle, int length);
int f_cut(int handle);
int f_is_append(int handle);
int f_rename(const char *old_path, const char *new_path);
int f_unlink(const char *path);
int f_mkdir(const char *path, int mode);
int f_rmdir(const char *path);
int f_exist(const char *path);
int f_stat(void);
int f_error(void);
void f_clearerr(void);

int l2_get_huk_by_name(const char *name, unsigned char *buffer, uint32_t length);
int l2_get_huk(unsigned char *buffer, uint32_t length);
int l2_get_huk_by_sel(int32_t handle, unsigned char *buffer, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif

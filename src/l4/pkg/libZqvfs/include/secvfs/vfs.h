/* libsecvfs: POSIX-like files of the normal world through the "TZ_vfs" device. */
#ifndef SECVFS_VFS_H
#define SECVFS_VFS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opcodes of the TZ_vfs session (payload byte 0 of each device message). */
enum {
  VFS_OP_MAP = 7,
  VFS_OP_OPEN = 17,
  VFS_OP_READ = 18,
  VFS_OP_WRITE = 19,
  VFS_OP_IOCTL = 20,
  VFS_OP_CLOSE = 21,
  VFS_OP_FTRUNCATE = 22,
  VFS_OP_UNLINK = 23,
  VFS_OP_LSEEK = 24,
  VFS_OP_RENAME = 25,
  VFS_OP_MKDIR = 27,
  VFS_OP_RMDIR = 28
};

enum {
  VFS_PIECE_MAX = 512000,    /* bytes moved per read or write message */
  VFS_IOCTL_NO_DATA_1 = 7,   /* ioctl commands that send nothing and get */
  VFS_IOCTL_NO_DATA_2 = 8,   /*   a length back in buffer word 0 */
  VFS_REPLY_MIN_LEN = 5      /* opcode echo and the i32 result */
};

/* The data record of VESK_VFS_ioctl. */
typedef struct vfs_ioctl_data {
  uint32_t length;
  void *data;
} vfs_ioctl_data;

/* Open-file node (one per descriptor this program opened). */
typedef struct vfs_file_node {
  struct vfs_file_node *next;
  struct vfs_file_node *prev;
  int fd;
  int flags;
  int error;
} vfs_file_node;

extern vfs_file_node *g_error_list_head;

int VESK_VFS_open(const char *path, int flags, int mode);
int VESK_VFS_read(int fd, void *buf, int length);
int VESK_VFS_write(int fd, const void *data, int length);
int VESK_VFS_ioctl(int fd, int command, vfs_ioctl_data *record);
int VESK_VFS_close(int fd);
int VESK_VFS_ftruncate(int fd, int length);
int VESK_VFS_unlink(const char *path);
int VESK_VFS_lseek(int fd, int offset, int whence);
int VESK_VFS_rename(const char *old_path, const char *new_path);
int VESK_VFS_tell(int fd);
int VESK_VFS_size(int fd);
int VESK_VFS_ferror(int fd);
int VESK_VFS_errno(void);
int VESK_VFS_get_flags(int fd);
int VESK_VFS_mkdir(const char *path, int mode);
int VESK_VFS_rmdir(const char *path);

#ifdef __cplusplus
}
#endif

#endif

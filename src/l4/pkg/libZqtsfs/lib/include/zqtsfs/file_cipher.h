/* Enciphered files: names and contents under AES-256-CTR with the space key,
 * the key stream following the file position. */
#ifndef ZQTSFS_FILE_CIPHER_H
#define ZQTSFS_FILE_CIPHER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the enciphered counterparts of the plain file calls, plus two calls for data in memory.
   file_cipher_init has to succeed first: until then opening, renaming, unlinking, reading and
   writing return -1, and fc_exist returns 0. Handles are those of f_open, and FC_WRITE_CHUNK
   bounds each piece fc_write hands on. */
enum { FC_WRITE_CHUNK = 32768 };

int file_cipher_init(const char *name);

int fc_open(const char *path, int flags);
int fc_rename(const char *old_path, const char *new_path);
int fc_unlink(const char *path);
int fc_exist(const char *path);
int fc_read(int handle, void *buffer, uint32_t length);
int fc_write(int handle, const void *buffer, uint32_t length);
int fc_close(int handle);
int fc_size(int handle);
int fc_tell(int handle);
int fc_lseek(int handle, int offset, int whence);
int fc_move(int handle, int offset);
int fc_eof(int handle);
int fc_cut(int handle);
int fc_truncate(int handle, int length);
int fc_error(void);

int in_sst_cipher_data(const unsigned char *data, unsigned char *cipher_data, int len);
int in_sst_decipher_data(const unsigned char *cipher_data, unsigned char *data, int len);

#ifdef __cplusplus
}
#endif

#endif

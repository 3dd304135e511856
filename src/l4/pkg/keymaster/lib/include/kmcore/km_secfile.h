/* The keymaster's layer over the trusted file system, and its text routines
 * (hexadecimal forms and JSON string escaping). */
#ifndef KMCORE_KM_SECFILE_H
#define KMCORE_KM_SECFILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Gives access to trusted files and converts bytes to and from hexadecimal text. The descriptor
   from an open goes to read and write and last to close, while the size, existence and delete
   calls take the file's name instead. */
int keymaster_sec_file_open(const char *name, int name_length, int type);
int keymaster_sec_file_read(int fd, void *buffer, int *length);
int keymaster_sec_file_write(int fd, const void *data, uint32_t length);
int keymaster_sec_file_close(int fd);
int keymaster_sec_file_getsize(const char *name);
int keymaster_sec_file_exsist(const char *name);
int keymaster_sec_file_del(const char *name);
int keymaster_sec_file_hash(const unsigned char *data, uint32_t length, unsigned char *output, uint32_t *output_length);
int keymaster_sec_write_hash(const char *name, int name_length, const void *data, uint32_t length);

void keymaster_hex2string(const unsigned char *data, uint32_t length, char *text, uint32_t capacity);
char hexToASCII(unsigned value);
/* No capacity is passed, so the caller must size text itself, at two characters per byte: 16 bytes
   give 32 characters. */
void hexToString(char *text, const unsigned char *data, uint32_t length);
int StringToHex(unsigned char *output, const char *text, uint32_t length);
char *kvb_hexify(char *output, const unsigned char *data, uint32_t length);
int keymaster_json_parse(const char *text, uint32_t length, char *output, uint32_t *output_length);

#ifdef __cplusplus
}
#endif

#endif

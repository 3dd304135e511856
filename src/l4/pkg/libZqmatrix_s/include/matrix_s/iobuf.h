// Buffered I/O with a chain of filters: a file filter over a descriptor
// (closed read descriptors stay cached by name) and a block filter in the
// OpenPGP partial-body-length scheme.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  IOBUFCTRL_INIT = 1,
  IOBUFCTRL_FREE = 2,
  IOBUFCTRL_UNDERFLOW = 3,
  IOBUFCTRL_FLUSH = 4,
  IOBUFCTRL_DESC = 5,
  IOBUFCTRL_CANCEL = 6,
};

constexpr int IOBUF_INPUT = 1;
constexpr int IOBUF_OUTPUT = 2;
constexpr int IOBUF_TEMP = 3;
constexpr int IOBUF_EOF = -1;

struct iobuf;
using iobuf_t = iobuf *;

// A filter: UNDERFLOW fills buf (up to *len) from `chain` and sets *len,
// returning IOBUF_EOF at the end; FLUSH writes *len bytes of buf to
// `chain`; FREE releases `opaque`. 0 or an error.
using iobuf_filter_fn = int (*)(void *opaque, int control, iobuf_t chain, unsigned char *buf, size_t *len);

struct iobuf {
  int use;
  unsigned char *buf;
  size_t start;  // next byte to read
  size_t len;    // bytes held
  size_t size;
  iobuf_filter_fn filter;
  void *filter_ov;
  bool filter_eof;
  bool eof;
  int error;
  uint64_t nbytes;  // bytes read or written through this object
  iobuf_t chain;    // the object below
  char *real_fname;
};

iobuf_t iobuf_alloc(int use, size_t bufsize);
// A temporary buffer that collects what is written to it.
iobuf_t iobuf_temp();
// Opens a file for reading ("-" or null: "[stdin]"), reusing a cached
// descriptor of the same name.
iobuf_t iobuf_open(const char *fname);
// Creates (truncates) a file for writing ("-" or null: "[stdout]").
iobuf_t iobuf_create(const char *fname);
// Wraps a descriptor ("[fd %d]"); it is not closed by iobuf_close.
iobuf_t iobuf_fdopen(int fd, const char *mode);
// Flushes (output), frees every filter and the objects: 0 or an error.
int iobuf_close(iobuf_t a);
// Cancels: output files are removed.
void iobuf_cancel(iobuf_t a);
// Closes a cached descriptor of this name.
void iobuf_invalidate_cache(const char *fname);

int iobuf_push_filter(iobuf_t a, iobuf_filter_fn f, void *ov);
int iobuf_pop_filter(iobuf_t a, iobuf_filter_fn f, void *ov);

int iobuf_readbyte(iobuf_t a);
// Up to len bytes: the count, or IOBUF_EOF when nothing is left.
int iobuf_read(iobuf_t a, void *buf, size_t len);
// Looks at up to len bytes without consuming them: the count.
int iobuf_peek(iobuf_t a, unsigned char *buf, size_t len);
int iobuf_writebyte(iobuf_t a, unsigned c);
int iobuf_write(iobuf_t a, const void *buf, size_t len);
int iobuf_flush(iobuf_t a);
uint64_t iobuf_tell(iobuf_t a);
// Seeks the file under an unfiltered object: 0 or -1.
int iobuf_seek(iobuf_t a, uint64_t pos);
// File length of the file under the object, or 0.
uint64_t iobuf_get_filelength(iobuf_t a);
// Copies a temporary buffer out: the bytes copied.
size_t iobuf_temp_to_buffer(iobuf_t a, unsigned char *buf, size_t len);
// Switches to OpenPGP partial-length blocks (a block filter on the chain).
int iobuf_set_partial_block_mode(iobuf_t a, bool on);

// The OpenPGP new-format length header of a body length: its bytes.
size_t iobuf_encode_length(uint32_t len, unsigned char out[5]);

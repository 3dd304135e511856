// Buffered I/O filters: file descriptors and OpenPGP partial-length blocks.
#include "matrix_s/iobuf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "matrix_s/alt_logger.h"

namespace {

// Reads and writes byte streams through a chain of buffers, each with an optional filter that
// fills or drains it. The caller's handle is the top of the chain: writes collect in its buffer
// and flush_obj passes them down, while reads call underflow, which pulls from the filter or the
// object below. file_filter sits at the bottom over a descriptor, and block_filter adds or strips
// length headers above it. iobuf_close flushes and frees from the top down, so each layer can
// still write to the one beneath. Descriptors of finished input files are kept in the shared
// g_cache for reopening by name.
constexpr size_t kBufSize = 8192;
constexpr int kCacheSlots = 8;

// ---- file filter ----------------------------------------------------------

struct file_filter_ctx {
  int fd;
  bool keep_open;  // stdin / stdout / caller's descriptor
  bool eof;
  // Set for output files and for descriptors that stay open; files from iobuf_open are the ones
  // that reach the cache.
  bool no_cache;
  std::string fname;
};

struct cached_fd {
  std::string fname;
  int fd = -1;
};
// A slot with fd -1 is free, whatever name is still in it.
cached_fd g_cache[kCacheSlots];

// Taking a descriptor empties its slot, so one cached descriptor is not handed to two readers
// sharing a file position. It is rewound because the previous reader may have stopped anywhere.
int cache_take(const std::string &name) {
  for (auto &c : g_cache) {
    if (c.fd >= 0 && c.fname == name) {
      int fd = c.fd;
      c.fd = -1;
      if (lseek(fd, 0, SEEK_SET) == static_cast<off_t>(-1)) {
        alt_log_error("can't rewind fd %d: %s\n", fd, std::strerror(errno));
        close(fd);
        return -1;
      }
      return fd;
    }
  }
  return -1;
}

// With all 8 slots in use the descriptor is closed instead, which costs only a later open.
void cache_put(const std::string &name, int fd) {
  for (auto &c : g_cache) {
    if (c.fd < 0) {
      c.fname = name;
      c.fd = fd;
      return;
    }
  }
  close(fd);
}

int file_filter(void *opaque, int control, iobuf_t, unsigned char *buf, size_t *len) {
  auto *f = static_cast<file_filter_ctx *>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW: {
      // Once the end is seen no further read is made until iobuf_seek resets the flag.
      if (f->eof) {
        *len = 0;
        return IOBUF_EOF;
      }
      ssize_t n;
      do {
        n = read(f->fd, buf, *len);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        alt_log_error("%s: read error: %s\n", f->fname.c_str(), std::strerror(errno));
        *len = 0;
        return -2;
      }
      if (n == 0) {
        f->eof = true;
        *len = 0;
        return IOBUF_EOF;
      }
      *len = static_cast<size_t>(n);
      return 0;
    }
    case IOBUFCTRL_FLUSH: {
      size_t done = 0;
      // write may accept only part of the data, so the loop goes on from done, and an interrupted
      // call is repeated.
      while (done < *len) {
        ssize_t n = write(f->fd, buf + done, *len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          alt_log_error("%s: write error: %s\n", f->fname.c_str(), std::strerror(errno));
          return -2;
        }
        done += static_cast<size_t>(n);
      }
      *len = 0;
      return 0;
    }
    // Ends the life of the context allocated in with_file. A keep_open descriptor is left as it
    // is.
    case IOBUFCTRL_FREE:
      if (!f->keep_open) {
        if (!f->no_cache && !f->fname.empty()) cache_put(f->fname, f->fd);
        else close(f->fd);
      }
      delete f;
      return 0;
    default:
      return 0;
  }
}

// ---- block filter ---------------------------------------------------------

struct block_filter_ctx {
  bool writing;
  size_t remaining;  // reading: bytes left in the current block
  bool last;         // reading: current block is the final one
  bool done;
};

// Decodes one length header from the object below, the counterpart of iobuf_encode_length. Bytes
// 193, 44 give (1 << 8) + 44 + 192 = 492 and mark the final block. A first byte of 224 to 254
// announces a partial block of a power of two: 237 & 31 = 13, so 8192 bytes, with another header
// to follow.
int read_length(iobuf_t chain, block_filter_ctx *b) {
  int c = iobuf_readbyte(chain);
  if (c == IOBUF_EOF) {
    alt_log_error("block_filter: 1st length byte missing\n");
    return -2;
  }
  if (c < 192) {
    b->remaining = static_cast<size_t>(c);
    b->last = true;
  } else if (c < 224) {
    int c2 = iobuf_readbyte(chain);
    if (c2 == IOBUF_EOF) {
      alt_log_error("block_filter: 2nd length byte missing\n");
      return -2;
    }
    b->remaining = static_cast<size_t>(((c - 192) << 8) + c2 + 192);
    b->last = true;
  } else if (c == 255) {
    unsigned char l[4];
    if (iobuf_read(chain, l, 4) != 4) {
      alt_log_error("block_filter: invalid 4 byte length\n");
      return -2;
    }
    b->remaining = (size_t{l[0]} << 24) | (size_t{l[1]} << 16) | (size_t{l[2]} << 8) | l[3];
    b->last = true;
  } else {
    b->remaining = size_t{1} << (c & 0x1f);
    b->last = false;
  }
  return 0;
}

int block_filter(void *opaque, int control, iobuf_t chain, unsigned char *buf, size_t *len) {
  auto *b = static_cast<block_filter_ctx *>(opaque);
  switch (control) {
    case IOBUFCTRL_UNDERFLOW: {
      size_t got = 0;
      while (got < *len && !b->done) {
        // remaining is 0 both before the first header and between blocks; last tells these from
        // the true end. A final block of length 0 therefore finishes the stream on the next pass.
        if (b->remaining == 0) {
          if (b->last) {
            b->done = true;
            break;
          }
          if (read_length(chain, b) != 0) return -2;
          continue;
        }
        // Bounded by the block as well as by the buffer, so the next header is not taken for data.
        // One call may span several blocks.
        size_t want = *len - got < b->remaining ? *len - got : b->remaining;
        int n = iobuf_read(chain, buf + got, want);
        if (n <= 0) {
          alt_log_error("block_filter: pending bytes!\n");
          return -2;
        }
        got += static_cast<size_t>(n);
        b->remaining -= static_cast<size_t>(n);
      }
      *len = got;
      return got == 0 ? IOBUF_EOF : 0;
    }
    case IOBUFCTRL_FLUSH: {
      // Whole buffers go out as partial blocks of the buffer size (a power
      // of two, at least 512); the rest at FREE as the final block.
      size_t off = 0;
      // Partial blocks must be a power of two long, so only full 8192-byte pieces leave here. With
      // 10000 bytes buffered, one block goes out and 1808 bytes stay, reported back through *len.
      while (*len - off >= kBufSize) {
        unsigned char hdr = 0xe0 | 13;  // 2^13 = 8192
        if (iobuf_writebyte(chain, hdr) != 0 || iobuf_write(chain, buf + off, kBufSize) != 0) return -2;
        off += kBufSize;
      }
      if (off < *len) {
        // Kept for later: move the rest to the front.
        std::memmove(buf, buf + off, *len - off);
      }
      *len -= off;
      return 0;
    }
    case IOBUFCTRL_FREE:
      // The leftover bytes live in the iobuf, not in this context; iobuf_close and
      // iobuf_set_partial_block_mode write them as the final block before they get here.
      delete b;
      return 0;
    default:
      return 0;
  }
}

iobuf_t new_obj(int use, size_t size) {
  // calloc leaves filter, chain, counters and flags at zero, which the other functions read as a
  // plain, empty object.
  auto *a = static_cast<iobuf *>(std::calloc(1, sizeof(iobuf)));
  if (a == nullptr) return nullptr;
  a->use = use;
  a->size = size;
  a->buf = static_cast<unsigned char *>(std::malloc(size));
  if (a->buf == nullptr) {
    std::free(a);
    return nullptr;
  }
  return a;
}

// Releases the object alone. Its filter must have had IOBUFCTRL_FREE before, and the chain pointer
// must have been saved.
void free_obj(iobuf_t a) {
  std::free(a->buf);
  std::free(a->real_fname);
  std::free(a);
}

// Takes over fd unless keep_open is set, and so closes it even when no object can be allocated.
iobuf_t with_file(int use, int fd, bool keep_open, const std::string &name, bool no_cache) {
  iobuf_t a = new_obj(use, kBufSize);
  if (a == nullptr) {
    if (!keep_open) close(fd);
    return nullptr;
  }
  a->filter = file_filter;
  a->filter_ov = new file_filter_ctx{fd, keep_open, false, no_cache, name};
  a->real_fname = strdup(name.c_str());
  return a;
}

// Output: hands the buffered bytes to the filter (or, without one, to the
// object below).
int flush_obj(iobuf_t a) {
  // A temp object keeps its contents in memory, so there is nowhere to flush them.
  if (a->use == IOBUF_TEMP) return 0;
  if (a->use != IOBUF_OUTPUT) {
    alt_log_error("flush on non-output iobuf\n");
    return -1;
  }
  size_t n = a->len;
  int rc = 0;
  if (a->filter != nullptr) {
    rc = a->filter(a->filter_ov, IOBUFCTRL_FLUSH, a->chain, a->buf, &n);
  } else if (a->chain != nullptr) {
    rc = iobuf_write(a->chain, a->buf, n);
    n = 0;
  }
  // len is left alone on an error, so the bytes stay in the buffer.
  if (rc != 0) {
    a->error = rc;
    return rc;
  }
  // The block filter is the one filter allowed to leave bytes behind, because it holds back what
  // does not fill a block. They stay at the front of the buffer and later writes follow them.
  if (n != 0 && a->filter != block_filter) {
    alt_log_error("iobuf_flush did not write all!\n");
    a->error = -1;
    return -1;
  }
  a->len = n;
  return 0;
}

int underflow(iobuf_t a) {
  // filter_eof means the filter must not be asked again, eof that no bytes are left either. A
  // filter may thus return its last bytes together with the end mark, and the end is reported on
  // the following call.
  if (a->eof || a->filter_eof) return IOBUF_EOF;
  a->start = 0;
  a->len = 0;
  size_t n = a->size;
  int rc;
  if (a->filter != nullptr) {
    rc = a->filter(a->filter_ov, IOBUFCTRL_UNDERFLOW, a->chain, a->buf, &n);
  } else if (a->chain != nullptr) {
    int got = iobuf_read(a->chain, a->buf, n);
    rc = got < 0 ? IOBUF_EOF : 0;
    n = got < 0 ? 0 : static_cast<size_t>(got);
  } else {
    rc = IOBUF_EOF;
    n = 0;
  }
  if (rc != 0 && rc != IOBUF_EOF) a->error = rc;
  if (rc != 0) a->filter_eof = true;
  a->len = n;
  if (n == 0) {
    a->eof = true;
    return IOBUF_EOF;
  }
  return 0;
}

}  // namespace

iobuf_t iobuf_alloc(int use, size_t bufsize) { return new_obj(use, bufsize == 0 ? kBufSize : bufsize); }

iobuf_t iobuf_temp() { return new_obj(IOBUF_TEMP, kBufSize); }

// A null name or "-" means standard input, which is neither closed nor cached. For other names a
// cached descriptor is tried before the file is opened.
iobuf_t iobuf_open(const char *fname) {
  if (fname == nullptr || std::strcmp(fname, "-") == 0) return with_file(IOBUF_INPUT, 0, true, "[stdin]", true);
  int fd = cache_take(fname);
  if (fd < 0) fd = open(fname, O_RDONLY);
  if (fd < 0) return nullptr;
  return with_file(IOBUF_INPUT, fd, false, fname, false);
}

iobuf_t iobuf_create(const char *fname) {
  if (fname == nullptr || std::strcmp(fname, "-") == 0) return with_file(IOBUF_OUTPUT, 1, true, "[stdout]", true);
  // Cached descriptors under this name are dropped before the file is truncated, so a later
  // iobuf_open opens it anew.
  iobuf_invalidate_cache(fname);
  int fd = open(fname, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return nullptr;
  return with_file(IOBUF_OUTPUT, fd, false, fname, true);
}

// The descriptor still belongs to the caller, and iobuf_close does not close it.
iobuf_t iobuf_fdopen(int fd, const char *mode) {
  const int use = mode != nullptr && std::strchr(mode, 'w') != nullptr ? IOBUF_OUTPUT : IOBUF_INPUT;
  return with_file(use, fd, true, "[fd " + std::to_string(fd) + "]", true);
}

void iobuf_invalidate_cache(const char *fname) {
  if (fname == nullptr) return;
  for (auto &c : g_cache) {
    if (c.fd >= 0 && c.fname == fname) {
      close(c.fd);
      c.fd = -1;
    }
  }
}

int iobuf_push_filter(iobuf_t a, iobuf_filter_fn f, void *ov) {
  if (a == nullptr || f == nullptr) return -1;
  // Bytes written so far must pass down without the new filter, so output is flushed before the
  // filter goes on.
  if (a->use == IOBUF_OUTPUT && flush_obj(a) != 0) return -1;
  // The handle stays on top: its contents (buffered bytes included) move
  // into a new object below it.
  auto *b = static_cast<iobuf *>(std::calloc(1, sizeof(iobuf)));
  auto *fresh = static_cast<unsigned char *>(std::malloc(a->size));
  if (b == nullptr || fresh == nullptr) {
    std::free(b);
    std::free(fresh);
    return -1;
  }
  *b = *a;
  // b now owns the old buffer, filter and context, while a gets an empty buffer and the new
  // filter. Callers' pointers to a stay valid, and unread input in b is what the new filter reads
  // first.
  a->buf = fresh;
  a->start = a->len = 0;
  a->filter = f;
  a->filter_ov = ov;
  a->filter_eof = a->eof = false;
  a->error = 0;
  a->nbytes = 0;
  a->chain = b;
  // The name moved to b with the rest; keeping it here too would free it twice.
  a->real_fname = nullptr;
  f(ov, IOBUFCTRL_INIT, b, nullptr, nullptr);
  return 0;
}

int iobuf_pop_filter(iobuf_t a, iobuf_filter_fn f, void *ov) {
  if (a == nullptr) return -1;
  if (a->chain == nullptr) {
    alt_log_error("can't remove the last filter from the chain\n");
    return -1;
  }
  // Only the topmost filter can go, and both function and context must match, since the same
  // function may be pushed more than once.
  if (a->filter != f || a->filter_ov != ov) {
    alt_log_error("Ohh jeee, trying to remove an intermediate filter\n");
    return -1;
  }
  // Output still buffered is sent through the filter before it is released. On input, bytes
  // already filtered but not yet read are dropped with the buffer.
  if (a->use == IOBUF_OUTPUT && flush_obj(a) != 0) return -1;
  size_t zero = 0;
  f(ov, IOBUFCTRL_FREE, a->chain, nullptr, &zero);
  // The object below is copied back into a, so the caller's handle survives; b's buffer now
  // belongs to a and just the shell of b is freed.
  iobuf_t b = a->chain;
  std::free(a->buf);
  std::free(a->real_fname);
  *a = *b;
  std::free(b);
  return 0;
}

// A failure is remembered in rc but does not stop the walk, so the whole chain is freed in any
// case. A null handle returns 0.
int iobuf_close(iobuf_t a) {
  int rc = 0;
  while (a != nullptr) {
    if (a->use == IOBUF_OUTPUT) {
      if (flush_obj(a) != 0) rc = -1;
      if (a->filter == block_filter) {
        // The final block carries what is left (perhaps nothing).
        unsigned char hdr[5];
        // Written even for zero bytes, because a reader needs a final block to know the stream has
        // ended. It goes into the buffer below, which is flushed on the next round.
        size_t n = iobuf_encode_length(static_cast<uint32_t>(a->len), hdr);
        if (iobuf_write(a->chain, hdr, n) != 0 || iobuf_write(a->chain, a->buf, a->len) != 0) rc = -1;
        a->len = 0;
      }
    }
    if (a->filter != nullptr) {
      size_t zero = 0;
      a->filter(a->filter_ov, IOBUFCTRL_FREE, a->chain, nullptr, &zero);
    }
    iobuf_t next = a->chain;
    free_obj(a);
    a = next;
  }
  return rc;
}

// Discards pending output at every level, closes the chain and removes the output file. The name
// is copied first because iobuf_close frees it.
void iobuf_cancel(iobuf_t a) {
  std::string remove_name;
  for (iobuf_t p = a; p != nullptr; p = p->chain) {
    // Names starting with a bracket are the labels given to standard streams and descriptors, not
    // paths to remove.
    if (p->use == IOBUF_OUTPUT && p->real_fname != nullptr && p->real_fname[0] != '[') remove_name = p->real_fname;
    p->len = 0;
    if (p->filter != nullptr) p->filter(p->filter_ov, IOBUFCTRL_CANCEL, p->chain, nullptr, nullptr);
  }
  iobuf_close(a);
  if (!remove_name.empty()) unlink(remove_name.c_str());
}

int iobuf_readbyte(iobuf_t a) {
  if (a->start >= a->len && underflow(a) == IOBUF_EOF) return IOBUF_EOF;
  ++a->nbytes;
  return a->buf[a->start++];
}

// Refills as often as needed, so a count below len means that the input ended. IOBUF_EOF comes
// back only if nothing was read and len was not 0.
int iobuf_read(iobuf_t a, void *buf, size_t len) {
  auto *out = static_cast<unsigned char *>(buf);
  size_t got = 0;
  while (got < len) {
    if (a->start >= a->len && underflow(a) == IOBUF_EOF) break;
    size_t n = a->len - a->start < len - got ? a->len - a->start : len - got;
    std::memcpy(out + got, a->buf + a->start, n);
    a->start += n;
    got += n;
  }
  a->nbytes += got;
  return got == 0 && len != 0 ? IOBUF_EOF : static_cast<int>(got);
}

// Looks at buffered bytes without consuming them, refilling only an empty buffer. It can return
// fewer than len bytes although more input follows.
int iobuf_peek(iobuf_t a, unsigned char *buf, size_t len) {
  if (a->start >= a->len && underflow(a) == IOBUF_EOF) return 0;
  size_t n = a->len - a->start < len ? a->len - a->start : len;
  std::memcpy(buf, a->buf + a->start, n);
  return static_cast<int>(n);
}

int iobuf_writebyte(iobuf_t a, unsigned c) {
  const unsigned char b = static_cast<unsigned char>(c);
  return iobuf_write(a, &b, 1);
}

int iobuf_write(iobuf_t a, const void *buf, size_t len) {
  if (a->use != IOBUF_OUTPUT && a->use != IOBUF_TEMP) return -1;
  const auto *in = static_cast<const unsigned char *>(buf);
  while (len > 0) {
    // Space is made only when another byte needs it, so exactly 8192 bytes written to a file stay
    // buffered until the next write, flush or close. A temp buffer doubles instead, 8192 to 16384,
    // and keeps its contents if that fails.
    if (a->len == a->size) {
      if (a->use == IOBUF_TEMP) {
        auto *grown = static_cast<unsigned char *>(std::realloc(a->buf, a->size * 2));
        if (grown == nullptr) return -1;
        a->buf = grown;
        a->size *= 2;
      } else if (flush_obj(a) != 0) {
        return -1;
      }
    }
    size_t n = a->size - a->len < len ? a->size - a->len : len;
    std::memcpy(a->buf + a->len, in, n);
    a->len += n;
    in += n;
    len -= n;
    a->nbytes += n;
  }
  return 0;
}

int iobuf_flush(iobuf_t a) { return flush_obj(a); }

// Counts bytes at the top of the chain, so a pushed filter starts again from 0 and popping it
// brings back the count below.
uint64_t iobuf_tell(iobuf_t a) { return a->nbytes; }

int iobuf_seek(iobuf_t a, uint64_t pos) {
  // Works only on a bare file object, since the position of a filtered stream does not map to a
  // file offset.
  if (a->filter != file_filter || a->chain != nullptr) return -1;
  // Pending output belongs at the old position and must be written before the descriptor moves.
  if (a->use == IOBUF_OUTPUT && flush_obj(a) != 0) return -1;
  auto *f = static_cast<file_filter_ctx *>(a->filter_ov);
  if (lseek(f->fd, static_cast<off_t>(pos), SEEK_SET) == static_cast<off_t>(-1)) {
    alt_log_error("can't lseek: %s\n", std::strerror(errno));
    return -1;
  }
  a->start = a->len = 0;
  // All three end flags are reset, as any one left set would block reading after a seek back from
  // the end.
  a->eof = a->filter_eof = f->eof = false;
  a->nbytes = pos;
  return 0;
}

// Asks the file at the bottom of the chain, so the size is that of the stored data, before any
// filter. Output still in buffers is not counted, and 0 also stands for failure.
uint64_t iobuf_get_filelength(iobuf_t a) {
  while (a->chain != nullptr) a = a->chain;
  if (a->filter != file_filter) return 0;
  struct stat st;
  if (fstat(static_cast<file_filter_ctx *>(a->filter_ov)->fd, &st) != 0) {
    alt_log_error("fstat() failed: %s\n", std::strerror(errno));
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

// Copies from the start of the contents without consuming them, and returns the number copied, cut
// to len when buf is smaller.
size_t iobuf_temp_to_buffer(iobuf_t a, unsigned char *buf, size_t len) {
  size_t n = a->len < len ? a->len : len;
  std::memcpy(buf, a->buf, n);
  return n;
}

// Switching on pushes the block filter; switching off ends the blocks and removes it, leaving the
// handle usable for unframed data.
int iobuf_set_partial_block_mode(iobuf_t a, bool on) {
  if (a == nullptr) return -1;
  if (on) return iobuf_push_filter(a, block_filter, new block_filter_ctx{a->use == IOBUF_OUTPUT, 0, false, false});
  if (a->filter != block_filter) return -1;
  iobuf_t below = a->chain;
  if (a->use == IOBUF_OUTPUT) {
    if (flush_obj(a) != 0) return -1;
    unsigned char hdr[5];
    // After the flush fewer than 8192 bytes are left, so this header takes one or two bytes.
    size_t n = iobuf_encode_length(static_cast<uint32_t>(a->len), hdr);
    if (iobuf_write(below, hdr, n) != 0 || iobuf_write(below, a->buf, a->len) != 0) return -1;
    // Emptied so that the flush inside iobuf_pop_filter finds nothing to send a second time.
    a->len = 0;
  }
  return iobuf_pop_filter(a, block_filter, a->filter_ov);
}

size_t iobuf_encode_length(uint32_t len, unsigned char out[5]) {
  if (len < 192) {
    out[0] = static_cast<unsigned char>(len);
    return 1;
  }
  // Two bytes reach up to 192 + 32 * 256 - 1 = 8383. A length of 1000 leaves 808 = 3 * 256 + 40
  // and is written as 195, 40; capping the first byte at 223 keeps it clear of the partial-block
  // range.
  if (len < 8384) {
    len -= 192;
    out[0] = static_cast<unsigned char>((len >> 8) + 192);
    out[1] = static_cast<unsigned char>(len);
    return 2;
  }
  out[0] = 0xff;
  out[1] = static_cast<unsigned char>(len >> 24);
  out[2] = static_cast<unsigned char>(len >> 16);
  out[3] = static_cast<unsigned char>(len >> 8);
  out[4] = static_cast<unsigned char>(len);
  return 5;
}

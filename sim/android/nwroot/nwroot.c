/* The libc file calls an Android program makes, with its absolute phone
 * paths moved below the normal-world file root (path_map.h). Every call
 * maps its path arguments and hands on to the next definition of the same
 * call (libc's, or a sanitizer's interceptor that comes first). A phone
 * path whose host path does not fit fails with ENAMETOOLONG rather than
 * reaching the host's own tree. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include "path_map.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

/* The fortified entry points, declared by libc's headers only under
 * _FORTIFY_SOURCE. */
int __open_2(const char *path, int flags);
/* The fortified calls have no mode parameter. Their wrappers pass the flags on as they are, so
   libc's own check that the flags do not ask for a mode still takes place in the real entry point. */
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);

/* One path argument on its way to the real call. It lives on the wrapper's stack, so threads and
   nested calls share nothing. It must not be copied, because path may point into the struct's own
   buf and would still point into the old one. */
typedef struct {
  /* Its size is the limit given to nwroot_map. A wrapper with two paths holds two of these buffers
     on the stack at once. */
  char buf[PATH_MAX];
  /* What the real call receives: either buf or the caller's own string. It is set only when
     map_arg returned 0. */
  const char *path;
} mapped_path;

/* Chooses the string to hand on for one path argument. Returns 0 with m->path set, or -1 with
   errno set and m->path left uninitialised, so a wrapper has to test the result before it uses the
   path. The two-path wrappers stop at the first failure, and the real call is then not made at
   all. */
static int map_arg(const char *path, mapped_path *m) {
  /* The root is asked for on every call and not kept here, so any caching of it is up to
     nwroot_root. */
  switch (nwroot_map(nwroot_root(), path, m->buf, sizeof m->buf)) {
  /* The caller's pointer goes on without a copy, so the real call sees exactly the string the
     program passed; buf is not used. */
  case NWROOT_UNTOUCHED: m->path = path; return 0;
  /* Points into *m itself, so m has to live until the real call has returned. The wrappers ensure
     this by declaring it in their own body. */
  case NWROOT_MAPPED: m->path = m->buf; return 0;
  /* Takes every other result, so a new result code in path_map.h would fail here rather than let
     an unmapped path through. */
  default: errno = ENAMETOOLONG; return -1;
  }
}

/* Finds the next definition of a call and remembers it in the caller's slot. It takes no lock: two
   threads that arrive together both search, find the same address and store the same value. Since
   RTLD_NEXT is relative to the object that contains the dlsym call, this function has to stay in
   the same library as the wrappers; from elsewhere the search could lead back to a wrapper and
   recurse. */
static void *next_symbol(const char *name, void **slot) {
  /* Pairs with the release store below. The slot is read and written as a whole, so a thread sees
     either null or the complete address. */
  void *f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  /* Null means not found yet. A failed search stores null again, so the next call repeats it
     instead of remembering the failure. */
  if (!f) {
    f = dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, f, __ATOMIC_RELEASE);
  }
  /* May be null when no later object defines the name; the wrappers turn that into ENOSYS rather
     than jump to address 0. */
  return f;
}

/* A statement expression, whose value is its last line. Each place that expands it gets its own
   static slot, so each wrapped call caches its own address; a shared slot would send one call to
   another's function. The name for dlsym and the pointer type both come from fn, so they cannot
   drift apart, and the compiler checks the arguments against the declared prototype. */
#define NEXT(fn)                                                                                                       \
  ({                                                                                                                   \
    static void *slot_;                                                                                                \
    (__typeof__(&fn))next_symbol(#fn, &slot_);                                                                         \
  })

/* A call whose one path argument is `path`; `args` passes m_.path in its
 * place. */
#define WRAP_PATH(ret, fail, fn, params, path, args)                                                                   \
  ret fn params {                                                                                                      \
    mapped_path m_;                                                                                                    \
    if (map_arg(path, &m_) != 0)                                                                                       \
      return fail;                                                                                                     \
    __typeof__(&fn) next_ = NEXT(fn);                                                                                  \
    if (!next_) {                                                                                                      \
      errno = ENOSYS;                                                                                                  \
      return fail;                                                                                                     \
    }                                                                                                                  \
    return next_ args;                                                                                                 \
  }

/* A call with two path arguments, from and to. */
#define WRAP_PATH2(fn, params, from, to, args)                                                                         \
  int fn params {                                                                                                      \
    mapped_path a_, b_;                                                                                                \
    if (map_arg(from, &a_) != 0 || map_arg(to, &b_) != 0)                                                              \
      return -1;                                                                                                       \
    __typeof__(&fn) next_ = NEXT(fn);                                                                                  \
    if (!next_) {                                                                                                      \
      errno = ENOSYS;                                                                                                  \
      return -1;                                                                                                       \
    }                                                                                                                  \
    return next_ args;                                                                                                 \
  }

/* open and openat take a mode only when they may create the file. */
#define WRAP_OPEN(fn)                                                                                                  \
  int fn(const char *path, int flags, ...) {                                                                           \
    mode_t mode = 0;                                                                                                   \
    if (__OPEN_NEEDS_MODE(flags)) {                                                                                    \
      va_list ap;                                                                                                      \
      va_start(ap, flags);                                                                                             \
      mode = va_arg(ap, mode_t);                                                                                       \
      va_end(ap);                                                                                                      \
    }                                                                                                                  \
    mapped_path m_;                                                                                                    \
    if (map_arg(path, &m_) != 0)                                                                                       \
      return -1;                                                                                                       \
    __typeof__(&fn) next_ = NEXT(fn);                                                                                  \
    if (!next_) {                                                                                                      \
      errno = ENOSYS;                                                                                                  \
      return -1;                                                                                                       \
    }                                                                                                                  \
    return next_(m_.path, flags, mode);                                                                                \
  }

/* Works like WRAP_OPEN with a directory descriptor in front, which goes on unchanged because a
   relative path still needs it. The mode is read only when the flags call for one, since va_arg
   must not fetch an argument the caller did not pass. Otherwise the real call gets mode 0, which
   it ignores. The real function is always called with a mode, which a variadic callee may leave
   unread. */
#define WRAP_OPENAT(fn)                                                                                                \
  int fn(int dirfd, const char *path, int flags, ...) {                                                                \
    mode_t mode = 0;                                                                                                   \
    if (__OPEN_NEEDS_MODE(flags)) {                                                                                    \
      va_list ap;                                                                                                      \
      va_start(ap, flags);                                                                                             \
      mode = va_arg(ap, mode_t);                                                                                       \
      va_end(ap);                                                                                                      \
    }                                                                                                                  \
    mapped_path m_;                                                                                                    \
    if (map_arg(path, &m_) != 0)                                                                                       \
      return -1;                                                                                                       \
    __typeof__(&fn) next_ = NEXT(fn);                                                                                  \
    if (!next_) {                                                                                                      \
      errno = ENOSYS;                                                                                                  \
      return -1;                                                                                                       \
    }                                                                                                                  \
    return next_(dirfd, m_.path, flags, mode);                                                                         \
  }

/* Each line below defines one exported call. The plain, 64-bit and fortified names are separate
   symbols in libc, and a program uses whichever its build chose, so each needs its own line; a
   name left out would take phone paths to the host's tree. For a new line, the fail value has to
   suit the return type, -1 for int and NULL for a pointer, and the argument list must pass
   m_.path, or a_.path and b_.path, in place of the original. Calls that take only a descriptor
   need no wrapper, as the path was mapped when it was opened. */
WRAP_OPEN(open)
WRAP_OPEN(open64)
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)
WRAP_PATH(int, -1, __open_2, (const char *path, int flags), path, (m_.path, flags))
WRAP_PATH(int, -1, __open64_2, (const char *path, int flags), path, (m_.path, flags))
WRAP_PATH(int, -1, __openat_2, (int dirfd, const char *path, int flags), path, (dirfd, m_.path, flags))
WRAP_PATH(int, -1, __openat64_2, (int dirfd, const char *path, int flags), path, (dirfd, m_.path, flags))
WRAP_PATH(int, -1, creat, (const char *path, mode_t mode), path, (m_.path, mode))
WRAP_PATH(int, -1, creat64, (const char *path, mode_t mode), path, (m_.path, mode))

WRAP_PATH(FILE *, NULL, fopen, (const char *path, const char *how), path, (m_.path, how))
WRAP_PATH(FILE *, NULL, fopen64, (const char *path, const char *how), path, (m_.path, how))

WRAP_PATH(int, -1, stat, (const char *path, struct stat *st), path, (m_.path, st))
WRAP_PATH(int, -1, stat64, (const char *path, struct stat64 *st), path, (m_.path, st))
WRAP_PATH(int, -1, lstat, (const char *path, struct stat *st), path, (m_.path, st))
WRAP_PATH(int, -1, lstat64, (const char *path, struct stat64 *st), path, (m_.path, st))
WRAP_PATH(int, -1, fstatat, (int dirfd, const char *path, struct stat *st, int flags), path,
          (dirfd, m_.path, st, flags))
WRAP_PATH(int, -1, fstatat64, (int dirfd, const char *path, struct stat64 *st, int flags), path,
          (dirfd, m_.path, st, flags))
WRAP_PATH(int, -1, statx, (int dirfd, const char *path, int flags, unsigned int mask, struct statx *st), path,
          (dirfd, m_.path, flags, mask, st))

WRAP_PATH(int, -1, access, (const char *path, int how), path, (m_.path, how))
WRAP_PATH(int, -1, faccessat, (int dirfd, const char *path, int how, int flags), path, (dirfd, m_.path, how, flags))
WRAP_PATH(DIR *, NULL, opendir, (const char *path), path, (m_.path))
WRAP_PATH(int, -1, mkdir, (const char *path, mode_t mode), path, (m_.path, mode))
WRAP_PATH(int, -1, mkdirat, (int dirfd, const char *path, mode_t mode), path, (dirfd, m_.path, mode))
WRAP_PATH(int, -1, unlink, (const char *path), path, (m_.path))
WRAP_PATH(int, -1, unlinkat, (int dirfd, const char *path, int flags), path, (dirfd, m_.path, flags))
WRAP_PATH(int, -1, remove, (const char *path), path, (m_.path))
WRAP_PATH2(rename, (const char *from, const char *to), from, to, (a_.path, b_.path))
WRAP_PATH2(renameat, (int fromfd, const char *from, int tofd, const char *to), from, to,
           (fromfd, a_.path, tofd, b_.path))
WRAP_PATH2(renameat2, (int fromfd, const char *from, int tofd, const char *to, unsigned int flags), from, to,
           (fromfd, a_.path, tofd, b_.path, flags))
WRAP_PATH(int, -1, chmod, (const char *path, mode_t mode), path, (m_.path, mode))
WRAP_PATH(int, -1, fchmodat, (int dirfd, const char *path, mode_t mode, int flags), path,
          (dirfd, m_.path, mode, flags))
WRAP_PATH(int, -1, truncate, (const char *path, off_t length), path, (m_.path, length))
WRAP_PATH(int, -1, truncate64, (const char *path, off64_t length), path, (m_.path, length))

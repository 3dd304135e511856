// Threads join the task of the thread that created them. In a program
// process (broker mode) every thread belongs to the program's task and joins
// lazily on its first kernel use; in a process with several in-process
// tasks, pthread_create is wrapped so that the new thread starts as a thread
// of its creator's task.
#include <dlfcn.h>
#include <pthread.h>

#include "port.h"

namespace {

struct Start {
  void *(*fn)(void *);
  void *arg;
  std::shared_ptr<l4h::Task> task;
};

void *trampoline(void *p) {
  Start s = *static_cast<Start *>(p);
  delete static_cast<Start *>(p);
  l4h::bind_thread_local(s.task, false);
  return s.fn(s.arg);
}

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

create_fn real_create() {
  static create_fn f = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  return f;
}

} // namespace

extern "C" int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  create_fn real = real_create();
  std::shared_ptr<l4h::Task> task;
  if (!l4h::broker_mode() && l4h::ctx_bound())
    task = l4h::ctx().prog->ktask;
  if (!task)
    return real(t, attr, fn, arg);
  auto *s = new Start{fn, arg, task};
  int r = real(t, attr, trampoline, s);
  if (r != 0)
    delete s;
  return r;
}

// A pthread_create of the test program (exported, so it also stands in
// for the shared libraries' calls) that carries the creator's test task over
// to the new thread.
#include "task_threads.h"

#include <dlfcn.h>
#include <pthread.h>

namespace standins::testing {

namespace {

thread_local l4h::testing::TestTask *t_task = nullptr;

struct Start {
  void *(*routine)(void *);
  void *arg;
  l4h::testing::TestTask *task;
};

void *trampoline(void *p) {
  Start s = *static_cast<Start *>(p);
  delete static_cast<Start *>(p);
  if (s.task != nullptr) {
    s.task->join_current_thread();
    t_task = s.task;
  }
  return s.routine(s.arg);
}

} // namespace

void adopt_task(l4h::testing::TestTask *task) { t_task = task; }

} // namespace standins::testing

namespace {
using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
create_fn real_create() {
  static create_fn fn = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  return fn;
}
} // namespace

extern "C" int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*routine)(void *), void *arg) {
  using namespace standins::testing;
  if (t_task == nullptr)
    return real_create()(t, attr, routine, arg);
  auto *s = new Start{routine, arg, t_task};
  const int r = real_create()(t, attr, trampoline, s);
  if (r != 0)
    delete s;
  return r;
}

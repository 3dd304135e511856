// The interrupt library: one thread per requested line that waits for the
// interrupt and runs the handler.
#include <l4host/hooks.h>
#include <l4host/io.h>
#include <l4host/l4re.h>
#include <l4host/misc.h>
#include <semaphore.h>

#include <atomic>

#include "lib/port.h"

// Runs an interrupt handler on a thread of its own: l4irq_request creates the interrupt object,
// binds it to the line and starts the thread, which attaches itself and then alternates between
// receiving and calling the handler. Both threads share this structure, so it may be deleted only
// after the join. The handler must not release its own line, since the thread would then join
// itself.
struct l4irq_t {
  l4_cap_idx_t irq = L4_INVALID_CAP;
  unsigned line = 0;
  void (*handler)(void *) = nullptr;
  void *data = nullptr;
  int prio = 0;
  pthread_t thread{};
  sem_t started;
  std::atomic<bool> stop{false};
  bool ok = false;
};

namespace {

void *irq_thread(void *arg) {
  auto *h = static_cast<l4irq_t *>(arg);
  l4_cap_idx_t self = pthread_l4_cap(pthread_self());
  l4_msgtag_t t = l4_irq_attach(h->irq, reinterpret_cast<l4_umword_t>(h), self);
  h->ok = !l4_msgtag_has_error(t) && l4_msgtag_label(t) == 0;
  if (h->ok && h->prio > 0) {
    l4_sched_param_t sp = l4_sched_param(static_cast<unsigned>(h->prio), 0);
    l4_scheduler_run_thread(l4re_env()->scheduler, self, &sp);
  }
  // Posted on failure too, or the requester would wait forever; it also makes ok visible to that
  // thread.
  sem_post(&h->started);
  if (!h->ok)
    return nullptr;
  while (!h->stop.load()) {
    l4_msgtag_t r = l4_irq_receive(h->irq, L4_IPC_NEVER);
    // The trigger from l4irq_release ends the receive like an interrupt does, and must not reach
    // the handler.
    if (h->stop.load())
      break;
    if (!l4_msgtag_has_error(r))
      h->handler(h->data);
  }
  return nullptr;
}

} // namespace

extern "C" {

l4irq_t *l4irq_request(int irqnum, void (*isr_handler)(void *), void *isr_data, int irq_thread_prio, unsigned) {
  if (irqnum < 0 || !isr_handler)
    return nullptr;
  auto *h = new l4irq_t();
  h->line = static_cast<unsigned>(irqnum);
  h->handler = isr_handler;
  h->data = isr_data;
  h->prio = irq_thread_prio;
  sem_init(&h->started, 0, 0);
  h->irq = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(h->irq))
    goto fail;
  if (l4_msgtag_label(l4_factory_create_irq(l4re_env()->factory, h->irq)) != 0)
    goto fail_cap;
  if (l4_msgtag_label(l4_icu_bind(l4re_env()->icu, h->line, h->irq)) != 0)
    goto fail_irq;
  if (pthread_create(&h->thread, nullptr, irq_thread, h) != 0)
    goto fail_irq;
  sem_wait(&h->started);
  if (!h->ok) {
    pthread_join(h->thread, nullptr);
    goto fail_irq;
  }
  return h;
// The labels fall through, undoing the completed steps in reverse order.
fail_irq:
  l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(h->irq, 0, L4_CAP_FPAGE_RWSD), L4_FP_DELETE_OBJ);
fail_cap:
  l4re_util_cap_free(h->irq);
fail:
  sem_destroy(&h->started);
  delete h;
  return nullptr;
}

long l4irq_release(l4irq_t *h) {
  if (!h)
    return -L4_EINVAL;
  // Set before the trigger, so that the woken thread sees it and leaves the loop.
  h->stop.store(true);
  l4_icu_unbind(l4re_env()->icu, h->line, h->irq);
  l4_irq_trigger(h->irq);
  pthread_join(h->thread, nullptr);
  l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(h->irq, 0, L4_CAP_FPAGE_RWSD), L4_FP_DELETE_OBJ);
  l4re_util_cap_free(h->irq);
  sem_destroy(&h->started);
  delete h;
  return 0;
}

} // extern "C"

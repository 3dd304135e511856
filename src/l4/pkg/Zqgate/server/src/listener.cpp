// The listener lists and their dispatch: the first listener that matches
// and accepts a request handles it.
#include "listener.h"

#include "gate.h"
#include "listener_client.h"

namespace {

// List heads over statically allocated nodes linked through their own next and prev fields, so a
// node can be on one list at a time and is never freed here.
listener *g_drivers = nullptr;
listener *g_clients = nullptr;
service_record *g_services = nullptr;
service_record g_vfs_record{nullptr, nullptr, vfs_init_service};
service_record g_time_record{nullptr, nullptr, reetime_init_service};

// Left in a removed listener's links. They are not null, so a removed node can't pass for the end
// of a list, and they must never be followed.
constexpr uintptr_t kUnlinkedNext = 0xFADEBABE;
constexpr uintptr_t kUnlinkedPrev = 0xDEADBEEF;

void service_add(service_record *r) {
  r->next = nullptr;
  r->prev = nullptr;
  if (g_services == nullptr) {
    g_services = r;
    return;
  }
  service_record *t = g_services;
  while (t->next)
    t = t->next;
  t->next = r;
  r->prev = t;
}

// Returns -1 for an empty list, 0 when no listener took the request and 1 when one did. The
// results of handle and finish are dropped, so 1 does not mean the request succeeded.
int dispatch(listener *head, uint32_t request, uint32_t *arg) {
  if (head == nullptr)
    return -1;
  for (listener *l = head; l; l = l->next) {
    if (!l->match || !l->match(request, arg))
      continue;
    // Zero from prepare declines the request and the search goes on; any other value accepts it.
    // The driver listeners do all their work here, and their -1 for a failed run still counts as
    // accepted.
    if (l->prepare && !l->prepare(request, arg))
      continue;
    if (l->handle)
      l->handle(request, arg);
    if (l->finish)
      l->finish(request, arg);
    return 1;
  }
  return 0;
}

} // namespace

void listener_add(listener **head, listener *l) {
  l->next = nullptr;
  l->prev = nullptr;
  if (*head == nullptr) {
    *head = l;
    return;
  }
  listener *t = *head;
  while (t->next)
    t = t->next;
  t->next = l;
  l->prev = t;
}

void listener_remove(listener **head, listener *l) {
  if (l->prev)
    l->prev->next = l->next;
  else if (*head == l)
    *head = l->next;
  if (l->next)
    l->next->prev = l->prev;
  l->next = reinterpret_cast<listener *>(kUnlinkedNext);
  l->prev = reinterpret_cast<listener *>(kUnlinkedPrev);
}

void listener_lists_init(void) {
  // Clearing the heads first lets a second call rebuild the lists from the same static nodes,
  // since adding a node rewrites its links.
  g_drivers = nullptr;
  g_clients = nullptr;
  g_services = nullptr;
  listener_add(&g_drivers, &g_driver_gatekeeper_listener);
  listener_add(&g_drivers, &g_driver_km_listener);
  listener_add(&g_drivers, &g_driver_fp_listener);
  listener_add(&g_clients, &g_listener_open_context);
  listener_add(&g_clients, &g_listener_close_context);
  listener_add(&g_clients, &g_listener_open_session);
  listener_add(&g_clients, &g_listener_close_session);
  listener_add(&g_clients, &g_listener_invoke_command);
  for (listener *l = g_clients; l; l = l->next)
    if (l->start)
      l->start();
  service_add(&g_vfs_record);
  service_add(&g_time_record);
}

int driver_dispatch(uint32_t request, uint32_t *arg) { return dispatch(g_drivers, request, arg); }

int client_dispatch(uint32_t request, uint32_t size) {
  uint32_t arg = size;
  int r = dispatch(g_clients, request, &arg);
  // Reset only once a listener has taken the request, after its finish step has done its own
  // mapping.
  if (r == 1)
    reset_share_memory();
  return r;
}

// Each listener sees the id and returns 0 if it is not its own, 1 on success and -1 on failure.
// For id 101 only the keymaster listener acts.
int driver_start(uint32_t id, uint32_t address, uint32_t size) {
  int result = 0;
  for (listener *l = g_drivers; l; l = l->next)
    if (l->init && l->init(id, address, size) < 0)
      result = -1;
  return result;
}

// Unlike driver_start, any nonzero result is a failure and stops the walk, so the time record is
// not tried after the file-system record fails.
int service_start(uint32_t id, uint32_t address, uint32_t size) {
  for (service_record *r = g_services; r; r = r->next)
    if (r->start && r->start(id, address, size) != 0)
      return -1;
  return 0;
}

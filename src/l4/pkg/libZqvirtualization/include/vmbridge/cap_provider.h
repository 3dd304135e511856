/* The parent's server for a sub task: named capabilities, memory quota,
 * forwarded factory requests. */
#ifndef VMBRIDGE_CAP_PROVIDER_H
#define VMBRIDGE_CAP_PROVIDER_H

#include <stdint.h>

#include <l4host/l4.h>

/* One capability or setting handed to a sub task (76 bytes). */
typedef struct cap_info {
  char name[64];
  uint8_t type; /* 0 quota, 1 the "provided" capability, >= 2 named (2: priority) */
  uint8_t pad[3];
  uint32_t cap;
  uint32_t value; /* type 0: quota in bytes; type 2: priority in the low byte */
} cap_info;

enum {
  CAP_INFO_QUOTA = 0,
  CAP_INFO_PROVIDED = 1,
  CAP_INFO_NAMED = 2,
  CAP_PROVIDER_DEFAULT_QUOTA = 0x1000000,
  CAP_PROVIDER_DEFAULT_SIZE = 0xFB8000,
  CAP_PROVIDER_BIG_REQUEST = 0x10000000
};

/* value of the first type-0 entry; 16 MiB when there is none or count <= 0. */
uint32_t find_mem_size(const cap_info *list, int count);

class Sched_proxy;

class Cap_provider_server : public L4::Server_object {
public:
  Cap_provider_server(const cap_info *list, int count, L4::Cap<L4Re::Mem_alloc> allocator,
                      L4::Cap<void> provided, L4::Cap<L4::Thread> thread);
  int dispatch(l4_umword_t rights, L4::Ipc::Iostream &ios) override;
  ~Cap_provider_server() override;

  /* 0 found (*out = cap), 1 not found (*out invalid). */
  int get_cap(const char *name, char ignored, L4::Cap<L4::Ipc_gate> *out);
  int disp_factory(l4_umword_t rights, L4::Ipc::Iostream &ios);
  int handle_meta_request(L4::Ipc::Iostream &ios);
  /* A gate bound to the provider's server thread with the proxy as label:
   * 0, or 1 after returning the slot. */
  int bind_schedule_server(Sched_proxy *proxy, L4::Cap<L4::Ipc_gate> *gate);

  uint32_t quota() const { return _quota; }
  uint32_t used() const { return _used; }

private:
  int alloc_ds(L4::Ipc::Iostream &ios);
  int free_ds(L4::Ipc::Iostream &ios);
  int forward_create(long protocol, L4::Ipc::Iostream &ios, unsigned rights);

  uint32_t _quota;
  uint32_t _used = 0;
  cap_info *_list;
  int _count;
  L4::Cap<L4Re::Mem_alloc> _allocator;
  L4::Cap<void> _provided;
  L4::Cap<L4::Thread> _thread;
  uint32_t _ff = 0xff;
  uint32_t _default_size = CAP_PROVIDER_DEFAULT_SIZE;
};

#endif

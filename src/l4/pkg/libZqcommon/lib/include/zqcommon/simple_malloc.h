/* Simple_malloc: the memory allocator a parent serves to its child, over the
 * parent's own allocator, under a quota. */
#ifndef ZQCOMMON_SIMPLE_MALLOC_H
#define ZQCOMMON_SIMPLE_MALLOC_H

#include <stdint.h>

#include <l4host/l4.h>

enum { SIMPLE_MALLOC_DEFAULT_QUOTA = 0x1000000 };

class Simple_malloc : public L4::Server_object {
public:
  Simple_malloc(uint32_t quota, L4::Cap<L4Re::Mem_alloc> parent);
  int dispatch(l4_umword_t rights, L4::Ipc::Iostream &ios) override;
  ~Simple_malloc() override = default;

  uint32_t quota() const { return _quota; }
  uint32_t used() const { return _used; }

private:
  int alloc(L4::Ipc::Iostream &ios);
  int free(L4::Ipc::Iostream &ios);
  int factory(l4_umword_t rights, L4::Ipc::Iostream &ios);
  int forward(long protocol, L4::Ipc::Iostream &ios, unsigned rights);
  int meta(L4::Ipc::Iostream &ios);

  uint32_t _quota;
  uint32_t _used = 0;
  L4::Cap<L4Re::Mem_alloc> _parent;
};

#endif

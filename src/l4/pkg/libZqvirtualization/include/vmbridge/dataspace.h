/* Dataspaces: attach, allocate, serve own memory, release; contiguous memory. */
#ifndef VMBRIDGE_DATASPACE_H
#define VMBRIDGE_DATASPACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TVM_DS_NEW = 0x1,        /* make a new dataspace */
  TVM_DS_OWN_MEMORY = 0x2, /* with TVM_DS_NEW: serve the memory at *addr */
  TVM_DS_ATTACH = 0x0,
  TVM_DS_SERVE = 0x3
};

/* Addresses are 32-bit words (the platform keeps every address it hands
 * out below 4 GiB). task is ignored. */
int tvm_create_ds(uint32_t *cap, uint32_t task, uint32_t *addr, uint32_t *size, uint8_t flags);
/* mode 0: detach and revoke this program's reference; non-zero: destroy. */
int tvm_ds_ctrl(uint32_t cap, uint32_t addr, int mode);
/* Serves [addr, addr + size) as a dataspace; *gate receives its gate. */
int create_memds(uint32_t addr, uint32_t size, uint32_t word, uint32_t *gate);
int destory_memds(uint32_t *gate);

int tvm_create_cmem(uint32_t size, uint32_t *cap, uint32_t *vaddr, uint32_t *phys);
int tvm_distroy_mem_space(uint32_t *cap, uint32_t vaddr);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <l4host/l4.h>

/* A program's own memory served over the dataspace protocol. */
class TvmDataspace : public L4::Server_object {
public:
  TvmDataspace(uint32_t base, uint32_t size, uint32_t word);
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;
  ~TvmDataspace() override = default;

  uint32_t base() const { return _base; }
  uint32_t size() const { return _size; }

private:
  uint32_t _base;
  uint32_t _size;
  uint32_t _word;
};
#endif

#endif

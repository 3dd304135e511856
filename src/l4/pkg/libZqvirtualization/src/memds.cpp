// Memory dataspaces: a program's own memory served to other programs.
#include "ring_list.h"
#include "vm_log.h"
#include "vmbridge/dataspace.h"
#include "vmbridge/locks.h"
#include "zqcommon/thread_server.h"

namespace {

constexpr const char *kFile = "mem";
constexpr uint32_t kPage = 4096;
constexpr uint32_t kPageMask = ~(kPage - 1);
constexpr uint32_t kFpageRw = 0x16; // memory flexpage, read-write; the order goes in bits 6-11
// Send items of one map answer: a range of up to 2^31 bytes takes at most
// 2 x 19 aligned blocks; what does not fit is asked for again.
constexpr unsigned kMaxGrantItems = 16;

// The order of the largest block that starts at `page`, is aligned to its
// own size and lies inside [base, base + size) (at least the page itself).
uint32_t grant_order(uint32_t page, uint32_t base, uint32_t size) {
  const uint64_t end = static_cast<uint64_t>(base) + size;
  uint32_t order = 12;
  while (order < 31) {
    const uint64_t next = uint64_t{1} << (order + 1);
    if ((page & (next - 1)) != 0 || page + next > end)
      break;
    ++order;
  }
  return order;
}

struct Node {
  Node *next;
  Node *prev;
  uint32_t gate;
  TvmDataspace *obj;
};

Node *memdsmanage = nullptr;
Thread_server *thread_server = nullptr;
tvm_mutex ds_lock = TVM_MUTEX_INITIALIZER;

void append(Node *n) { vmbridge::ring_append(memdsmanage, n); }

void unlink(Node *n) { vmbridge::ring_unlink(memdsmanage, n); }

} // namespace

TvmDataspace::TvmDataspace(uint32_t base, uint32_t size, uint32_t word) : _base(base), _size(size), _word(word) {
  _cap = L4_INVALID_CAP;
}

int TvmDataspace::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  if (l4_msgtag_label(ios.tag()) != L4RE_PROTO_DATASPACE)
    return -L4_EBADPROTO;
  uint32_t op = 0;
  ios >> op;
  switch (op) {
  case L4RE_DS_OP_MAP: {
    uint32_t offset = 0, spot = 0, flags = 0;
    ios >> offset >> spot >> flags;
    // Never map outside the served range.
    if (offset >= _size)
      return -L4_ERANGE;
    // The answer maps the rest of the range from the page on, block after
    // block, so that a region attached whole is entered by one request;
    // each item's send base is where its block goes in the client's window.
    const uint32_t page = (_base + offset) & kPageMask;
    const uint32_t caching = L4_ITEM_MAP | ((flags >> 12) & 0x70);
    const uint64_t end = static_cast<uint64_t>(_base) + _size;
    uint64_t at = page;
    for (unsigned n = 0; n < kMaxGrantItems && at < end; ++n) {
      const uint32_t block = static_cast<uint32_t>(at);
      const uint32_t order = grant_order(block, _base, _size);
      const uint32_t ctrl = ((spot & kPageMask) + (block - page)) | caching;
      ios << L4::Ipc::Snd_fpage::from_raw(ctrl, block | order << 6 | kFpageRw);
      at += uint64_t{1} << order;
    }
    return 0;
  }
  case L4RE_DS_OP_CLEAR:
    return 0;
  case L4RE_DS_OP_STATS:
    ios << _size << static_cast<uint32_t>(L4RE_DS_MAP_FLAG_RW);
    return 0;
  case L4RE_DS_OP_COPY:
    VM_LOGE(kFile, "[%s:%d/%s]Copy \n\n");
    return -L4_ENOSYS;
  case L4RE_DS_OP_TAKE:
    VM_LOGE(kFile, "[%s:%d/%s]Take \n\n");
    return -L4_ENOSYS;
  case L4RE_DS_OP_RELEASE:
    VM_LOGE(kFile, "[%s:%d/%s]Release \n\n");
    return -L4_ENOSYS;
  case L4RE_DS_OP_PHYS:
    VM_LOGE(kFile, "[%s:%d/%s]Phys \n\n");
    return -L4_ENOSYS;
  case L4RE_DS_OP_ALLOCATE:
    VM_LOGE(kFile, "[%s:%d/%s]Allocate \n\n");
    return -L4_ENOSYS;
  default:
    return -L4_ENOSYS;
  }
}

extern "C" int create_memds(uint32_t addr, uint32_t size, uint32_t word, uint32_t *gate) {
  tvm_mutex_lock(&ds_lock);
  if (thread_server == nullptr)
    thread_server = new Thread_server();
  TvmDataspace *obj = new TvmDataspace(addr, size, word);
  const L4::Cap<void> g = thread_server->bind_server_obj(obj);
  append(new Node{nullptr, nullptr, g.cap(), obj});
  tvm_mutex_unlock(&ds_lock);
  if (gate != nullptr)
    *gate = g.cap();
  return 0;
}

extern "C" int destory_memds(uint32_t *gate) {
  if (gate == nullptr || *gate == L4_INVALID_CAP) {
    VM_LOGE(kFile, "[%s:%d/%s]the ds cap is invaild\n\n");
    return -1;
  }
  if (thread_server == nullptr)
    return -3;
  tvm_mutex_lock(&ds_lock);
  Node *found = nullptr;
  if (memdsmanage != nullptr) {
    Node *n = memdsmanage;
    do {
      if (n->gate == *gate) {
        found = n;
        break;
      }
      n = n->next;
    } while (n != memdsmanage);
  }
  if (found == nullptr) {
    tvm_mutex_unlock(&ds_lock);
    return -2;
  }
  // The object must outlive every request that can reach it: delete the gate
  // first (the caller's revoke then only returns the slot), then the object.
  l4_task_unmap(L4_BASE_TASK_CAP, l4_obj_fpage(found->gate, 0, L4_CAP_FPAGE_RWSD), L4_FP_DELETE_OBJ);
  delete found->obj;
  unlink(found);
  delete found;
  tvm_mutex_unlock(&ds_lock);
  return 0;
}

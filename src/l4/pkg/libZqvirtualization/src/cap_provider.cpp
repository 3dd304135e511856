// Cap_provider_server: what a parent serves to its sub task.
#include "vmbridge/cap_provider.h"

#include <cstring>

#include "cap_slots.h"
#include "vmbridge/cap_lookup.h"
#include "vm_log.h"
#include "zqcommon/quota_alloc.h"

namespace {

// Serves a sub task's requests by passing memory and object creation on to the parent allocator
// and answering named capabilities from a private list. dispatch chooses the handler by message
// label, and each handler reads its arguments from the stream in the order they were sent before
// it writes a reply. alloc_ds, free_ds and the dataspace branch of disp_factory share _used, which
// counts the bytes charged against _quota. Nothing here locks that counter, so requests have to be
// served one at a time.
constexpr const char *kFile = "vm_allocator";
constexpr unsigned kNameBuf = 64;

// Meta protocol operations (the platform's interface query).
enum { kMetaNumInterfaces = 0, kMetaInterface = 1, kMetaSupports = 2 };

using zqcommon::quota_room;

void release_ds(l4_cap_idx_t ds) { vmbridge::revoke_slot(ds); }

// Logged as from forward_create, where the region map is forwarded.
void report_rm(long err, l4_cap_idx_t slot) {
  const long valid = l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, slot));
  VM_LOGE_FN(kFile, "forward_create",
             "[%s:%d/%s][Simple_malloc] factory Rm err = %d, ko.is_valid = %d, ko.validate= %d \n",
             static_cast<int>(err), l4_is_valid_cap(slot) ? 1 : 0, static_cast<int>(valid));
}

} // namespace

uint32_t find_mem_size(const cap_info *list, int count) {
  if (list == nullptr || count <= 0)
    return CAP_PROVIDER_DEFAULT_QUOTA;
  // The first quota entry decides, even when its value is 0; the 16 MiB default applies only if no
  // such entry exists.
  for (int i = 0; i < count; ++i)
    if (list[i].type == CAP_INFO_QUOTA)
      return list[i].value;
  return CAP_PROVIDER_DEFAULT_QUOTA;
}

Cap_provider_server::Cap_provider_server(const cap_info *list, int count, L4::Cap<L4Re::Mem_alloc> allocator,
                                         L4::Cap<void> provided, L4::Cap<L4::Thread> thread)
    : _quota(find_mem_size(list, count)), _list(nullptr), _count(count > 0 ? count : 0), _allocator(allocator),
      _provided(provided), _thread(thread) {
  // The entries are copied, so the caller may drop its array afterwards. A negative count has
  // become 0 and leaves _list null; with a positive count, list must hold that many entries.
  if (_count > 0) {
    _list = new cap_info[_count];
    std::memcpy(_list, list, sizeof(cap_info) * _count);
  }
}

Cap_provider_server::~Cap_provider_server() { delete[] _list; }

int Cap_provider_server::get_cap(const char *name, char, L4::Cap<L4::Ipc_gate> *out) {
  for (int i = 0; i < _count; ++i) {
    // Quota and "provided" entries are passed over even if their name matches. The bound of 64
    // lets a name fill its field without a NUL, and the first match wins.
    if (_list[i].type >= CAP_INFO_NAMED && std::strncmp(_list[i].name, name, sizeof _list[i].name) == 0) {
      *out = L4::Cap<L4::Ipc_gate>(_list[i].cap);
      return 0;
    }
  }
  *out = L4::Cap<L4::Ipc_gate>::invalid();
  return 1;
}

int Cap_provider_server::alloc_ds(L4::Ipc::Iostream &ios) {
  uint32_t size = 0, flags = 0;
  ios >> size >> flags;
  // Compared as the room left so a huge size cannot wrap past the quota.
  if (size > quota_room(_quota, _used)) {
    VM_LOGE(kFile, "[%s:%d/%s]used size + size > quota. Alloc disallowed! \n");
    return -L4_EINVAL;
  }
  l4_cap_idx_t slot = L4_INVALID_CAP;
  if (long err = zqcommon::quota_alloc_from_parent(_allocator.cap(), size, flags, &slot); err < 0)
    return static_cast<int>(err);
  // Charged only after the parent has delivered the dataspace, so a failed allocation leaves the
  // quota as it was.
  _used += size;
  ios << L4::Ipc::Snd_fpage::obj(slot, L4_CAP_FPAGE_RWS);
  return 0;
}

int Cap_provider_server::free_ds(L4::Ipc::Iostream &ios) {
  L4::Ipc::Snd_fpage item;
  ios >> item;
  const l4_cap_idx_t ds = item.cap();
  // The item must name an object this task really holds before the selector is used in a request
  // to the parent.
  if (!item.is_valid() || ds == 0 || l4_is_invalid_cap(ds) ||
      l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, ds)) != 1)
    return -L4_EINVAL;
  long size = 0;
  if (long err = zqcommon::quota_free_at_parent(_allocator.cap(), ds, release_ds, &size); err < 0)
    return static_cast<int>(err);
  // The refund uses the size obtained through the free at the parent, not a figure from the sub
  // task. It comes after that free, so a failed free keeps the bytes charged.
  if (!zqcommon::quota_refund(&_used, size)) {
    VM_LOGE(kFile, "[%s:%d/%s]free size > used size!! Some thing must be wrong... \n");
    return -L4_EINVAL;
  }
  return 0;
}

int Cap_provider_server::forward_create(long protocol, L4::Ipc::Iostream &ios, unsigned rights) {
  l4_cap_idx_t slot = L4_INVALID_CAP;
  // Objects made this way are not counted in _used. Only a region map gets the reporting callback;
  // for a namespace a null pointer is passed.
  const long err = zqcommon::quota_create_at_parent(_allocator.cap(), protocol, &slot,
                                                    protocol == L4RE_PROTO_RM ? report_rm : nullptr);
  if (err != 0)
    return static_cast<int>(err);
  ios << L4::Ipc::Snd_fpage::obj(slot, rights);
  return 0;
}

int Cap_provider_server::disp_factory(l4_umword_t rights, L4::Ipc::Iostream &ios) {
  int32_t protocol = 0;
  ios >> protocol;
  // Creating objects needs the special right (value 2) on the capability.
  if ((rights & L4_CAP_FPAGE_S) == 0)
    return -1;
  switch (protocol) {
  case L4RE_PROTO_DATASPACE: {
    uint32_t req = 0, flags = 0;
    ios >> req >> flags;
    uint64_t size = zqcommon::quota_page_round(req);
    // Unlike alloc_ds, this path shrinks a request instead of refusing it. With a 0x1000000 quota
    // and 0x800000 used, a request for 0x10000000 first becomes the default 0xFB8000 and is then
    // cut to the 0x800000 left.
    if (size == CAP_PROVIDER_BIG_REQUEST)
      size = _default_size;
    if (size > quota_room(_quota, _used))
      size = quota_room(_quota, _used);
    l4_cap_idx_t slot = L4_INVALID_CAP;
    if (long err = zqcommon::quota_alloc_from_parent(_allocator.cap(), static_cast<long>(size), flags, &slot);
        err < 0)
      return static_cast<int>(err);
    // Charges the size after rounding and cutting, which may differ from what the sub task asked
    // for.
    _used += static_cast<uint32_t>(size);
    ios << L4::Ipc::Snd_fpage::obj(slot, L4_CAP_FPAGE_RWS);
    return 0;
  }
  case L4RE_PROTO_NAMESPACE:
    VM_LOGE(kFile, "[%s:%d/%s][Simple_malloc] factory Namespace\n\n");
    return forward_create(protocol, ios, L4_CAP_FPAGE_RWS);
  case L4RE_PROTO_RM:
    VM_LOGE(kFile, "[%s:%d/%s][Simple_malloc] factory Rm\n\n");
    return forward_create(protocol, ios, L4_CAP_FPAGE_RW);
  case L4RE_PROTO_MEM_ALLOC:
  case L4_PROTO_FACTORY:
    VM_LOGE(kFile, "[%s:%d/%s][Simple_malloc] factory factory and Mem_alloc \n");
    return -L4_EINVAL;
  case L4_PROTO_LOG:
    VM_LOGE(kFile, "[%s:%d/%s][Simple_malloc] factory L4_PROTO_LOG \n");
    return -L4_EINVAL;
  case L4_PROTO_SCHEDULER:
    VM_LOGE(kFile, "[%s:%d/%s][Simple_malloc] factory Scheduler \n");
    return -L4_EINVAL;
  default:
    VM_LOGE(kFile, "[%s:%d/%s] factory Default \n");
    return -L4_EINVAL;
  }
}

int Cap_provider_server::handle_meta_request(L4::Ipc::Iostream &ios) {
  uint32_t op = 0;
  ios >> op;
  switch (op) {
  // The count, the valid indexes 0 and 1 below and the protocols accepted by kMetaSupports
  // describe the same two interfaces, so they must change together.
  case kMetaNumInterfaces:
    ios << static_cast<uint32_t>(2);
    return 0;
  case kMetaInterface: {
    uint32_t index = 0;
    ios >> index;
    if (index > 1)
      return -L4_ERANGE;
    ios << static_cast<int32_t>(index == 0 ? L4RE_PROTO_MEM_ALLOC : L4_PROTO_FACTORY);
    return 0;
  }
  case kMetaSupports: {
    int32_t proto = 0;
    ios >> proto;
    // The answer to this query is the return value itself; no word is written to the stream.
    return (proto == L4RE_PROTO_MEM_ALLOC || proto == L4_PROTO_FACTORY) ? 1 : 0;
  }
  default:
    return -L4_ENOSYS;
  }
}

int Cap_provider_server::dispatch(l4_umword_t rights, L4::Ipc::Iostream &ios) {
  const long label = l4_msgtag_label(ios.tag());
  switch (label) {
  case TVM_CAP_REQ_PROTO: {
    uint32_t n = 0, len = 0;
    ios >> n;
    // n counts the NUL, so the longest name served has 62 characters. _get_cap sends the same
    // number twice: the first copy is checked here, the second is the length of the bytes that
    // follow.
    if (n > TVM_CAP_NAME_MAX_REQ)
      return -L4_EBADPROTO;
    ios >> len;
    // The length word of the name is the child's to choose: bound it by the
    // buffer and by what actually arrived.
    char name[kNameBuf] = {};
    if (len > TVM_CAP_NAME_MAX_REQ || !ios.get_bytes(name, len))
      return -L4_EBADPROTO;
    name[kNameBuf - 1] = 0;
    L4::Cap<L4::Ipc_gate> found;
    if (get_cap(name, 0, &found) != 0)
      return -L4_ENODEV;
    // _get_cap takes word 0 = 0 as success, so this word has to come before the capability item.
    ios << static_cast<uint32_t>(0);
    ios << L4::Ipc::Snd_fpage::obj(found.cap(), L4_CAP_FPAGE_RWSD);
    return 0;
  }
  case TVM_CAP_PROVIDED_PROTO:
    ios << L4::Ipc::Snd_fpage::obj(_provided.cap(), L4_CAP_FPAGE_RWS);
    return 0;
  case L4RE_PROTO_MEM_ALLOC: {
    uint32_t op = 0;
    ios >> op;
    if (op == L4RE_MA_OP_ALLOC)
      return alloc_ds(ios);
    if (op == L4RE_MA_OP_FREE)
      return free_ds(ios);
    // Other operations are answered like a request for the provided cap.
    ios << L4::Ipc::Snd_fpage::obj(_provided.cap(), L4_CAP_FPAGE_RWS);
    return 0;
  }
  case L4_PROTO_FACTORY:
    return disp_factory(rights, ios);
  case L4_PROTO_META:
    return handle_meta_request(ios);
  default:
    VM_LOGE(kFile, "[%s:%d/%s]~~~~~~~~~~~~~~~~~~~~~~~~~~~~%ld  \n", static_cast<long>(label));
    return -L4_EBADPROTO;
  }
}

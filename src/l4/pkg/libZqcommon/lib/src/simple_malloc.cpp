// Simple_malloc: forwards a child's allocations to the parent under a quota.
#include "zqcommon/simple_malloc.h"

#include <cstdio>

#include "local_cap.h"
#include "zqcommon/quota_alloc.h"

namespace {

using zqcommon::quota_room;
enum { kMetaNumInterfaces = 0, kMetaInterface = 1, kMetaSupports = 2 };

// Passed as the report callback, which runs before a failed slot is revoked, so it shows the slot
// as the parent's reply left it. The validity flag looks at the index only, while the last value
// asks the kernel about the object behind it.
void report_rm(long err, l4_cap_idx_t slot) {
  std::printf("[Simple_malloc] factory Rm err = %d, ko.is_valid = %d, ko.validate= %d\n", static_cast<int>(err),
              l4_is_valid_cap(slot) ? 1 : 0,
              static_cast<int>(l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, slot))));
}

void report_dataspace(long err, l4_cap_idx_t slot) {
  std::printf("[Simple_malloc] factory Dataspace err = %d,ds=%x, ds.is_valid = %d, ds.validate= %d\n",
              static_cast<int>(err), slot, l4_is_valid_cap(slot) ? 1 : 0,
              static_cast<int>(l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, slot))));
  if (err < 0)
    std::printf("[Simple_malloc] factory Dataspace err=%d, %s\n", static_cast<int>(err), l4sys_errtostr(err));
}

} // namespace

// _used starts from its default and is raised by alloc() and by the dataspace branch of factory(),
// and lowered by free(). The quota covers dataspaces only; other objects are created at the parent
// without a charge.
Simple_malloc::Simple_malloc(uint32_t quota, L4::Cap<L4Re::Mem_alloc> parent) : _quota(quota), _parent(parent) {}

int Simple_malloc::alloc(L4::Ipc::Iostream &ios) {
  uint32_t size = 0, flags = 0;
  ios >> size >> flags;
  std::printf("size=%x, usedsize=%x quota=%x !\n", size, _used, _quota);
  // Compared as the room left, so a huge size cannot wrap past the quota.
  if (size > quota_room(_quota, _used)) {
    std::printf("used size + size > quota. Alloc disallowed!\n");
    return -L4_EINVAL;
  }
  l4_cap_idx_t slot = L4_INVALID_CAP;
  // Nothing is charged when the parent refuses, because _used is raised only after this call
  // succeeded.
  if (long err = zqcommon::quota_alloc_from_parent(_parent.cap(), size, flags, &slot); err < 0)
    return static_cast<int>(err);
  _used += size;
  ios << L4::Ipc::Snd_fpage::obj(slot, L4_CAP_FPAGE_RW);
  return 0;
}

int Simple_malloc::free(L4::Ipc::Iostream &ios) {
  L4::Ipc::Snd_fpage item;
  ios >> item;
  const l4_cap_idx_t ds = item.cap();
  // A well-formed index is not enough: the kernel must also confirm, with label 1, that the slot
  // holds an object before its size is asked for.
  if (!item.is_valid() || l4_is_invalid_cap(ds) || l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, ds)) != 1)
    return -L4_EINVAL;
  long size = 0;
  if (long err = zqcommon::quota_free_at_parent(_parent.cap(), ds, zqcommon::revoke_local_cap, &size); err < 0)
    return static_cast<int>(err);
  // By now the parent has freed the dataspace and the slot is revoked, so this error concerns the
  // accounting alone and the child must not repeat the free.
  if (!zqcommon::quota_refund(&_used, size)) {
    std::printf("free size > used size!! Some thing must be wrong...\n");
    return -L4_EINVAL;
  }
  return 0;
}

// Creates an object of the given protocol at the parent and maps it to the child with the given
// rights. _used is not touched.
int Simple_malloc::forward(long protocol, L4::Ipc::Iostream &ios, unsigned rights) {
  l4_cap_idx_t slot = L4_INVALID_CAP;
  const long err =
      zqcommon::quota_create_at_parent(_parent.cap(), protocol, &slot, protocol == L4RE_PROTO_RM ? report_rm : nullptr);
  if (err != 0)
    return static_cast<int>(err);
  ios << L4::Ipc::Snd_fpage::obj(slot, rights);
  return 0;
}

int Simple_malloc::factory(l4_umword_t rights, L4::Ipc::Iostream &ios) {
  int32_t protocol = 0;
  ios >> protocol;
  std::printf("[%s][%d] say hello %d\n", __func__, __LINE__, static_cast<int>(protocol));
  // Creating objects needs the S right on the capability the child called through; alloc() and
  // free() are reached without this check.
  if ((rights & L4_CAP_FPAGE_S) == 0)
    return -1;
  switch (protocol) {
  case L4RE_PROTO_DATASPACE: {
    uint32_t req = 0, flags = 0;
    ios >> req >> flags;
    // Kept in 64 bits until it has been compared with the room, since rounding up can pass the
    // 32-bit range.
    uint64_t size = zqcommon::quota_page_round(req);
    std::printf("[Simple_malloc] factory Dataspace size=%x, usedsize=%x quota=%x !\n", static_cast<unsigned>(size),
                _used, _quota);
    // Where alloc() refuses, this branch grants what is left. With quota 0x10000 and 0xC000 used,
    // a rounded request of 0x5000 is cut to 0x4000, so the child must ask the dataspace for its
    // real size.
    if (size > quota_room(_quota, _used)) {
      size = quota_room(_quota, _used);
      std::printf("used size + size > quota. Alloc size=%x[%ld]\n", static_cast<unsigned>(size),
                  static_cast<long>(size));
    }
    std::printf("[Simple_malloc] factory Dataspace size= %d[%x],flag=%d[%x]\n", static_cast<int>(size),
                static_cast<unsigned>(size), static_cast<int>(flags), flags);
    std::printf("[Simple_malloc] factory Dataspace parentMalloc = %x validate=%d\n", _parent.cap(),
                static_cast<int>(l4_msgtag_label(l4_task_cap_valid(L4_BASE_TASK_CAP, _parent.cap()))));
    l4_cap_idx_t slot = L4_INVALID_CAP;
    if (long err = zqcommon::quota_alloc_from_parent(_parent.cap(), static_cast<long>(size), flags, &slot,
                                                     report_dataspace);
        err < 0)
      return static_cast<int>(err);
    // The cast loses nothing, as size is at most the room left, which is a 32-bit value. The sum
    // therefore stays within the quota.
    _used += static_cast<uint32_t>(size);
    ios << L4::Ipc::Snd_fpage::obj(slot, L4_CAP_FPAGE_RW);
    return 0;
  }
  case L4RE_PROTO_NAMESPACE:
    std::printf("[Simple_malloc] factory Namespace\n");
    // The namespace is handed on with the S right as well, the Rm below with read and write only.
    return forward(protocol, ios, L4_CAP_FPAGE_RWS);
  case L4RE_PROTO_RM:
    std::printf("[Simple_malloc] factory Rm\n");
    return forward(protocol, ios, L4_CAP_FPAGE_RW);
  // These protocols are known but refused; they differ from the default branch only in the line
  // printed.
  case L4RE_PROTO_MEM_ALLOC:
  case L4_PROTO_FACTORY:
    std::printf("[Simple_malloc] factory factory and Mem_alloc\n");
    return -L4_EINVAL;
  case L4_PROTO_LOG:
    std::printf("[Simple_malloc] factory L4_PROTO_LOG\n");
    return -L4_EINVAL;
  case L4_PROTO_SCHEDULER:
    std::printf("[Simple_malloc] factory Scheduler\n");
    return -L4_EINVAL;
  default:
    std::printf("[Simple_malloc] factory Default\n");
    return -L4_EINVAL;
  }
}

// Answers questions about the object's interfaces: there is one, at index 0, and the protocol it
// supports is L4RE_PROTO_MEM_ALLOC. Any other index gives -L4_ERANGE.
int Simple_malloc::meta(L4::Ipc::Iostream &ios) {
  uint32_t op = 0;
  ios >> op;
  switch (op) {
  case kMetaNumInterfaces:
    ios << static_cast<uint32_t>(1);
    return 0;
  case kMetaInterface: {
    uint32_t index = 0;
    ios >> index;
    return index == 0 ? 0 : -L4_ERANGE;
  }
  case kMetaSupports: {
    int32_t proto = 0;
    ios >> proto;
    // The answer is the return value itself, 1 for yes and 0 for no, so 0 is not a plain success
    // here.
    return proto == L4RE_PROTO_MEM_ALLOC ? 1 : 0;
  }
  default:
    return -L4_ENOSYS;
  }
}

// The message label picks the protocol. For Mem_alloc the opcode is taken off the stream here, so
// alloc() and free() start at their own arguments; factory() and meta() read their first word
// themselves. Keep that order when adding an operation, as each read moves the stream on.
int Simple_malloc::dispatch(l4_umword_t rights, L4::Ipc::Iostream &ios) {
  switch (l4_msgtag_label(ios.tag())) {
  case L4RE_PROTO_MEM_ALLOC: {
    uint32_t op = 0;
    ios >> op;
    if (op == L4RE_MA_OP_ALLOC)
      return alloc(ios);
    if (op == L4RE_MA_OP_FREE)
      return free(ios);
    // An unknown opcode gets the same answer as an unknown protocol.
    return -L4_EBADPROTO;
  }
  case L4_PROTO_FACTORY:
    return factory(rights, ios);
  case L4_PROTO_META:
    return meta(ios);
  default:
    return -L4_EBADPROTO;
  }
}

// The query path: the storage space of the name, its file "tee" checked
// with verify_tee, or the boot file system's default image.
#include "namespace_server.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image_container.h"
#include "image_verify.h"
#include "nand_log.h"
#include "zqmsg/agent_msg.h"
#include "zqtsfs/tsfs.h"

namespace zqnand {

namespace {

enum { kMetaNumInterfaces = 0, kMetaInterface = 1, kMetaSupports = 2 };

constexpr const char *kImageFile = "tee";
constexpr const char *kRomDir = "rom/";
constexpr const char *kDefaultLoader = "default_loader_";
// For this name a failed load is final: query does not try the boot file system.
constexpr const char *kNoFallback = "tee_05";

// A macro and not a function, so that the logged line and function are those of the place that
// uses it.
#define NAND_BANNER() NAND_LOGE("[%s:%d/%s]=========================\n")

// A filled image: the dataspace, attached at `addr` while it is filled.
struct image_buffer {
  L4::Cap<L4Re::Dataspace> ds = L4::Cap<L4Re::Dataspace>::invalid();
  unsigned char *addr = nullptr;
  uint32_t size = 0;
};

// Each failing path of query calls this once before it returns its error; a successful query sends
// no such message.
void notify_failure() {
  const uint32_t value = 1;
  send_msg_2_reeagent(ZQ_MSG_TYPE_LOADED, &value);
}

// A dataspace of `size` bytes, attached for filling. Any failure gives
// everything back.
int get_ds(int64_t size, image_buffer *img) {
  // The capability slot is taken before the size is looked at, so every later failure has to free
  // it.
  L4::Cap<L4Re::Dataspace> ds = L4Re::Util::cap_alloc.alloc<L4Re::Dataspace>();
  if (!ds.is_valid()) {
    NAND_LOGE("[%s:%d/%s]Dataspace allocation failed.\n\n");
    return -1;
  }
  // The size is signed and 64 bits wide so that the -1 of a failed ftell arrives here as a refusal
  // and not as a huge unsigned number.
  if (size < 1 || size > kImageFileMax) {
    NAND_LOGE("[%s:%d/%s]Wrong size for Dataspace: %d!.\n\n", static_cast<int>(size));
    L4Re::Util::cap_alloc.free(ds);
    return -1;
  }
  if (L4Re::Env::env()->mem_alloc()->alloc(static_cast<unsigned long>(size), ds) < 0) {
    NAND_LOGE("[%s:%d/%s]mem_alloc->alloc() failed.\n\n");
    L4Re::Util::cap_alloc.free(ds);
    return -1;
  }
  unsigned char *addr = nullptr;
  const long r = L4Re::Env::env()->rm()->attach(&addr, static_cast<unsigned long>(size), L4Re::Rm::Search_addr, ds,
                                                0, 12);
  if (r < 0) {
    NAND_LOGE("[%s:%d/%s]Error attaching data space: %s\n\n", l4sys_errtostr(r));
    // The memory goes back before the slot, because freeing it still needs the capability.
    L4Re::Env::env()->mem_alloc()->free(ds);
    L4Re::Util::cap_alloc.free(ds);
    return -1;
  }
  // The caller's struct is filled only when everything has worked. After a failure it keeps its
  // invalid capability, and release_ds then does nothing.
  img->ds = ds;
  img->addr = addr;
  img->size = static_cast<uint32_t>(size);
  return 0;
}

// Detaches the buffer; the dataspace stays for the client.
void detach_ds(image_buffer *img) {
  if (img->addr != nullptr)
    L4Re::Env::env()->rm()->detach(img->addr, nullptr);
  img->addr = nullptr;
}

// Gives a buffer back that is not handed out.
void release_ds(image_buffer *img) {
  if (!img->ds.is_valid())
    return;
  detach_ds(img);
  L4Re::Env::env()->mem_alloc()->free(img->ds);
  L4Re::Util::cap_alloc.free(img->ds);
  // Makes a second call harmless: load_defaultloader may release the buffer after a short read,
  // and query releases it again if closing the file system fails.
  img->ds = L4::Cap<L4Re::Dataspace>::invalid();
}

// Reads the whole file; the trusted file system may answer in pieces.
bool read_all(int handle, unsigned char *buffer, int size) {
  int done = 0;
  while (done < size) {
    // Each round asks for what is still lacking: if 5260 bytes are wanted and 4096 arrive, the
    // next call asks for 1164. A return of 0 before the end counts as failure, which also keeps
    // the loop from spinning.
    const int r = f_read(handle, buffer + done, size - done);
    if (r <= 0)
      return false;
    done += r;
  }
  return true;
}

// The file "tee" of the open space, verified; the buffer holds the program.
int load_tee(const char *name, image_buffer *img) {
  const int handle = f_open(kImageFile, 0);
  if (handle < 0) {
    NAND_LOGE("[%s:%d/%s] open file  failed  :filename %s \n\n", kImageFile);
    return -1;
  }
  const int size = f_size(handle);
  // The sign is tested before the cast, so a negative error can't turn into a large size. A file
  // of exactly 64 MiB is still accepted.
  if (size <= 0 || static_cast<uint32_t>(size) > kImageFileMax) {
    NAND_LOGE("[%s:%d/%s]get file size failed  :filename %s=%d \n\n", kImageFile, size);
    f_close(handle);
    return -1;
  }
  // The file is read once into private memory, so the bytes that are verified are the same bytes
  // that are copied out later.
  std::vector<unsigned char> file(static_cast<size_t>(size));
  if (!read_all(handle, file.data(), size)) {
    NAND_LOGE("[%s:%d/%s]read file\tfailed\t:filename %s \n\n", kImageFile);
    f_close(handle);
    return -1;
  }
  if (f_close(handle) != 0) {
    NAND_LOGE("[%s:%d/%s]file close error\n\n");
    return -1;
  }
  // The file lies in the normal world's storage: nothing of it is handed
  // out unless its signature and counter hold.
  image_parts parts{};
  if (!split_image(file.data(), static_cast<uint32_t>(size), &parts)) {
    NAND_LOGE("[%s:%d/%s]image too short  :filename %s=%d \n\n", kImageFile, size);
    return -1;
  }
  // For names with certificates, success here has already written the counter to RPMB. If get_ds
  // then fails the counter stays raised, and the same image still passes next time because an
  // equal counter is accepted.
  if (verify_tee(name, parts.program, parts.program_len, parts.counter, kCounterPieceLen, parts.signature) != 0) {
    NAND_LOGE("[%s:%d/%s]verify image failed  :filename %s \n\n", kImageFile);
    return -1;
  }
  // Sized for the program alone: a 5260-byte file gives a 5000-byte dataspace, without the counter
  // piece and signature.
  if (get_ds(parts.program_len, img) != 0)
    return -1;
  std::memcpy(img->addr, parts.program, parts.program_len);
  return 0;
}

// The boot file system's image "rom/default_loader_<name>".
int load_defaultloader(const char *name, image_buffer *img) {
  // For tee_01 this gives rom/default_loader_tee_01. The name goes into the path unchecked here,
  // so it must have passed is_program_name, as it has in query.
  const std::string path = std::string(kRomDir) + kDefaultLoader + name;
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    NAND_LOGE("[%s:%d/%s] open file  failed  :filename %s \n\n", kDefaultLoader);
    return -1;
  }
  // Stays or becomes -1 when a seek fails, and get_ds turns that into an ordinary refusal.
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    size = std::ftell(f);
    if (std::fseek(f, 0, SEEK_SET) != 0)
      size = -1;
  }
  if (get_ds(size, img) != 0) {
    NAND_LOGE("[%s:%d/%s] create dataspace  failed  :filename %s \n\n", kDefaultLoader);
    std::fclose(f);
    return -1;
  }
  const bool ok = std::fread(img->addr, 1, img->size, f) == img->size;
  std::fclose(f);
  if (!ok) {
    NAND_LOGE("[%s:%d/%s]read file\tfailed\t:filename %s \n\n", kDefaultLoader);
    // The dataspace is already allocated and attached at this point, unlike in the failures above.
    release_ds(img);
    return -1;
  }
  return 0;
}

int meta(L4::Ipc::Iostream &ios) {
  uint32_t op = 0;
  ios >> op;
  switch (op) {
  case kMetaNumInterfaces:
    ios << static_cast<uint32_t>(1);
    return 0;
  case kMetaInterface: {
    uint32_t index = 0;
    ios >> index;
    // Index 0 is the single valid one, in step with the count of 1 given above.
    if (index != 0)
      return -L4_ERANGE;
    ios << static_cast<int32_t>(L4RE_PROTO_NAMESPACE);
    return 0;
  }
  case kMetaSupports: {
    int32_t proto = 0;
    ios >> proto;
    // The answer travels as the return value, 1 or 0, and nothing is put in the stream.
    return proto == L4RE_PROTO_NAMESPACE ? 1 : 0;
  }
  default:
    return -L4_ENOSYS;
  }
}

} // namespace

bool is_program_name(const char *name, uint32_t len) {
  // The length is tested first, so name[5] is read only when six bytes are there. The name needs
  // no terminating zero.
  return len == 6 && std::strncmp(name, "tee_0", 5) == 0 && name[5] >= '0' && name[5] <= '6';
}

int Namespace_server::dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) {
  switch (l4_msgtag_label(ios.tag())) {
  case L4_PROTO_META:
    return meta(ios);
  case L4RE_PROTO_NAMESPACE:
    break;
  default:
    return -L4_EBADPROTO;
  }
  uint32_t op = 0; // a message too short for the opcode counts as 0
  ios >> op;
  switch (op) {
  case kOpQuery:
    return query(ios);
  case kOpRegister:
  case kOpUnlink:
  case kOpLink:
    return (label & L4_CAP_FPAGE_W) != 0 ? 0 : -1;
  default:
    return -L4_ENOSYS;
  }
}

// Runs in a fixed order: take the name from the message, open its storage space, load the image or
// its fallback, close the space, then answer. The reply is written last, so an error never carries
// a capability.
int Namespace_server::query(L4::Ipc::Iostream &ios) {
  std::memset(_name, 0, sizeof _name);
  uint32_t len = 0;
  ios >> len;
  // The comparison guards the unsigned subtraction, which would wrap to a huge count if the read
  // position were past the end.
  const unsigned have = ios.received_bytes() > ios.read_pos() ? ios.received_bytes() - ios.read_pos() : 0;
  // Only a name wholly inside the message, and only one of the seven
  // program names: anything else reaches no storage space or boot file.
  const bool inside = len <= have && ios.get_bytes(_name, len);
  // Zeros at the end of the name are tolerated: tee_01 sent with two of them has len 8 and
  // name_len 6.
  const uint32_t name_len = inside ? static_cast<uint32_t>(strnlen(_name, len)) : 0;
  if (!inside || !is_program_name(_name, name_len)) {
    NAND_BANNER();
    NAND_LOGE("[%s:%d/%s]|| Initialize File System failed{%s}\n", inside && name_len == len && len < 64
                                                                      ? "(not a program name)"
                                                                      : "(invalid name)");
    NAND_BANNER();
    notify_failure();
    return -L4_ENOENT;
  }
  _name[name_len] = '\0';
  const char *name = _name;
  if (f_init_fs(name) != 0) {
    NAND_BANNER();
    NAND_LOGE("[%s:%d/%s]|| Initialize File System failed{%s}\n", name);
    NAND_BANNER();
    notify_failure();
    return -L4_ENOENT;
  }
  image_buffer img;
  bool loaded = load_tee(name, &img) == 0;
  if (!loaded) {
    NAND_BANNER();
    NAND_LOGE("[%s:%d/%s]|| Load TEE(%s) failed \n", name);
    NAND_BANNER();
    if (std::strcmp(name, kNoFallback) != 0) {
      loaded = load_defaultloader(name, &img) == 0;
      if (!loaded) {
        NAND_BANNER();
        NAND_LOGE("[%s:%d/%s]|| Load TEE's{%s} defaultloader failed\n", name);
        NAND_BANNER();
      }
    }
  }
  // Runs after a failed load too, since f_init_fs has opened the space by then. If closing fails,
  // even a loaded image is given back and the client gets an error.
  if (f_close_fs() != 0) {
    NAND_BANNER();
    NAND_LOGE("[%s:%d/%s]|| Close File System failed{%s}\n", name);
    NAND_BANNER();
    release_ds(&img);
    notify_failure();
    return -L4_EIO;
  }
  if (!loaded) {
    notify_failure();
    return -L4_EIO;
  }
  detach_ds(&img);
  ios << L4::Ipc::Snd_fpage::obj(img.ds.cap(), L4_CAP_FPAGE_RW);
  return 0;
}

} // namespace zqnand

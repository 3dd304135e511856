// Namespace_server: the name-space protocol on "SDNamespace". A query for a
// program's name answers a dataspace holding the program's image: the
// verified file "tee" of the storage space of that name, or the program's
// default image from the boot file system.
#pragma once

#include <cstdint>

#include <l4host/l4.h>

namespace zqnand {

enum : uint32_t { kOpQuery = 0, kOpRegister = 1, kOpUnlink = 2, kOpLink = 3 };
constexpr uint32_t kNameBufferSize = 2048;

class Namespace_server : public L4::Server_object {
public:
  int dispatch(l4_umword_t label, L4::Ipc::Iostream &ios) override;

private:
  int query(L4::Ipc::Iostream &ios);
  char _name[kNameBufferSize] = {};
};

// True for the names of the seven program storage spaces, "tee_00".."tee_06".
bool is_program_name(const char *name, uint32_t len);

} // namespace zqnand

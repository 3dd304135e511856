// A client of the image service's name space ("SDNamespace"): one request
// from the calling task, and the dataspace it answers, read out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <l4host/l4.h>

namespace simboot {

enum : uint32_t { kNsQuery = 0, kNsRegister = 1, kNsUnlink = 2, kNsLink = 3 };

struct NsAnswer {
  long label = 0;                // the reply's label (-10000: the IPC failed)
  long ds_size = -1;             // the received dataspace's size, or -1
  std::vector<uint8_t> bytes;    // its contents
};

// Sends {op, len, body (at most 240 bytes)} under protocol `proto` to the
// initial capability `cap_name`; for an answered query, maps the dataspace
// received and copies it out.
NsAnswer ns_request(const char *cap_name, uint32_t op, uint32_t len, const std::string &body,
                    long proto = L4RE_PROTO_NAMESPACE);
// A query for `name`.
NsAnswer ns_query(const std::string &name, const char *cap_name = "SDNamespace");

} // namespace simboot

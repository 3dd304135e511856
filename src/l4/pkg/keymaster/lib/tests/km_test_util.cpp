/*
 * Backs the tests' message buffer with mapped memory that ends at an inaccessible page, and
 * fetches reference values from outside programs. The buffer's word accessors take byte offsets
 * from its start. The HMAC helper builds a python command line, passes it to run() and turns the
 * printed hex back into bytes.
 */
#include "km_test_util.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kmtest {

GuardedBuffer::GuardedBuffer() {
  long page = sysconf(_SC_PAGESIZE);
  _map_size = KM_TCI_BUFFER_SIZE + static_cast<size_t>(page);
  void *p = mmap(nullptr, _map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap");
  _map = static_cast<uint8_t *>(p);
  // mprotect needs a page-aligned address, so the buffer size must be a multiple of the page size;
  // 0x80000 is one for 4096-byte pages.
  mprotect(_map + KM_TCI_BUFFER_SIZE, static_cast<size_t>(page), PROT_NONE);
  _base = _map;
}
GuardedBuffer::~GuardedBuffer() { munmap(_map, _map_size); }
void GuardedBuffer::clear() { memset(_base, 0, KM_TCI_BUFFER_SIZE); }
void GuardedBuffer::put32(uint32_t offset, uint32_t value) { km_hdr_put_u32(_base, offset, value); }
uint32_t GuardedBuffer::get32(uint32_t offset) const { return km_hdr_get_u32(_base, offset); }

std::string run(const std::string &command) {
  std::string out;
  FILE *f = popen(command.c_str(), "r");
  // An empty result can thus also mean that the command never started.
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::vector<uint8_t> python_hmac_sha256(const std::vector<uint8_t> &key, const std::vector<uint8_t> &data) {
  std::string cmd = "python3 -c \"import hmac,hashlib;print(hmac.new(bytes.fromhex('" + hex(key.data(), key.size()) +
                    "'),bytes.fromhex('" + hex(data.data(), data.size()) + "'),hashlib.sha256).hexdigest())\"";
  std::string out = run(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return unhex(out);
}

std::string temp_dir() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kmcore-test-XXXXXX";
  char *d = mkdtemp(tmpl);
  return d ? std::string(d) : std::string("/tmp");
}

}  // namespace kmtest

// The calibration file: thirteen decimal int16 values in a zeroed 128-byte
// record, the soft-iron matrix times 1000, the hard-iron offset times 10 and
// their 16-bit wrapping sum.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compass/rmq_data.h"
#include "compass/rmq_lib.h"
#include "rmq_calibration.h"
#include "rmq_fit.h"

const char* const kRmqCaliFile = "/data/rmq_cali";

namespace rmq {

namespace {

constexpr size_t kRecordSize = 128;
constexpr int kValues = 13;

// The path is built on first use and returned by reference, so that the setter below can replace
// it for both load and save.
std::string& cali_file() {
  static std::string path = kRmqCaliFile;
  return path;
}

// The sum runs in unsigned 16-bit steps, where wrapping is well defined. The identity matrix with
// a zero offset gives 1000 + 1000 + 1000 = 3000.
int16_t checksum(const int16_t* v) {
  uint16_t sum = 0;
  for (int i = 0; i < 12; ++i) sum = static_cast<uint16_t>(sum + static_cast<uint16_t>(v[i]));
  return static_cast<int16_t>(sum);
}

// Parses the thirteen values; false unless all are decimal int16.
bool parse_record(const char* text, int16_t* v) {
  const char* p = text;
  for (int i = 0; i < kValues; ++i) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(p, &end, 10);
    // No digits, a long overflow and a value outside int16 all fail. strtol skips the blanks
    // between values by itself, and an empty text fails on the first value.
    if (end == p || errno != 0 || value < -32768 || value > 32767) return false;
    v[i] = static_cast<int16_t>(value);
    p = end;
  }
  return true;
}

// With these values the correction returns the raw field unchanged.
void set_identity() {
  static const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::memcpy(sfi_array, identity, sizeof sfi_array);
  std::memset(hdi_array, 0, sizeof hdi_array);
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // A short write continues with the rest. A result of zero counts as failure, since retrying it
    // could loop for ever.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void set_calibration_file_for_testing(const char* path) { cali_file() = path ? path : kRmqCaliFile; }

void load_calibration_file() {
  // The zeroed spare byte terminates the text even when the file fills the whole record.
  char text[kRecordSize + 1] = {};
  int16_t v[kValues];
  const int fd = ::open(cali_file().c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = false;
  if (fd >= 0) {
    size_t got = 0;
    while (got < kRecordSize) {
      const ssize_t n = ::read(fd, text + got, kRecordSize - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    // The checksum is reached only after a full parse, because v is uninitialised until then.
    ok = parse_record(text, v) && v[12] == checksum(v);
  }
  if (!ok) {
    set_identity();
    return;
  }
  // The named data is touched only after both checks. Stored 1000 becomes 1.0 in the matrix and
  // stored -125 becomes -12.5 in the offset.
  for (int i = 0; i < 9; ++i) sfi_array[i] = static_cast<float>(v[i]) / 1000.0f;
  for (int i = 0; i < 3; ++i) hdi_array[i] = static_cast<float>(v[9 + i]) / 10.0f;
}

void save_calibration_file() {
  int16_t v[kValues];
  // The integers keep thousandths of the matrix and tenths of the offset, so a reload can differ
  // slightly from the floats in use.
  for (int i = 0; i < 9; ++i) v[i] = trunc_i16(sfi_array[i] * 1000.0f);
  for (int i = 0; i < 3; ++i) v[9 + i] = trunc_i16(hdi_array[i] * 10.0f);
  v[12] = checksum(v);
  // Thirteen values of at most six characters and twelve blanks need 90 bytes, so the text fits
  // and zeros fill the rest.
  char record[kRecordSize] = {};
  std::snprintf(record, sizeof record, "%hd %hd %hd %hd %hd %hd %hd %hd %hd %hd %hd %hd %hd", v[0],
                v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]);

  // Written beside the file and renamed over it, so that a torn write never
  // replaces a good calibration.
  const std::string tmp = cali_file() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The data is forced to storage before the rename; otherwise the new name could outlive a crash
  // without its contents.
  const bool written = write_all(fd, record, sizeof record) && ::fsync(fd) == 0;
  // close comes first so that it runs in every case. The rename happens only when writing and
  // closing succeeded, and a failure removes the temporary file.
  if (::close(fd) != 0 || !written || ::rename(tmp.c_str(), cali_file().c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace rmq

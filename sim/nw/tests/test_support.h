// Helpers of the normal-world tests: private temporary directories and an
// independent HMAC-SHA256 computed by python3.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace nwsim::test {

// Gives tests a private directory that lives as long as its TempDir object, and a reference HMAC
// computed outside the code under test. python_hmac writes key and data as hex into a work
// directory, normally that of a TempDir, and reads the digest from the output of a python3
// process.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/nwsim-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable string.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _path = tmpl;
  }
  ~TempDir() {
    // With an error code remove_all reports failures without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// HMAC-SHA256(key, data) as lower-case hex, computed by python3's hmac.
inline std::string python_hmac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
                               const std::filesystem::path& work) {
  const auto in = work / "hmac-input.hex";
  {
    // The enclosing scope closes and flushes the file before python3 reads it.
    std::ofstream f(in);
    // The script splits on whitespace into exactly two words, so empty key or data ends in the
    // exception below.
    f << to_hex(key.data(), key.size()) << "\n" << to_hex(data.data(), data.size()) << "\n";
  }
  const std::string cmd =
      "python3 -c \"import sys,hmac,hashlib;k,d=open(sys.argv[1]).read().split();"
      "print(hmac.new(bytes.fromhex(k),bytes.fromhex(d),hashlib.sha256).hexdigest())\" '" +
      in.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("python3 not available");
  char buf[128] = {};
  // popen succeeds once a shell starts, so a failing python3 shows only as missing output here.
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  if (!got) throw std::runtime_error("python3 gave no HMAC");
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace nwsim::test

/*
 * Gives each test a new directory under /tmp, points the fakes at it before the test body runs and
 * deletes it with its contents afterwards. The file helpers move raw bytes, so tests can inspect
 * or alter what the core stored. The shell helper collects the standard output of outside tools,
 * which lets digests be checked by an implementation other than the core's.
 */
#include "gk_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gk_fakes.h"

namespace gktest {

void FakePlatform::SetUp() {
  char tmpl[] = "/tmp/gk-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  gkfake::reset(dir_);
}

void FakePlatform::TearDown() { std::filesystem::remove_all(dir_); }

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  // A command that cannot be started yields an empty string, the same as one that prints nothing.
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string openssl_hmac(const std::vector<uint8_t> &key, const std::vector<uint8_t> &data, const std::string &dir) {
  const std::string path = dir + "/hmac-input";
  write_file(path, data);
  std::string out = run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(key) + " -r " + path);
  return out.substr(0, out.find(' '));
}

}  // namespace gktest

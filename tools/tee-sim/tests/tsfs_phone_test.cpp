// Enciphered files of the trusted file system in the whole simulated phone:
// a secure program (tsfs_probe) writes and reads them through the real
// secure storage service, the gate's TZ_vfs and the normal world's file
// service; the test checks the stored names and contents in the data
// directory with the openssl command line under the space's key, computed
// with python3's hmac from the phone's device secret, and reads them
// back after a restart of the whole phone, one of them altered on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <l4host/launcher.h>

#include "nw/normal_world.h"
#include "phone_boot.h"
#include "phone_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace teesim::testsupport;

// The files the probe writes: program path, size, pattern seed and the
// range rewritten in place afterwards (length 0: none).
struct FileCase {
  std::string path, dir, name; // dir and name as they land under the space's root
  int size, seed, offset, length;
};
const FileCase kFiles[] = {
    {"note", "", "note", 5, 1, 0, 0},               // small
    {"/L2/big.bin", "", "big.bin", 70001, 2, 0, 0}, // three write chunks, odd length
    {"mid.bin", "", "mid.bin", 1000, 3, 333, 77},   // rewritten at an unaligned offset
    {"/L2/sub/k", "sub", "k", 300, 4, 0, 0},        // one-character name in a subdirectory
};
constexpr int kAlteredAt = 500; // a byte of mid.bin changed on disk

// The probe's content rule: byte i is pattern(seed, i), of the rewritten
// range pattern(seed + 100, i).
uint8_t pattern(int seed, int i) { return static_cast<uint8_t>((i * 131 + seed * 29 + (i >> 8)) & 0xFF); }
Bytes plain_of(const FileCase &f) {
  Bytes b(static_cast<size_t>(f.size));
  for (int i = 0; i < f.size; ++i)
    b[i] = i >= f.offset && i < f.offset + f.length ? pattern(f.seed + 100, i) : pattern(f.seed, i);
  return b;
}
std::string spec_of(const FileCase &f) {
  std::string s = f.path + ":" + std::to_string(f.size) + ":" + std::to_string(f.seed);
  if (f.length > 0)
    s += ":" + std::to_string(f.offset) + ":" + std::to_string(f.length);
  return s;
}

// The key of storage space "tee_03", computed independently: key number 5
// of the key library (tee_00 has number 2) under the device secret in the
// phone's data directory, one HMAC-SHA256 block.
std::string space_key_hex(const std::filesystem::path &data) {
  return run("python3 -c \"import hmac,hashlib;s=open('" + (data / "device-secret").string() +
             "','rb').read();"
             "print(hmac.new(s,b'skey'+(5).to_bytes(4,'big')+bytes([0]),hashlib.sha256)"
             ".hexdigest())\"");
}

// The counter block of a file position: 12 zero bytes, then position div 16
// as a big-endian 32-bit number.
std::string counter_hex(uint32_t position) {
  const uint32_t b = position / 16;
  const uint8_t c[16] = {
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)};
  return hex(c, 16);
}

class TsfsPhone : public PhoneFixture {
protected:
  TsfsPhone() : PhoneFixture(TEE_SIM_CONFIG, "tee-sim-tsfs-") {}
  // The phone's own configuration and the probe, as a user of the file
  // system holds it: its space "tee_03", a level-1 space, TZ_vfs and the
  // services every program has.
  std::string extra_programs() const override {
    std::string specs;
    for (const FileCase &f : kFiles)
      specs += ", \"" + spec_of(f) + "\"";
    std::string extra;
    for (const std::string mode : {"write", "read"})
      extra += R"(    {"name": "tsfs_)" + mode + R"(", "executable": ")" TSFS_PROBE_EXE R"(", "args": [")" + mode +
               "\"" + specs + R"(], "phase": 9, "on_demand": true,
     "caps": [{"name": "sst_tsfs", "gate": "sst_tee_03"}, {"name": "sst_l1", "gate": "sst_l1_tee_03"},
              {"name": "TZ_vfs", "gate": "tzvfs"}, )" +
               kSvcCaps + "]},\n";
    return extra;
  }
  // Starts the probe from this thread (a program dies with the thread that
  // started it) and gives back what it printed.
  std::vector<std::string> probe(const std::string &name) {
    EXPECT_TRUE(phone->launcher().start_program(name));
    const int code = phone->launcher().wait_exit(name, 60000);
    std::vector<std::string> lines = phone->launcher().console(name);
    lines.push_back("exit " + std::to_string(code));
    return lines;
  }
  fs::path space_dir() const { return dir / "data" / "fs" / "data" / "kvb" / "tee_03"; }

  // AES-256-CTR by the openssl tool under the space key from counter block iv.
  Bytes openssl_ctr(const std::string &key, const std::string &iv, const Bytes &plain) {
    const fs::path in = dir / "plain.bin", out = dir / "cipher.bin";
    write_bytes(in, plain);
    const std::string cmd =
        "openssl enc -aes-256-ctr -nosalt -K " + key + " -iv " + iv + " -in " + in.string() + " -out " + out.string();
    EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
    return read_bytes(out);
  }
  std::string stored_name(const std::string &key, const std::string &name) {
    const Bytes c = openssl_ctr(key, counter_hex(0), Bytes(name.begin(), name.end()));
    return hex(c.data(), c.size());
  }
};

std::string joined(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines)
    s += l + "\n";
  return s;
}

TEST_F(TsfsPhone, EncipheredFilesEqualOpensslAndSurviveARestart) {
  boot();
  // The probe checks the initialisation results itself, writes every file
  // and reads it back identically.
  const auto wrote = probe("tsfs_write");
  ASSERT_GE(wrote.size(), 2u);
  ASSERT_EQ(wrote[wrote.size() - 2], "tsfs ok") << joined(wrote) << logs();
  EXPECT_EQ(wrote.back(), "exit 0");

  const std::string key = space_key_hex(dir / "data");
  ASSERT_EQ(key.size(), 64u) << key;
  // Exactly the enciphered names land in the space's directory; the
  // directory part of a path stays plain.
  std::set<fs::path> want_entries, entries;
  for (const FileCase &f : kFiles) {
    const std::string name = stored_name(key, f.name);
    EXPECT_EQ(name.size(), 2 * f.name.size());
    want_entries.insert(fs::path(f.dir) / name);
    if (!f.dir.empty())
      want_entries.insert(f.dir);
  }
  for (const auto &e : fs::recursive_directory_iterator(space_dir()))
    entries.insert(fs::relative(e.path(), space_dir()));
  EXPECT_EQ(entries, want_entries);

  for (const FileCase &f : kFiles) {
    SCOPED_TRACE(f.path);
    const fs::path stored = space_dir() / f.dir / stored_name(key, f.name);
    const Bytes plain = plain_of(f);
    const Bytes content = read_bytes(stored);
    ASSERT_EQ(content.size(), plain.size()); // no header, no trailer
    // The whole file is the counter-mode stream from block 0 ...
    EXPECT_EQ(content, openssl_ctr(key, counter_hex(0), plain));
    // ... and a range from its aligned start is enciphered from the counter
    // block of that position.
    if (f.length > 0) {
      const int from = f.offset / 16 * 16, to = f.offset + f.length;
      const Bytes range(plain.begin() + from, plain.begin() + to);
      EXPECT_EQ(Bytes(content.begin() + from, content.begin() + to), openssl_ctr(key, counter_hex(from), range));
    }
  }

  // Alter one stored byte: there is no integrity check, so that byte alone
  // reads back changed and every length holds, after a restart.
  const FileCase &mid = kFiles[2];
  const fs::path mid_file = space_dir() / stored_name(key, mid.name);
  Bytes altered = read_bytes(mid_file);
  ASSERT_GT(altered.size(), size_t(kAlteredAt));
  altered[kAlteredAt] ^= 0x5A;
  write_bytes(mid_file, altered);

  restart();
  const auto read = probe("tsfs_read");
  std::vector<std::string> want;
  for (const FileCase &f : kFiles)
    want.push_back(&f == &mid ? f.path + " differs at " + std::to_string(kAlteredAt) + " (" + std::to_string(f.size) +
                                    " bytes)"
                              : f.path + " ok");
  want.insert(want.end(), {"tsfs done", "exit 0"});
  EXPECT_EQ(read, want) << logs();
}

} // namespace

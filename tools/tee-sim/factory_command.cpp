/*
 * Parses one factory step from the command line and carries it out on a data directory. The image
 * step signs a program and puts the result into the file tree; the certificate and counter steps
 * open the RPMB image file, call provision_rpmb() on it and then read or write through RpmbBlocks.
 * Inputs are checked before the destination is touched, so a refused name, option or file changes
 * nothing there. Errors travel as exceptions to factory_main(), which prints the reason and picks
 * the exit code: 2 with the help text for Usage, 1 for the others.
 */
#include "factory_command.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "nw/normal_world.h"
#include "nw/rpmb_device.h"
#include "rpmb_blocks.h"

namespace teesim {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr size_t kBlock = 256;
// With its length block a certificate fills at most ten blocks, which is the spacing in the table
// below: for tee_01 the root takes 512 to 521, the signing certificate 522 to 531, and the counter
// sits at 532. A larger limit would run into the next entry.
constexpr size_t kCertMax = 9 * kBlock;
constexpr size_t kImageMax = 64u << 20;

// Blocks of "l1_system" (its RPMB offset is 0): root length, signing
// length and counter of each program with certificates.
struct CertBlocks {
  uint16_t root_len, sign_len, counter;
};
const std::map<std::string, CertBlocks> kCertBlocks = {
    {"tee_01", {512, 522, 532}}, {"tee_02", {640, 650, 660}},     {"tee_03", {768, 778, 788}},
    {"tee_04", {896, 906, 916}}, {"tee_05", {1024, 1034, 1044}},
};

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Marks a mistake in the command line itself. It is also a std::exception, so factory_main() must
// catch it before the general handler.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f)
    throw Failure("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::map<std::string, std::string> options(const std::vector<std::string> &args, size_t from,
                                           std::initializer_list<const char *> names) {
  std::map<std::string, std::string> out;
  for (size_t i = from; i < args.size(); i += 2) {
    bool known = false;
    for (const char *n : names)
      known = known || args[i] == n;
    // Catches a name without its value: with the step at 0 and a lone name at 1, i + 1 equals the
    // size 2 and args[i + 1] would lie outside the vector. A name given twice keeps its last
    // value.
    if (!known || i + 1 >= args.size())
      throw Usage("unknown or incomplete option " + args[i]);
    out[args[i]] = args[i + 1];
  }
  // Every listed name is mandatory, so callers can use operator[] on the result without creating
  // empty entries.
  for (const char *n : names)
    if (!out.count(n))
      throw Usage(std::string("missing ") + n);
  return out;
}

void check_image_name(const std::string &name) {
  // The length is tested first, so name[5] exists. The name becomes a directory in the destination
  // path, hence the exact match.
  if (name.size() != 6 || name.compare(0, 5, "tee_0") != 0 || name[5] < '0' || name[5] > '6')
    throw Failure("the image name " + name + " is not one of tee_00..tee_06");
}

} // namespace

Bytes sign_image(const Bytes &program, uint8_t counter, const std::string &key_pem) {
  FILE *f = std::fopen(key_pem.c_str(), "r");
  if (f == nullptr)
    throw Failure("cannot read " + key_pem);
  EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_get_size(key) != 256) {
    // EVP_PKEY_free accepts null, so a failed parse and a key of the wrong kind share this path.
    EVP_PKEY_free(key);
    throw Failure(key_pem + " holds no RSA-2048 private key");
  }
  Bytes out = program;
  // Appended before signing, so the signature covers the counter too, and another counter needs a
  // new signature.
  out.insert(out.end(), {counter, 0, 0, 0});
  size_t sig_len = 256;
  Bytes sig(sig_len);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, sig.data(), &sig_len, out.data(), out.size()) == 1 && sig_len == 256;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok)
    throw Failure("signing failed");
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

namespace {

void install(const fs::path &dest, const Bytes &bytes) {
  fs::create_directories(dest.parent_path());
  const fs::path tmp = dest.string() + ".new";
  {
    // The inner scope closes the stream before the rename. The explicit flush reports a write
    // error that the destructor would swallow, and renaming a finished neighbour file means `dest`
    // never holds half an image.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
      throw Failure("cannot write " + tmp.string());
  }
  fs::rename(tmp, dest);
}

const CertBlocks &cert_blocks(const std::string &name) {
  const auto it = kCertBlocks.find(name);
  if (it == kCertBlocks.end())
    throw Failure(name + " keeps no certificates in RPMB (only tee_01..tee_05 do)");
  return it->second;
}

Bytes certificate(const std::string &path) {
  Bytes der = read_file(path);
  if (der.empty() || der.size() > kCertMax)
    throw Failure(path + ": a certificate is 1 to 2304 bytes of DER");
  const unsigned char *p = der.data();
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it parsed; p must end at the last byte, so trailing data or a
  // second certificate is refused.
  const bool whole = x != nullptr && p == der.data() + der.size();
  X509_free(x);
  if (!whole)
    throw Failure(path + " is not one DER certificate");
  return der;
}

void check(uint16_t rc, const std::string &what) {
  if (rc != 0)
    throw Failure(what + " failed (RPMB result " + std::to_string(rc) + ")");
}

nwsim::RpmbDevice open_rpmb(const std::string &data_dir) {
  return nwsim::RpmbDevice(fs::path(data_dir) / "rpmb.img", nwsim::NormalWorldConfig{}.rpmb_blocks);
}

} // namespace

void factory_usage() {
  std::fprintf(stderr, "usage: tee-sim factory image --name N --in FILE --key PEM --counter C [--data DIR]\n"
                       "       tee-sim factory image-certs --name N --root DER --sign DER [--data DIR]\n"
                       "       tee-sim factory image-counter --name N [--data DIR]\n"
                       "  Provisioning steps on an idle data directory. N is tee_00..tee_06 (certificates and\n"
                       "  counters: tee_01..tee_05); C is 0..255.\n");
}

int factory_main(const std::string &data_dir, const std::vector<std::string> &args) {
  try {
    if (args.empty())
      throw Usage("no step");
    const std::string &step = args[0];
    if (step == "--help" || step == "-h") {
      factory_usage();
      return 0;
    }
    if (step == "image") {
      auto o = options(args, 1, {"--name", "--in", "--key", "--counter"});
      check_image_name(o["--name"]);
      char *end = nullptr;
      // Base 0 takes decimal, 0x hexadecimal and octal, so 010 means 8. A text like -1 wraps to a
      // huge value and fails the bound of 255.
      const unsigned long counter = std::strtoul(o["--counter"].c_str(), &end, 0);
      if (o["--counter"].empty() || *end != '\0' || counter > 255)
        throw Failure("the counter " + o["--counter"] + " is not 0..255");
      const Bytes program = read_file(o["--in"]);
      // 260 is the 4 counter bytes plus the 256 signature bytes: the limit applies to the stored
      // file, not to the input.
      if (program.empty() || program.size() + 260 > kImageMax)
        throw Failure(o["--in"] + ": an image is 1 byte to 64 MiB with its counter and signature");
      const fs::path dest = fs::path(data_dir) / "fs" / "data" / "kvb" / o["--name"] / "tee";
      install(dest, sign_image(program, static_cast<uint8_t>(counter), o["--key"]));
      std::printf("image %s: %zu bytes, counter %lu, installed as %s\n", o["--name"].c_str(), program.size(), counter,
                  dest.c_str());
      return 0;
    }
    if (step == "image-certs") {
      auto o = options(args, 1, {"--name", "--root", "--sign"});
      const CertBlocks &b = cert_blocks(o["--name"]);
      const Bytes root = certificate(o["--root"]), sign = certificate(o["--sign"]);
      nwsim::RpmbDevice rpmb = open_rpmb(data_dir);
      provision_rpmb(rpmb, data_dir);
      RpmbBlocks blocks(rpmb);
      for (auto [len_block, der] : {std::pair{b.root_len, &root}, std::pair{b.sign_len, &sign}}) {
        // One block for the length, then the DER rounded up to whole blocks and zero-filled. For
        // 700 bytes, (700 + 255) / 256 is 3, so the buffer is 256 + 768 = 1024 bytes and goes out
        // as 4 blocks.
        Bytes data(kBlock + (der->size() + kBlock - 1) / kBlock * kBlock, 0);
        const uint32_t n = static_cast<uint32_t>(der->size());
        // The length is stored little-endian: 700 is 0x2BC and becomes BC 02 00 00.
        for (int i = 0; i < 4; ++i)
          data[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
        std::memcpy(data.data() + kBlock, der->data(), der->size());
        check(blocks.write(len_block, data.data(), data.size() / kBlock), "writing the certificate blocks");
      }
      std::printf("image-certs %s: root %zu bytes, signing %zu bytes\n", o["--name"].c_str(), root.size(),
                  sign.size());
      return 0;
    }
    if (step == "image-counter") {
      auto o = options(args, 1, {"--name"});
      const CertBlocks &b = cert_blocks(o["--name"]);
      nwsim::RpmbDevice rpmb = open_rpmb(data_dir);
      provision_rpmb(rpmb, data_dir);
      RpmbBlocks blocks(rpmb);
      uint8_t block[kBlock];
      check(blocks.read(b.counter, block, 1), "reading the counter block");
      // Little-endian again: 05 01 00 00 reads as 261. The top byte is widened first, because
      // shifting it as an int could reach the sign bit.
      const uint32_t counter = block[0] | block[1] << 8 | block[2] << 16 | static_cast<uint32_t>(block[3]) << 24;
      std::printf("%s counter %u\n", o["--name"].c_str(), counter);
      return 0;
    }
    throw Usage("unknown step " + step);
  } catch (const Usage &e) {
    std::fprintf(stderr, "tee-sim factory: %s\n", e.what());
    factory_usage();
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tee-sim factory: %s\n", e.what());
    return 1;
  }
}

} // namespace teesim

// The image service in the whole phone, through a harness client of
// "SDNamespace": signed images with their certificates in RPMB (made with
// python's cryptography and signed by the openssl command line), the boot
// file system's default images, and the requests it must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <l4host/l4.h>

#include "image_query.h"
#include "phone_fixture.h"
#include "rpmb_client.h"

namespace {

namespace fs = std::filesystem;
using namespace teesim::testsupport;

using Answer = simboot::NsAnswer;
using simboot::ns_request;
enum : uint32_t { kQuery = simboot::kNsQuery, kRegister = simboot::kNsRegister, kUnlink = simboot::kNsUnlink,
                  kLink = simboot::kNsLink };

// Dataspaces come in whole pages: the image, then zeros to the page's end.
bool holds(const Answer &a, const Bytes &image) {
  const size_t pages = (image.size() + 4095) / 4096 * 4096;
  if (image.empty() || a.bytes.size() != pages || a.ds_size != static_cast<long>(pages))
    return false;
  return std::equal(image.begin(), image.end(), a.bytes.begin()) &&
         std::all_of(a.bytes.begin() + static_cast<long>(image.size()), a.bytes.end(), [](uint8_t b) { return b == 0; });
}

Answer query(const std::string &name, const char *cap = "SDNamespace") { return simboot::ns_query(name, cap); }

class ImagePhone : public PhoneFixture {
protected:
  ImagePhone() : PhoneFixture(TEE_SIM_CONFIG, "tee-sim-image-") {}
  std::string extra_programs() const override {
    return R"(    {"name": "secure_client", "caps": [{"name": "SDNamespace", "gate": "sdns"},
       {"name": "SDReader", "gate": "sdns", "rights": "rs"},
       {"name": "sst_l1_client", "gate": "sst_l1_system"}, )" +
           kSvcCaps + "]},\n";
  }
  void SetUp() override {
    PhoneFixture::SetUp();
    ASSERT_EQ(0, sh("python3 " IMAGE_CERTS_PY " " + (dir / "certs").string()));
  }
  fs::path space(const std::string &name) const { return dir / "data" / "fs" / "data" / "kvb" / name; }
  // P1 || counter, 0, 0, 0 || RSA-2048 PKCS #1 v1.5 over SHA-256 of both, by openssl.
  Bytes signed_image(const Bytes &program, uint8_t counter, const std::string &key) {
    Bytes data = program;
    data.insert(data.end(), {counter, 0, 0, 0});
    write_bytes(dir / "signed.bin", data);
    EXPECT_EQ(0, sh("openssl dgst -sha256 -sign " + (dir / "certs" / key).string() + " -out " +
                    (dir / "sig.bin").string() + " " + (dir / "signed.bin").string()));
    const Bytes sig = read_bytes(dir / "sig.bin");
    data.insert(data.end(), sig.begin(), sig.end());
    return data;
  }
  void install(const std::string &name, const Bytes &file) {
    fs::create_directories(space(name));
    write_bytes(space(name) / "tee", file);
  }
  // The certificates of tee_01 at their RPMB blocks of "l1_system".
  void store_certs(const std::string &root, const std::string &sign) {
    as_secure_client([&] {
      ASSERT_EQ(0, rpmb_open());
      for (auto [len_block, file] : {std::pair{512u, root}, std::pair{522u, sign}}) {
        const Bytes der = read_bytes(dir / "certs" / (file + ".der"));
        unsigned char block[256] = {};
        const uint32_t n = static_cast<uint32_t>(der.size());
        std::memcpy(block, &n, 4);
        ASSERT_EQ(0, rpmb_write_block(len_block, block));
        for (uint32_t off = 0, b = len_block + 1; off < n; off += 256, ++b) {
          std::memset(block, 0, sizeof block);
          std::memcpy(block, der.data() + off, std::min<uint32_t>(256, n - off));
          ASSERT_EQ(0, rpmb_write_block(b, block));
        }
      }
      rpmb_close();
    });
  }
  uint32_t stored_counter(uint32_t block) {
    uint32_t v = 0;
    as_secure_client([&] {
      unsigned char b[256] = {};
      if (rpmb_open() == 0 && rpmb_read_block(block, b) == 0)
        std::memcpy(&v, b, 4);
      rpmb_close();
    });
    return v;
  }
  // The secure log reaches the normal world a little after the request.
  bool logged(const std::string &text) {
    for (int i = 0; i < 200; ++i) {
      if (logs().find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  Bytes rom(const std::string &name) { return read_bytes(fs::path(ZQNAND_ROM_DIR) / "rom" / name); }
};

TEST_F(ImagePhone, ServesVerifiedImagesAndFallsBackToBootFiles) {
  const Bytes program(70000, 0x7e);
  install("tee_01", signed_image(program, 2, "sign.key"));
  install("tee_04", Bytes{}); // empty
  install("tee_02", signed_image(program, 1, "sign.key")); // not under the built-in key
  boot();
  fs::remove(space("tee_05") / "tee"); // the application's image, installed by the boot
  store_certs("root", "sign");
  as_secure_client([&] {
    const Answer a = query("tee_01");
    EXPECT_EQ(0, a.label);
    EXPECT_TRUE(holds(a, program)) << a.ds_size;

    const Answer b = query("tee_03"); // no file: the boot file
    EXPECT_EQ(0, b.label);
    EXPECT_TRUE(holds(b, rom("default_loader_tee_03")));

    const Answer c = query("tee_05"); // no file, no boot file
    EXPECT_EQ(-5, c.label);
    EXPECT_EQ(-5, query("tee_05").label);

    const Answer d = query("tee_04"); // an empty file fails and falls back
    EXPECT_EQ(0, d.label);
    EXPECT_TRUE(holds(d, rom("default_loader_tee_04")));
    EXPECT_TRUE(holds(query("tee_02"), rom("default_loader_tee_02"))); // refused signature
    EXPECT_TRUE(holds(query("tee_06"), rom("default_loader_tee_06"))); // no certificates
  });
  EXPECT_EQ(2u, stored_counter(532));
  EXPECT_TRUE(logged("|| Load TEE(tee_05) failed")) << logs();
  EXPECT_TRUE(logged("get file size failed  :filename tee=0"));
  EXPECT_TRUE(logged("=====rpmb-counter=0===image-counter=2="));
  EXPECT_EQ(logs().find("|| Load TEE's{tee_05} defaultloader failed"), std::string::npos);

  // A lower counter is refused once the higher one is stored.
  install("tee_01", signed_image(program, 1, "sign.key"));
  as_secure_client([&] { EXPECT_TRUE(holds(query("tee_01"), rom("default_loader_tee_01"))); });
  EXPECT_TRUE(logged("image is an old one!"));
}

TEST_F(ImagePhone, RefusesBadRequestsAndKeepsServing) {
  // An image file past the 64 MiB limit (sparse: nothing of it is read).
  install("tee_04", Bytes{1});
  fs::resize_file(space("tee_04") / "tee", (64u << 20) + 1);
  boot();
  as_secure_client([&] {
    struct Case {
      const char *what;
      uint32_t op, len;
      std::string body;
      long proto, expect;
    } cases[] = {
        {"a path", kQuery, 4, "../x", L4RE_PROTO_NAMESPACE, -2},
        {"a name past the spaces", kQuery, 6, "tee_07", L4RE_PROTO_NAMESPACE, -2},
        {"a 300-byte name", kQuery, 300, std::string(240, 'a'), L4RE_PROTO_NAMESPACE, -2},
        {"a length past the message", kQuery, 200, "tee_03", L4RE_PROTO_NAMESPACE, -2},
        {"a huge length word", kQuery, 0xFFFFFFF0u, "tee_03", L4RE_PROTO_NAMESPACE, -2},
        {"a prefix of a name", kQuery, 5, "tee_03", L4RE_PROTO_NAMESPACE, -2},
        {"register", kRegister, 0, "", L4RE_PROTO_NAMESPACE, 0},
        {"unlink", kUnlink, 0, "", L4RE_PROTO_NAMESPACE, 0},
        {"link", kLink, 0, "", L4RE_PROTO_NAMESPACE, 0},
        {"an unknown opcode", 4, 0, "", L4RE_PROTO_NAMESPACE, -38},
        {"another protocol", kQuery, 6, "tee_03", L4RE_PROTO_DATASPACE, -39},
        {"meta: interfaces", 0, 0, "", L4_PROTO_META, 0},
        {"meta: supports the name space", 2, L4RE_PROTO_NAMESPACE, "", L4_PROTO_META, 1},
        {"meta: supports nothing else", 2, L4RE_PROTO_DATASPACE, "", L4_PROTO_META, 0},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(c.expect, ns_request("SDNamespace", c.op, c.len, c.body, c.proto).label);
    }
    for (uint32_t op : {kRegister, kUnlink, kLink}) // without the write right
      EXPECT_EQ(-1, ns_request("SDReader", op, 0, "").label);
    // A name with its terminating zero counts as the name.
    EXPECT_EQ(0, ns_request("SDNamespace", kQuery, 7, std::string("tee_03\0", 7)).label);
    EXPECT_EQ(0, query("tee_03").label);
    EXPECT_EQ(0, query("tee_03", "SDReader").label);
    EXPECT_TRUE(holds(query("tee_04"), rom("default_loader_tee_04")));
  });
  EXPECT_TRUE(logged("Initialize File System failed{(not a program name)}"));
  EXPECT_TRUE(logged("get file size failed  :filename tee=67108865"));
  EXPECT_EQ(logs().find("Initialize File System failed{../x}"), std::string::npos);
}

// Phase 2: every application starts from the image the service handed
// out; a refused image starts nothing and the boot still completes.
TEST_F(ImagePhone, ApplicationsStartFromTheirImages) {
  const fs::path fp_file = space("tee_05") / "tee";
  boot([&] {
    // The boot has installed the build's signed image; tamper with it.
    Bytes tampered = read_bytes(fp_file);
    ASSERT_GT(tampered.size(), 1000u);
    tampered[500] ^= 0x40;
    write_bytes(fp_file, tampered);
  });
  EXPECT_FALSE(phone->launcher().running("fp_ta"));
  for (const char *app : {"tee_app_2", "tee_app_3", "tee_app_4", "tee_app_5", "tee_app_6"})
    EXPECT_TRUE(phone->launcher().running(app)) << app;
  EXPECT_TRUE(logged("|| Load TEE(tee_05) failed"));
  EXPECT_TRUE(logged("call verify_sign to verify FP-SERVER failed"));

  restart(); // a stale image is replaced at boot
  EXPECT_TRUE(read_bytes(fp_file) == read_bytes(TEE_SIM_FP_IMAGE));
  EXPECT_TRUE(phone->launcher().running("fp_ta"));
}

} // namespace

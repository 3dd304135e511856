// The initialisation flow past its check, which the fixed statuses never
// pass: the request layer's test hook reports "not initialised", records
// every request and can fail one kind. The certificates file's JSON
// verdicts are compared with python3's json module.
#include "kvb_commands.h"
#include "kvb_parser.h"
#include "kvb_request.h"
#include "kvb_request_seam.h"
#include "kvb_utils.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Sent {
  kvb_req kind;
  uint32_t target, property;
  std::string data, sign;
};

std::vector<Sent> g_sent;
std::map<kvb_req, uint32_t> g_fail; // kinds that report another status

uint32_t record(kvb_req kind, const req_data *req, uint32_t fixed) {
  g_sent.push_back({kind, req->target, req->property,
                    std::string(reinterpret_cast<const char *>(req->data), req->data ? req->len : 0),
                    std::string(reinterpret_cast<const char *>(req->sign_data), req->sign_data ? req->sign_len : 0)});
  if (auto f = g_fail.find(kind); f != g_fail.end())
    return f->second;
  return kind == kvb_req::check_init ? KVB_NOT_INIT : fixed;
}

const char k_certs[] = R"({"config.sign": "c2lnbmVk", "tee.kvb.root.cert": "KVB-ROOT",
  "tee.1.root.cert": "ROOT-1", "tee.1.sign.cert": "SIGN-1", "tee.2.root.cert": "ROOT-2", "tee.2.sign.cert": "SIGN-2"})";

class InitFlow : public ::testing::Test {
protected:
  void SetUp() override {
    kvb_register_parsers();
    g_sent.clear();
    g_fail.clear();
    kvb_set_request_hook(record);
    _dir = fs::temp_directory_path() / ("kvb-init-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(_dir);
    fs::create_directories(_dir);
  }
  void TearDown() override {
    kvb_set_request_hook(nullptr);
    kvb_set_log_file(nullptr);
    fs::remove_all(_dir);
  }
  void put(const std::string &name, const std::string &text) {
    std::ofstream(_dir / name, std::ios::binary | std::ios::trunc) << text;
  }
  void standard(const std::string &cfg = "tee.init.flag=1\ntee.cert.flag=1\n") {
    put("factory.cfg", cfg);
    put("factory.certs", k_certs);
  }
  // The flow's result and what it printed.
  std::pair<int, std::string> run(const fs::path &dir = {}) {
    testing::internal::CaptureStdout();
    const int r = kvb_init_flow((dir.empty() ? _dir : dir).c_str());
    return {r, testing::internal::GetCapturedStdout()};
  }
  std::vector<Sent> of(kvb_req kind) const {
    std::vector<Sent> out;
    for (const Sent &s : g_sent)
      if (s.kind == kind)
        out.push_back(s);
    return out;
  }
  fs::path _dir;
};

TEST_F(InitFlow, ImportsWhatTheConfigurationSelects) {
  standard("tee.init.flag=11\ntee.cert.flag=11\nifaa.security.level=32\n");
  put("tee1_prikey.pem", "-----BEGIN RSA PRIVATE KEY-----\nkey\n");
  const auto [r, out] = run();
  EXPECT_EQ(r, 0);
  EXPECT_NE(out.find("UNLOCK SUCCESS!\nSUCCESS!\n"), std::string::npos) << out;

  const auto config = of(kvb_req::import_config);
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].data, "tee.init.flag=11\ntee.cert.flag=11\nifaa.security.level=32\n");
  EXPECT_EQ(config[0].sign, "c2lnbmVk");
  const auto ids = of(kvb_req::generate_identity);
  // KVB uuid and ek, instance 1's uuid, instance 2's uuid and ek.
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[2].target, 0xa0000002u);
  EXPECT_EQ(ids[3].target, 0xa0000003u);
  const auto key = of(kvb_req::import_prikey);
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(key[0].target, 0xa0000002u);
  EXPECT_EQ(key[0].property, 0xb0000002u);
  EXPECT_EQ(key[0].data, "-----BEGIN RSA PRIVATE KEY-----\nkey\n");
  const auto certs = of(kvb_req::import_cert);
  ASSERT_EQ(certs.size(), 5u);
  const std::tuple<uint32_t, uint32_t, const char *> expected[] = {
      {0xa0000001, 0xb0000001, "KVB-ROOT"}, {0xa0000002, 0xb0000001, "ROOT-1"}, {0xa0000002, 0xb0000002, "SIGN-1"},
      {0xa0000003, 0xb0000001, "ROOT-2"},   {0xa0000003, 0xb0000002, "SIGN-2"},
  };
  for (size_t i = 0; i < certs.size(); ++i) {
    EXPECT_EQ(certs[i].target, std::get<0>(expected[i]));
    EXPECT_EQ(certs[i].property, std::get<1>(expected[i]));
    EXPECT_EQ(certs[i].data, std::get<2>(expected[i]));
  }
  EXPECT_EQ(of(kvb_req::import_end).size(), 1u);
  EXPECT_EQ(g_sent.back().kind, kvb_req::unlock);
}

TEST_F(InitFlow, OneThenZeroSelectsInstanceTwoOnly) {
  standard("tee.init.flag=10\ntee.cert.flag=10\n");
  const auto [r, out] = run();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out.find("generate TEE01"), std::string::npos);
  EXPECT_NE(out.find("---------------------------------------generate TEE02 uuid------------------------------------\n"
                     "---------------------------------------generate TEE02 ek--------------------------------------\n"),
            std::string::npos);
  const auto ids = of(kvb_req::generate_identity);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[2].target, 0xa0000003u);
  EXPECT_EQ(ids[3].target, 0xa0000003u);
  const auto certs = of(kvb_req::import_cert);
  ASSERT_EQ(certs.size(), 3u);
  EXPECT_EQ(certs[1].data, "ROOT-2");
}

TEST_F(InitFlow, PrivateKeyOnlyForSecurityLevel32) {
  for (const char *level : {"3", "320", "", "31"}) {
    g_sent.clear();
    standard(std::string("tee.init.flag=1\nifaa.security.level=") + level + "\n");
    EXPECT_EQ(run().first, 0) << level;
    EXPECT_TRUE(of(kvb_req::import_prikey).empty()) << level;
    EXPECT_EQ(of(kvb_req::generate_identity).size(), 4u) << level;
  }
  // Level 32 without the key file.
  standard("tee.init.flag=1\nifaa.security.level=32\n");
  const auto [r, out] = run();
  EXPECT_EQ(r, 3);
  EXPECT_NE(out.find("ERROR: \"" + _dir.string() + "/tee1_prikey.pem\" is NULL.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("FAILD!\nERROR_CODE: 0x0003 \n"), std::string::npos);
}

TEST_F(InitFlow, ConfigurationFileChoice) {
  // Nothing that ends in ".cfg" and is no directory.
  fs::create_directories(_dir / "dir.cfg");
  put("x.cfg.bak", "tee.init.flag=1\n");
  put(".cfg", "short name\n");
  auto [r, out] = run();
  EXPECT_EQ(r, 4);
  EXPECT_NE(out.find("ERROR: config file not found!\n"), std::string::npos);
  EXPECT_TRUE(of(kvb_req::import_config).empty());
  // The first name in sorted order.
  put("b.cfg", "from b\n");
  put("a.cfg", "from a\n");
  put("a.certs", k_certs);
  std::tie(r, out) = run();
  EXPECT_EQ(r, 0) << out;
  ASSERT_EQ(of(kvb_req::import_config).size(), 1u);
  EXPECT_EQ(of(kvb_req::import_config)[0].data, "from a\n");
}

TEST_F(InitFlow, MissingAndEmptyFiles) {
  put("f.cfg", "tee.init.flag=1\n");
  auto [r, out] = run();
  EXPECT_EQ(r, 3);
  EXPECT_NE(out.find("\"" + _dir.string() + "/f.certs\" is not exist\n"), std::string::npos);
  put("f.certs", "");
  std::tie(r, out) = run();
  EXPECT_EQ(r, 3);
  EXPECT_NE(out.find("ERROR: \"" + _dir.string() + "/f.certs\" cannot be empty .\n"), std::string::npos);
  put("f.cfg", "");
  std::tie(r, out) = run();
  EXPECT_EQ(r, 3);
  EXPECT_NE(out.find("ERROR: \"" + _dir.string() + "/f.cfg\" cannot be empty .\n"), std::string::npos);
}

TEST_F(InitFlow, JsonMembers) {
  put("f.cfg", "tee.cert.flag=1\n");
  const struct {
    const char *certs;
    const char *line;
  } cases[] = {
      {R"({"tee.1.root.cert": "R"})", "ERROR: get \"tee.kvb.root.cert\"  error.\n"},
      {R"({"tee.kvb.root.cert": 7})", "ERROR: get \"tee.kvb.root.cert\" value error.\n"},
      {R"({"TEE.KVB.ROOT.CERT": "R"})", "ERROR: get \"tee.kvb.root.cert\"  error.\n"}, // names are case-sensitive
      {R"({"tee.kvb.root.cert": "K", "tee.1.root.cert": null})", "ERROR: get \"tee.1.root.cert\" value error.\n"},
      {R"({"tee.kvb.root.cert": "K", "tee.1.root.cert": "R"})", "ERROR: get \"tee.1.sign.cert\"  error.\n"},
      {R"([1, 2])", "ERROR: get \"tee.kvb.root.cert\"  error.\n"},
  };
  for (const auto &c : cases) {
    put("f.certs", c.certs);
    const auto [r, out] = run();
    EXPECT_EQ(r, 3) << c.certs;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.certs << "\n" << out;
  }
  // The signing certificate's banner reaches standard output, not the log.
  put("f.certs", k_certs);
  const fs::path log = _dir / "run.log";
  kvb_set_log_file(log.c_str());
  const auto [r, out] = run();
  kvb_set_log_file(nullptr);
  EXPECT_EQ(r, 0);
  const char banner[] = "---------------------------------------import TEE01 sign.cert---------------------------------\n";
  EXPECT_NE(out.find(banner), std::string::npos);
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find(banner), std::string::npos);
  EXPECT_NE(logged.find("import TEE01 root.cert"), std::string::npos);
}

bool python_accepts(const fs::path &file) {
  const std::string cmd =
      "python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\"))' '" + file.string() + "' 2>/dev/null";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(InitFlow, CertificateFilesAcceptedAsPythonsJsonAcceptsThem) {
  put("f.cfg", "x=1\n");
  const std::string huge_member = std::string(R"({"tee.kvb.root.cert": ")") + std::string(4 << 20, 'A') + "\"}";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string fixtures[] = {
      k_certs,
      "{}",
      "[1, 2, {\"a\": null}]",
      "\"text\"",
      "  {\"a\": 1}  \n",
      "{\"a\": \"\\u00e9\\n\"}",
      "1e400",
      huge_member,
      deep,
      "{\"a\": }",
      "{'a': 1}",
      "{\"a\": 1,}",
      "{\"a\": 1} trailing",
      "{\"a\" 1}",
      "{\"a\": tru}",
      "nul",
      "{\"a\": \"unterminated}",
      "   \n",
      std::string(100000, '{'),
      std::string("\x01\xff\xfe\x00junk", 8),
  };
  int accepted = 0, refused = 0;
  for (const std::string &text : fixtures) {
    put("f.certs", text);
    const bool python = python_accepts(_dir / "f.certs");
    g_sent.clear();
    const auto [r, out] = run();
    const bool tool = out.find("ERROR: Format") == std::string::npos;
    EXPECT_EQ(tool, python) << text.substr(0, 60) << "\n" << out.substr(0, 2000);
    (python ? accepted : refused)++;
  }
  EXPECT_GE(accepted, 5);
  EXPECT_GE(refused, 5);
}

TEST_F(InitFlow, BinaryJunkConfiguration) {
  std::string junk;
  for (int i = 0; i < 4096; ++i)
    junk += static_cast<char>((i * 7919) & 0xff);
  put("junk.cfg", junk);
  put("junk.certs", k_certs);
  const auto [r, out] = run();
  // Nothing selected: the KVB server's own certificate only.
  EXPECT_EQ(r, 0) << out;
  EXPECT_EQ(of(kvb_req::import_cert).size(), 1u);
}

TEST_F(InitFlow, PathsOver127Characters) {
  const fs::path deep = _dir / std::string(100, 'd');
  fs::create_directories(deep);
  std::ofstream(deep / (std::string(30, 'b') + ".cfg")) << "x=1\n";
  const auto [r, out] = run(deep);
  EXPECT_EQ(r, 3);
  EXPECT_NE(out.find("is longer than 127 characters.\n"), std::string::npos) << out;
  EXPECT_TRUE(of(kvb_req::import_config).empty());
}

TEST_F(InitFlow, RequestFailuresStopTheFlow) {
  standard();
  const struct {
    kvb_req kind;
    uint32_t status;
    const char *line;
  } cases[] = {
      {kvb_req::import_config, 1, "FAILD!\nERROR_CODE: 0x0001 \n"},
      {kvb_req::import_end, 0xff0b, "FAILD!\nERROR_CODE: 0xff0b \n"},
      {kvb_req::check_init, KVB_INIT_DONE, "The init operation is already executed!\n"},
      {kvb_req::unlock, 1, "UNLOCK FAILED!\nERROR_CODE:0x0001\nSUCCESS!\n"},
  };
  for (const auto &c : cases) {
    g_fail = {{c.kind, c.status}};
    const auto [r, out] = run();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    if (c.kind == kvb_req::import_config || c.kind == kvb_req::import_end)
      EXPECT_EQ(r, static_cast<int>(c.status));
    else
      EXPECT_EQ(r, 0);
  }
}

} // namespace

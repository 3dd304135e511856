// The application's token MAC and random bytes in the whole phone: a
// secure-world harness task fetches the keymaster's per-boot key itself, and
// the MAC pv_generate_hmac writes is checked with the openssl command line
// under that key.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "km_client.h"
#include "phone_fixture.h"
#include "pv_platform/pv_platform.h"

namespace {

using namespace teesim::testsupport;

std::string openssl_hmac(const std::string& key_hex, const std::filesystem::path& file) {
    const std::string out = run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + key_hex + " " + file.string());
    const auto at = out.rfind(' ');
    return at == std::string::npos ? out : out.substr(at + 1);
}

class PvPlatformPhone : public PhoneFixture {
protected:
    PvPlatformPhone() : PhoneFixture(TEE_SIM_CONFIG, "pv-platform-") {}
    std::string extra_programs() const override {
        return R"(    {"name": "secure_client", "caps": [{"name": "keymaster_client", "gate": "kms"},
       {"name": "TZ_crypto", "gate": "crypto"}, )" +
               kSvcCaps + "]},\n";
    }
};

TEST_F(PvPlatformPhone, TokenMacUnderThePerBootKeyAndRandomBytes) {
    boot();
    uint8_t token[PV_AUTH_TOKEN_SIZE];
    for (uint32_t i = 0; i < PV_AUTH_TOKEN_SIZE; ++i) token[i] = static_cast<uint8_t>(i * 7 + 1);
    const uint64_t us = 5000000;
    for (int i = 0; i < 8; ++i) token[29 + i] = static_cast<uint8_t>(us >> (8 * i));
    unsigned char key[32] = {};
    uint32_t key_length = 0;
    int key_rc = -1;
    uint32_t mac_rc = 1, random_rc = 1, big_rc = 1;
    uint8_t random[64] = {};
    std::vector<uint8_t> big(20000, 0);
    as_secure_client([&] {
        key_rc = get_hmac_key(key, &key_length);
        mac_rc = pv_generate_hmac_authenticate(token);
        random_rc = pv_generate_random(random, sizeof random);
        big_rc = pv_generate_random(big.data(), static_cast<uint32_t>(big.size()));
    });
    ASSERT_EQ(key_rc, 0);
    ASSERT_EQ(key_length, 32u);
    ASSERT_EQ(mac_rc, PV_SUCCESS) << logs();
    EXPECT_EQ(hex(token + 29, 8), "0000000000001388");
    write_bytes(dir / "token", std::vector<uint8_t>(token, token + 37));
    EXPECT_EQ(openssl_hmac(hex(key, 32), dir / "token"), hex(token + 37, 32));

    // Random bytes: drawn, and not all the same (64 bytes of one value would
    // be a stuck generator); more than one engine request's worth works too.
    ASSERT_EQ(random_rc, PV_SUCCESS) << logs();
    EXPECT_GT(std::set<uint8_t>(random, random + sizeof random).size(), 8u);
    ASSERT_EQ(big_rc, PV_SUCCESS) << logs();
    EXPECT_GT(std::set<uint8_t>(big.begin() + 16384, big.end()).size(), 64u);
}

}  // namespace

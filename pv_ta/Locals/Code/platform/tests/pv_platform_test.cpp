// The application's platform services in one process: time on the secure
// timer model, AES-ECB against FIPS-197 and the openssl command line, the
// token timestamp, the algorithm heap hook, and the errors of a key or
// random service that cannot be reached.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <l4host/testing.h>

#include "crypto_primitives/ps_digest.h"
#include "hex_bytes.h"
#include "pv_platform/pv_platform.h"
#include "sec_time_model.h"

namespace {

using standins::testing::hex;
using standins::testing::unhex;

// Runs a shell command and gives back its standard output with trailing newlines and spaces cut
// off, so that the result compares equal to a bare hex string. A pipe that cannot be opened gives
// an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        // fgets delivers at most 255 characters at a time, so a longer line is joined from several
        // pieces.
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Installs a fresh timer model before each test and holds a reference to it while the test runs.
// Calls that need a task around them go through task_.run; the AES and HMAC tests call straight
// in.
class PvPlatform : public ::testing::Test {
protected:
    void SetUp() override { model_ = sim::Sec_time_model::install(); }
    std::shared_ptr<sim::Sec_time_model> model_;
    l4h::testing::TestTask task_{"fp_ta"};
};

TEST_F(PvPlatform, AesEcbMatchesFips197AndOpenssl) {
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } vectors[] = {
        // FIPS-197 C.1 and C.3.
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    // The key length selects the cipher: 16 bytes give AES-128 and 32 give AES-256. Decrypting the
    // result as well shows that both directions agree on the key, not just on the published
    // ciphertext.
    for (const auto& v : vectors) {
        const auto key = unhex(v.key), plain = unhex(v.plain);
        uint8_t out[16], back[16];
        ASSERT_EQ(pv_aes_encrypt(plain.data(), out, 16, key.data(), static_cast<uint32_t>(key.size())), PV_SUCCESS);
        EXPECT_EQ(hex(out, 16), v.cipher);
        ASSERT_EQ(pv_aes_decrypt(out, back, 16, key.data(), static_cast<uint32_t>(key.size())), PV_SUCCESS);
        EXPECT_EQ(hex(back, 16), v.plain);
    }

    // 32 bytes (two blocks, as the OTP copy), in place, against openssl.
    uint8_t data[32];
    // The factor 37 is odd, so the 32 bytes all differ (5, 42, 79, ... and 264 wraps to 8) and the
    // two blocks cannot encrypt to the same ciphertext.
    for (int i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(i * 37 + 5);
    // Taken before the encryption, which overwrites data in place.
    const std::string plain_hex = hex(data, 32);
    const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    ASSERT_EQ(pv_aes_encrypt(data, data, 32, key.data(), 16), PV_SUCCESS);
    // Without -nopad openssl would append a whole padding block and print 48 bytes. The width of
    // 64 keeps the 32 output bytes on one line, since xxd -p otherwise breaks after 30.
    const std::string expect = run("printf '" + plain_hex +
                                   "' | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 2b7e151628aed2a6abf7158809cf4f3c"
                                   " | xxd -p -c 64");
    EXPECT_EQ(hex(data, 32), expect);
}

TEST_F(PvPlatform, TokenMacRoutineMatchesRfc4231) {
    // pv_generate_hmac MACs a token's 37 bytes under the keymaster's 32-byte
    // key with psHmacSha2; no RFC 4231 case has those lengths, so the
    // routine itself is checked on cases 1, 2 and 6.
    const struct {
        std::string key, data, mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        uint8_t mac[32];
        // The return value is the number of MAC bytes written, so success is 32 and not
        // PV_SUCCESS. The lengths come from the strings' sizes, so nothing depends on a
        // terminating zero.
        ASSERT_EQ(psHmacSha2(reinterpret_cast<const unsigned char*>(c.key.data()), static_cast<uint32_t>(c.key.size()),
                             reinterpret_cast<const unsigned char*>(c.data.data()), static_cast<uint32_t>(c.data.size()),
                             mac, 32),
                  32);
        EXPECT_EQ(hex(mac, 32), c.mac) << c.data;
    }
}

TEST_F(PvPlatform, AesRefusesBadArguments) {
    uint8_t buf[32] = {}, key[16] = {};
    // A length that is no multiple of the 16-byte block is a parameter error, while a null pointer
    // or a wrong key length is the generic error; callers can tell the two apart.
    EXPECT_EQ(pv_aes_encrypt(buf, buf, 31, key, 16), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(pv_aes_decrypt(buf, buf, 17, key, 16), PV_ERROR_BAD_PARAMS);
    EXPECT_EQ(pv_aes_encrypt(nullptr, buf, 16, key, 16), PV_ERROR_GENERIC);
    EXPECT_EQ(pv_aes_encrypt(buf, nullptr, 16, key, 16), PV_ERROR_GENERIC);
    EXPECT_EQ(pv_aes_decrypt(buf, buf, 16, nullptr, 16), PV_ERROR_GENERIC);
    EXPECT_EQ(pv_aes_encrypt(buf, buf, 16, key, 15), PV_ERROR_GENERIC);
    // Zero blocks are a valid request with nothing to do, not an error.
    EXPECT_EQ(pv_aes_encrypt(buf, buf, 0, key, 16), PV_SUCCESS);
}

TEST_F(PvPlatform, TimestampAndSleepRunOnTheSecureTimer) {
    model_->set_mode(sim::Sec_time_model::Mode::Scripted);
    // The timer runs at 13 counts per microsecond, so 65000000 counts read as 5000000 us and
    // 65003250 as 5000250 us.
    model_->script({13u * 5000000u, 13u * 5000250u});
    task_.run([] {
        uint64_t t = 0;
        // The null call must not consume a scripted reading: the next call still has to see the
        // first of the two.
        EXPECT_EQ(pv_get_timestamp(nullptr), PV_ERROR_GENERIC);
        ASSERT_EQ(pv_get_timestamp(&t), PV_SUCCESS);
        EXPECT_EQ(t, 5000000u);
        ASSERT_EQ(pv_get_timestamp(&t), PV_SUCCESS);
        EXPECT_EQ(t, 5000250u);
    });
    // 2 counts per read: pv_sleep(1) waits 2 ms = 26000 counts = 13000 reads
    // after its start read (at 1300 counts = 100 us).
    model_->set_mode(sim::Sec_time_model::Mode::Virtual);
    model_->set_virtual_start(1300);
    // Drops the reads made so far, so that the count below belongs to the sleep alone.
    model_->reset_reads();
    task_.run([] { pv_sleep(1); });
    EXPECT_EQ(model_->counter_reads(), 1u + 13000u);
}

TEST_F(PvPlatform, TokenTimestampBecomesBigEndianMilliseconds) {
    uint8_t token[PV_AUTH_TOKEN_SIZE] = {};
    const uint64_t us = 5000000;
    // Stores the microseconds little-endian in bytes 29 to 36: 5000000 is 0x4C4B40, so the bytes
    // start 40 4B 4C. After conversion they hold 5000 ms = 0x1388, high byte first.
    for (int i = 0; i < 8; ++i) token[29 + i] = static_cast<uint8_t>(us >> (8 * i));
    // No keymaster here: the key cannot be had, which is 1010, and the token
    // keeps its MAC bytes; the timestamp is converted before the MAC.
    task_.run([&] { EXPECT_EQ(pv_generate_hmac_authenticate(token), PV_ERROR_GENERIC); });
    EXPECT_EQ(hex(token + 29, 8), "0000000000001388");
    for (uint32_t i = PV_AUTH_TOKEN_MAC_OFFSET; i < PV_AUTH_TOKEN_SIZE; ++i) EXPECT_EQ(token[i], 0) << i;
}

TEST_F(PvPlatform, RandomWithoutTheCryptoServiceGives1052) {
    uint8_t buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    task_.run([&] { EXPECT_EQ(pv_generate_random(buf, sizeof buf), PV_ERROR_TA_GENERATE_RANDOM); });
    // The missing buffer is reported with its own code, and this call runs outside the task.
    EXPECT_EQ(pv_generate_random(nullptr, 4), PV_ERROR_BAD_PARAMS);
}

TEST_F(PvPlatform, AlgorithmHeapFillsAndVersionText) {
    // The heap hook is global, so the previous one is kept and put back for the code that runs
    // after this test. The block is freed before the switch, by the heap that allocated it.
    const CplHeap* previous = cpl_set_heap(pv_algo_heap());
    auto* p = static_cast<uint8_t*>(cpl_malloc(5, 0x7E, "t", "t", 0));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p[i], 0x7E);
    cpl_free(p);
    cpl_set_heap(previous);
    auto* z = static_cast<uint8_t*>(pv_malloc(3));
    ASSERT_NE(z, nullptr);
    // The OR is zero only if the three bytes are zero, which shows that pv_malloc clears its
    // memory.
    EXPECT_EQ(z[0] | z[1] | z[2], 0);
    z = static_cast<uint8_t*>(pv_realloc(z, 64));
    ASSERT_NE(z, nullptr);
    pv_free(z);
    pv_free(nullptr);

    // The 0xAA fill makes a write past the requested length visible: a size of 2 yields '1' and
    // '.' and leaves the third byte alone.
    uint8_t v[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(pv_get_tee_version(v, 2), PV_SUCCESS);
    EXPECT_EQ(v[0], '1');
    EXPECT_EQ(v[1], '.');
    EXPECT_EQ(v[2], 0xAA);
    // A size larger than the text copies just its three characters. The fourth byte keeps 0xAA, so
    // no terminating zero is written and callers must not treat the result as a C string.
    EXPECT_EQ(pv_get_tee_version(v, 10), PV_SUCCESS);
    EXPECT_EQ(std::memcmp(v, "1.0", 3), 0);
    EXPECT_EQ(v[3], 0xAA);
}

}  // namespace

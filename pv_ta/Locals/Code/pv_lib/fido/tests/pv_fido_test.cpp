// The FIDO token: its items as an independent parser reads them, the
// length checks, the request's field limits, and no token leaving without a
// wrap.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fp_core/fp_ta_services.h"
#include "fp_ta_standins.h"
#include "hex_bytes.h"
#include "pv_fido/pv_fido.h"

namespace {

using standins::testing::hex;

// The command goes through the shell and its standard output is collected in pieces of up to 511
// characters, so longer lines are joined again. When the pipe can't be opened the result is an
// empty string. The exit status is ignored, so a parser that fails shows up only as text that
// differs from what the test expects.
std::string run(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (f == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    pclose(f);
    return out;
}

// Both lengths must fit the record's arrays, since the loops don't check them. Challenge bytes
// count up from 0xC0, and the AAID runs through the alphabet and starts again after 26 letters, so
// a 32-byte one ends in F. The ids and the timestamp have four different bytes each, which makes a
// wrong byte order visible.
pv_fido_uvt_input_t record(uint16_t challenge_length, uint16_t aaid_length) {
    pv_fido_uvt_input_t r{};
    r.result = 1;
    r.final_challenge_length = challenge_length;
    for (uint16_t i = 0; i < challenge_length; ++i) r.final_challenge[i] = static_cast<uint8_t>(0xC0 + i);
    r.aaid_length = aaid_length;
    for (uint16_t i = 0; i < aaid_length; ++i) r.aaid[i] = static_cast<uint8_t>('A' + i % 26);
    r.user_id = 0x11223344;
    r.authenticator_id = 0xA1B2C3D4;
    r.timestamp = 0x01020304;
    r.score = 39;  // (100 x 100) / 256
    return r;
}

// Searches for a part of a line in everything logged since the last reset or clear, so a line from
// an earlier call in the same test also counts.
bool logged(const std::string& text) {
    for (const auto& line : fp_ta_standin::logLines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

class FidoTest : public ::testing::Test {
protected:
    void SetUp() override { fp_ta_standin::resetAll(); }
};

TEST_F(FidoTest, FullTokenReadByAnIndependentParser) {
    const pv_fido_uvt_input_t r = record(32, 32);
    std::array<uint8_t, PV_FIDO_WORK_BUFFER> token{};
    uint32_t length = 0;
    ASSERT_EQ(pv_fido_build_uvt(&r, token.data(), &length), PV_SUCCESS);
    // Each item has a 4-byte header, two bytes of tag and two of length. The values here are 1,
    // 32, 32, 32, 32, 4 and 1 bytes: 5 + 4 x 36 + 8 + 5 = 162.
    EXPECT_EQ(length, 162u);
    const std::string parsed = run(std::string("/usr/bin/python3 ") + UVT_PARSER + " " + hex(token.data(), length));
    // The 4-byte ids are stored low byte first and filled up with zeros to 32 bytes: 4 bytes from
    // the record and 28 zero bytes, which are 56 hex digits.
    const std::string padded_user = "44332211" + std::string(56, '0');
    const std::string padded_index = "d4c3b2a1" + std::string(56, '0');
    const std::string expected = "6206 1 01\n"
                                 "620a 32 " + hex(r.final_challenge, 32) + "\n"
                                 "6205 32 " + hex(r.aaid, 32) + "\n"
                                 "6207 32 " + padded_user + "\n"
                                 "0103 32 " + padded_index + "\n"
                                 "620b 4 04030201\n"
                                 "620c 1 27\n"
                                 "total 162\n";
    EXPECT_EQ(parsed, expected);
}

TEST_F(FidoTest, EmptyFinalChallengeIsAnItemWithoutValue) {
    const pv_fido_uvt_input_t r = record(0, 32);
    std::array<uint8_t, PV_FIDO_WORK_BUFFER> token{};
    uint32_t length = 0;
    ASSERT_EQ(pv_fido_build_uvt(&r, token.data(), &length), PV_SUCCESS);
    EXPECT_EQ(length, 130u);
    const uint8_t item[] = {0x0A, 0x62, 0x00, 0x00};
    // The first item takes 4 + 1 = 5 bytes, so the challenge item starts at offset 5. Its tag
    // 0x620A is stored low byte first and its length is zero.
    EXPECT_EQ(std::memcmp(token.data() + 5, item, sizeof item), 0);
    EXPECT_EQ(token[9], 0x05);  // the AAID item follows at once
}

// The output length is checked once the whole token is built; a token that
// fits still goes nowhere, because nothing can wrap it.
TEST_F(FidoTest, OutputLengthAndWrap) {
    const pv_fido_uvt_input_t r = record(32, 32);
    struct Case {
        uint32_t out_length;
        uint32_t result;
        const char* line;
    };
    // 161 and 162 lie on either side of the token's size. From 162 on, the length check passes and
    // the failure comes from the wrap instead.
    const Case cases[] = {
        {100, PV_ERROR_BAD_PARAMS, "*buf_len=100 is shorter than UVT length=162."},
        {161, PV_ERROR_BAD_PARAMS, "*buf_len=161 is shorter than UVT length=162."},
        {162, PV_ERROR_GENERIC, "Call pv_fido_wrap_object_to_other_ta. err=1010"},
        {512, PV_ERROR_GENERIC, "pv_wrap_object err:1010."},
    };
    for (const Case& c : cases) {
        fp_ta_standin::clearLog();
        // The buffer has 512 bytes whatever length is claimed, so a write past the claimed length
        // would still land inside it and change the 0xEE fill.
        std::vector<uint8_t> out(512, 0xEE);
        uint32_t out_length = c.out_length;
        EXPECT_EQ(fido_generate_uvt(&r, out.data(), &out_length), c.result) << c.out_length;
        EXPECT_TRUE(logged(c.line)) << c.line;
        EXPECT_EQ(out, std::vector<uint8_t>(512, 0xEE)) << "no token bytes delivered";
        EXPECT_EQ(out_length, c.out_length);
    }
    uint32_t n = 10;
    EXPECT_EQ(fido_generate_uvt(&r, nullptr, &n), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("invalid parameter, buf is NULL."));
    uint8_t b[1];
    EXPECT_EQ(fido_generate_uvt(&r, b, nullptr), PV_ERROR_BAD_PARAMS);
    EXPECT_TRUE(logged("invalid parameter, buf_len is NULL."));
}

TEST_F(FidoTest, EncoderRefusesWhatDoesNotFit) {
    uint8_t buf[8] = {};
    const uint8_t value[4] = {1, 2, 3, 4};
    // The encoder returns the position after the item it wrote, or the buffer pointer unchanged
    // when it refuses. A 4-byte value needs 4 + 4 = 8 bytes, so 7 is one too few.
    EXPECT_EQ(encode_tlv(0x6206, 4, value, buf, 7), buf);
    EXPECT_TRUE(logged("buf_len=7 is shorter than TLV_SIZE=8."));
    EXPECT_EQ(encode_tlv(0x6206, 4, value, buf, 8), buf + 8);
    EXPECT_EQ(encode_tlv(0x6206, 4, nullptr, buf, 8), buf);
    EXPECT_TRUE(logged("invalid parameter, value is NULL"));
    EXPECT_EQ(encode_tlv(0x6206, 4, value, nullptr, 8), nullptr);
    EXPECT_TRUE(logged("invalid parameter, buffer is NULL"));
}

// AUTHENTICATE_FIDO's fields: a length above the record's 32 bytes is
// refused before anything is copied, and the stored request stays.
TEST_F(FidoTest, RequestLengths) {
    // Every byte gets the fill value first and only the three numbers are written over it, low
    // byte first. The AAID and challenge bytes therefore read as the fill, wherever they lie.
    auto payload = [](uint32_t aaid_length, uint32_t challenge_length, uint8_t fill) {
        std::vector<uint8_t> p(PV_FIDO_AUTHENTICATE_PAYLOAD + 8, fill);
        const auto put = [&p](uint32_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        put(56, 7);
        put(60, aaid_length);
        put(96, challenge_length);
        return p;
    };
    ASSERT_EQ(pv_fido_store_request(payload(32, 5, 0x5A).data()), PV_SUCCESS);
    EXPECT_EQ(g_authenticator_fido.user_id, 7u);
    EXPECT_EQ(g_authenticator_fido.aaid_length, 32u);
    EXPECT_EQ(g_authenticator_fido.aaid[31], 0x5A);
    EXPECT_EQ(g_authenticator_fido.final_challenge_length, 5u);
    EXPECT_EQ(g_authenticator_fido.final_challenge[4], 0x5A);
    // The payload holds 0x5A here too, so a zero shows that the copy stopped after the five bytes
    // asked for.
    EXPECT_EQ(g_authenticator_fido.final_challenge[5], 0x00);

    struct Case {
        uint32_t aaid;
        uint32_t challenge;
    };
    // 33 is one above the limit, tried in each field on its own. The fill of 0x11 differs from the
    // stored 0x5A, so even a partial copy into the AAID would be noticed.
    for (const Case c : {Case{33, 0}, Case{0, 33}, Case{0xFFFFFFFF, 1}}) {
        EXPECT_EQ(pv_fido_store_request(payload(c.aaid, c.challenge, 0x11).data()), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(g_authenticator_fido.aaid[0], 0x5A) << "the earlier request stays";
        EXPECT_EQ(g_authenticator_fido.aaid_length, 32u);
    }
}

}  // namespace

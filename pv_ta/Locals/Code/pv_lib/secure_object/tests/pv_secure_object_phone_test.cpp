// The application's stored objects in the whole phone: a secure-world
// harness task with the storage capability "tee_fp" (bound to the space
// "tee_05") saves, loads and deletes objects through the real file cipher,
// trusted file system, VFS client, gate and the normal world's files.
// Python alone opens the sandbox file of "auth_token.so"; files altered,
// cut, grown or copied under another name are refused.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>

#include "phone_fixture.h"
#include "pv_platform/pv_tee_storage.h"
#include "pv_secure_object/pv_secure_object.h"
#include "pv_spi/pv_sensor.h"
#include "zqtsfs/file_cipher.h"
#include "zqtsfs/tsfs.h"

namespace {

namespace fs = std::filesystem;
using namespace teesim::testsupport;

// Each test boots the phone, opens the file system inside the secure client task and drives the
// object layer from there, while the test body itself reads and rewrites the backing files from
// outside. Calls into the object layer go through as_secure_client, which is where the storage
// capabilities are held. Helpers turn load and save into value-style calls and find the backing
// file of an object, so that a test can compare what was saved, what is on disk and what comes
// back.
constexpr int kSpaceKeyNumber = 7;  // "tee_05": key library number 7

struct Loaded {
    uint32_t err = 1;
    Bytes data;
};

// Copies the content into a vector and frees the buffer at once, so no test has to. When a load
// fails, data stays null and the returned vector is empty, which the tests use to show that
// nothing was handed out.
Loaded load(const char* name) {
    Loaded out;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    out.err = pv_so_load_persistent_object(name, &data, &length);
    if (data != nullptr) out.data.assign(data, data + length);
    pv_free(data);
    return out;
}

uint32_t save(const char* name, const Bytes& b) {
    return pv_so_save_persistent_object(name, b.data(), static_cast<uint32_t>(b.size()));
}

Bytes read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

class SecureObjects : public PhoneFixture {
protected:
    SecureObjects() : PhoneFixture(TEE_SIM_CONFIG, "pv-so-") {}
    // Adds the client to the simulated phone's configuration. The capability name "tee_fp" is the
    // one later given to f_init_fs, and its gate leads to the space "tee_05".
    std::string extra_programs() const override {
        return R"(    {"name": "secure_client", "caps": [{"name": "tee_fp", "gate": "sst_tee_05"},
       {"name": "TZ_vfs", "gate": "tzvfs"}, {"name": "TZ_crypto", "gate": "crypto"}, )" +
               kSvcCaps + "]},\n";
    }
    void SetUp() override {
        PhoneFixture::SetUp();
        boot();
        // Needs the booted phone, because the file system is reached through the client's gates.
        // TearDown closes it in the reverse order, while the phone still runs.
        as_secure_client([] { ASSERT_EQ(f_init_fs("tee_fp"), 0); });
    }
    void TearDown() override {
        as_secure_client([] { f_close_fs(); });
        PhoneFixture::TearDown();
    }
    fs::path space_dir() const { return dir / "data" / "fs" / "data" / "kvb" / "tee_05"; }
    // The sandbox file of an object, by its enciphered name.
    fs::path file_of(const std::string& name) {
        // Enciphers the name with the file cipher and writes it as hex, the form in which the
        // backing file is named. It runs in the client because the cipher needs the file system
        // set up there.
        std::string stored;
        as_secure_client([&] {
            Bytes c(name.size());
            in_sst_cipher_data(reinterpret_cast<const unsigned char*>(name.data()), c.data(), static_cast<int>(c.size()));
            stored = hex(c.data(), c.size());
        });
        return space_dir() / stored;
    }
};

TEST_F(SecureObjects, SaveLoadDeleteAndASecondSaveLeavesOnlyTheSecond) {
    // The second record is much shorter than the first, 5 bytes against 300, so any tail left from
    // the old file would show up.
    const Bytes first(300, 0x11), second = {1, 2, 3, 4, 5};
    as_secure_client([&] {
        ASSERT_EQ(save("finger_7_1.so", first), PV_SUCCESS);
        EXPECT_EQ(load("finger_7_1.so").data, first);
        ASSERT_EQ(save("finger_7_1.so", second), PV_SUCCESS);
        const Loaded l = load("finger_7_1.so");
        EXPECT_EQ(l.err, PV_SUCCESS);
        EXPECT_EQ(l.data, second);
        EXPECT_EQ(pv_tee_object_exist("finger_7_1.so.tmp"), PV_ERROR_SECURE_OBJECT_NOT_EXIST);
        EXPECT_EQ(pv_so_delete_persistent_object("finger_7_1.so"), PV_SUCCESS);
        EXPECT_EQ(load("finger_7_1.so").err, PV_ERROR_OPEN_SECURE_OBJECT_FAILED);
        EXPECT_EQ(pv_tee_object_exist("finger_7_1.so"), PV_ERROR_SECURE_OBJECT_NOT_EXIST);
    });
    // Log lines may arrive after the call has returned, so the log is polled for up to 500 rounds
    // of 10 ms.
    bool logged = false;
    for (int i = 0; i < 500 && !logged; ++i) {
        logged = logs().find("[PV_TA][E][pv_secure_object] [pv_so_load_persistent_object] so(finger_7_1.so) not exist") !=
                 std::string::npos;
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(logged) << logs();
    // The sealed file: nonce, ciphertext, tag.
    as_secure_client([&] { ASSERT_EQ(save("pv_calibration.so", second), PV_SUCCESS); });
    // 5 bytes of content plus 12 of nonce and 16 of tag make 33.
    EXPECT_EQ(fs::file_size(file_of("pv_calibration.so")), second.size() + 28);
}

// An independent reader confirms the format on disk: it gets the space directory, the key number,
// the object name and the device secret file, and must print the plain record.
TEST_F(SecureObjects, PythonOpensTheAuthTokenFromItsSandboxFile) {
    uint8_t pdu[PV_AUTH_TOKEN_RECORD_SIZE];
    as_secure_client([&] {
        ASSERT_EQ(pv_so_get_auth_token_pdu(pdu, sizeof pdu, 0x1122334455667788ull, 0x0102030405060708ull), PV_SUCCESS);
        ASSERT_EQ(pv_so_save_persistent_object("auth_token.so", pdu, sizeof pdu), PV_SUCCESS);
    });
    const std::string opened = run(std::string("/usr/bin/python3 ") + SEAL_CHECK + " " + space_dir().string() + " " +
                                   std::to_string(kSpaceKeyNumber) + " auth_token.so " +
                                   (dir / "data" / "device-secret").string());
    // Both ids appear low byte first: 0x1122334455667788 reads 8877665544332211 after f4.
    EXPECT_EQ(opened, "f48877665544332211f50807060504030201");
}

TEST_F(SecureObjects, AuthTokenRecordEdgeCases) {
    as_secure_client([&] {
        uint8_t b[PV_AUTH_TOKEN_RECORD_SIZE];
        // The filler shows that a refused call wrote nothing.
        std::memset(b, 0xEE, sizeof b);
        EXPECT_EQ(pv_so_get_auth_token_pdu(b, 17, 1, 2), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(b[0], 0xEE);
        uint32_t len = 0;
        EXPECT_EQ(pv_so_get_auth_token_len(&len), PV_SUCCESS);
        EXPECT_EQ(len, 18u);
        ASSERT_EQ(pv_so_get_auth_token_pdu(b, 18, 0xAB, 0xCD), PV_SUCCESS);
        uint64_t user = 0, auth = 0;
        // Spoils only the second tag, so the first field still parses.
        b[9] = 0xF6;
        EXPECT_EQ(pv_so_load_auth_token(&user, &auth, b, 18), PV_ERROR_INVALID_DATA);
        EXPECT_EQ(user, 0xABu);  // copied before the bad tag
        EXPECT_EQ(pv_so_load_auth_token(&user, &auth, b, 17), PV_ERROR_BAD_PARAMS);
        // Argument errors of the object layer.
        uint8_t* data = nullptr;
        EXPECT_EQ(pv_so_load_persistent_object(nullptr, &data, &len), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(pv_so_save_persistent_object("x.so", b, 0), PV_ERROR_BAD_PARAMS);
        // One character over the longest name. The next line is one byte over the token's limit.
        EXPECT_EQ(pv_so_save_persistent_object(std::string(64, 'n').c_str(), b, 1), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(pv_so_save_persistent_object("auth_token.so", b, 19), PV_ERROR_BAD_PARAMS);
        EXPECT_EQ(pv_so_delete_persistent_object(nullptr), PV_ERROR_BAD_PARAMS);
    });
    // The error lines say which pointer was missing, never a secure-world address.
    const std::string line = "[pv_so_load_persistent_object] invalid parameters. name=NULL, data=set, data_len=set";
    bool logged = false;
    for (int i = 0; i < 500 && !logged; ++i) {
        logged = logs().find(line) != std::string::npos;
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(logged) << logs();
    // Checked after the expected line has arrived, so the log is known to hold the pointer report
    // being examined.
    EXPECT_EQ(logs().find("0x7f"), std::string::npos) << "a host address in the secure log";
}

TEST_F(SecureObjects, AlteredFilesAreRefused) {
    // Both records are exactly as large as their kinds allow, 32 and 28 bytes, so a single added
    // byte crosses the limit.
    const Bytes otp(32, 0x5A), fdt(28, 0x33);
    as_secure_client([&] {
        ASSERT_EQ(save("pv_otp_info.so", otp), PV_SUCCESS);
        ASSERT_EQ(save("pv_fdt_base.so", fdt), PV_SUCCESS);
    });
    const fs::path otp_file = file_of("pv_otp_info.so"), fdt_file = file_of("pv_fdt_base.so");
    const Bytes good = read_all(otp_file);
    const auto put = [](const fs::path& p, const Bytes& b) {
        std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
    };
    struct Case {
        const char* what;
        Bytes file;
        uint32_t err;
    };
    Bytes flipped = good, cut = good, grown = good;
    // Byte 20 lies in the ciphertext, which spans 12 to 43 in this 60-byte file.
    flipped[20] ^= 0x01;
    // At 59 bytes the file still passes the size checks, but the tag is now taken one byte too
    // early.
    cut.resize(good.size() - 1);
    grown.push_back(0);
    // The size check comes first: 61 bytes exceeds 32 + 28 and fails as a read error, while the
    // other object's 56 bytes fit and fail only at the seal, because the name differs although the
    // key is the same.
    const Case cases[] = {
        {"bit flipped", flipped, PV_ERROR_CORRUPT_OBJECT},
        {"truncated", cut, PV_ERROR_CORRUPT_OBJECT},
        {"oversized", grown, PV_ERROR_READ_SECURE_OBJECT_FAILED},  // refused before allocating
        {"another object's file", read_all(fdt_file), PV_ERROR_CORRUPT_OBJECT},
        {"too short for a seal", Bytes(5, 0), PV_ERROR_CORRUPT_OBJECT},
        {"empty", Bytes(), PV_ERROR_READ_SECURE_OBJECT_FAILED},
    };
    for (const auto& c : cases) {
        put(otp_file, c.file);
        as_secure_client([&] {
            const Loaded l = load("pv_otp_info.so");
            EXPECT_EQ(l.err, c.err) << c.what;
            EXPECT_TRUE(l.data.empty()) << c.what;
        });
    }
    // Putting the original bytes back must make the object load again, which ties the failures to
    // the altered files alone.
    put(otp_file, good);
    as_secure_client([&] { EXPECT_EQ(load("pv_otp_info.so").data, otp); });
}

TEST_F(SecureObjects, ASaveCutBeforeItsRenameLeavesTheOldObject) {
    const Bytes old_base(28, 0x44);
    as_secure_client([&] {
        ASSERT_EQ(save("pv_fdt_base.so", old_base), PV_SUCCESS);
        // What a save leaves when it stops between its write and its rename:
        // a complete or partial "name.tmp" beside the untouched object.
        pv_so_handle_t h = 0;
        // Plants the leftover by hand, with ten bytes that are no valid seal. Loading must not
        // look at it.
        ASSERT_EQ(pv_tee_open_object("pv_fdt_base.so.tmp", PV_TEE_OPEN_WRITE, &h), PV_SUCCESS);
        const uint8_t junk[10] = {9, 9, 9};
        ASSERT_EQ(pv_tee_write_object_data(h, junk, sizeof junk), PV_SUCCESS);
        pv_tee_close_object(h);
        EXPECT_EQ(load("pv_fdt_base.so").data, old_base);
        // The next save goes through and clears the leftover.
        const Bytes new_base(28, 0x55);
        // Reuses the same temporary name, so the leftover is written over and then renamed away.
        ASSERT_EQ(save("pv_fdt_base.so", new_base), PV_SUCCESS);
        EXPECT_EQ(load("pv_fdt_base.so").data, new_base);
        EXPECT_EQ(pv_tee_object_exist("pv_fdt_base.so.tmp"), PV_ERROR_SECURE_OBJECT_NOT_EXIST);
    });
}

TEST_F(SecureObjects, NavigationBaseLimitFollowsTheSensor) {
    // The sensor description is a global shared with the object layer, so the test sets it
    // directly and resets it at the end for the tests that follow.
    g_sensor = {};
    g_sensor.nav_rows = 4;
    g_sensor.nav_cols = 5;  // 2 x 20 pixels + 4 = 44 bytes
    as_secure_client([&] {
        EXPECT_EQ(save("pv_nav_base.so", Bytes(44, 1)), PV_SUCCESS);
        EXPECT_EQ(save("pv_nav_base.so", Bytes(45, 1)), PV_ERROR_BAD_PARAMS);
        // The limit falls to 2 x 16 + 4 = 36 bytes, 64 sealed, while the stored file has 44 + 28 =
        // 72.
        g_sensor.nav_cols = 4;  // a smaller sensor: the stored base no longer fits
        EXPECT_EQ(load("pv_nav_base.so").err, PV_ERROR_READ_SECURE_OBJECT_FAILED);
    });
    g_sensor = {};
}

}  // namespace

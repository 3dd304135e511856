// Whole-object layer: one object, one file, written and read in one piece.
#include "pv_secure_object/pv_secure_object.h"
#include "pv_platform/pv_log.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "fp_core/fp_ta_services.h"
#include "pv_object_seal.h"
#include "pv_platform/pv_tee_storage.h"
#include "pv_spi/pv_sensor.h"

namespace {

// Stores small records as sealed files through the storage layer, and packs and unpacks the
// authentication token record. A save seals the record in memory, writes it to a temporary file
// and renames that into place; a load reads the whole file, opens the seal and hands the caller a
// new buffer. Both measure the record against pv_so_max_size, so a limit that shrinks also makes
// files already stored unreadable. The token functions work on buffers alone: the caller passes
// their result to save, or gives them what load returned.
constexpr uint8_t kUserIdTag = 0xF4;
constexpr uint8_t kAuthenticatorIdTag = 0xF5;
constexpr char kTmpSuffix[] = ".tmp";
// Largest finger or calibration record: the shared buffer through which a
// template dump travels is 512 KiB.
constexpr uint32_t kMaxRecordSize = 0x80000;

uint32_t exitWith(const char* function, uint32_t err) { return pv_log_exit("[PV_TA][E][pv_secure_object] ", function, err); }

// Reads the whole (sealed) file of an open object into a new buffer.
uint32_t readWhole(const char* function, const char* name, pv_so_handle_t handle, uint8_t** sealed,
                   uint32_t* sealed_length) {
    uint32_t size = 0;
    uint32_t err = pv_tee_get_object_size(handle, &size);
    // A failed size query and an empty file give the same read error, whatever code the storage
    // layer returned.
    if (err != PV_SUCCESS || size == 0) {
        pv_log_line("[PV_TA][E][pv_secure_object] [%s] fail to get object size. size=%u", function, size);
        return PV_ERROR_READ_SECURE_OBJECT_FAILED;
    }
    // The limit holds before anything is allocated for the object.
    if (size > pv_so_max_size(name) + PV_SEAL_OVERHEAD) {
        pv_log_line("[PV_TA][E][pv_secure_object] [%s] so(%s) too large. size=%u", function, name, size);
        return PV_ERROR_READ_SECURE_OBJECT_FAILED;
    }
    auto* buffer = static_cast<uint8_t*>(pv_malloc(size));
    if (buffer == nullptr) {
        pv_log_line("[PV_TA][E][pv_secure_object] [%s] malloc memory(%u bytes) failed", function, size);
        return PV_ERROR_OUT_OF_MEMORY;
    }
    // On failure the buffer is freed here and the outputs stay untouched, so the caller owns a
    // buffer only on success.
    err = pv_tee_read_object_data(handle, buffer, size);
    if (err != PV_SUCCESS) {
        pv_free(buffer);
        pv_log_line("[PV_TA][E][pv_secure_object] [%s] read so(%s) failed", function, name);
        return err;
    }
    *sealed = buffer;
    *sealed_length = size;
    return PV_SUCCESS;
}

}  // namespace

// Picks the limit by exact name, and names not listed get the general limit of 524288 bytes. The
// navigation limit is computed from g_sensor at each call, so the sensor dimensions must be set
// before that object is saved or loaded; with both at zero only 4 bytes would be allowed.
uint32_t pv_so_max_size(const char* name) {
    if (name == nullptr) return 0;
    if (std::strcmp(name, "auth_token.so") == 0) return PV_AUTH_TOKEN_RECORD_SIZE;
    if (std::strcmp(name, "pv_otp_info.so") == 0) return 32;
    if (std::strcmp(name, "pv_fdt_base.so") == 0) return 28;
    if (std::strcmp(name, "pv_nav_base.so") == 0) return 2 * g_sensor.nav_rows * g_sensor.nav_cols + 4;
    return kMaxRecordSize;
}

// Past the argument check the outputs are cleared first and set last, so each later failure leaves
// null and 0 and the caller has nothing to free.
uint32_t pv_so_load_persistent_object(const char* name, uint8_t** data, uint32_t* length) {
    if (name == nullptr || data == nullptr || length == nullptr) {
        pv_log_line("[PV_TA][E][pv_secure_object] [%s] invalid parameters. name=%s, data=%s, data_len=%s", __func__,
                       shown(name), shown(data), shown(length));
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    *data = nullptr;
    *length = 0;
    pv_so_handle_t handle = 0;
    uint32_t err = pv_tee_open_object(name, PV_TEE_OPEN_READ, &handle);
    if (err != PV_SUCCESS) {
        pv_log_line("[PV_TA][E][pv_secure_object] [%s] so(%s) not exist", __func__, name);
        return exitWith(__func__, err);
    }
    uint8_t* sealed = nullptr;
    uint32_t sealed_length = 0;
    err = readWhole(__func__, name, handle, &sealed, &sealed_length);
    // Closed before the result is looked at, so one call serves both success and failure.
    pv_tee_close_object(handle);
    if (err != PV_SUCCESS) return exitWith(__func__, err);

    // A file shorter than the overhead counts as content 0 and is turned down by the seal. The
    // one-byte minimum below gives the seal a real buffer even then.
    const uint32_t content = sealed_length >= PV_SEAL_OVERHEAD ? sealed_length - PV_SEAL_OVERHEAD : 0;
    auto* out = static_cast<uint8_t*>(pv_malloc(content == 0 ? 1 : content));
    if (out == nullptr) {
        pv_free(sealed);
        pv_log_line("[PV_TA][E][pv_secure_object] [%s] malloc memory(%u bytes) failed", __func__, content);
        return exitWith(__func__, PV_ERROR_OUT_OF_MEMORY);
    }
    err = pv_open_object_seal(name, sealed, sealed_length, out);
    pv_free(sealed);
    // A file of exactly 28 bytes can carry a valid seal around nothing. It is reported as a read
    // error, in line with save refusing length 0.
    if (err == PV_SUCCESS && content == 0) err = PV_ERROR_READ_SECURE_OBJECT_FAILED;
    if (err != PV_SUCCESS) {
        pv_free(out);
        if (err == PV_ERROR_CORRUPT_OBJECT) {
            pv_log_line("[PV_TA][E][pv_secure_object] [%s] so(%s) seal does not open", __func__, name);
        }
        return exitWith(__func__, err);
    }
    *data = out;
    *length = content;
    return PV_SUCCESS;
}

// Writes nothing until the arguments pass and the sealed copy is complete in memory. The name
// length is checked here because the temporary name below is built in a fixed array.
uint32_t pv_so_save_persistent_object(const char* name, const uint8_t* data, uint32_t length) {
    if (name == nullptr || data == nullptr || length == 0 || std::strlen(name) > PV_SO_NAME_MAX ||
        length > pv_so_max_size(name)) {
        pv_log_line("[PV_TA][E][pv_secure_object] [%s] invalid parameters. name=%s, data=%s, data_len=%u", __func__,
                       shown(name), shown(data), length);
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    // Cannot overflow, since length has already been held to the limit for the name.
    const uint32_t sealed_length = length + PV_SEAL_OVERHEAD;
    auto* sealed = static_cast<uint8_t*>(pv_malloc(sealed_length));
    if (sealed == nullptr) {
        pv_log_line("[PV_TA][E][pv_secure_object] [%s] malloc memory(%u bytes) failed", __func__, sealed_length);
        return exitWith(__func__, PV_ERROR_OUT_OF_MEMORY);
    }
    uint32_t err = pv_seal_object(name, data, length, sealed);
    // The suffix size counts its terminating zero: 63 + 5 = 68 bytes, just enough for the longest
    // name, ".tmp" and the end.
    char tmp[PV_SO_NAME_MAX + sizeof kTmpSuffix];
    std::snprintf(tmp, sizeof tmp, "%s%s", name, kTmpSuffix);
    if (err == PV_SUCCESS) {
        pv_so_handle_t handle = 0;
        err = pv_tee_open_object(tmp, PV_TEE_OPEN_WRITE, &handle);
        if (err == PV_SUCCESS) {
            err = pv_tee_write_object_data(handle, sealed, sealed_length);
            pv_tee_close_object(handle);
        }
        // Only a complete copy replaces the object.
        if (err == PV_SUCCESS) err = pv_tee_rename_object(tmp, name);
        // Clears a partial temporary file. The result of the deletion is ignored so that the
        // caller sees the error that stopped the save.
        if (err != PV_SUCCESS && pv_tee_object_exist(tmp) == PV_SUCCESS) pv_tee_delete_object(tmp);
    }
    pv_free(sealed);
    if (err != PV_SUCCESS) return exitWith(__func__, err);
    return PV_SUCCESS;
}

uint32_t pv_so_delete_persistent_object(const char* name) {
    if (name == nullptr) {
        pv_log_line("[PV_TA][E][pv_secure_object] [%s] bad parameter. name=%s, err=%s, errno=%d", __func__,
                       shown(name), pv_strerror(PV_ERROR_BAD_PARAMS),
                       static_cast<int>(PV_ERROR_BAD_PARAMS));
        return PV_ERROR_BAD_PARAMS;
    }
    const uint32_t err = pv_tee_delete_object(name);
    if (err != PV_SUCCESS) return exitWith(__func__, err);
    return PV_SUCCESS;
}

uint32_t pv_so_get_auth_token_len(uint32_t* length) {
    if (length == nullptr) return PV_ERROR_BAD_PARAMS;
    *length = PV_AUTH_TOKEN_RECORD_SIZE;
    return PV_SUCCESS;
}

// Fills bytes 0 to 17 and leaves any further ones alone. User id 0xAB becomes F4 AB followed by
// seven zero bytes, then F5 at offset 9 opens the second field. A short buffer is refused before
// anything is written.
uint32_t pv_so_get_auth_token_pdu(uint8_t* buffer, uint32_t length, uint64_t user_id, uint64_t authenticator_id) {
    if (buffer == nullptr || length < PV_AUTH_TOKEN_RECORD_SIZE) return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    buffer[0] = kUserIdTag;
    buffer[9] = kAuthenticatorIdTag;
    for (int i = 0; i < 8; ++i) {
        buffer[1 + i] = static_cast<uint8_t>(user_id >> (8 * i));
        buffer[10 + i] = static_cast<uint8_t>(authenticator_id >> (8 * i));
    }
    return PV_SUCCESS;
}

// Checks and copies one field at a time, so a bad second tag returns an error after *user_id has
// already been set. Callers must not use either value unless the result is PV_SUCCESS. Bytes past
// the first 18 are ignored.
uint32_t pv_so_load_auth_token(uint64_t* user_id, uint64_t* authenticator_id, const uint8_t* buffer, uint32_t length) {
    if (user_id == nullptr || authenticator_id == nullptr || buffer == nullptr || length < PV_AUTH_TOKEN_RECORD_SIZE) {
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    const auto le64 = [](const uint8_t* p) {
        uint64_t v = 0;
        // Starts at the highest byte and shifts down to the lowest: 88 77 66 55 44 33 22 11 gives
        // 0x1122334455667788.
        for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
        return v;
    };
    for (const uint32_t at : {0u, 9u}) {
        const uint8_t want = at == 0 ? kUserIdTag : kAuthenticatorIdTag;
        if (buffer[at] != want) {
            pv_log_line("[PV_TA][E][pv_secure_object] [%s] invalid token. buffer[0]=0x%02X, err=%s, errno=%d",
                           __func__, buffer[at], pv_strerror(PV_ERROR_INVALID_DATA),
                           static_cast<int>(PV_ERROR_INVALID_DATA));
            return PV_ERROR_INVALID_DATA;
        }
        if (at == 0) {
            *user_id = le64(buffer + 1);
        } else {
            *authenticator_id = le64(buffer + 10);
        }
    }
    return PV_SUCCESS;
}

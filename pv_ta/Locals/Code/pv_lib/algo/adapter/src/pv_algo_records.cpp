// Finger and calibration records, and the calibration state around them.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "fp_core/calibration_block.h"
#include "fp_core/cpl.h"
#include "fp_core/finger_template.h"
#include "fp_core/point_descriptor.h"
#include "fp_core/preprocess.h"
#include "fp_core/status.h"
#include "fp_core/template_codec.h"
#include "pv_algo_bytes.h"
#include "pv_algo_internal.h"

using namespace pv_algo_state;
using pv_algo_bytes::getLe16;
using pv_algo_bytes::getLe32;
using pv_algo_bytes::putLe16;
using pv_algo_bytes::putLe32;

namespace pv_algo_state {
// Turns enrolled fingers and the sensor's calibration into byte records and back. Both kinds start
// with a CRC over all that follows it, then carry fields that each begin with a token byte. A
// finger record is built from a list node, and on loading it is checked, decoded and handed to the
// finger list. A calibration record is written by a chain of encoders sharing a cursor, and read
// by decoders in the same order that touch the live calibration block only after all checks pass.
// g_calibration_type tells whether that block may be saved or its base read.
uint32_t insertStoredFinger(const char* name, uint32_t finger_id, uint32_t weight, FingerTemplate* tmpl);
bool fingerListFull(const char* name);
bool groupMatches(const char* name, uint32_t group_id);
}  // namespace pv_algo_state

namespace {

// Each value starts one byte after its token: the tokens sit at 5, 10 and 15, and each value is a
// four-byte little-endian word.
constexpr uint32_t kFingerIdAt = 6;
constexpr uint32_t kWeightAt = 11;
constexpr uint32_t kGroupAt = 16;

// Calibration record offsets (N = pixel count).
constexpr uint32_t kVersionAt = 6;
constexpr uint32_t kSensorIdAt = 71;
constexpr uint32_t kChipIdAt = 88;
constexpr uint32_t kVendorIdAt = 105;
constexpr uint32_t kFrameNumAt = 122;
constexpr uint32_t kKrAt = 127;

// Runs the whole init, update, final sequence, so each call is independent of earlier ones. The
// sum comes out most significant byte first, the order in which records store it.
void crcOf(const uint8_t* bytes, uint32_t length, uint8_t out[4]) {
    uint32_t c = 0;
    pv_algo_crc32_init(&c);
    pv_algo_crc32_update(&c, bytes, static_cast<int32_t>(length));
    pv_algo_crc32_final(&c, out);
}

// Byte 0 = 0xF0, bytes 1-4 = CRC-32 of bytes 5 to length - 1.
void sealRecord(uint8_t* record, uint32_t length) {
    // Must run after the last change to the record, since the sum covers everything from byte 5
    // on. The token in byte 0 is outside the sum, so readers compare it separately.
    crcOf(record + 5, length - 5, record + 1);
    record[0] = PV_RECORD_TOKEN_CRC;
}

void versionField(uint8_t* out) {
    std::memset(out, 0, PV_PREPROCESS_VERSION_FIELD);
    const char* text = getPreprocessVersion();
    // A longer version text is cut to the field and a shorter one is padded with zeros. A text
    // that fills the field leaves no terminator, so the result must be handled by its width and
    // not as a C string.
    std::memcpy(out, text, std::min<size_t>(std::strlen(text), PV_PREPROCESS_VERSION_FIELD));
}

// Two 16-bit values per pixel, Kr and base, make up the 4N part, and the rest is fixed. With 9504
// pixels the two maps take 38016 bytes. The length follows the current chip_info, so a record made
// for another pixel count does not match.
uint32_t calibrationRecordLength() { return 4 * pixelCount() + PV_CALIBRATION_RECORD_OVERHEAD; }

// --- Calibration record: encoding --------------------------------------------

// A sub-step's check that its token and value fit.
bool encodeRoom(const char* name, uint8_t* cursor, const uint32_t* remaining, uint32_t value_bytes) {
    // The extra byte is the token: a 16-byte id needs 17 bytes left.
    if (cursor == nullptr || *remaining < 1 + value_bytes) {
        PV_ALGO_ERR(name, "bad parameters, buf=%p, buf_len=%p", static_cast<const void*>(&cursor),
                    static_cast<const void*>(remaining));
        pv_algo_exit(name, PV_ERROR_BAD_PARAMS);
        return false;
    }
    return true;
}

// Writes one token and its value, then moves the cursor and the remaining count together, so the
// next encoder continues right behind. On failure neither is changed.
uint32_t encodeField(const char* name, uint8_t** cursor, uint32_t* remaining, uint8_t token, const uint8_t* value,
                     uint32_t bytes) {
    if (!encodeRoom(name, *cursor, remaining, bytes)) {
        return PV_ERROR_BAD_PARAMS;
    }
    **cursor = token;
    std::memcpy(*cursor + 1, value, bytes);
    *cursor += 1 + bytes;
    *remaining -= 1 + bytes;
    return PV_SUCCESS;
}

// Like encodeField, but for n 16-bit values. They are written byte by byte in little-endian order,
// so the record needs no alignment and does not depend on the processor's byte order.
uint32_t encodeWords(const char* name, uint8_t** cursor, uint32_t* remaining, uint8_t token, const uint16_t* values,
                     uint32_t n) {
    if (!encodeRoom(name, *cursor, remaining, 2 * n)) {
        return PV_ERROR_BAD_PARAMS;
    }
    **cursor = token;
    for (uint32_t i = 0; i < n; ++i) {
        putLe16(*cursor + 1 + 2 * i, values[i]);
    }
    *cursor += 1 + 2 * n;
    *remaining -= 1 + 2 * n;
    return PV_SUCCESS;
}

uint32_t algo_calibration_encode_preprocess_version(uint8_t** cursor, uint32_t* remaining) {
    uint8_t field[PV_PREPROCESS_VERSION_FIELD];
    versionField(field);
    return encodeField(__func__, cursor, remaining, PV_RECORD_TOKEN_1, field, sizeof field);
}
uint32_t algo_calibration_encode_sensor_id(uint8_t** cursor, uint32_t* remaining) {
    return encodeField(__func__, cursor, remaining, PV_RECORD_TOKEN_2, g_algo_config.sensor_id, 16);
}
uint32_t algo_calibration_encode_chip_id(uint8_t** cursor, uint32_t* remaining) {
    return encodeField(__func__, cursor, remaining, PV_RECORD_TOKEN_3, g_algo_config.chip_id, 16);
}
uint32_t algo_calibration_encode_vendor_id(uint8_t** cursor, uint32_t* remaining) {
    return encodeField(__func__, cursor, remaining, PV_RECORD_TOKEN_4, g_algo_config.vendor_id, 16);
}
uint32_t algo_calibration_encode_frame_num(uint8_t** cursor, uint32_t* remaining) {
    uint8_t value[4];
    // Reads the block without a null check; pv_algo_save_calibration has made that check before it
    // runs the encoders.
    putLe32(value, *calibFrameNum(g_calibration_params));
    return encodeField(__func__, cursor, remaining, PV_RECORD_TOKEN_5, value, sizeof value);
}
uint32_t algo_calibration_encode_kr(uint8_t** cursor, uint32_t* remaining) {
    return encodeWords(__func__, cursor, remaining, PV_RECORD_TOKEN_6, calibKr(g_calibration_params), pixelCount());
}
uint32_t algo_calibration_encode_b(uint8_t** cursor, uint32_t* remaining) {
    return encodeWords(__func__, cursor, remaining, PV_RECORD_TOKEN_7, calibBase(g_calibration_params),
                       pixelCount());
}

// --- Calibration record: decoding --------------------------------------------

// What a record holds for the block; committed only when every check passed.
struct DecodedCalibration {
    uint32_t frame_num = 0;
    // Points into the caller's record, so it is valid only while that record is.
    const uint8_t* kr = nullptr;  // 2N little-endian bytes in the record
    const uint8_t* b = nullptr;
};

// The read position in a calibration record: at points to the next field's token and remaining
// counts the bytes from there to the end. A decoder moves both only after its field has been
// accepted.
struct Reader {
    const uint8_t* at;
    uint32_t remaining;
};

// A failing decode step: its line and exit line under its own name.
uint32_t stepFail(const char* name, uint32_t err) { return pv_algo_exit(name, err); }

// Reads the current byte for the log, so callers check remaining first.
uint32_t corrupt(const char* name, const Reader& r) {
    PV_ALGO_ERR(name, "corrupt data, data[0]=0x%02X", r.at[0]);
    return stepFail(name, PV_ERROR_INVALID_DATA);
}

// Relies on its caller for a length of at least 5, because length - 5 is unsigned and would wrap.
// checkCalibrationHead ensures this by accepting only the exact record length.
uint32_t algo_check_crc32(const uint8_t* record, uint32_t length) {
    if (record[0] != PV_RECORD_TOKEN_CRC) {
        PV_ALGO_ERR(__func__, "corrupt data, data[0]=0x%02X", record[0]);
        return stepFail(__func__, PV_ERROR_INVALID_DATA);
    }
    uint8_t crc[4];
    crcOf(record + 5, length - 5, crc);
    if (std::memcmp(crc, record + 1, 4) != 0) {
        PV_ALGO_ERR(__func__,
                    "crc32 fail, saved_crc32=0x%02X, 0x%02X, 0x%02X, 0x%02X, crc32=0x%02X, 0x%02X, 0x%02X, 0x%02X",
                    record[1], record[2], record[3], record[4], crc[0], crc[1], crc[2], crc[3]);
        return stepFail(__func__, PV_ERROR_INVALID_DATA);
    }
    return PV_SUCCESS;
}

// Compares the whole padded field, not just the text. A record written under another preprocessing
// version is refused with its own code, so a caller can tell it from damaged data.
uint32_t algo_calibration_check_preprocess_version(const uint8_t* field) {
    uint8_t current[PV_PREPROCESS_VERSION_FIELD];
    versionField(current);
    if (std::memcmp(field, current, sizeof current) != 0) {
        PV_ALGO_ERR(__func__, "invalid preprocess version");
        return stepFail(__func__, PV_ERROR_INVALID_PREPROCESS_VERSION);
    }
    return PV_SUCCESS;
}

uint32_t algo_calibration_decode_preprocess_version(Reader& r) {
    // The field needs its width plus one token byte, so a remainder equal to the width is already
    // too short.
    if (r.remaining <= PV_PREPROCESS_VERSION_FIELD) {
        PV_ALGO_ERR(__func__, "bad parameter");
        return stepFail(__func__, PV_ERROR_BAD_PARAMS);
    }
    if (r.at[0] != PV_RECORD_TOKEN_1) {
        return corrupt(__func__, r);
    }
    const uint32_t err = algo_calibration_check_preprocess_version(r.at + 1);
    if (err != PV_SUCCESS) {
        // The check has already logged its own exit line; this adds one for the decode step, and
        // the caller another, so one failure leaves a trail of names with the same code.
        return stepFail(__func__, err);
    }
    r.at += 1 + PV_PREPROCESS_VERSION_FIELD;
    r.remaining -= 1 + PV_PREPROCESS_VERSION_FIELD;
    return PV_SUCCESS;
}

// Binds the record to one sensor: the stored id must equal the configured one in every byte. A
// mismatch returns 1082 rather than the invalid-data code, so it can be told apart from a corrupt
// record.
uint32_t algo_calibration_check_sensor_id(const uint8_t* id) {
    if (std::memcmp(id, g_algo_config.sensor_id, PV_CALIBRATION_ID_FIELD) != 0) {
        PV_ALGO_ERR(__func__,
                    "invalid sensor id, old sensor id=0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, "
                    "0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X",
                    id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12],
                    id[13], id[14], id[15]);
        return stepFail(__func__, 1082);
    }
    return PV_SUCCESS;
}

uint32_t algo_calibration_decode_sensor_id(Reader& r) {
    if (r.remaining <= PV_CALIBRATION_ID_FIELD) {
        PV_ALGO_ERR(__func__, "bad parameter");
        return stepFail(__func__, PV_ERROR_BAD_PARAMS);
    }
    if (r.at[0] != PV_RECORD_TOKEN_2) {
        return corrupt(__func__, r);
    }
    const uint32_t err = algo_calibration_check_sensor_id(r.at + 1);
    if (err != PV_SUCCESS) {
        return stepFail(__func__, err);
    }
    r.at += 1 + PV_CALIBRATION_ID_FIELD;
    r.remaining -= 1 + PV_CALIBRATION_ID_FIELD;
    return PV_SUCCESS;
}

// Needs five bytes, the token and a little-endian word. A count equal to
// PV_CALIBRATION_MAX_FRAME_NUM is still accepted. The value goes to the temporary result, so a
// rejected count never reaches the block.
uint32_t algo_calibration_decode_frame_num(Reader& r, DecodedCalibration& out) {
    if (g_calibration_params == nullptr || r.remaining <= 4) {
        PV_ALGO_ERR(__func__, "bad parameter");
        return stepFail(__func__, PV_ERROR_BAD_PARAMS);
    }
    if (r.at[0] != PV_RECORD_TOKEN_5) {
        return corrupt(__func__, r);
    }
    out.frame_num = getLe32(r.at + 1);
    // The learning stops at 400 frames; more cannot come from this sensor.
    if (out.frame_num > PV_CALIBRATION_MAX_FRAME_NUM) {
        PV_ALGO_ERR(__func__, "corrupt data, frame_num=%u", out.frame_num);
        return stepFail(__func__, PV_ERROR_INVALID_DATA);
    }
    r.at += 5;
    r.remaining -= 5;
    return PV_SUCCESS;
}

// Checks that a full map of one 16-bit value per pixel is present, then only records where it
// starts. The values stay in the record until loadWords copies them, which lets a later field
// still fail without harm to the block.
uint32_t decodeWords(const char* name, Reader& r, uint8_t token, const uint8_t** out) {
    const uint32_t bytes = 2 * pixelCount();
    if (r.remaining < bytes + 1) {
        PV_ALGO_ERR(name, "bad parameter");
        return stepFail(name, PV_ERROR_BAD_PARAMS);
    }
    if (r.at[0] != token) {
        return corrupt(name, r);
    }
    *out = r.at + 1;
    r.at += 1 + bytes;
    r.remaining -= 1 + bytes;
    return PV_SUCCESS;
}

uint32_t algo_calibration_decode_kr(Reader& r, DecodedCalibration& out) {
    return decodeWords(__func__, r, PV_RECORD_TOKEN_6, &out.kr);
}
uint32_t algo_calibration_decode_b(Reader& r, DecodedCalibration& out) {
    return decodeWords(__func__, r, PV_RECORD_TOKEN_7, &out.b);
}

// Assembles each value from two bytes, because a map can start at an odd address in the record.
// The target must have room for pixelCount() values.
void loadWords(uint16_t* to, const uint8_t* from) {
    const uint32_t n = pixelCount();
    for (uint32_t i = 0; i < n; ++i) {
        to[i] = getLe16(from + 2 * i);
    }
}

// Length, CRC, version and sensor checks shared by both loads; r is left
// after the sensor id.
uint32_t checkCalibrationHead(const char* name, const uint8_t* record, uint32_t length, Reader& r) {
    // The exact length is what makes the later steps fit: the loads skip whole fields by adding to
    // the read position without a check of their own.
    if (record == nullptr || g_calibration_params == nullptr || length != calibrationRecordLength()) {
        PV_ALGO_ERR(name, "bad parameters, buf=%p, buf_len=%u", static_cast<const void*>(record), length);
        return PV_ERROR_BAD_PARAMS;
    }
    uint32_t err = algo_check_crc32(record, length);
    // Starts behind the CRC token and its four bytes. It is set even when the CRC check failed,
    // but no decoder reads it then.
    r = Reader{record + 5, length - 5};
    if (err == PV_SUCCESS) {
        err = algo_calibration_decode_preprocess_version(r);
    }
    if (err == PV_SUCCESS) {
        err = algo_calibration_decode_sensor_id(r);
    }
    // No exit line here; both loads write it under their own name.
    return err;
}

}  // namespace

// --- Finger record -----------------------------------------------------------

uint32_t pv_algo_get_fingerTempInfo_size(uint32_t finger_id, uint32_t* size) {
    // Gives the smallest buffer length that pv_algo_get_finger_pdu accepts for this finger. An
    // unknown id also sets the size to 0, while a null size pointer fails before anything is
    // written.
    if (size == nullptr) {
        PV_ALGO_ERR(__func__, "invalid parameters");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    const FingerNode* n = findNode(finger_id);
    if (n == nullptr) {
        *size = 0;
        PV_ALGO_ERR(__func__, "finger id not exist, finger id=%u", finger_id);
        return pv_algo_exit(__func__, PV_ERROR_FINGER_NOT_EXIST);
    }
    *size = PV_FINGER_RECORD_OVERHEAD + SizeofFingerTemplate(n->finger_handle);
    return PV_SUCCESS;
}

// Writes the record into the caller's buffer, which may be longer than needed. All parameter,
// group, finger and size checks come before the first write, so those failures leave the buffer as
// it was.
uint32_t pv_algo_get_finger_pdu(uint32_t group_id, uint32_t finger_id, uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length == 0) {
        pv_corlith_log("[PV_TA][E][pv_algo]pv_algo_save invalid parameters");
        pv_corlith_log("\n");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    if (!groupMatches(__func__, group_id)) {
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    const FingerNode* n = findNode(finger_id);
    if (n == nullptr) {
        PV_ALGO_ERR(__func__, "can not find finger, finger id=%u", finger_id);
        return pv_algo_exit(__func__, PV_ERROR_FINGER_NOT_EXIST);
    }
    const uint32_t needed = PV_FINGER_RECORD_OVERHEAD + SizeofFingerTemplate(n->finger_handle);
    if (length < needed) {
        PV_ALGO_ERR(__func__, "buffer too short, buf_len=%u, need=%u", length, needed);
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    // Clears the whole buffer, not just the needed part, so that the bytes behind the template are
    // zero and the CRC over them is reproducible.
    std::memset(buffer, 0, length);
    buffer[5] = PV_RECORD_TOKEN_1;
    putLe32(buffer + kFingerIdAt, n->finger_id);
    buffer[10] = PV_RECORD_TOKEN_2;
    putLe32(buffer + kWeightAt, n->weight);
    buffer[15] = PV_RECORD_TOKEN_3;
    // The group stored is the list's own, not the argument, and pv_algo_add later compares it with
    // the group it is asked for.
    putLe32(buffer + kGroupAt, g_finger_list.group_id);
    uint32_t written = 0;
    EncodeFingerTemplate(nullptr, buffer + PV_FINGER_RECORD_HEADER, &written, n->finger_handle,
                         length - PV_FINGER_RECORD_HEADER);
    // The CRC covers all length bytes, including the zero padding. The caller must therefore keep
    // the full buffer and pass the same length to pv_algo_add; cutting the padding off would make
    // the CRC check fail.
    sealRecord(buffer, length);
    return PV_SUCCESS;
}

// Loads a record written by pv_algo_get_finger_pdu. The checks run from cheap to costly:
// parameters, room in the list, CRC, tokens, group and id, and only then the template is decoded.
// Nothing is inserted before all of them pass.
uint32_t pv_algo_add(const uint8_t* record, uint32_t length, uint32_t group_id, uint32_t* finger_id) {
    // A record of just the overhead holds no template, so equality is refused too.
    if (record == nullptr || length <= PV_FINGER_RECORD_OVERHEAD || finger_id == nullptr) {
        PV_ALGO_ERR(__func__, "invalid parameters");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    if (fingerListFull(__func__)) {
        return pv_algo_exit(__func__, PV_ERROR_REACH_FINGERS_UPLIMIT);
    }
    if (record[0] != PV_RECORD_TOKEN_CRC) {
        PV_ALGO_ERR(__func__, "invalid token for crc32 field, buf[0]=0x%02X", record[0]);
        return pv_algo_exit(__func__, PV_ERROR_INVALID_DATA);
    }
    uint8_t crc[4];
    // The sum is checked before any field is read, so a damaged record is rejected before its id
    // or group is used.
    crcOf(record + 5, length - 5, crc);
    if (std::memcmp(crc, record + 1, 4) != 0) {
        PV_ALGO_ERR(__func__,
                    "crc32 check failed, saved crc32=0x%02X, 0x%02X, 0x%02X, 0x%02X, new crc32=0x%02X, 0x%02X, "
                    "0x%02X, 0x%02X",
                    record[1], record[2], record[3], record[4], crc[0], crc[1], crc[2], crc[3]);
        return pv_algo_exit(__func__, PV_ERROR_INVALID_DATA);
    }
    if (record[5] != PV_RECORD_TOKEN_1) {
        PV_ALGO_ERR(__func__, "invalid token for finger_id field, buf[0]=0x%02X", record[5]);
        return pv_algo_exit(__func__, PV_ERROR_INVALID_DATA);
    }
    // The id is reported as soon as it is read, so *finger_id may be set even when a later check
    // fails. Callers must go by the return code.
    const uint32_t id = getLe32(record + kFingerIdAt);
    *finger_id = id;
    if (record[10] != PV_RECORD_TOKEN_2) {
        PV_ALGO_ERR(__func__, "invalid token for weight field, buf[0]=0x%02X", record[10]);
        return pv_algo_exit(__func__, PV_ERROR_INVALID_DATA);
    }
    const uint32_t weight = getLe32(record + kWeightAt);
    if (record[15] != PV_RECORD_TOKEN_3) {
        PV_ALGO_ERR(__func__, "invalid token for group_id field, buf[0]=0x%02X", record[15]);
        return pv_algo_exit(__func__, PV_ERROR_INVALID_DATA);
    }
    const uint32_t saved_group = getLe32(record + kGroupAt);
    if (saved_group != group_id) {
        PV_ALGO_ERR(__func__, "invalid group_id, saved=%u, required=%u", saved_group, group_id);
        return pv_algo_exit(__func__, PV_ERROR_INVALID_DATA);
    }
    // Two fingers under one id would make removal and matching ambiguous.
    if (id == 0 || findNode(id) != nullptr) {
        PV_ALGO_ERR(__func__, "invalid finger id, finger_id=%u", id);
        return pv_algo_exit(__func__, PV_ERROR_INVALID_DATA);
    }
    const uint8_t* cursor = record + PV_FINGER_RECORD_HEADER;
    uint32_t remaining = length - PV_FINGER_RECORD_HEADER;
    // Skips up to two optional fields between header and template, first token 4, then token 5.
    // Either may be absent, but in the reverse order only the field with token 5 would be skipped.
    for (uint8_t token : {PV_RECORD_TOKEN_4, PV_RECORD_TOKEN_5}) {
        // The strict comparison leaves at least one byte after the skip, so the next pass can
        // still read *cursor.
        if (remaining > PV_FINGER_RECORD_OPTIONAL_FIELD && *cursor == token) {
            cursor += PV_FINGER_RECORD_OPTIONAL_FIELD;
            remaining -= PV_FINGER_RECORD_OPTIONAL_FIELD;
        }
    }
    FingerTemplate* tmpl = nullptr;
    const int32_t status = DecodeFingerTemplate(&cursor, &remaining, &tmpl, nullptr);
    if (status != 0) {
        // A failed decode may leave a partly built template behind, which is released here before
        // returning.
        deleteTemp(&tmpl);
        PV_ALGO_ERR(__func__, "decode finger template info fail,err=%d", status);
        // Only the decoder's out-of-memory status is translated to the adapter's code; other
        // statuses are returned unchanged as unsigned values.
        const uint32_t err = status == FP_DECODE_NO_MEMORY ? PV_ERROR_OUT_OF_MEMORY : static_cast<uint32_t>(status);
        return pv_algo_exit(__func__, err);
    }
    // The template is handed over here: this method does not free it, whatever the insertion
    // returns.
    return insertStoredFinger(__func__, id, weight, tmpl);
}

// --- Calibration -------------------------------------------------------------

uint32_t pv_algo_calibration(uint16_t* frame, uint32_t count) {
    if (frame == nullptr || count == 0) {
        PV_ALGO_ERR(__func__, "bad params, buf=%p, buf_len=%u", static_cast<void*>(frame), count);
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    // Dropped first so that a result from an earlier calibration cannot pass for this frame's.
    g_calibration_type = PV_CALIBRATION_NONE;
    Mat* image = nullptr;
    int32_t quality = 0;
    int32_t area = 0;
    // The return code is not used, because calibrationOutcome decides from the state of the block.
    // Quality and area are only there to satisfy the call, and the image is freed at once.
    runPreProcess(__func__, frame, count, &image, &quality, &area);
    matFree(&image);
    return calibrationOutcome(__func__);
}

// Puts the block back to its starting values: every byte zero, including frame count and base,
// then 0x2000 for each pixel's Kr. Without a block it does nothing. g_calibration_type is not
// changed; pv_algo_reset_calibration_state does that.
void pv_algo_init_calibration_kr_and_framenum() {
    if (g_calibration_params == nullptr) {
        return;
    }
    std::memset(g_calibration_params, 0, CALIB_BLOCK_SIZE);
    uint16_t* kr = calibKr(g_calibration_params);
    const uint32_t n = pixelCount();
    for (uint32_t i = 0; i < n; ++i) {
        kr[i] = 0x2000;
    }
}

// Allocates a record and passes it to the caller, who owns it from then on; it comes from
// cpl_malloc. On any failure *buffer and *length are left alone and nothing stays allocated.
uint32_t pv_algo_save_calibration(uint8_t** buffer, uint32_t* length) {
    if (buffer == nullptr || length == nullptr) {
        PV_ALGO_ERR(__func__, "bad parameters, buf=%p, buf_len=%p", static_cast<void*>(buffer),
                    static_cast<void*>(length));
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    // Only a finished calibration is saved. This check also protects the encoders, which use the
    // block directly.
    if (g_calibration_type != PV_CALIBRATION_DONE || g_calibration_params == nullptr) {
        PV_ALGO_ERR(__func__, "invalid calibration parameters, g_calibration_type=%d",
                    static_cast<int>(g_calibration_type));
        return pv_algo_exit(__func__, PV_ERROR_PREPROCESS_FAILED);
    }
    const uint32_t total = calibrationRecordLength();
    auto* record = static_cast<uint8_t*>(cpl_malloc(total, 0, "pv_algo", __func__, __LINE__));
    if (record == nullptr) {
        PV_ALGO_ERR(__func__, "fail to allocate, PV_CALIBRATION_PARAMETERS_LEN=%d)", static_cast<int>(total));
        return pv_algo_exit(__func__, PV_ERROR_OUT_OF_MEMORY);
    }
    // Leaves bytes 0 to 4 for sealRecord, which fills them once the fields are in place.
    uint8_t* cursor = record + 5;
    uint32_t remaining = total - 5;
    uint32_t err = algo_calibration_encode_preprocess_version(&cursor, &remaining);
    using Encoder = uint32_t (*)(uint8_t**, uint32_t*);
    // The order of this list is the record's layout. The decoders and the fixed skips in both
    // loads depend on it, so a field moved or added here must be changed there too.
    for (Encoder step : {algo_calibration_encode_sensor_id, algo_calibration_encode_chip_id,
                         algo_calibration_encode_vendor_id, algo_calibration_encode_frame_num,
                         algo_calibration_encode_kr, algo_calibration_encode_b}) {
        // After the first error the remaining steps are passed over and that error is kept for the
        // return.
        if (err == PV_SUCCESS) {
            err = step(&cursor, &remaining);
        }
    }
    if (err != PV_SUCCESS) {
        cpl_free(record);
        return pv_algo_exit(__func__, err);
    }
    sealRecord(record, total);
    *buffer = record;
    *length = total;
    // The count read through pv_algo_get_preprocess_times starts again from zero after each
    // successful save.
    g_preprocess_success_count = 0;
    return PV_SUCCESS;
}

// Restores frame count and Kr, and for chip series 1 and 2 also the base. Decoding only collects
// pointers and the count; the copy into the block comes after the last check, so a rejected record
// leaves the present calibration intact.
uint32_t pv_algo_load_calibration(const uint8_t* record, uint32_t length) {
    Reader r{};
    uint32_t err = checkCalibrationHead(__func__, record, length, r);
    DecodedCalibration decoded;
    if (err == PV_SUCCESS) {
        // Chip and vendor ids: another module of the same sensor is accepted.
        r.at += 2 * (1 + PV_CALIBRATION_ID_FIELD);
        // Two ids of 16 bytes with their tokens make 34 bytes, which leaves the reader on the
        // frame count's token.
        r.remaining -= 2 * (1 + PV_CALIBRATION_ID_FIELD);
        err = algo_calibration_decode_frame_num(r, decoded);
    }
    if (err == PV_SUCCESS) {
        err = algo_calibration_decode_kr(r, decoded);
    }
    // For other series the base and g_calibration_type stay as they were. The base of the same
    // record can then be taken with pv_algo_load_calibration_b.
    const bool with_b = g_algo_config.chip_series == 1 || g_algo_config.chip_series == 2;
    if (err == PV_SUCCESS && with_b) {
        err = algo_calibration_decode_b(r, decoded);
    }
    if (err != PV_SUCCESS) {
        return pv_algo_exit(__func__, err);
    }
    *calibFrameNum(g_calibration_params) = decoded.frame_num;
    loadWords(calibKr(g_calibration_params), decoded.kr);
    if (with_b) {
        loadWords(calibBase(g_calibration_params), decoded.b);
        g_calibration_type = PV_CALIBRATION_DONE;
    }
    return PV_SUCCESS;
}

// Takes only the base from a full record and marks the calibration as done; frame count and Kr in
// the block are not touched. The same head checks apply as in pv_algo_load_calibration.
uint32_t pv_algo_load_calibration_b(const uint8_t* record, uint32_t length) {
    Reader r{};
    uint32_t err = checkCalibrationHead(__func__, record, length, r);
    DecodedCalibration decoded;
    if (err == PV_SUCCESS) {
        // Steps over chip id, vendor id, frame count and Kr without looking at them. With 9504
        // pixels that is 34 + 5 + 1 + 19008 = 19048 bytes, which ends on the base's token.
        const uint32_t skip = 2 * (1 + PV_CALIBRATION_ID_FIELD) + 5 + 1 + 2 * pixelCount();
        r.at += skip;
        r.remaining -= skip;
        err = algo_calibration_decode_b(r, decoded);
    }
    if (err != PV_SUCCESS) {
        return pv_algo_exit(__func__, err);
    }
    loadWords(calibBase(g_calibration_params), decoded.b);
    g_calibration_type = PV_CALIBRATION_DONE;
    return PV_SUCCESS;
}

uint32_t pv_algo_get_calibration_state() { return g_calibration_type; }

// Resets the state only and keeps the block's contents. Until a calibration or load sets the state
// again, saving and pv_algo_get_base_b are refused.
void pv_algo_reset_calibration_state() { g_calibration_type = PV_CALIBRATION_NONE; }

// Hands out a pointer into the live block, not a copy. The caller must not free it, and its values
// change with the next load or initialisation.
uint32_t pv_algo_get_base_b(uint16_t** base, uint32_t* count) {
    if (base == nullptr || count == nullptr) {
        PV_ALGO_ERR(__func__, "bad parameter");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    // Any state other than none is enough here, whereas saving demands a finished calibration.
    if (g_calibration_type == PV_CALIBRATION_NONE || g_calibration_params == nullptr) {
        PV_ALGO_ERR(__func__, "hasn't been calibration");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    *base = calibBase(g_calibration_params);
    *count = pixelCount();
    return PV_SUCCESS;
}

uint32_t pv_algo_get_preprocess_times() { return g_preprocess_success_count; }

// The buffer must hold PV_PREPROCESS_VERSION_FIELD bytes: the full field is written, however short
// the version text is.
uint32_t pv_algo_get_preprocess_version(uint8_t* buffer) {
    if (buffer == nullptr) {
        PV_ALGO_ERR(__func__, "invalid parameters");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    versionField(buffer);
    return PV_SUCCESS;
}

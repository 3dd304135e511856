// The user-verification token: seven TLV items built in a 512-byte work
// buffer, then handed to the wrap hook.
#include <cstring>

#include "fp_core/fp_ta_services.h"
#include "pv_fido/pv_fido.h"
#include "pv_platform/pv_log.h"

namespace {

// Turns a match record into a token in three layers: fido_generate_uvt owns a heap work buffer,
// pv_fido_build_uvt appends the items to it, and encode_tlv writes each one and returns the next
// position. The finished bytes go to the wrap hook, which always fails, so callers get an error
// and `out` is never written. Once allocated, the work buffer is cleared and freed on every path.
constexpr char kPrefix[] = "[PV_TA][E]fido";
constexpr uint32_t kItemHead = 4;
constexpr uint16_t kPaddedIdLength = 32;  // user id and finger index: 4 bytes, then zeros

uint32_t exitWith(const char* function, uint32_t err) { return pv_log_exit(kPrefix, function, err); }

// Explicit shifts fix the byte order on any host: tag 0x6206 goes out as 06 62.
void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint8_t* encode_tlv(uint16_t tag, uint16_t length, const uint8_t* value, uint8_t* buffer, uint32_t buffer_length) {
    if (value == nullptr) {
        pv_log_line("%s[%s] invalid parameter, value is NULL", kPrefix, __func__);
        return buffer;
    }
    if (buffer == nullptr) {
        pv_log_line("%s[%s] invalid parameter, buffer is NULL", kPrefix, __func__);
        return buffer;
    }
    // Summed in 32 bits, so the largest length, 65535, needs 65539 bytes instead of wrapping to a
    // small number. An item that exactly fills the room is accepted.
    if (buffer_length < static_cast<uint32_t>(length) + kItemHead) {
        pv_log_line("%s[%s] invalid parameter, buf_len=%u is shorter than TLV_SIZE=%u.", kPrefix, __func__,
                    buffer_length, static_cast<uint32_t>(length) + kItemHead);
        return buffer;
    }
    put_le16(buffer, tag);
    put_le16(buffer + 2, length);
    // An empty value still writes its 4-byte head, so the returned position moves and the item is
    // not mistaken for a failure. Its pointer must be non-null all the same.
    if (length != 0) std::memcpy(buffer + kItemHead, value, length);
    return buffer + kItemHead + length;
}

uint32_t pv_fido_build_uvt(const pv_fido_uvt_input_t* record, uint8_t* token, uint32_t* token_length) {
    // The field lengths are checked here because encode_tlv knows only the room left in the token,
    // not the size of the source array; a longer length would read past the record's 32 bytes.
    if (record == nullptr || token == nullptr || token_length == nullptr ||
        record->final_challenge_length > PV_FIDO_FIELD_MAX || record->aaid_length > PV_FIDO_FIELD_MAX) {
        pv_log_line("%s[%s] invalid parameter.", kPrefix, __func__);
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    uint8_t user_id[kPaddedIdLength] = {};
    uint8_t finger_index[kPaddedIdLength] = {};
    uint8_t timestamp[4];
    put_le32(user_id, record->user_id);
    put_le32(finger_index, record->authenticator_id);
    put_le32(timestamp, record->timestamp);

    struct Item {
        uint16_t tag;
        const char* name;
        uint16_t length;
        const uint8_t* value;
    };
    // The array order is the token order. The values are pointers into the record and the locals
    // above, so these must stay unchanged until the loop ends. The heads take 28 bytes, the fixed
    // values 70 and the two variable fields at most 64, so a token is at most 162 bytes.
    const Item items[] = {
        {PV_FIDO_TAG_RESULT, "TAG_RESULT", 1, &record->result},
        {PV_FIDO_TAG_FINAL_CHALLENGE, "TAG_FINAL_CHANLLENGE", record->final_challenge_length,
         record->final_challenge},
        {PV_FIDO_TAG_AAID, "TAG_AAID", record->aaid_length, record->aaid},
        {PV_FIDO_TAG_VERIFY_USERID, "TAG_VERIFY_USERID", kPaddedIdLength, user_id},
        {PV_FIDO_TAG_VERIFY_INDEX, "TAG_VERIFY_INDEX", kPaddedIdLength, finger_index},
        {PV_FIDO_TAG_VERIFY_TIMESTAMP, "TAG_VERIFY_TIMESTAMP", 4, timestamp},
        {PV_FIDO_TAG_MATCHING_SCORE, "TAG_MATCHING_SCORE", 1, &record->score},
    };
    // Clears the full 512 bytes however short the token will be, so `token` must really be that
    // large.
    std::memset(token, 0, PV_FIDO_WORK_BUFFER);
    uint8_t* at = token;
    for (const Item& item : items) {
        // Room is counted from the current position: after the 5-byte result item, 507 bytes are
        // left.
        const auto left = static_cast<uint32_t>(PV_FIDO_WORK_BUFFER - (at - token));
        uint8_t* next = encode_tlv(item.tag, item.length, item.value, at, left);
        // Every written item moves at least 4 bytes, so an unchanged position can only mean
        // failure. `*token_length` is then left unset.
        if (next == at) {
            pv_log_line("%s[%s] there must be some error in encode %s.", kPrefix, __func__, item.name);
            return exitWith(__func__, PV_ERROR_ENCODE_TLV);
        }
        at = next;
    }
    *token_length = static_cast<uint32_t>(at - token);
    return PV_SUCCESS;
}

uint32_t fido_generate_uvt(const pv_fido_uvt_input_t* record, uint8_t* out, uint32_t* out_length) {
    if (out == nullptr) {
        pv_log_line("%s[%s] invalid parameter, buf is NULL.", kPrefix, __func__);
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    if (out_length == nullptr) {
        pv_log_line("%s[%s] invalid parameter, buf_len is NULL.", kPrefix, __func__);
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    // The clear token is built here and not in `out`, so a failure at any later step leaves none
    // of it with the caller.
    auto* work = static_cast<uint8_t*>(pv_malloc(PV_FIDO_WORK_BUFFER));
    if (work == nullptr) {
        pv_log_line("%s[%s] out of memory, failed to malloc tmp_buf.", kPrefix, __func__);
        return exitWith(__func__, PV_ERROR_OUT_OF_MEMORY);
    }
    uint32_t length = 0;
    uint32_t err = pv_fido_build_uvt(record, work, &length);
    // The size compared is that of the unwrapped token: with 162 bytes built and `*out_length` at
    // 128, the wrap hook is not called.
    if (err == PV_SUCCESS && length > *out_length) {
        pv_log_line("%s[%s] *buf_len=%u is shorter than UVT length=%u.", kPrefix, __func__, *out_length, length);
        err = PV_ERROR_BAD_PARAMS;
    }
    // A failed build or size check skips the hook but still reaches the clearing and the free
    // below; an early return here would leak the buffer with the token in it.
    if (err == PV_SUCCESS) {
        err = pv_fido_wrap_object_to_other_ta(work, length, out, out_length);
        if (err != PV_SUCCESS) {
            pv_log_line("%s[%s] Call pv_fido_wrap_object_to_other_ta. err=%d ", kPrefix, __func__,
                        static_cast<int>(err));
            pv_log_line("%s[%s] pv_wrap_object err:%d.", kPrefix, __func__, static_cast<int>(err));
        }
    }
    // The token names the user and the finger: nothing of it stays behind.
    std::memset(work, 0, PV_FIDO_WORK_BUFFER);
    pv_free(work);
    if (err != PV_SUCCESS) return exitWith(__func__, err);
    return PV_SUCCESS;
}

uint32_t pv_fido_wrap_object_to_other_ta(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    // No wrapping for the receiving application exists, and a token in the
    // clear has no integrity: it must not go out.
    return PV_ERROR_GENERIC;
}

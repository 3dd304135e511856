// FIDO user-verification token: after a FIDO match the application builds a
// sequence of tag-length-value items (result, final challenge, AAID, user,
// finger, time, score) and hands it to the wrap hook, which would encrypt it
// for the receiving trusted application.
//
// The wrap hook cannot wrap in this build, so a token never leaves the
// application in the clear: fido_generate_uvt then fails with
// PV_ERROR_GENERIC and delivers nothing.
#pragma once

#include <cstdint>

inline constexpr uint32_t PV_FIDO_FIELD_MAX = 32;       // AAID and final challenge, bytes
inline constexpr uint32_t PV_FIDO_WORK_BUFFER = 512;    // token work buffer
inline constexpr uint32_t PV_FIDO_AUTHENTICATE_PAYLOAD = 132;  // AUTHENTICATE_FIDO fields end here

// TLV tags, in token order.
inline constexpr uint16_t PV_FIDO_TAG_RESULT = 0x6206;
inline constexpr uint16_t PV_FIDO_TAG_FINAL_CHALLENGE = 0x620A;
inline constexpr uint16_t PV_FIDO_TAG_AAID = 0x6205;
inline constexpr uint16_t PV_FIDO_TAG_VERIFY_USERID = 0x6207;
inline constexpr uint16_t PV_FIDO_TAG_VERIFY_INDEX = 0x0103;
inline constexpr uint16_t PV_FIDO_TAG_VERIFY_TIMESTAMP = 0x620B;
inline constexpr uint16_t PV_FIDO_TAG_MATCHING_SCORE = 0x620C;

// The FIDO request of AUTHENTICATE_FIDO (payload bytes 56-131).
struct pv_fido_request_t {
    uint32_t user_id;
    uint32_t aaid_length;
    uint8_t aaid[PV_FIDO_FIELD_MAX];
    uint32_t final_challenge_length;
    uint8_t final_challenge[PV_FIDO_FIELD_MAX];
};
extern pv_fido_request_t g_authenticator_fido;

// Reads the request from a main payload: user id at 56, AAID length at 60,
// AAID at 64, final-challenge length at 96, final challenge at 100 (the
// caller has checked the payload holds PV_FIDO_AUTHENTICATE_PAYLOAD bytes).
// A length above 32 gives PV_ERROR_BAD_PARAMS and stores nothing.
uint32_t pv_fido_store_request(const uint8_t* payload);

// What the authentication handler gathers for the token after a match.
struct pv_fido_uvt_input_t {
    uint8_t result;                       // 1 for a match
    uint16_t final_challenge_length;      // at most 32
    uint8_t final_challenge[PV_FIDO_FIELD_MAX];
    uint16_t aaid_length;                 // at most 32
    uint8_t aaid[PV_FIDO_FIELD_MAX];
    uint32_t user_id;                     // low 32 bits of g_user_id
    uint32_t authenticator_id;            // low 32 bits of g_authenticator_id
    uint32_t timestamp;                   // low 32 bits of the match's microsecond time
    uint8_t score;                        // (100 x score) / 256
};

// Writes one item (u16 tag, u16 length, both little-endian, then the value)
// and returns the position after it; returns `buffer` unchanged (and logs
// why) when the item does not fit or a pointer is null.
uint8_t* encode_tlv(uint16_t tag, uint16_t length, const uint8_t* value, uint8_t* buffer, uint32_t buffer_length);

// Builds the token into `token` (PV_FIDO_WORK_BUFFER bytes) and its length;
// PV_ERROR_ENCODE_TLV when an item does not fit, PV_ERROR_BAD_PARAMS for a
// null pointer or a field longer than 32 bytes.
uint32_t pv_fido_build_uvt(const pv_fido_uvt_input_t* record, uint8_t* token, uint32_t* token_length);

// Builds the token, checks it against *out_length (PV_ERROR_BAD_PARAMS when
// shorter) and passes it to the wrap hook, whose result is returned.
uint32_t fido_generate_uvt(const pv_fido_uvt_input_t* record, uint8_t* out, uint32_t* out_length);

// The wrap hook: PV_ERROR_GENERIC, nothing written (no wrapping exists).
uint32_t pv_fido_wrap_object_to_other_ta(const uint8_t* token, uint32_t token_length, uint8_t* out,
                                         uint32_t* out_length);

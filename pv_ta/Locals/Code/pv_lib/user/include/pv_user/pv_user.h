// Finger slots, users and enrolment requests of the fingerprint application:
// the slot table of the active group, loading a group's stored fingers (with
// the backup object beside each), saving and removing fingers, the checks on
// an enrolment request (challenge and hardware auth token), the start of an
// authentication, and the application's create and destroy entry points.
//
// The main dispatcher calls these with the payload of a main command (byte 0
// is the start of the 56-byte payload head); it has checked the payload's
// length against the PV_TA_*_PAYLOAD minimum of the command first.
#pragma once

#include <cstdint>

// --- Application state read and written by the main commands ---------------
extern uint64_t g_challenge;          // handed out by PRE_ENROLL; 0 when none is open
extern uint64_t g_user_id;            // secure user id of the last accepted enrolment token
extern uint64_t g_authenticator_id;   // changes whenever a new finger is stored
extern uint64_t g_operation_id;       // operation id of the current authentication
extern uint8_t g_set_active_group_flag;  // 1 once a group was selected since INIT_FINISHED
extern uint32_t g_screen_on_flag;     // 1 while the screen is on

// --- Finger index table -------------------------------------------------------
// Entry i holds the finger id stored in slot i of the active group, 0 when
// free. Slot i of group g is the object "finger_<g>_<i>.so" with the backup
// "finger_<g>_<i>_bak.so".
extern uint32_t* g_finger_index_hash_table;
// Entries allocated; the slot scans never go beyond it, whatever the
// configuration says later.
extern uint32_t g_finger_index_slots;
// INIT_FINISHED: frees the table and allocates max_fingers_per_user (the
// configuration's word 3) zeroed entries. PV_ERROR_OUT_OF_MEMORY with
// "out of memory for finger index hash table".
uint32_t pv_ta_init_finger_index_hash_table();

// --- Work buffers ---------------------------------------------------------------
inline constexpr uint32_t PV_TA_WORK_BUFFER_SIZE = 491120;  // image, navigation and heart-beat data at once
extern uint8_t* g_image_data;
extern uint8_t* g_nav_data;
extern uint8_t* g_hbd_data;
// Once at start: configuration defaults, sensor geometry, the work buffers
// and the base record, the chip operation table and its fw_cfg_init.
uint32_t pv_ta_create_entry_point();
// The chip's destroy operation, the work buffers, the algorithm adapter.
void pv_ta_destroy_entry_point();

// --- Payload fields (byte offsets in a main command's payload) ----------------
inline constexpr uint32_t PV_TA_FIELD_GROUP_ID = 56;
inline constexpr uint32_t PV_TA_FIELD_FINGER_ID = 60;
inline constexpr uint32_t PV_TA_FIELD_CHALLENGE = 56;      // PRE_ENROLL out, u64
inline constexpr uint32_t PV_TA_FIELD_AUTH_ID = 56;        // GET_AUTH_ID out, u64
inline constexpr uint32_t PV_TA_FIELD_TOKEN_VERSION = 64;  // ENROLL: expected token version
inline constexpr uint32_t PV_TA_FIELD_TOKEN = 65;          // ENROLL: the 69-byte token
inline constexpr uint32_t PV_TA_FIELD_OPERATION_ID = 64;   // AUTHENTICATE, u64
inline constexpr uint32_t PV_TA_FIELD_SCREEN_STATE = 72;   // AUTHENTICATE, u32 (0xFFFFFFFF unknown)
inline constexpr uint32_t PV_TA_FIELD_REMOVED_FINGERS = 64;   // REMOVE out, 10 x u32
inline constexpr uint32_t PV_TA_FIELD_REMOVED_GROUPS = 104;   // REMOVE out, 10 x u32
inline constexpr uint32_t PV_TA_FIELD_ENUM_COUNT = 56;        // ENUMERATE out
inline constexpr uint32_t PV_TA_FIELD_ENUM_GROUPS = 60;       // 10 x u32
inline constexpr uint32_t PV_TA_FIELD_ENUM_FINGERS = 100;     // 10 x u32
inline constexpr uint32_t PV_TA_LIST_MAX = 10;                // entries of the REMOVE and ENUMERATE lists

// Smallest payload each command may have, so that every field it reads or
// writes lies inside the request.
inline constexpr uint32_t PV_TA_PRE_ENROLL_PAYLOAD = 64;
inline constexpr uint32_t PV_TA_ENROLL_PAYLOAD = 134;
inline constexpr uint32_t PV_TA_AUTHENTICATE_PAYLOAD = 76;
inline constexpr uint32_t PV_TA_GET_AUTH_ID_PAYLOAD = 64;
inline constexpr uint32_t PV_TA_SAVE_PAYLOAD = 64;
inline constexpr uint32_t PV_TA_REMOVE_PAYLOAD = 144;
inline constexpr uint32_t PV_TA_SET_ACTIVE_GROUP_PAYLOAD = 60;
inline constexpr uint32_t PV_TA_ENUMERATE_PAYLOAD = 140;

// --- Hardware auth token (69 bytes) ----------------------------------------------
inline constexpr uint32_t PV_HAT_SIZE = 69;
inline constexpr uint32_t PV_HAT_AUTHENTICATOR_PASSWORD = 1;  // authenticator type, big-endian at 25

// --- Slots and users ---------------------------------------------------------------
// First slot holding finger_id or, for status 2 (a new finger), the first that
// holds it or is free. 1005 when none, 1003 for a null slot pointer.
uint32_t pv_ta_find_slot_for_finger(uint32_t status, uint32_t finger_id, uint32_t* slot);
// Activates the group and loads its stored fingers slot by slot (the backup
// when the main object does not load; a good main object refreshes the
// backup). Stops quietly at the adapter's finger limit.
uint32_t pv_ta_switch_fingerprint_user(uint32_t group_id);
uint32_t pv_ta_set_active_group(uint8_t* payload);
// 1083 with no active group; else count, group ids and finger ids.
uint32_t pv_ta_enumerate(uint8_t* payload);
// Stores an enrolled or changed finger in its slot (1005 when all slots are
// taken: nothing is stored and the authenticator id is kept); a new finger
// also gets its backup and a new authenticator id ("auth_token.so").
uint32_t pv_ta_save(uint8_t* payload);
// Removes one finger or (finger id 0) every finger of the group, backup
// object first; the removed fingers are listed at 64 and 104.
uint32_t pv_ta_remove(uint8_t* payload);
// Passes the active group's finger ids to the finger-list hook.
uint32_t pv_ta_sync_finger_list();
// The finger-list hook: informs nobody in this build; returns 0.
uint32_t pv_sync_finger_list(const uint32_t* finger_ids, uint32_t count);

// --- Enrolment requests and authentication ---------------------------------------
// New non-zero challenge at 56-63; 1052 when no random value can be had (no
// challenge is open then).
uint32_t pv_ta_pre_enroll(uint8_t* payload);
// Checks the token (version 1054 before any MAC; challenge equal to the open
// one and non-zero, else 1055; password authenticator and MAC under the
// keymaster's per-boot key, else 1056), takes its secure user id, then
// starts operation 0 (enrol).
uint32_t pv_ta_enroll(uint8_t* payload);
// Ends the open challenge; 0.
uint32_t pv_ta_post_enroll();
// Operation id, group, screen state; runs operation 1, 2 or 3.
uint32_t pv_ta_authenticate(uint8_t* payload);
uint32_t pv_ta_get_auth_id(uint8_t* payload);
// A non-zero 64-bit random value; 1052 when the generator fails.
uint32_t pv_ta_generate_64bit_rand(uint64_t* value);
// Asks the HMAC-key hook (which gives nothing in this build); no caller.
uint32_t pv_ta_get_hmac_key();
// 1080 when more pixels of the current image than the configured limit are
// below 200; no caller.
uint32_t pv_ta_pixel_under_saturated_check();

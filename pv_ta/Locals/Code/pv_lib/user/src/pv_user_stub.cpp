// Interface step: the state exists; every operation refuses until the slot
// layer lands.
#include "pv_user/pv_user.h"

#include "fp_core/fp_ta_services.h"

// Defines the same globals and entry points as the working modules, with no operation behind them.
// Most calls return an error, while ending an enrolment, the finger-list sync and its hook, the
// key hook and the saturation check report success. Arguments are ignored, so payloads and output
// values stay unwritten. The symbols repeat those of the working modules, so a program links
// either this set or theirs.
uint64_t g_challenge = 0;
uint64_t g_user_id = 0;
uint64_t g_authenticator_id = 0;
uint64_t g_operation_id = 0;
uint8_t g_set_active_group_flag = 0;
uint32_t g_screen_on_flag = 0;
uint32_t* g_finger_index_hash_table = nullptr;
uint32_t g_finger_index_slots = 0;
uint8_t* g_image_data = nullptr;
uint8_t* g_nav_data = nullptr;
uint8_t* g_hbd_data = nullptr;

uint32_t pv_ta_init_finger_index_hash_table() { return PV_ERROR_GENERIC; }
uint32_t pv_ta_create_entry_point() { return PV_ERROR_GENERIC; }
// Nothing is allocated here, so there is nothing to release.
void pv_ta_destroy_entry_point() {}
uint32_t pv_ta_find_slot_for_finger(uint32_t, uint32_t, uint32_t*) { return PV_ERROR_GENERIC; }
uint32_t pv_ta_switch_fingerprint_user(uint32_t) { return PV_ERROR_GENERIC; }
uint32_t pv_ta_set_active_group(uint8_t*) { return PV_ERROR_GENERIC; }
uint32_t pv_ta_enumerate(uint8_t*) { return PV_ERROR_GENERIC; }
uint32_t pv_ta_save(uint8_t*) { return PV_ERROR_GENERIC; }
uint32_t pv_ta_remove(uint8_t*) { return PV_ERROR_GENERIC; }
uint32_t pv_ta_sync_finger_list() { return PV_SUCCESS; }
uint32_t pv_sync_finger_list(const uint32_t*, uint32_t) { return PV_SUCCESS; }
uint32_t pv_ta_pre_enroll(uint8_t*) { return PV_ERROR_GENERIC; }
uint32_t pv_ta_enroll(uint8_t*) { return PV_ERROR_GENERIC; }
uint32_t pv_ta_post_enroll() { return PV_SUCCESS; }
uint32_t pv_ta_authenticate(uint8_t*) { return PV_ERROR_GENERIC; }
uint32_t pv_ta_get_auth_id(uint8_t*) { return PV_ERROR_GENERIC; }
// The output stays unset, so callers must test the result before using it.
uint32_t pv_ta_generate_64bit_rand(uint64_t*) { return PV_ERROR_TA_GENERATE_RANDOM; }
uint32_t pv_ta_get_hmac_key() { return PV_SUCCESS; }
uint32_t pv_ta_pixel_under_saturated_check() { return PV_SUCCESS; }

// The algorithm adapter: the fingerprint application's one door to the
// algorithm core. It keeps the finger list of the active group, the
// enrolment in progress, the images filed per operation, the safe class and
// the last identified finger, and turns the application's calls into calls
// of the core.
//
// Every operation returns PV_SUCCESS (0) or a PV_ERROR_* code of
// fp_core/fp_ta_services.h unless stated. Each failure logs one line
// "[PV_TA][E][pv_algo][<operation>] ..." and the exit line
// "[PV_TA][E][pv_algo][<operation>] exit. err=<name>, errno=<code>", each
// followed by a newline-only line. The adapter keeps module state without
// locks: the application calls it from its one server thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fp_core/fp_ta_services.h"
#include "fp_core/mat.h"

// --- Algorithm configuration -------------------------------------------------

inline constexpr uint32_t PV_ALGO_CONFIG_SIZE = 132;
// pv_algo_update_config replaces bytes 88-131 (eleven words).
inline constexpr uint32_t PV_ALGO_CONFIG_UPDATE_OFFSET = 88;
inline constexpr uint32_t PV_ALGO_CONFIG_UPDATE_SIZE = 44;

// The configuration record the application builds at init-finished time, as
// the adapter holds it. On the wire (the argument of pv_algo_init) it is 132
// bytes of little-endian words in this field order; pv_algo_config_pack and
// pv_algo_config_unpack convert.
struct pv_algo_config_t {
    // Bits 0-2 core flags (0 inverted signal, 1 centred base, 2 low target),
    // bits 3-7 the adapter's chip kind (3-8 the core's), bits 14-22 rows,
    // bits 23-31 columns.
    uint32_t chip_info;                          // 0
    uint32_t chip_info_ext;                      // 4, handed to preProcess unchanged
    uint8_t chip_id[16];                         // 8
    uint8_t vendor_id[16];                       // 24
    uint8_t sensor_id[16];                       // 40
    uint8_t sensor_otp_info[32];                 // 56
    uint32_t chip_series;                        // 88
    uint32_t max_fingers;                        // 92, bound of finger-id draws (32)
    uint32_t max_fingers_per_user;               // 96, capacity of the finger list (5)
    uint8_t support_bio_assay;                   // 100, the score carries a liveness part
    uint8_t reserved_101[3];                     // 101-103, not read
    uint32_t enrolling_min_templates;            // 104, accepted samples per enrolment (8)
    int32_t valid_image_quality_threshold;       // 108, signed minimum quality (25)
    int32_t valid_image_area_threshold;          // 112, signed minimum valid area (65 or 75)
    uint32_t duplicate_finger_overlay_score;     // 116 (70)
    uint32_t increase_rate_between_stitch_info;  // 120 (15 or 20)
    uint32_t forbidden_duplicate_finger;         // 124, check samples against enrolled fingers
    uint32_t template_order;                     // 128: 1 ascending, 0/2 descending weight, else insertion
};
static_assert(offsetof(pv_algo_config_t, chip_series) == 88);
static_assert(offsetof(pv_algo_config_t, support_bio_assay) == 100);
static_assert(offsetof(pv_algo_config_t, template_order) == 128);
static_assert(sizeof(pv_algo_config_t) == PV_ALGO_CONFIG_SIZE);

// Writes the record as its 132 wire bytes / reads 132 wire bytes into it.
void pv_algo_config_pack(const pv_algo_config_t* config, uint8_t* out);
void pv_algo_config_unpack(const uint8_t* bytes, pv_algo_config_t* config);

// The configuration copied by pv_algo_init (zero before), and the OTP
// descriptor it derives: for adapter chip kinds 0, 2, 4 and 5 configuration
// bytes 82 | 83 << 8 | 84 << 16, else 70 | 71 << 8 | 73 << 16. Read by the
// application's FRR/FAR harness; written only by the adapter.
extern pv_algo_config_t g_algo_config;
extern uint32_t g_algo_otp_descriptor;

// Limits the adapter enforces on chip_info at pv_algo_init: the pixel count
// must fit the base record, the dump and the raw-data record.
inline constexpr uint32_t PV_ALGO_MAX_PIXELS = 14784;
inline constexpr uint32_t PV_ALGO_MIN_SIDE = 12;
inline constexpr uint32_t PV_ALGO_MAX_SIDE = 256;

// Slots of every template the adapter creates.
inline constexpr int32_t PV_ALGO_TEMPLATE_SLOTS = 50;

// --- Operations and records --------------------------------------------------

// Operation codes of the application's operation table.
inline constexpr uint32_t PV_ALGO_OP_ENROLL = 0;
inline constexpr uint32_t PV_ALGO_OP_AUTHENTICATE = 1;
inline constexpr uint32_t PV_ALGO_OP_AUTHENTICATE_FF = 2;
inline constexpr uint32_t PV_ALGO_OP_AUTHENTICATE_FIDO = 4;
inline constexpr uint32_t PV_ALGO_OP_DUMP_COMMON = 5;  // dump: the common part only
inline constexpr uint32_t PV_ALGO_OP_TEST_ENROLL = 33;
inline constexpr uint32_t PV_ALGO_OP_TEST_AUTHENTICATE = 34;

// Finger status values.
inline constexpr uint32_t PV_FINGER_STATUS_NONE = 0;
inline constexpr uint32_t PV_FINGER_STATUS_STORED = 1;    // usable for matching
inline constexpr uint32_t PV_FINGER_STATUS_ENROLLED = 2;  // enrolled, not yet stored

// Safe classes 0-4 select the matcher's strategy word {2, 1, 0, 256, 512}.
inline constexpr uint32_t PV_ALGO_SAFE_CLASS_MAX = 4;
inline constexpr uint32_t PV_ALGO_SAFE_CLASS_DEFAULT = 2;

// Result of the last image filed per operation (ten words on the target,
// 40 bytes; the image pointer is wider on the host).
struct pv_algo_result_t {
    Mat* mat;                      // 0: preprocessed image of the last accepted frame (owned here)
    int32_t img_quality;           // 1
    int32_t valid_area;            // 2
    uint32_t increase_rate;        // 3: enrolment, low byte of the registration result
    uint32_t overlay;              // 4: enrolment, 100 minus its top byte
    uint32_t finger_id;            // 5: enrolment, the finger being enrolled
    uint32_t duplicate_finger_id;  // 6: enrolment, the enrolled finger the sample matched
    int32_t match_score;           // 7: authentication
    uint32_t match_finger_id;      // 8: authentication
    int32_t update_flag;           // 9: authentication, the matcher's template-update value
};
inline constexpr uint32_t PV_ALGO_RESULT_WORDS = 10;

// The records of enrolment, authentication, test enrolment and test
// authentication (PV_ALGO_OP_*; 2 and 4 share authentication's); none for
// any other operation. For the application's dump and for tests.
const pv_algo_result_t* pv_algo_get_result(uint32_t operation);

// --- Lifecycle ---------------------------------------------------------------

// Allocates the calibration block once (kept by later calls), copies the 132
// configuration bytes, clears the finger list, derives the OTP descriptor
// and creates the working template (an earlier one deleted). 1003 for a null
// configuration or a chip_info with N = 0, N > 14784, or rows or columns
// outside 12..256 (nothing changed); 1001 out of memory.
uint32_t pv_algo_init(const uint8_t* config);
// Frees the list, the enrolling finger, the filed images, the working
// template and the calibration block; clears the last identified finger.
void pv_algo_destroy();
// Replaces configuration bytes 88-131 with these 44 bytes. 1003 for null, or
// for a max_fingers_per_user of 0 or below the enrolled count (nothing
// changed then).
uint32_t pv_algo_update_config(const uint8_t* bytes);

// --- Images ------------------------------------------------------------------

// Preprocesses one frame of `count` 16-bit samples into *image (made when
// empty). 1003 bad arguments; 1009 not calibrated or no image came out.
uint32_t pv_algo_preprocess(uint16_t* raw, uint32_t count, Mat** image, int32_t* quality, int32_t* area);
// Preprocesses a frame and files its image in the operation's record.
// Enrolment (0, 33) applies the quality (1012) and area (1011) thresholds;
// authentication (1, 2, 4, 34) none. Another operation keeps no image.
uint32_t pv_algo_get_acquired_info(uint16_t* raw, uint32_t count, uint32_t operation, int32_t* quality,
                                   int32_t* area);

// --- Enrolment ---------------------------------------------------------------

// Starts an enrolment for the group (an enrolment in progress restarts).
// 1005 when the list holds max_fingers_per_user fingers or more; 1052 when
// no finger id could be drawn; 1001 out of memory.
uint32_t pv_algo_pre_enroll(uint32_t group_id);
// One enrolment step on the image filed for operation 0. remaining is the
// number of samples still needed; at 0 the finger enters the list (status
// 2). 0; 1003; 1012 no features; 1013 duplicate finger (duplicate_id set);
// 1044 the sample adds too little.
uint32_t pv_algo_enroll(uint32_t* group_id, uint32_t* finger_id, uint16_t* remaining, uint32_t* duplicate_id);
void pv_algo_cancel_enroll();

// --- Authentication ----------------------------------------------------------

// One authentication on the image filed for operation 1, 2 or 4. save_flag
// and stitch_flag are only ever set (on the 20th, 40th ... template update;
// on an update of 2 or more), so the caller clears them first. 0 match;
// 1003; 1006 no match; 1012 no features; 1053 a match without liveness
// when support_bio_assay is set.
uint32_t pv_algo_authenticate(uint32_t study, uint32_t* group_id, uint32_t* finger_id, uint8_t* save_flag,
                              uint8_t* stitch_flag, int32_t* quality, int32_t* area, int32_t* score);
void pv_algo_cancel_authenticate();
// The last identified finger when it was identified at most max_age
// timestamp units ago (0), else id 0 and 1006 (none) or 1008 (too old). The
// identity is not consumed by a read.
uint32_t pv_algo_get_last_identify_id(uint32_t* finger_id, uint64_t max_age);

// --- Finger list -------------------------------------------------------------

// Fills entry i of both arrays (max_fingers_per_user entries each) for the
// i-th finger in list order; *count = number of fingers.
uint32_t pv_algo_enumerate(uint32_t* group_ids, uint32_t* finger_ids, uint32_t* count);
// Reads a finger record and inserts the finger with status 1 (see
// pv_algo_records.h). 1003; 1005 full list; 1022 invalid record, another
// group or an id already listed; the decoder's status for a template that
// does not decode; 1001.
uint32_t pv_algo_add(const uint8_t* record, uint32_t length, uint32_t group_id, uint32_t* finger_id);
// Removes one finger of the active group. 1003 another group; 1046 unknown.
uint32_t pv_algo_remove(uint32_t group_id, uint32_t finger_id);
// Drops every finger and activates the group. Always 0.
uint32_t pv_algo_set_active_group(uint32_t group_id);
// 1005 when the list holds max_fingers_per_user fingers or more, else 0.
uint32_t pv_algo_fingers_limit_check();
// Status 0, 1 or 2 of a finger of the active group. 1003; 1046.
uint32_t pv_algo_set_finger_status(uint32_t group_id, uint32_t finger_id, uint32_t status);
uint32_t pv_algo_get_finger_status(uint32_t group_id, uint32_t finger_id, uint32_t* status);
// Safe class 0-4 (1003 above 4) for every later matching call.
uint32_t pv_algo_set_safe_class(uint32_t safe_class);
uint32_t pv_algo_get_safe_class();
// 1 when the list holds a finger, else 0.
uint32_t pv_algo_has_enrolled_fingerprints();
// Redraws the stitch painting of a finger of the active group. 1003; 1046.
uint32_t pv_algo_update_stitch(uint32_t group_id, uint32_t finger_id);

#include "pv_algo_records.h"
#include "pv_algo_test.h"

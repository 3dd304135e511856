// The adapter's finger list, enrolment and authentication.
#include <cstring>
#include <initializer_list>

#include "fp_core/calibration_block.h"
#include "fp_core/cpl.h"
#include "fp_core/feature_extraction.h"
#include "fp_core/feature_registration.h"
#include "fp_core/finger_template.h"
#include "fp_core/preprocess.h"
#include "fp_core/recognition.h"
#include "fp_core/stitch_painting.h"
#include "pv_algo_bytes.h"
#include "pv_algo_internal.h"
#include "pv_platform/pv_config.h"

// Replaced as a whole by pv_algo_init and pv_algo_update_config. Limits, thresholds, the list
// order and the chip geometry are read from it at each use, so a change acts on the next call.
pv_algo_config_t g_algo_config{};
uint32_t g_algo_otp_descriptor = 0;

namespace pv_algo_state {

// A singly linked list that owns its nodes, together with the active group, the node count and the
// highest weight given out. Code that links or unlinks a node must keep used_count in step.
FingerList g_finger_list{};
// The finger being enrolled, kept outside the list until its last sample is accepted; from then on
// the list owns it and this pointer is null.
FingerNode* g_enrolling_finger = nullptr;
uint32_t g_enrolling_group_id = 0;
FingerNode* g_test_enrolling_finger = nullptr;
FingerTemplate* g_test_performance_info = nullptr;
// One result for each slot that resultSlot names. A slot owns its image from
// pv_algo_get_acquired_info until the enrol or authenticate step, or a cancel, frees it.
pv_algo_result_t g_results[4]{};
// Created for the configured chip by pv_algo_init and handed to getFeature when authenticating,
// where enrolment hands over the finger's own template.
FingerTemplate* g_algo_fp_temp = nullptr;
// Finger of the latest successful match, with its time in g_auth_time. Zero means none, which
// works because generateFingerId refuses zero as an id.
uint32_t g_auth_finger_id = 0;
uint64_t g_auth_time = 0;
uint32_t g_safe_class = PV_ALGO_SAFE_CLASS_DEFAULT;
void* g_calibration_params = nullptr;
// preProcess gets this by address and can change it, so it is tested again after each run and not
// just before.
uint32_t g_calibration_type = PV_CALIBRATION_NONE;
uint32_t g_preprocess_success_count = 0;
uint32_t g_preprocess_failed_count = 0;

namespace {

// Indexed by safe class, so it needs one entry for each class from 0 to PV_ALGO_SAFE_CLASS_MAX.
constexpr uint32_t kSafeClassThreshold[PV_ALGO_SAFE_CLASS_MAX + 1] = {2, 1, 0, 256, 512};

void freeList() {
    FingerNode* node = g_finger_list.head;
    while (node != nullptr) {
        // Read before the release, since the node's memory is gone afterwards.
        FingerNode* next = node->next;
        releaseNode(&node);
        node = next;
    }
    // Clears the group id and the highest weight along with the links, so a caller that wants a
    // group must set it after this call.
    g_finger_list = FingerList{};
}

// Draws a finger id: little-endian from 4 random bytes; zero draws and ids
// already listed count as attempts. 0 when the source fails or after
// max_fingers + 1 attempts.
uint32_t generateFingerId() {
    uint32_t attempts = 0;
    for (;;) {
        uint8_t bytes[4] = {};
        if (pv_generate_random(bytes, sizeof bytes) != PV_SUCCESS) {
            return 0;
        }
        const uint32_t id = pv_algo_bytes::getLe32(bytes);
        if (id == 0) {
            // The draw is only logged here and falls through to the attempt count, so a source
            // stuck at zero still ends the loop.
            PV_ALGO_ERR("pv_algo_generate_finger_id", "generate id is zero");
        } else if (findNode(id) == nullptr) {
            return id;
        }
        // Counted after a failed draw: with max_fingers at 5 the sixth useless draw gives up.
        if (++attempts > g_algo_config.max_fingers) {
            return 0;
        }
    }
}

// Inserts by template_order: 1 ascending weight, 0 or 2 descending weight
// (equal weights in insertion order), any other value at the end.
void addFingerNode(FingerNode* node) {
    const uint32_t order = g_algo_config.template_order;
    // Walks the address of the link and not the node, so inserting at the head needs no special
    // case. With order 0 and weights 9, 5, 2, a new 7 stops at the 5 and is linked between 9 and
    // 5.
    FingerNode** link = &g_finger_list.head;
    while (*link != nullptr) {
        const uint32_t w = (*link)->weight;
        if ((order == 1 && w > node->weight) || ((order == 0 || order == 2) && w < node->weight)) {
            break;
        }
        link = &(*link)->next;
    }
    node->next = *link;
    *link = node;
    ++g_finger_list.used_count;
    // Removing a finger does not lower max_weight, so the first node put into an emptied list sets
    // it afresh even when its weight is smaller.
    if (node->weight > g_finger_list.max_weight || g_finger_list.used_count == 1) {
        g_finger_list.max_weight = node->weight;
    }
}

}  // namespace

// Maps an operation code to its index in g_results. The three authentication kinds share one slot,
// so a new image for one replaces that of another. Unknown codes give -1, which callers must test
// before indexing.
int resultSlot(uint32_t operation) {
    switch (operation) {
        case PV_ALGO_OP_ENROLL: return kEnrolling;
        case PV_ALGO_OP_AUTHENTICATE:
        case PV_ALGO_OP_AUTHENTICATE_FF:
        case PV_ALGO_OP_AUTHENTICATE_FIDO: return kAuthenticating;
        case PV_ALGO_OP_TEST_ENROLL: return kTestEnrolling;
        case PV_ALGO_OP_TEST_AUTHENTICATE: return kTestAuthenticating;
        default: return -1;
    }
}

// The chip word carries the rows in bits 14 to 22 and the columns in bits 23 to 31, nine bits
// each, so neither can exceed 511.
uint32_t chipRows() { return (g_algo_config.chip_info >> 14) & 0x1FFu; }
uint32_t chipCols() { return (g_algo_config.chip_info >> 23) & 0x1FFu; }
uint32_t pixelCount() { return chipRows() * chipCols(); }

// Gives the recognition call its word for the current safe class: class 0 gives 2 and class 3
// gives 256. A class out of range falls back to the default's entry and never reads past the
// table.
uint32_t strategyWord() {
    return kSafeClassThreshold[g_safe_class <= PV_ALGO_SAFE_CLASS_MAX ? g_safe_class : PV_ALGO_SAFE_CLASS_DEFAULT];
}

bool dumpPerformance() { return g_config.dump_performance != 0; }

// Ignores an index beyond the array, so a word number too high for the build's dump size is
// dropped and does not overwrite other memory.
void setDumpWord(uint32_t word, uint32_t value) {
    if (word < PV_DUMP_PERFORMANCE_WORDS) {
        g_dump_performance[word] = value;
    }
}

// Searches the list only; a finger still being enrolled is not found until enrollStep has added
// it.
FingerNode* findNode(uint32_t finger_id) {
    for (FingerNode* n = g_finger_list.head; n != nullptr; n = n->next) {
        if (n->finger_id == finger_id) {
            return n;
        }
    }
    return nullptr;
}

// Frees the template before the node that points to it, then clears the caller's pointer so it
// cannot be used or released again. The node must already be unlinked, as the list is not touched.
void releaseNode(FingerNode** node) {
    if (*node == nullptr) {
        return;
    }
    deleteTemp(&(*node)->finger_handle);
    pv_free(*node);
    *node = nullptr;
}

// The zero fill matters: a new node has no template, no successor and no study count, and
// enrollStep relies on the null template to refuse a finger whose setup failed.
FingerNode* newNode() { return static_cast<FingerNode*>(pv_malloc_with_default_value(sizeof(FingerNode), 0)); }

// Hands out a weight above those in the list, which makes a finger the first in descending order
// and the last in ascending order.
uint32_t nextWeight() {
    if (g_finger_list.max_weight == UINT32_MAX) {
        // Renumber so that the order the weights give stays the list order.
        const uint32_t n = g_finger_list.used_count;
        const bool descending = g_algo_config.template_order == 0 || g_algo_config.template_order == 2;
        uint32_t i = 0;
        for (FingerNode* node = g_finger_list.head; node != nullptr; node = node->next, ++i) {
            // Three fingers get 3, 2, 1 when descending and 1, 2, 3 when ascending; the caller
            // then receives 4. Without this the increment would wrap to 0 and send the newest
            // finger to the wrong end.
            node->weight = descending ? n - i : i + 1;
        }
        g_finger_list.max_weight = n;
    }
    return ++g_finger_list.max_weight;
}

void freeResultImage(int slot) { matFree(&g_results[slot].mat); }

// Passes the frame size in bytes, twice the pixel count because pixels are 16 bits. A failing
// status is logged and returned, but the calibration type and the image pointer also tell the
// outcome, and pv_algo_preprocess judges by those.
uint32_t runPreProcess(const char* name, uint16_t* raw, uint32_t count, Mat** image, int32_t* quality,
                       int32_t* area) {
    const uint32_t status = preProcess(image, raw, count * 2, g_calibration_params, g_algo_config.chip_info,
                                       &g_calibration_type, static_cast<int32_t>(g_algo_config.chip_info_ext),
                                       quality, area);
    if (status != 0) {
        PV_ALGO_ERR(name, "preProcess err status=0x%8X", status);
    }
    return status;
}

// Turns the calibration type left by the last preprocessing run into a result code and counts it
// as a success or a failure.
uint32_t calibrationOutcome(const char* name) {
    if (g_calibration_type == PV_CALIBRATION_DONE) {
        ++g_preprocess_success_count;
        return PV_SUCCESS;
    }
    PV_ALGO_ERR(name, "preProcess failed");
    ++g_preprocess_failed_count;
    return pv_algo_exit(name, PV_ERROR_PREPROCESS_FAILED);
}

// Extracts the features of an authentication image. The pointer decides the outcome, not the
// status, which is just logged; null means no usable features. The caller owns the result and must
// release it with freeFeature. lower_hex_status only changes the letter case of the logged status.
SubTemplate* authenticationFeatures(const char* name, const pv_algo_result_t& r, bool lower_hex_status,
                                    bool liveness_word) {
    SubTemplate* feature = nullptr;
    // The result is dropped on purpose: the call restarts the shared stopwatch, so that the next
    // delta measures getFeature alone.
    pv_get_time_delta();
    const uint32_t status = getFeature(&feature, r.mat, r.img_quality, r.valid_area, 1, g_algo_fp_temp);
    if (status != 0 && lower_hex_status) {
        PV_ALGO_ERR(name, "getFeature err status=0x%8x", status);
    } else if (status != 0) {
        PV_ALGO_ERR(name, "getFeature err status=0x%8X", status);
    }
    if (feature != nullptr && dumpPerformance()) {
        setDumpWord(0, static_cast<uint32_t>(r.img_quality));
        setDumpWord(1, static_cast<uint32_t>(r.valid_area));
        setDumpWord(2, 0);
        setDumpWord(3, static_cast<uint32_t>(feature->pointCount));
        if (liveness_word) {
            setDumpWord(18, 0);
        }
        // Reading the delta also restarts the stopwatch, so the delta that pv_algo_authenticate
        // reads later covers the matching and not the extraction.
        setDumpWord(9, pv_get_time_delta());
    }
    return feature;
}

// Creates the node, its random id and an empty template, in that order. On failure the partly
// built node stays in *node with a null template: enrollStep then refuses it, and for the ordinary
// enrolment the next pv_algo_pre_enroll or a cancel releases it.
uint32_t startEnrolment(FingerNode** node, const char* name) {
    *node = newNode();
    if (*node == nullptr) {
        PV_ALGO_ERR(name, "finger out of memory");
        return pv_algo_exit(name, PV_ERROR_OUT_OF_MEMORY);
    }
    const uint32_t id = generateFingerId();
    if (id == 0) {
        PV_ALGO_ERR(name, "tee random function error!");
        return pv_algo_exit(name, PV_ERROR_TA_GENERATE_RANDOM);
    }
    (*node)->finger_id = id;
    const uint32_t status = newTemp(&(*node)->finger_handle, PV_ALGO_TEMPLATE_SLOTS, g_algo_config.chip_info);
    if (status != 0) {
        PV_ALGO_ERR(name, "newTemp err status=0x%8X", status);
    }
    // Tested apart from the status, because a status without a template is the case that cannot go
    // on.
    if ((*node)->finger_handle == nullptr) {
        PV_ALGO_ERR(name, "finger_temp_info out of memory");
        return pv_algo_exit(name, PV_ERROR_OUT_OF_MEMORY);
    }
    (*node)->status = PV_FINGER_STATUS_ENROLLED;
    return PV_SUCCESS;
}

// Takes one acquired image through extraction, the duplicate check and registration. The image is
// used up whether or not the sample is accepted, so each step needs a new
// pv_algo_get_acquired_info first. The ids are written only for an accepted sample, and
// duplicate_id only when another finger matches.
uint32_t enrollStep(ResultSlot slot, const char* name, uint32_t* group_id, uint32_t* finger_id, uint16_t* remaining,
                    uint32_t* duplicate_id) {
    const bool test = slot == kTestEnrolling;
    // A reference to the global, so that clearing it at the end of the function really empties the
    // enrolling pointer.
    FingerNode*& finger = test ? g_test_enrolling_finger : g_enrolling_finger;
    pv_algo_result_t& result = g_results[slot];
    // Out pointers are required too: the step writes them.
    const bool outs = group_id != nullptr && finger_id != nullptr && remaining != nullptr && duplicate_id != nullptr;
    if (result.mat == nullptr || finger == nullptr || finger->finger_handle == nullptr || !outs) {
        if (test) {
            PV_ALGO_ERR(name, "invalid parameters");
        } else if (result.mat == nullptr) {
            PV_ALGO_ERR(name, "invalid parameters:g_enrolling_result.mat is NULL");
        } else if (finger == nullptr) {
            PV_ALGO_ERR(name, "invalid parameters:g_enrolling_finger is NULL");
        } else if (finger->finger_handle == nullptr) {
            PV_ALGO_ERR(name, "invalid parameters:g_enrolling_finger->finger_handle is NULL");
        } else {
            PV_ALGO_ERR(name, "invalid parameters");
        }
        return pv_algo_exit(name, PV_ERROR_BAD_PARAMS);
    }
    result.finger_id = finger->finger_id;
    uint32_t err = PV_SUCCESS;
    SubTemplate* feature = nullptr;
    pv_get_time_delta();
    uint32_t status = getFeature(&feature, result.mat, result.img_quality, result.valid_area, 0,
                                 finger->finger_handle);
    if (status != 0) {
        PV_ALGO_ERR(name, "getFeature err status=0x%8X", status);
    }
    // A missing feature is blamed on the image. The code still runs on to the common end, which
    // frees the image and reports the remaining count.
    if (feature == nullptr) {
        err = PV_ERROR_ACQUIRED_IMAGER_DIRTY;
    } else {
        if (!test && dumpPerformance()) {
            setDumpWord(3, static_cast<uint32_t>(feature->pointCount));
            setDumpWord(9, pv_get_time_delta());
        }
        // Compares the new sample with each listed finger, whatever its status, until one scores
        // above zero. The finger being enrolled is not in the list, so it cannot match its own
        // earlier samples.
        if (g_algo_config.forbidden_duplicate_finger != 0 && g_finger_list.head != nullptr) {
            for (FingerNode* n = g_finger_list.head; n != nullptr; n = n->next) {
                int32_t score = 0;
                int32_t update = 0;
                status = fingerFeatureRecognition(&score, feature, n->finger_handle, strategyWord(), &update, 0,
                                                  &g_algo_otp_descriptor);
                if (status != 0) {
                    PV_ALGO_ERR(name, "fingerFeatureRecognition err status=0x%8X", status);
                }
                if (score > 0) {
                    PV_ALGO_ERR(name, "duplicate finger_id=%u", n->finger_id);
                    *duplicate_id = n->finger_id;
                    result.duplicate_finger_id = n->finger_id;
                    err = PV_ERROR_DUPLICATE_FINGER;
                    break;
                }
            }
        }
        if (err == PV_SUCCESS) {
            // Starts at zero so that the rate and overlay below are defined even if the
            // registration writes nothing.
            uint32_t reg = 0;
            pv_get_time_delta();
            status = fingerFeatureRegister(&reg, feature, finger->finger_handle, &g_algo_otp_descriptor);
            if (status != 0) {
                PV_ALGO_ERR(name, "fingerFeatureRegister err status=0x%8X", status);
            }
            // The low byte is the gain in percent and the high byte is subtracted from 100:
            // 0x1E000014 gives a rate of 20 and an overlay of 100 - 30 = 70.
            const uint32_t rate = reg & 0xFFu;
            const uint32_t overlay = 100u - (reg >> 24);
            result.increase_rate = rate;
            result.overlay = overlay;
            if (!test && dumpPerformance()) {
                setDumpWord(4, rate);
                setDumpWord(5, overlay);
                setDumpWord(10, pv_get_time_delta());
            }
            // One of the two conditions is enough: the sample adds more than the configured rate,
            // or it overlaps little enough. With limits of 10 and 80, a rate of 5 with an overlay
            // of 70 passes, and with an overlay of 90 it fails.
            if (rate > g_algo_config.increase_rate_between_stitch_info ||
                overlay <= g_algo_config.duplicate_finger_overlay_score) {
                *group_id = g_finger_list.group_id;
                *finger_id = finger->finger_id;
            } else {
                // Registration has already added the sample to the template, so a refused one is
                // taken out again; otherwise it would count towards the samples still needed.
                eraseLastFinger(finger->finger_handle);
                PV_ALGO_ERR(name,
                            "duplicate finger increase_rate=%u, need large than increase_rate_between_stitch_info=%u, "
                            "overlay=%u, need small than duplicate_finger_overlay_score=%u",
                            rate, g_algo_config.increase_rate_between_stitch_info, overlay,
                            g_algo_config.duplicate_finger_overlay_score);
                err = PV_ERROR_DUPLICATE_AREA;
            }
        }
    }
    freeResultImage(slot);
    freeFeature(&feature);
    // Read from the template after any removal, so remaining is right for refused samples too:
    // with 12 required and 5 held it is 7.
    const uint32_t accepted = static_cast<uint32_t>(finger->finger_handle->subTemplateCount);
    *remaining = static_cast<uint16_t>(g_algo_config.enrolling_min_templates - accepted);
    if (*remaining == 0) {
        DeleteTranM(finger->finger_handle);
        if (test) {
            // A finished test finger never enters the list and stays in its own pointer, where
            // later test calls can find it.
            finger->status = PV_FINGER_STATUS_STORED;
        } else {
            // The weight must be set before the insertion, which sorts by it. The node keeps
            // PV_FINGER_STATUS_ENROLLED, so it takes part in authentication only after
            // pv_algo_set_finger_status has made it STORED.
            finger->weight = nextWeight();
            addFingerNode(finger);
            // The list owns the node now; keeping the pointer would let a cancel or the next
            // pre-enrolment free a listed finger.
            finger = nullptr;
        }
    }
    return err == PV_SUCCESS ? err : pv_algo_exit(name, err);
}

}  // namespace pv_algo_state

using namespace pv_algo_state;

// Logs the error by name and number, then a separate newline entry, and hands the code back so
// that callers can return in one statement.
uint32_t pv_algo_exit(const char* name, uint32_t err) {
    pv_corlith_log("[PV_TA][E][pv_algo][%s] exit. err=%s, errno=%d", name, pv_strerror(err), static_cast<int>(err));
    pv_corlith_log("\n");
    return err;
}

// Lends a pointer into g_results, or null for an unknown operation. The next acquisition for the
// same slot overwrites what it points to.
const pv_algo_result_t* pv_algo_get_result(uint32_t operation) {
    const int slot = resultSlot(operation);
    return slot < 0 ? nullptr : &g_results[slot];
}

// --- Lifecycle ---------------------------------------------------------------

uint32_t pv_algo_init(const uint8_t* config) {
    // The chip word is the first four bytes, little-endian. It is checked before any state
    // changes, so a refused configuration leaves the previous one in force.
    if (config == nullptr || pv_algo_check_chip_info(pv_algo_bytes::getLe32(config)) != PV_SUCCESS) {
        PV_ALGO_ERR(__func__, "bad parameter");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    // A block from an earlier initialisation is kept and reused; pv_algo_destroy is what frees it.
    if (g_calibration_params == nullptr) {
        g_calibration_params = cpl_malloc(CALIB_BLOCK_SIZE, 0, "pv_algo", __func__, __LINE__);
        if (g_calibration_params == nullptr) {
            PV_ALGO_ERR(__func__, "out of memory for g_calibration_params");
            return pv_algo_exit(__func__, PV_ERROR_OUT_OF_MEMORY);
        }
    }
    pv_algo_config_unpack(config, &g_algo_config);
    // A list left from an earlier initialisation is released, not leaked.
    freeList();
    g_algo_otp_descriptor = pv_algo_otp_descriptor_of(config);
    // The template depends on the chip word, so the old one is dropped and a new one made for the
    // configuration just unpacked.
    deleteTemp(&g_algo_fp_temp);
    const uint32_t status = newTemp(&g_algo_fp_temp, PV_ALGO_TEMPLATE_SLOTS, g_algo_config.chip_info);
    if (status != 0) {
        PV_ALGO_ERR(__func__, "newTemp err status=0x%08X", status);
    }
    if (g_algo_fp_temp == nullptr) {
        PV_ALGO_ERR(__func__, "out of memory");
        return pv_algo_exit(__func__, PV_ERROR_OUT_OF_MEMORY);
    }
    return PV_SUCCESS;
}

void pv_algo_destroy() {
    freeList();
    releaseNode(&g_enrolling_finger);
    freeResultImage(kEnrolling);
    freeResultImage(kAuthenticating);
    freeResultImage(kTestAuthenticating);
    // Forgets the last match, so that pv_algo_get_last_identify_id reports none after a destroy.
    g_auth_finger_id = 0;
    deleteTemp(&g_algo_fp_temp);
    cpl_free(g_calibration_params);
    // A null pointer makes the next pv_algo_init allocate a new block and not reuse the freed one.
    g_calibration_params = nullptr;
}

uint32_t pv_algo_update_config(const uint8_t* bytes) {
    if (bytes == nullptr) {
        PV_ALGO_ERR(__func__, "bad parameter");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    // The update covers only part of the configuration. The current one is packed to bytes, that
    // range is overwritten, and the whole is unpacked into a copy, so that a refused update
    // changes nothing.
    uint8_t whole[PV_ALGO_CONFIG_SIZE];
    pv_algo_config_pack(&g_algo_config, whole);
    std::memcpy(whole + PV_ALGO_CONFIG_UPDATE_OFFSET, bytes, PV_ALGO_CONFIG_UPDATE_SIZE);
    pv_algo_config_t updated;
    pv_algo_config_unpack(whole, &updated);
    // The list and the caller's enumeration arrays are sized by this limit.
    if (updated.max_fingers_per_user == 0 || updated.max_fingers_per_user < g_finger_list.used_count) {
        PV_ALGO_ERR(__func__, "bad parameter, max_fingers_per_user=%u, used_count=%u", updated.max_fingers_per_user,
                    g_finger_list.used_count);
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    g_algo_config = updated;
    return PV_SUCCESS;
}

// --- Images ------------------------------------------------------------------

uint32_t pv_algo_preprocess(uint16_t* raw, uint32_t count, Mat** image, int32_t* quality, int32_t* area) {
    if (raw == nullptr || count == 0 || image == nullptr || quality == nullptr || area == nullptr) {
        PV_ALGO_ERR(__func__, "invalid parameters");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    if (g_calibration_type != PV_CALIBRATION_DONE) {
        PV_ALGO_ERR(__func__, "invalid g_calibration_type=%d", static_cast<int>(g_calibration_type));
        return pv_algo_exit(__func__, PV_ERROR_PREPROCESS_FAILED);
    }
    runPreProcess(__func__, raw, count, image, quality, area);
    // Both conditions are needed: the run may have changed the calibration type, or it may have
    // produced no image.
    if (g_calibration_type == PV_CALIBRATION_DONE && *image != nullptr) {
        ++g_preprocess_success_count;
        return PV_SUCCESS;
    }
    return pv_algo_exit(__func__, PV_ERROR_PREPROCESS_FAILED);
}

uint32_t pv_algo_get_acquired_info(uint16_t* raw, uint32_t count, uint32_t operation, int32_t* quality,
                                   int32_t* area) {
    // Refused before the old image is touched, since the code further down reads the id from the
    // enrolling node.
    if (operation == PV_ALGO_OP_ENROLL && g_enrolling_finger == nullptr) {
        PV_ALGO_ERR(__func__, "invalid parameters, g_enrolling_finger is NULL.");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    if (operation == PV_ALGO_OP_TEST_ENROLL && g_test_enrolling_finger == nullptr) {
        PV_ALGO_ERR(__func__, "invalid parameters, g_test_enrolling_finger is NULL.");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    Mat* image = nullptr;
    // Cleared first because pv_algo_preprocess can return early without writing them, and both are
    // copied into the result whatever the outcome.
    if (quality != nullptr && area != nullptr) {
        *quality = 0;
        *area = 0;
    }
    const uint32_t status = pv_algo_preprocess(raw, count, &image, quality, area);
    const int32_t q = quality != nullptr ? *quality : 0;
    const int32_t a = area != nullptr ? *area : 0;
    if (dumpPerformance()) {
        setDumpWord(0, static_cast<uint32_t>(q));
        setDumpWord(1, static_cast<uint32_t>(a));
        // Clears the words that later steps fill in, so that a step which ends early does not
        // leave figures from the previous finger.
        for (uint32_t w : {2u, 3u, 4u, 5u, 9u, 10u, 11u, 12u, 13u, 14u}) {
            setDumpWord(w, 0);
        }
    }
    const int slot = resultSlot(operation);
    uint32_t err = status;
    if (slot >= 0) {
        pv_algo_result_t& r = g_results[slot];
        // The image must go before the next line resets the slot, or the only pointer to it would
        // be lost.
        freeResultImage(slot);
        r = pv_algo_result_t{};
        r.img_quality = q;
        r.valid_area = a;
        if (slot == kEnrolling || slot == kTestEnrolling) {
            // The reset has wiped the id that pv_algo_pre_enroll stored, so it is set again, even
            // when preprocessing failed.
            r.finger_id = (slot == kEnrolling ? g_enrolling_finger : g_test_enrolling_finger)->finger_id;
            if (status == PV_SUCCESS) {
                // The limits are inclusive: with a threshold of 20 a quality of 20 passes and 19
                // fails. Quality is tested first, so an image failing both is reported as dirty,
                // not partial. Authentication images skip both limits.
                if (q < g_algo_config.valid_image_quality_threshold) {
                    PV_ALGO_ERR(__func__, "img_quality=%d, need large than valid_image_quality_threshold=%u", q,
                                static_cast<uint32_t>(g_algo_config.valid_image_quality_threshold));
                    err = pv_algo_exit(__func__, PV_ERROR_ACQUIRED_IMAGER_DIRTY);
                } else if (a < g_algo_config.valid_image_area_threshold) {
                    PV_ALGO_ERR(__func__, "valid_area=%d, need large than valid_image_area_threshold=%u", a,
                                static_cast<uint32_t>(g_algo_config.valid_image_area_threshold));
                    err = pv_algo_exit(__func__, PV_ERROR_ACQUIRED_PARTIAL);
                }
            }
        }
        if (err == PV_SUCCESS) {
            // The slot takes the image over. Clearing the local pointer keeps the matFree below,
            // which is there for refused images and unknown operations, from freeing it.
            r.mat = image;
            image = nullptr;
        }
    }
    matFree(&image);
    return err;
}

// --- Enrolment ---------------------------------------------------------------

uint32_t pv_algo_pre_enroll(uint32_t group_id) {
    g_enrolling_group_id = group_id;
    if (g_enrolling_finger != nullptr) {
        PV_ALGO_ERR(__func__, "g_enrolling_finger is not NULL");
        // A new enrolment replaces an unfinished one, whose samples are lost.
        releaseNode(&g_enrolling_finger);
    }
    if (g_finger_list.used_count >= g_algo_config.max_fingers_per_user) {
        PV_ALGO_ERR(__func__, "fingers is reach to the up limit");
        return pv_algo_exit(__func__, PV_ERROR_REACH_FINGERS_UPLIMIT);
    }
    const uint32_t err = startEnrolment(&g_enrolling_finger, __func__);
    if (err == PV_SUCCESS) {
        g_results[kEnrolling].finger_id = g_enrolling_finger->finger_id;
    }
    return err;
}

uint32_t pv_algo_enroll(uint32_t* group_id, uint32_t* finger_id, uint16_t* remaining, uint32_t* duplicate_id) {
    return enrollStep(kEnrolling, __func__, group_id, finger_id, remaining, duplicate_id);
}

// Frees the pending image and the unfinished finger. A finished finger is not affected, as the
// list already owns it.
void pv_algo_cancel_enroll() {
    freeResultImage(kEnrolling);
    releaseNode(&g_enrolling_finger);
}

// --- Authentication ----------------------------------------------------------

uint32_t pv_algo_authenticate(uint32_t study, uint32_t* group_id, uint32_t* finger_id, uint8_t* save_flag,
                              uint8_t* stitch_flag, int32_t* quality, int32_t* area, int32_t* score) {
    // Searches the stored fingers in list order and stops at the first match. The flags, ids and
    // score are written only on a match, and the flags are only ever set to 1, so the caller must
    // clear them beforehand.
    pv_algo_result_t& r = g_results[kAuthenticating];
    if (r.mat == nullptr) {
        PV_ALGO_ERR(__func__, "invalid parameter, mat");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    if (group_id == nullptr || finger_id == nullptr || save_flag == nullptr || stitch_flag == nullptr ||
        quality == nullptr || area == nullptr || score == nullptr) {
        PV_ALGO_ERR(__func__, "invalid parameters");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    *quality = r.img_quality;
    *area = r.valid_area;
    SubTemplate* feature = authenticationFeatures(__func__, r, true, true);
    uint32_t err = PV_ERROR_NOT_MATCH;
    if (feature == nullptr) {
        err = PV_ERROR_ACQUIRED_IMAGER_DIRTY;
    } else {
        FingerNode* previous = nullptr;
        // previous is moved on in the loop header, so it stays right when the body skips a finger
        // with continue; moving a matched finger to the front depends on it.
        for (FingerNode* node = g_finger_list.head; node != nullptr; previous = node, node = node->next) {
            if (node->status != PV_FINGER_STATUS_STORED) {
                PV_ALGO_ERR(__func__, "invalid status=%d for finger_id=%u", static_cast<int>(node->status),
                            node->finger_id);
                continue;
            }
            int32_t s = 0;
            int32_t update = 0;
            const uint32_t ms = fingerFeatureRecognition(&s, feature, node->finger_handle, strategyWord(), &update,
                                                         static_cast<int32_t>(study), &g_algo_otp_descriptor);
            if (g_algo_config.support_bio_assay != 0) {
                int32_t liveness = 0;
                if (s <= 0) {
                    // With the liveness check on, the score holds two values. 0x0150 splits into
                    // liveness 1 and score 0x50 = 80, while a score of zero or less keeps only the
                    // low byte of its size, so -0x0130 becomes -48.
                    s = -static_cast<int32_t>(static_cast<uint32_t>(-s) & 0xFFu);
                } else {
                    liveness = s >> 8;
                    s &= 0xFF;
                }
                if (dumpPerformance()) {
                    setDumpWord(18, static_cast<uint32_t>(liveness));
                }
                // A match without liveness ends the search at once; the remaining fingers are not
                // tried.
                if (s > 0 && liveness == 0) {
                    err = PV_ERROR_BIO_ASSAY_FAIL;
                    break;
                }
            }
            if (ms != 0) {
                PV_ALGO_ERR(__func__, "fingerFeatureRecognition err status=0x%8X", ms);
            }
            if (s <= 0) {
                continue;
            }
            g_auth_finger_id = node->finger_id;
            // The time is stored with the id so that pv_algo_get_last_identify_id can judge the
            // age of the match.
            pv_get_timestamp(&g_auth_time);
            pv_sync_auth_result(node->finger_id);
            *score = s;
            r.match_score = s;
            r.match_finger_id = node->finger_id;
            r.update_flag = update;
            *group_id = g_finger_list.group_id;
            *finger_id = node->finger_id;
            if (update > 0) {
                ++node->study_count;
                // Asks for the template to be saved at every twentieth update and not at each one:
                // the count going from 19 to 20 sets the flag, 21 does not.
                if (node->study_count % 20 == 0) {
                    *save_flag = 1;
                }
                // An update value above 1 also asks for a stitch, the work pv_algo_update_stitch
                // does for a given finger.
                if (update != 1) {
                    *stitch_flag = 1;
                }
            }
            // With order 0 the matched finger moves to the front, so that it is tried first next
            // time. Its new weight is the highest, which keeps the list sorted. A finger already
            // in front has no predecessor and is left alone.
            if (g_algo_config.template_order == 0 && previous != nullptr) {
                node->weight = nextWeight();
                previous->next = node->next;
                node->next = g_finger_list.head;
                g_finger_list.head = node;
            }
            if (dumpPerformance()) {
                setDumpWord(12, static_cast<uint32_t>(update));
                setDumpWord(2, static_cast<uint32_t>(s));
                setDumpWord(11, pv_get_time_delta());
            }
            err = PV_SUCCESS;
            break;
        }
        // A finished search without a match cancels the earlier one, so an old id cannot be
        // reported as the latest result.
        if (err == PV_ERROR_NOT_MATCH) {
            g_auth_finger_id = 0;
            if (dumpPerformance()) {
                setDumpWord(11, pv_get_time_delta());
            }
        }
    }
    // The image is freed on success and failure alike, so a second attempt needs a new
    // acquisition.
    freeResultImage(kAuthenticating);
    freeFeature(&feature);
    return err == PV_SUCCESS ? err : pv_algo_exit(__func__, err);
}

void pv_algo_cancel_authenticate() { freeResultImage(kAuthenticating); }

// Reports the last matched finger if it is no older than max_age, given in the unit of
// pv_get_timestamp. The id is zeroed before the checks, so a failure past the null test leaves 0.
uint32_t pv_algo_get_last_identify_id(uint32_t* finger_id, uint64_t max_age) {
    if (finger_id == nullptr) {
        PV_ALGO_ERR(__func__, "invalid parameters");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    *finger_id = 0;
    if (g_auth_finger_id == 0) {
        return pv_algo_exit(__func__, PV_ERROR_NOT_MATCH);
    }
    uint64_t now = 0;
    pv_get_timestamp(&now);
    // The limit is inclusive: a match at 5000000 read at 5000250 passes with max_age 250 and times
    // out with 249.
    if (now - g_auth_time <= max_age) {
        *finger_id = g_auth_finger_id;
        return PV_SUCCESS;
    }
    return pv_algo_exit(__func__, PV_ERROR_TIMEOUT);
}

// --- Finger list -------------------------------------------------------------

uint32_t pv_algo_enumerate(uint32_t* group_ids, uint32_t* finger_ids, uint32_t* count) {
    if (group_ids == nullptr || finger_ids == nullptr || count == nullptr) {
        PV_ALGO_ERR(__func__, "invalid parameters");
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    // Nothing bounds the writes but the list itself, so both arrays must hold at least used_count
    // entries. They come out in list order, which is also the order of matching.
    uint32_t i = 0;
    for (FingerNode* n = g_finger_list.head; n != nullptr; n = n->next, ++i) {
        finger_ids[i] = n->finger_id;
        group_ids[i] = g_finger_list.group_id;
    }
    *count = i;
    return PV_SUCCESS;
}

namespace pv_algo_state {

// Inserts a finger read from its record (status 1); owns `tmpl` from here.
uint32_t insertStoredFinger(const char* name, uint32_t finger_id, uint32_t weight, FingerTemplate* tmpl) {
    FingerNode* node = newNode();
    if (node == nullptr) {
        // The template belongs to this function even when it fails, so it is freed here and the
        // caller must not free it again.
        deleteTemp(&tmpl);
        PV_ALGO_ERR(name, "out of memory");
        return pv_algo_exit(name, PV_ERROR_OUT_OF_MEMORY);
    }
    node->finger_handle = tmpl;
    node->status = PV_FINGER_STATUS_STORED;
    node->finger_id = finger_id;
    node->weight = weight;
    // The given weight decides the place in the list, so fingers loaded from their records return
    // to the order they had. The finger limit is not checked here; fingerListFull does that.
    addFingerNode(node);
    return PV_SUCCESS;
}

// Tests and logs, but leaves the error code to the caller, as groupMatches does too.
bool fingerListFull(const char* name) {
    if (g_finger_list.used_count >= g_algo_config.max_fingers_per_user) {
        PV_ALGO_ERR(name, "up to the limit max_fingers_per_user=%u", g_algo_config.max_fingers_per_user);
        return true;
    }
    return false;
}

bool groupMatches(const char* name, uint32_t group_id) {
    if (group_id != g_finger_list.group_id) {
        PV_ALGO_ERR(name, "bad parameter, group_id=%u, required group id=%u", g_finger_list.group_id, group_id);
        return false;
    }
    return true;
}

}  // namespace pv_algo_state

uint32_t pv_algo_remove(uint32_t group_id, uint32_t finger_id) {
    if (!groupMatches(__func__, group_id)) {
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    // Walks the address of each link, so removing the head works like removing any other node.
    for (FingerNode** link = &g_finger_list.head; *link != nullptr; link = &(*link)->next) {
        if ((*link)->finger_id == finger_id) {
            FingerNode* node = *link;
            *link = node->next;
            // Comes after the unlinking, because the successor is read from the node that this
            // call frees.
            releaseNode(&node);
            --g_finger_list.used_count;
            return PV_SUCCESS;
        }
    }
    PV_ALGO_ERR("pv_algo_remove_finger_node", "finger id not exist, finger_id=%u", finger_id);
    // Logs the error under the inner name first and then under the function's own, so one missing
    // finger produces two exit messages.
    pv_algo_exit("pv_algo_remove_finger_node", PV_ERROR_FINGER_NOT_EXIST);
    return pv_algo_exit(__func__, PV_ERROR_FINGER_NOT_EXIST);
}

uint32_t pv_algo_set_active_group(uint32_t group_id) {
    // Drops the fingers of the previous group from memory, even when the same group is chosen
    // again, so the caller has to add the new group's records afterwards. It must run before the
    // group id is stored, as it zeroes the whole list structure.
    freeList();
    g_finger_list.group_id = group_id;
    g_finger_list.max_count = g_algo_config.max_fingers_per_user;
    return PV_SUCCESS;
}

uint32_t pv_algo_fingers_limit_check() {
    if (g_finger_list.used_count >= g_algo_config.max_fingers_per_user) {
        PV_ALGO_ERR(__func__, "up to the limit used_count:%u, max_count:%u", g_finger_list.used_count,
                    g_algo_config.max_fingers_per_user);
        return pv_algo_exit(__func__, PV_ERROR_REACH_FINGERS_UPLIMIT);
    }
    return PV_SUCCESS;
}

uint32_t pv_algo_set_finger_status(uint32_t group_id, uint32_t finger_id, uint32_t status) {
    // Relies on PV_FINGER_STATUS_ENROLLED being the highest status, so a new status above it would
    // be refused here.
    if (status > PV_FINGER_STATUS_ENROLLED) {
        PV_ALGO_ERR(__func__, "bad parameter, status=%d", static_cast<int>(status));
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    if (!groupMatches(__func__, group_id)) {
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    FingerNode* n = findNode(finger_id);
    if (n == nullptr) {
        PV_ALGO_ERR(__func__, "finger can not find, finger_id=%u", finger_id);
        return pv_algo_exit(__func__, PV_ERROR_FINGER_NOT_EXIST);
    }
    // Changes the node in memory only. Anything but STORED keeps the finger out of authentication,
    // though it still counts towards the limit.
    n->status = status;
    return PV_SUCCESS;
}

uint32_t pv_algo_get_finger_status(uint32_t group_id, uint32_t finger_id, uint32_t* status) {
    if (status == nullptr) {
        PV_ALGO_ERR(__func__, "bad parameter, status=%p", static_cast<void*>(status));
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    if (!groupMatches(__func__, group_id)) {
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    const FingerNode* n = findNode(finger_id);
    if (n == nullptr) {
        PV_ALGO_ERR(__func__, "finger can not find, finger_id=%u", finger_id);
        return pv_algo_exit(__func__, PV_ERROR_FINGER_NOT_EXIST);
    }
    *status = n->status;
    return PV_SUCCESS;
}

uint32_t pv_algo_set_safe_class(uint32_t safe_class) {
    // Refuses a class beyond the threshold table and keeps the current one; strategyWord uses the
    // new class from the next comparison on.
    if (safe_class > PV_ALGO_SAFE_CLASS_MAX) {
        PV_ALGO_ERR(__func__, "invalid safe class=%d", static_cast<int>(safe_class));
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    g_safe_class = safe_class;
    return PV_SUCCESS;
}

uint32_t pv_algo_get_safe_class() { return g_safe_class; }

// Counts listed fingers whatever their status, so one that is enrolled but not yet marked stored
// already gives 1.
uint32_t pv_algo_has_enrolled_fingerprints() { return g_finger_list.used_count != 0 ? 1 : 0; }

uint32_t pv_algo_update_stitch(uint32_t group_id, uint32_t finger_id) {
    if (!groupMatches(__func__, group_id)) {
        return pv_algo_exit(__func__, PV_ERROR_BAD_PARAMS);
    }
    FingerNode* n = findNode(finger_id);
    if (n == nullptr) {
        PV_ALGO_ERR(__func__, "can not find finger, finger id=%u", finger_id);
        return pv_algo_exit(__func__, PV_ERROR_FINGER_NOT_EXIST);
    }
    // Works on the listed finger's own template, so the list needs no change and the result is
    // used by the next match.
    updateStitchPainting(n->finger_handle);
    return PV_SUCCESS;
}

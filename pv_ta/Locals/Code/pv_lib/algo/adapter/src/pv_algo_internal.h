// The adapter's module state and the helpers its modules share (finger
// list, enrolment, records, test operations). Not for the application.
#pragma once

#include <cstdint>

#include "fp_core/template_types.h"
#include "pv_algo.h"

namespace pv_algo_state {

// A finger: its id, recency weight, template and status (32 bytes on the
// target; pointers are wider here).
struct FingerNode {
    uint32_t finger_id;
    uint32_t weight;
    uint32_t reserved[2];
    FingerTemplate* finger_handle;  // owned by the node
    uint32_t status;
    uint32_t study_count;
    FingerNode* next;
};

struct FingerList {
    uint32_t group_id;
    uint32_t used_count;
    uint32_t max_count;
    uint32_t max_weight;
    FingerNode* head;
};

// Result records by their slot.
enum ResultSlot : int { kEnrolling = 0, kAuthenticating = 1, kTestEnrolling = 2, kTestAuthenticating = 3 };

extern FingerList g_finger_list;
extern FingerNode* g_enrolling_finger;
extern uint32_t g_enrolling_group_id;
extern FingerNode* g_test_enrolling_finger;
extern FingerTemplate* g_test_performance_info;
extern pv_algo_result_t g_results[4];
extern FingerTemplate* g_algo_fp_temp;
extern uint32_t g_auth_finger_id;
extern uint64_t g_auth_time;
extern uint32_t g_safe_class;
extern void* g_calibration_params;
extern uint32_t g_calibration_type;
extern uint32_t g_preprocess_success_count;
extern uint32_t g_preprocess_failed_count;

// Result slot of an operation code, or -1.
int resultSlot(uint32_t operation);

// chip_info fields the adapter reads.
uint32_t pixelCount();
uint32_t chipRows();
uint32_t chipCols();

// The matcher's strategy word of the current safe class.
uint32_t strategyWord();
// The application's dump-performance switch (configuration byte 164).
bool dumpPerformance();
void setDumpWord(uint32_t word, uint32_t value);

FingerNode* findNode(uint32_t finger_id);
// Deletes the node's template and frees it; *node becomes none.
void releaseNode(FingerNode** node);
// A zero-filled node, or none.
FingerNode* newNode();
// The weight for a finger just enrolled or matched: max_weight + 1, after
// renumbering the list's weights 1..n in list order when that would wrap.
uint32_t nextWeight();

// One enrolment step for the enrolment (slot kEnrolling) or the test
// enrolment (slot kTestEnrolling); see pv_algo_enroll and pv_algo_test_enroll.
uint32_t enrollStep(ResultSlot slot, const char* name, uint32_t* group_id, uint32_t* finger_id, uint16_t* remaining,
                    uint32_t* duplicate_id);
// A fresh node with a new id and an empty template for an enrolment:
// 0, 1001 or 1052 (the node kept in *node then, as the caller's state).
uint32_t startEnrolment(FingerNode** node, const char* name);

// Frees the image of a result record.
void freeResultImage(int slot);

// preProcess of one frame of `count` samples with the adapter's block and
// configuration; a non-zero core status is logged under `name`.
uint32_t runPreProcess(const char* name, uint16_t* raw, uint32_t count, Mat** image, int32_t* quality,
                       int32_t* area);
// After a calibration attempt: 0 and one more success when the block is
// calibrated, else "preProcess failed", one more failure and 1009.
uint32_t calibrationOutcome(const char* name);
// The feature set of an authentication's filed image (mode 1, the working
// template), with the dump-performance words of its start; none when
// extraction failed.
SubTemplate* authenticationFeatures(const char* name, const pv_algo_result_t& r, bool lower_hex_status,
                                    bool liveness_word);

}  // namespace pv_algo_state

// Log helpers: one error line under the operation's name, each followed by
// a newline-only line; the exit line returns the code.
#define PV_ALGO_ERR(name, fmt, ...)                                              \
    do {                                                                         \
        pv_corlith_log("[PV_TA][E][pv_algo][%s] " fmt, (name) __VA_OPT__(, ) __VA_ARGS__); \
        pv_corlith_log("\n");                                                    \
    } while (0)
uint32_t pv_algo_exit(const char* name, uint32_t err);

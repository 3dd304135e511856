// The adapter's stand-in: module state of the same shape as the real
// adapter's, answers from the script.
#include "pv_algo_fake.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "../adapter/src/pv_algo_bytes.h"
#include "fp_core/cpl.h"
#include "fp_core/mat.h"
#include "pv_algo.h"

using pv_algo_bytes::getLe32;
using pv_algo_bytes::putLe32;

// Copies of the configuration and descriptor with external linkage. Init sets both, an update
// refreshes only the configuration, and the fake itself works from g.config.
pv_algo_config_t g_algo_config{};
uint32_t g_algo_otp_descriptor = 0;

namespace {

constexpr char kPreprocessVersion[] = "Preprocess_v_1.01.01";
constexpr char kAlgoVersion[] = "fake_algo";
constexpr uint32_t kTemplateBytes = 16;  // placeholder stream: 0x87, "FAKE", finger id, zeros

// One entry of the finger list. The weight decides its place in the list, the status whether it
// may match, and study counts the learning authentications since it was inserted.
struct Finger {
    uint32_t id = 0;
    uint32_t weight = 0;
    uint32_t status = 0;
    uint32_t study = 0;
};

// Everything the fake remembers between calls. Only reset() restores all of it; init and destroy
// clear just the parts they name, so calibration and safe class outlive both.
struct State {
    bool initialised = false;
    pv_algo_config_t config{};
    uint32_t group = 0;
    // Highest weight given out or loaded for the current group. Removing a finger does not lower
    // it: with weights 1, 2 and 3, removing 3 still gives the next enrolled finger 4.
    uint32_t max_weight = 0;
    std::vector<Finger> list;  // list order
    bool enrolling = false;
    Finger enrolling_finger;
    uint32_t enrolled_steps = 0;
    bool test_enrolling = false;
    Finger test_finger;
    uint32_t test_steps = 0;
    pv_algo_result_t results[4]{};  // enrol, authenticate, test enrol, test authenticate
    // True from a successful capture until an enrol, authenticate or cancel call uses it up. Each
    // enrolment step or match therefore needs a capture of its own.
    bool filed[4]{};
    uint32_t calibration_type = 0;
    // Counts successful calibrations and preprocess calls since the last saved calibration, which
    // sets it back to zero.
    uint32_t preprocess_success = 0;
    std::vector<uint16_t> base;
    // Zero means that no finger matched last, which is why zero is never handed out as an id.
    uint32_t auth_finger = 0;
    uint64_t auth_time = 0;
    uint32_t safe_class = PV_ALGO_SAFE_CLASS_DEFAULT;
    // Shared by real and test enrolment. Init does not rewind it, so ids keep growing until
    // reset().
    uint32_t next_id = 0x1000;
};

State g;
pv_algo_fake::Script g_script;
// Statuses are taken from the front, one per enrolment step, by whichever of the real or test
// enrolments steps next.
std::deque<uint32_t> g_enroll_statuses;
std::map<std::string, uint64_t> g_calls;

// Callers pass __func__, so the key is the plain function name. Counting comes before the argument
// checks, so rejected calls are counted too.
void count(const char* op) { ++g_calls[op]; }

// Multiplies the two 9-bit sizes held in chip_info at bits 14 and 23. Fields of 64 and 80 give
// 5120 pixels; the largest product, 511 x 511, fits easily in 32 bits.
uint32_t pixels() {
    const uint32_t w = g.config.chip_info;
    return ((w >> 14) & 0x1FFu) * ((w >> 23) & 0x1FFu);
}

// The three authenticate operations share record 1. Other operations give -1, which callers must
// test before indexing results or filed.
int recordIndex(uint32_t operation) {
    switch (operation) {
        case PV_ALGO_OP_ENROLL: return 0;
        case PV_ALGO_OP_AUTHENTICATE:
        case PV_ALGO_OP_AUTHENTICATE_FF:
        case PV_ALGO_OP_AUTHENTICATE_FIDO: return 1;
        case PV_ALGO_OP_TEST_ENROLL: return 2;
        case PV_ALGO_OP_TEST_AUTHENTICATE: return 3;
        default: return -1;
    }
}

// The pointer goes into the vector, so an insert, erase or clear of the list makes it invalid.
Finger* findFinger(uint32_t id) {
    for (Finger& f : g.list) {
        if (f.id == id) {
            return &f;
        }
    }
    return nullptr;
}

// Skips zero after a wrap and any id already in the list, since pv_algo_add can bring in ids that
// this counter has not reached yet.
uint32_t newId() {
    while (g.next_id == 0 || findFinger(g.next_id) != nullptr) {
        ++g.next_id;
    }
    return g.next_id++;
}

// Order 1 keeps weights ascending, 0 and 2 descending, and any other value appends. The comparison
// is strict, so a finger goes behind those of equal weight: adding 3 to the descending list 5, 3,
// 1 puts it just before 1.
void insert(const Finger& f) {
    const uint32_t order = g.config.template_order;
    auto at = g.list.end();
    if (order == 1) {
        at = std::find_if(g.list.begin(), g.list.end(), [&](const Finger& o) { return o.weight > f.weight; });
    } else if (order == 0 || order == 2) {
        at = std::find_if(g.list.begin(), g.list.end(), [&](const Finger& o) { return o.weight < f.weight; });
    }
    g.list.insert(at, f);
    // Raising the maximum here covers fingers loaded with a stored weight, so that a later
    // enrolment still gets a higher one.
    g.max_weight = std::max(g.max_weight, f.weight);
}

// Joins the four output bytes with the first as the most significant, the same order in which
// sealCrc stores them.
uint32_t crcOf(const uint8_t* bytes, uint32_t length) {
    uint32_t c = 0;
    uint8_t out[4];
    pv_algo_crc32_init(&c);
    pv_algo_crc32_update(&c, bytes, static_cast<int32_t>(length));
    pv_algo_crc32_final(&c, out);
    return (static_cast<uint32_t>(out[0]) << 24) | (out[1] << 16) | (out[2] << 8) | out[3];
}

// The checksum covers everything from byte 5 to the end, leaving out the token and the checksum
// itself. It has to be written last, because any later change to the body breaks it.
void sealCrc(uint8_t* record, uint32_t length) {
    const uint32_t crc = crcOf(record + 5, length - 5);
    record[0] = PV_RECORD_TOKEN_CRC;
    record[1] = static_cast<uint8_t>(crc >> 24);
    record[2] = static_cast<uint8_t>(crc >> 16);
    record[3] = static_cast<uint8_t>(crc >> 8);
    record[4] = static_cast<uint8_t>(crc);
}

// The length must be at least 5, or the unsigned subtraction wraps. Both callers check the length
// before they get here.
bool crcHolds(const uint8_t* record, uint32_t length) {
    const uint32_t stored = (static_cast<uint32_t>(record[1]) << 24) | (record[2] << 16) | (record[3] << 8) | record[4];
    return record[0] == PV_RECORD_TOKEN_CRC && crcOf(record + 5, length - 5) == stored;
}

// Ends the life of a captured image but leaves the rest of the record, so quality, area and match
// fields can still be read afterwards.
void freeImage(int index) {
    matFree(&g.results[index].mat);
    g.filed[index] = false;
}

// Runs a capture for one operation. The scripted quality and area go to the caller and the record
// before any check, so a refused capture still reports them; only a capture that passes all checks
// is marked as filed.
uint32_t file(uint32_t operation, int32_t* quality, int32_t* area) {
    const int index = recordIndex(operation);
    *quality = g_script.quality;
    *area = g_script.area;
    // An operation without a record just reports the scripted status and leaves the stored results
    // alone.
    if (index < 0) {
        return g_script.preprocess_status != 0 ? g_script.preprocess_status : PV_SUCCESS;
    }
    // The release comes before the overwrite below, because the record holds the pointer that is
    // released.
    freeImage(index);
    pv_algo_result_t& r = g.results[index];
    r = pv_algo_result_t{};
    r.img_quality = *quality;
    r.valid_area = *area;
    // Missing calibration is tested first and so hides a scripted preprocess status.
    if (g.calibration_type != PV_CALIBRATION_DONE) {
        return PV_ERROR_PREPROCESS_FAILED;
    }
    if (g_script.preprocess_status != 0) {
        return g_script.preprocess_status;
    }
    // Only the enrolling operations apply the configured thresholds, quality before area. Values
    // equal to the threshold pass, and authentication accepts any quality.
    if (index == 0 || index == 2) {
        r.finger_id = index == 0 ? g.enrolling_finger.id : g.test_finger.id;
        if (*quality < g.config.valid_image_quality_threshold) {
            return PV_ERROR_ACQUIRED_IMAGER_DIRTY;
        }
        if (*area < g.config.valid_image_area_threshold) {
            return PV_ERROR_ACQUIRED_PARTIAL;
        }
    }
    g.filed[index] = true;
    return PV_SUCCESS;
}

// A step count in the script overrides the configured minimum; zero means that the configuration
// decides.
uint32_t stepsNeeded() {
    return g_script.enroll_steps != 0 ? g_script.enroll_steps : g.config.enrolling_min_templates;
}

// One enrolment step for the finger of record `index` (0 or 2).
uint32_t enrollStep(int index, Finger& finger, bool& active, uint32_t& steps, uint32_t* group_id,
                    uint32_t* finger_id, uint16_t* remaining, uint32_t* duplicate_id) {
    // A step needs both an active enrolment and a filed image. The check comes before the image is
    // used up, so a call with a null pointer can be repeated with the same capture.
    if (!g.filed[index] || !active || group_id == nullptr || finger_id == nullptr || remaining == nullptr ||
        duplicate_id == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    freeImage(index);
    uint32_t result = PV_SUCCESS;
    // A queued status replaces the step: the counter does not move and the group and finger
    // outputs are not written. For a duplicate, the first finger of the list is named, or zero
    // when the list is empty.
    if (!g_enroll_statuses.empty()) {
        result = g_enroll_statuses.front();
        g_enroll_statuses.pop_front();
        if (result == PV_ERROR_DUPLICATE_FINGER) {
            *duplicate_id = g.list.empty() ? 0 : g.list.front().id;
            g.results[index].duplicate_finger_id = *duplicate_id;
        }
    } else {
        ++steps;
        *group_id = g.group;
        *finger_id = finger.id;
    }
    // The smaller of the two is subtracted so that the result can't wrap when the needed count
    // drops during an enrolment. With 8 needed and 3 done, 5 remain.
    const uint32_t needed = stepsNeeded();
    *remaining = static_cast<uint16_t>(needed - std::min(steps, needed));
    // The last step closes the enrolment. A real finger gets the highest weight and joins the list
    // as a copy, still with the enrolled status; a test finger stays outside the list and becomes
    // stored at once, so it can be matched directly.
    if (*remaining == 0) {
        active = false;
        if (index == 0) {
            finger.weight = ++g.max_weight;
            insert(finger);
        } else {
            finger.status = PV_FINGER_STATUS_STORED;
        }
    }
    return result;
}

}  // namespace

namespace pv_algo_fake {

// Returns the live script, so a change made through the reference affects the next call.
Script& script() { return g_script; }
void queueEnrollStatus(uint32_t status) { g_enroll_statuses.push_back(status); }
// Looks the name up without inserting it, so asking about an operation that was never called gives
// zero and adds no entry.
uint64_t calls(const std::string& operation) {
    auto it = g_calls.find(operation);
    return it == g_calls.end() ? 0 : it->second;
}
// The images are released first, because assigning a fresh State would overwrite the pointers to
// them.
void reset() {
    for (int i = 0; i < 4; ++i) {
        freeImage(i);
    }
    g = State{};
    g_algo_config = pv_algo_config_t{};
    g_algo_otp_descriptor = 0;
    g_script = Script{};
    g_enroll_statuses.clear();
    g_calls.clear();
}

}  // namespace pv_algo_fake

// The pointer leads to the live record, which the next capture for the same operation overwrites.
// Null means the operation keeps no record.
const pv_algo_result_t* pv_algo_get_result(uint32_t operation) {
    const int index = recordIndex(operation);
    return index < 0 ? nullptr : &g.results[index];
}

uint32_t pv_algo_init(const uint8_t* config) {
    count(__func__);
    if (config == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    // Unpacking into a local copy means that a rejected configuration leaves the running state as
    // it was.
    pv_algo_config_t c;
    pv_algo_config_unpack(config, &c);
    if (pv_algo_check_chip_info(c.chip_info) != PV_SUCCESS) {
        return PV_ERROR_BAD_PARAMS;
    }
    g.config = c;
    g_algo_config = c;
    g_algo_otp_descriptor = pv_algo_otp_descriptor_of(config);
    // Init starts with an empty list in group 0, so stored fingers have to be added again
    // afterwards.
    g.list.clear();
    g.group = 0;
    g.max_weight = 0;
    g.initialised = true;
    return PV_SUCCESS;
}

// Drops the fingers, the running enrolment and the images of records 0, 1 and 3. The calibration
// and the test enrolment are kept.
void pv_algo_destroy() {
    count(__func__);
    g.list.clear();
    g.group = 0;
    g.max_weight = 0;
    g.enrolling = false;
    freeImage(0);
    freeImage(1);
    freeImage(3);
    g.auth_finger = 0;
    g.initialised = false;
}

uint32_t pv_algo_update_config(const uint8_t* bytes) {
    count(__func__);
    if (bytes == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    // The current configuration is packed to bytes, the changeable part is laid over it and the
    // whole is unpacked again. Fields outside that part keep their values.
    uint8_t whole[PV_ALGO_CONFIG_SIZE];
    pv_algo_config_pack(&g.config, whole);
    std::memcpy(whole + PV_ALGO_CONFIG_UPDATE_OFFSET, bytes, PV_ALGO_CONFIG_UPDATE_SIZE);
    pv_algo_config_t c;
    pv_algo_config_unpack(whole, &c);
    // The limit may not be zero or fall below the number of fingers already listed. With 3 fingers
    // loaded, a limit of 3 passes and 2 is refused, with the old configuration still in force.
    if (c.max_fingers_per_user == 0 || c.max_fingers_per_user < g.list.size()) {
        return PV_ERROR_BAD_PARAMS;
    }
    g.config = c;
    g_algo_config = c;
    return PV_SUCCESS;
}

uint32_t pv_algo_preprocess(uint16_t* raw, uint32_t count_, Mat** image, int32_t* quality, int32_t* area) {
    count(__func__);
    if (raw == nullptr || count_ == 0 || image == nullptr || quality == nullptr || area == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    if (g.calibration_type != PV_CALIBRATION_DONE || g_script.preprocess_status != 0) {
        return PV_ERROR_PREPROCESS_FAILED;
    }
    // An image is created only when the caller passes a null pointer, and it then belongs to the
    // caller. An image passed in is left as it is; no pixels are computed from the raw data.
    if (*image == nullptr) {
        const uint32_t w = g.config.chip_info;
        *image = MatCreatNew((w >> 23) & 0x1FFu, (w >> 14) & 0x1FFu, MAT_ELEM_U8);
    }
    *quality = g_script.quality;
    *area = g_script.area;
    ++g.preprocess_success;
    return *image != nullptr ? PV_SUCCESS : PV_ERROR_PREPROCESS_FAILED;
}

uint32_t pv_algo_get_acquired_info(uint16_t* raw, uint32_t count_, uint32_t operation, int32_t* quality,
                                   int32_t* area) {
    count(__func__);
    if (raw == nullptr || count_ == 0 || quality == nullptr || area == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    // Enrolment captures are refused unless the matching pre-enrol call came first. Authentication
    // has no such opening step.
    if ((operation == PV_ALGO_OP_ENROLL && !g.enrolling) ||
        (operation == PV_ALGO_OP_TEST_ENROLL && !g.test_enrolling)) {
        return PV_ERROR_BAD_PARAMS;
    }
    return file(operation, quality, area);
}

uint32_t pv_algo_pre_enroll(uint32_t group_id) {
    count(__func__);
    (void)group_id;
    // A running enrolment is given up even when the new one is then refused for a full list.
    g.enrolling = false;
    if (g.list.size() >= g.config.max_fingers_per_user) {
        return PV_ERROR_REACH_FINGERS_UPLIMIT;
    }
    // The finger gets its id now but enters the list only with the last step, so until then it
    // can't be enumerated, removed or matched.
    g.enrolling_finger = Finger{newId(), 0, PV_FINGER_STATUS_ENROLLED, 0};
    g.enrolled_steps = 0;
    g.enrolling = true;
    // Lets a reader of the result record see the new id before the first capture.
    g.results[0].finger_id = g.enrolling_finger.id;
    return PV_SUCCESS;
}

uint32_t pv_algo_enroll(uint32_t* group_id, uint32_t* finger_id, uint16_t* remaining, uint32_t* duplicate_id) {
    count(__func__);
    return enrollStep(0, g.enrolling_finger, g.enrolling, g.enrolled_steps, group_id, finger_id, remaining,
                      duplicate_id);
}

// Stops the enrolment and drops its image. A finger that already reached the list stays there.
void pv_algo_cancel_enroll() {
    count(__func__);
    freeImage(0);
    g.enrolling = false;
}

// Matches the finger named by the script, not the image. Quality and area are also written when
// nothing matches, while the score, group and finger are written only on success.
uint32_t pv_algo_authenticate(uint32_t study, uint32_t* group_id, uint32_t* finger_id, uint8_t* save_flag,
                              uint8_t* stitch_flag, int32_t* quality, int32_t* area, int32_t* score) {
    count(__func__);
    if (!g.filed[1] || group_id == nullptr || finger_id == nullptr || save_flag == nullptr ||
        stitch_flag == nullptr || quality == nullptr || area == nullptr || score == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    pv_algo_result_t& r = g.results[1];
    *quality = r.img_quality;
    *area = r.valid_area;
    freeImage(1);
    // A finger fresh from enrolment has the enrolled status and does not match until
    // pv_algo_set_finger_status marks it as stored.
    Finger* f = findFinger(g_script.auth_finger);
    if (f == nullptr || f->status != PV_FINGER_STATUS_STORED) {
        // A failed match also erases the previous one, so pv_algo_get_last_identify_id can't
        // report an older success.
        g.auth_finger = 0;
        return PV_ERROR_NOT_MATCH;
    }
    g.auth_finger = f->id;
    // This time is the start of the age that pv_algo_get_last_identify_id checks.
    pv_get_timestamp(&g.auth_time);
    pv_sync_auth_result(f->id);
    *score = g_script.auth_score;
    r.match_score = *score;
    r.match_finger_id = f->id;
    r.update_flag = g_script.auth_update;
    *group_id = g.group;
    *finger_id = f->id;
    // The save flag is raised on every 20th learning match of the finger, such as the 20th and
    // 40th, and the stitch flag for update values above 1. Neither flag is ever cleared here, so
    // the caller must set them to zero first.
    if (study != 0 && g_script.auth_update > 0) {
        if (++f->study % 20 == 0) {
            *save_flag = 1;
        }
        if (g_script.auth_update != 1) {
            *stitch_flag = 1;
        }
    }
    return PV_SUCCESS;
}

void pv_algo_cancel_authenticate() {
    count(__func__);
    freeImage(1);
}

uint32_t pv_algo_get_last_identify_id(uint32_t* finger_id, uint64_t max_age) {
    count(__func__);
    if (finger_id == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    // Having no match and having one that is too old give different errors, and both set the id to
    // zero.
    if (g.auth_finger == 0) {
        *finger_id = 0;
        return PV_ERROR_NOT_MATCH;
    }
    uint64_t now = 0;
    pv_get_timestamp(&now);
    // The limit is inclusive: a match exactly max_age old still counts. The age is in the units of
    // pv_get_timestamp.
    if (now - g.auth_time <= max_age) {
        *finger_id = g.auth_finger;
        return PV_SUCCESS;
    }
    *finger_id = 0;
    return PV_ERROR_TIMEOUT;
}

// The count is output only, so the caller must provide arrays large enough for the whole list. The
// order is that of the list, as the weights set it.
uint32_t pv_algo_enumerate(uint32_t* group_ids, uint32_t* finger_ids, uint32_t* count_) {
    count(__func__);
    if (group_ids == nullptr || finger_ids == nullptr || count_ == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    for (size_t i = 0; i < g.list.size(); ++i) {
        group_ids[i] = g.group;
        finger_ids[i] = g.list[i].id;
    }
    *count_ = static_cast<uint32_t>(g.list.size());
    return PV_SUCCESS;
}

uint32_t pv_algo_add(const uint8_t* record, uint32_t length, uint32_t group_id, uint32_t* finger_id) {
    count(__func__);
    // The length test comes first, since it guards the fixed offsets read below and the
    // subtraction inside the checksum test.
    if (record == nullptr || length <= PV_FINGER_RECORD_OVERHEAD || finger_id == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    if (g.list.size() >= g.config.max_fingers_per_user) {
        return PV_ERROR_REACH_FINGERS_UPLIMIT;
    }
    if (!crcHolds(record, length) || record[5] != PV_RECORD_TOKEN_1 || record[10] != PV_RECORD_TOKEN_2 ||
        record[15] != PV_RECORD_TOKEN_3 || getLe32(record + 16) != group_id) {
        return PV_ERROR_INVALID_DATA;
    }
    // The id is reported before the last checks, so a record refused below for a duplicate id
    // still tells the caller which one it was.
    const uint32_t id = getLe32(record + 6);
    *finger_id = id;
    uint32_t at = PV_FINGER_RECORD_HEADER;
    // The two optional fields are skipped if present, in this order only: token 4 first, then
    // token 5. What follows must be the template's first byte.
    for (uint8_t token : {PV_RECORD_TOKEN_4, PV_RECORD_TOKEN_5}) {
        if (at < length && record[at] == token) {
            at += PV_FINGER_RECORD_OPTIONAL_FIELD;
        }
    }
    // Zero is refused because it stands for no finger, and an id already listed because lookups by
    // id stop at the first hit.
    if (at >= length || record[at] != 0x87 || id == 0 || findFinger(id) != nullptr) {
        return PV_ERROR_INVALID_DATA;
    }
    // A loaded finger counts as stored and can match at once. It keeps its saved weight, while its
    // study count starts again from zero.
    insert(Finger{id, getLe32(record + 11), PV_FINGER_STATUS_STORED, 0});
    return PV_SUCCESS;
}

uint32_t pv_algo_remove(uint32_t group_id, uint32_t finger_id) {
    count(__func__);
    if (group_id != g.group) {
        return PV_ERROR_BAD_PARAMS;
    }
    auto it = std::find_if(g.list.begin(), g.list.end(), [&](const Finger& f) { return f.id == finger_id; });
    if (it == g.list.end()) {
        return PV_ERROR_FINGER_NOT_EXIST;
    }
    g.list.erase(it);
    return PV_SUCCESS;
}

// Switching groups empties the list even when the id is unchanged. The caller then loads the
// group's fingers with pv_algo_add, and without any the next enrolled finger gets weight 1.
uint32_t pv_algo_set_active_group(uint32_t group_id) {
    count(__func__);
    g.list.clear();
    g.group = group_id;
    g.max_weight = 0;
    return PV_SUCCESS;
}

uint32_t pv_algo_fingers_limit_check() {
    count(__func__);
    return g.list.size() >= g.config.max_fingers_per_user ? PV_ERROR_REACH_FINGERS_UPLIMIT : PV_SUCCESS;
}

uint32_t pv_algo_set_finger_status(uint32_t group_id, uint32_t finger_id, uint32_t status) {
    count(__func__);
    if (status > PV_FINGER_STATUS_ENROLLED || group_id != g.group) {
        return PV_ERROR_BAD_PARAMS;
    }
    Finger* f = findFinger(finger_id);
    if (f == nullptr) {
        return PV_ERROR_FINGER_NOT_EXIST;
    }
    f->status = status;
    return PV_SUCCESS;
}

uint32_t pv_algo_get_finger_status(uint32_t group_id, uint32_t finger_id, uint32_t* status) {
    count(__func__);
    if (status == nullptr || group_id != g.group) {
        return PV_ERROR_BAD_PARAMS;
    }
    Finger* f = findFinger(finger_id);
    if (f == nullptr) {
        return PV_ERROR_FINGER_NOT_EXIST;
    }
    *status = f->status;
    return PV_SUCCESS;
}

uint32_t pv_algo_set_safe_class(uint32_t safe_class) {
    count(__func__);
    if (safe_class > PV_ALGO_SAFE_CLASS_MAX) {
        return PV_ERROR_BAD_PARAMS;
    }
    g.safe_class = safe_class;
    return PV_SUCCESS;
}

uint32_t pv_algo_get_safe_class() { return g.safe_class; }

// Looks only at whether the list is empty, so a finger that is not yet marked as stored counts as
// well.
uint32_t pv_algo_has_enrolled_fingerprints() { return g.list.empty() ? 0 : 1; }

// Only checks that the group and the finger exist; the finger itself is not changed.
uint32_t pv_algo_update_stitch(uint32_t group_id, uint32_t finger_id) {
    count(__func__);
    if (group_id != g.group) {
        return PV_ERROR_BAD_PARAMS;
    }
    return findFinger(finger_id) != nullptr ? PV_SUCCESS : PV_ERROR_FINGER_NOT_EXIST;
}

// --- Records -----------------------------------------------------------------

uint32_t pv_algo_get_fingerTempInfo_size(uint32_t finger_id, uint32_t* size) {
    count(__func__);
    if (size == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    // The size is the same for each known finger and is set to zero for an unknown one, so the
    // output is defined in both cases.
    const bool known = findFinger(finger_id) != nullptr;
    *size = known ? PV_FINGER_RECORD_OVERHEAD + kTemplateBytes : 0;
    return known ? PV_SUCCESS : PV_ERROR_FINGER_NOT_EXIST;
}

uint32_t pv_algo_get_finger_pdu(uint32_t group_id, uint32_t finger_id, uint8_t* buffer, uint32_t length) {
    count(__func__);
    const uint32_t size = PV_FINGER_RECORD_OVERHEAD + kTemplateBytes;
    if (buffer == nullptr || length < size || group_id != g.group) {
        return PV_ERROR_BAD_PARAMS;
    }
    const Finger* f = findFinger(finger_id);
    if (f == nullptr) {
        return PV_ERROR_FINGER_NOT_EXIST;
    }
    // The whole buffer is cleared, not just the part in use, because the checksum below runs over
    // the full length. A caller with a larger buffer must pass the same length on to pv_algo_add.
    std::memset(buffer, 0, length);
    buffer[5] = PV_RECORD_TOKEN_1;
    putLe32(buffer + 6, f->id);
    buffer[10] = PV_RECORD_TOKEN_2;
    putLe32(buffer + 11, f->weight);
    buffer[15] = PV_RECORD_TOKEN_3;
    putLe32(buffer + 16, g.group);
    // The template follows the header directly, with no optional fields. It uses 9 of its 16
    // bytes: one marker, four letters and the four bytes of the id.
    uint8_t* t = buffer + PV_FINGER_RECORD_HEADER;
    t[0] = 0x87;
    std::memcpy(t + 1, "FAKE", 4);
    putLe32(t + 5, f->id);
    sealCrc(buffer, length);
    return PV_SUCCESS;
}

uint32_t pv_algo_calibration(uint16_t* frame, uint32_t count_) {
    count(__func__);
    if (frame == nullptr || count_ == 0) {
        return PV_ERROR_BAD_PARAMS;
    }
    // The state is cleared before the scripted status is looked at, so a failed calibration also
    // cancels an earlier good one.
    g.calibration_type = PV_CALIBRATION_NONE;
    if (g_script.calibration_status != 0) {
        return g_script.calibration_status;
    }
    // The base always ends up with one value per pixel: a longer frame is cut and a shorter one
    // filled up with zeros. For 5120 pixels, a frame of 5000 values gets 120 zeros.
    g.base.assign(frame, frame + std::min(count_, pixels()));
    g.base.resize(pixels());
    g.calibration_type = PV_CALIBRATION_DONE;
    ++g.preprocess_success;
    return PV_SUCCESS;
}

// Sets the base to zeros without touching the calibration state, so it neither grants nor
// withdraws a calibration.
void pv_algo_init_calibration_kr_and_framenum() {
    count(__func__);
    g.base.assign(pixels(), 0);
}

uint32_t pv_algo_save_calibration(uint8_t** buffer, uint32_t* length) {
    count(__func__);
    if (buffer == nullptr || length == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    if (g.calibration_type != PV_CALIBRATION_DONE) {
        return PV_ERROR_PREPROCESS_FAILED;
    }
    const uint32_t n = pixels();
    // Each pixel takes two 16-bit values, hence 4 bytes per pixel on top of the fixed fields.
    const uint32_t size = 4 * n + PV_CALIBRATION_RECORD_OVERHEAD;
    auto* r = static_cast<uint8_t*>(cpl_malloc(size, 0, "pv_algo_fake", __func__, __LINE__));
    if (r == nullptr) {
        return PV_ERROR_OUT_OF_MEMORY;
    }
    r[5] = PV_RECORD_TOKEN_1;
    std::memcpy(r + 6, kPreprocessVersion, sizeof kPreprocessVersion - 1);
    r[70] = PV_RECORD_TOKEN_2;
    std::memcpy(r + 71, g.config.sensor_id, 16);
    r[87] = PV_RECORD_TOKEN_3;
    r[104] = PV_RECORD_TOKEN_4;
    r[121] = PV_RECORD_TOKEN_5;
    r[126] = PV_RECORD_TOKEN_6;
    // This token separates the two tables. For 5120 pixels the first fills bytes 127 to 10366, the
    // token is at 10367 and the base starts at 10368.
    r[127 + 2 * n] = PV_RECORD_TOKEN_7;
    for (uint32_t i = 0; i < n; ++i) {
        pv_algo_bytes::putLe16(r + 127 + 2 * i, 0x2000);
        // The base can be shorter than the pixel count if the configuration changed after
        // calibration; the values it lacks are written as zero.
        pv_algo_bytes::putLe16(r + 128 + 2 * n + 2 * i, i < g.base.size() ? g.base[i] : 0);
    }
    // On success the buffer passes to the caller, who has to release it.
    sealCrc(r, size);
    *buffer = r;
    *length = size;
    g.preprocess_success = 0;
    return PV_SUCCESS;
}

namespace {

uint32_t checkCalibrationRecord(const uint8_t* record, uint32_t length) {
    // The expected length follows from the configured geometry, so a record made for another pixel
    // count is refused before its bytes are read. The checksum comes next, and only then is the
    // sensor id compared.
    const uint32_t n = pixels();
    if (record == nullptr || length != 4 * n + PV_CALIBRATION_RECORD_OVERHEAD) {
        return PV_ERROR_BAD_PARAMS;
    }
    if (!crcHolds(record, length)) {
        return PV_ERROR_INVALID_DATA;
    }
    if (std::memcmp(record + 71, g.config.sensor_id, 16) != 0) {
        return 1082;
    }
    return PV_SUCCESS;
}

}  // namespace

uint32_t pv_algo_load_calibration(const uint8_t* record, uint32_t length) {
    count(__func__);
    const uint32_t status = checkCalibrationRecord(record, length);
    if (status != PV_SUCCESS) {
        return status;
    }
    const uint32_t n = pixels();
    // Only chip series 1 and 2 take over the base here. For other series a valid record gives
    // success but leaves the base and the calibration state as they were.
    if (g.config.chip_series == 1 || g.config.chip_series == 2) {
        g.base.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            g.base[i] = pv_algo_bytes::getLe16(record + 128 + 2 * n + 2 * i);
        }
        g.calibration_type = PV_CALIBRATION_DONE;
    }
    return PV_SUCCESS;
}

// Runs the same checks as pv_algo_load_calibration but takes over the base for any chip series.
uint32_t pv_algo_load_calibration_b(const uint8_t* record, uint32_t length) {
    count(__func__);
    const uint32_t status = checkCalibrationRecord(record, length);
    if (status != PV_SUCCESS) {
        return status;
    }
    const uint32_t n = pixels();
    g.base.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        g.base[i] = pv_algo_bytes::getLe16(record + 128 + 2 * n + 2 * i);
    }
    g.calibration_type = PV_CALIBRATION_DONE;
    return PV_SUCCESS;
}

uint32_t pv_algo_get_calibration_state() { return g.calibration_type; }

// Only the state changes; the base values stay in memory, but pv_algo_get_base_b refuses to hand
// them out until the next calibration or load.
void pv_algo_reset_calibration_state() {
    count(__func__);
    g.calibration_type = PV_CALIBRATION_NONE;
}

// Hands out a pointer into the fake's own memory, not a copy. It must not be freed, and a later
// calibration, load or reset can make it invalid.
uint32_t pv_algo_get_base_b(uint16_t** base, uint32_t* count_) {
    count(__func__);
    if (base == nullptr || count_ == nullptr || g.calibration_type != PV_CALIBRATION_DONE) {
        return PV_ERROR_BAD_PARAMS;
    }
    *base = g.base.data();
    *count_ = static_cast<uint32_t>(g.base.size());
    return PV_SUCCESS;
}

uint32_t pv_algo_get_preprocess_times() { return g.preprocess_success; }

uint32_t pv_algo_get_preprocess_version(uint8_t* buffer) {
    if (buffer == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    // The text is copied without its terminator, so the zero fill before it is what ends the
    // string. The buffer must hold the full version field.
    std::memset(buffer, 0, PV_PREPROCESS_VERSION_FIELD);
    std::memcpy(buffer, kPreprocessVersion, sizeof kPreprocessVersion - 1);
    return PV_SUCCESS;
}

// --- Test operations ---------------------------------------------------------

uint32_t pv_algo_test_raw_data(uint16_t* frame, uint32_t count_, uint8_t* record) {
    count(__func__);
    if (frame == nullptr || count_ == 0 || record == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    // Both values are written even without a calibration, so the caller gets them along with the
    // error.
    putLe32(record + PV_RAW_DATA_QUALITY_OFFSET, static_cast<uint32_t>(g_script.quality));
    putLe32(record + PV_RAW_DATA_AREA_OFFSET, static_cast<uint32_t>(g_script.area));
    return g.calibration_type == PV_CALIBRATION_DONE ? PV_SUCCESS : PV_ERROR_PREPROCESS_FAILED;
}

uint32_t pv_algo_test_data_noise(const uint16_t* frame, uint32_t frame_count, const uint16_t* base,
                                 uint32_t base_count, uint8_t* record, uint32_t frame_index) {
    count(__func__);
    if (frame == nullptr || base == nullptr || record == nullptr || frame_count == 0 || base_count == 0 ||
        frame_count > base_count || frame_count > PV_ALGO_MAX_PIXELS) {
        return PV_ERROR_BAD_PARAMS;
    }
    putLe32(record + PV_NOISE_INDEX_OFFSET, frame_index);
    // Earlier frames record only their index. From the first result index on, the finished mark
    // and the scripted noise value are added; the mark is not cleared here, so the record should
    // start out zeroed.
    if (frame_index >= PV_NOISE_FIRST_RESULT_INDEX) {
        record[PV_NOISE_FINISHED_OFFSET] = 1;
        putLe32(record + PV_NOISE_VALUE_OFFSET, g_script.noise_value);
    }
    return PV_SUCCESS;
}

uint32_t pv_algo_test_performance(uint16_t* frame, uint32_t count_, uint32_t* record) {
    count(__func__);
    if (frame == nullptr || count_ == 0 || record == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    if (g.calibration_type != PV_CALIBRATION_DONE) {
        return PV_ERROR_PREPROCESS_FAILED;
    }
    record[PV_PERF_QUALITY] = static_cast<uint32_t>(g_script.quality);
    record[PV_PERF_AREA] = static_cast<uint32_t>(g_script.area);
    // Adds up over calls, unlike the two values above, which are replaced. Three calls with 2
    // fingers listed add 6, so the caller must zero the record before a run.
    record[PV_PERF_FINGERS_TRIED] += static_cast<uint32_t>(g.list.size());
    return PV_SUCCESS;
}

void pv_algo_cancel_test_performance() { count(__func__); }

// There is no finger limit here, because the test finger never enters the list. A new start also
// replaces the previous test finger.
uint32_t pv_algo_test_pre_enroll() {
    count(__func__);
    g.test_finger = Finger{newId(), 0, PV_FINGER_STATUS_ENROLLED, 0};
    g.test_steps = 0;
    g.test_enrolling = true;
    return PV_SUCCESS;
}

uint32_t pv_algo_test_enroll(uint32_t* group_id, uint32_t* finger_id, uint16_t* remaining, uint32_t* duplicate_id) {
    count(__func__);
    return enrollStep(2, g.test_finger, g.test_enrolling, g.test_steps, group_id, finger_id, remaining,
                      duplicate_id);
}

// Also forgets a test finger that was already complete, so test authentication needs a new test
// enrolment afterwards.
void pv_algo_cancel_test_enroll() {
    count(__func__);
    freeImage(2);
    g.test_enrolling = false;
    g.test_finger = Finger{};
}

// Compares the scripted finger with the test finger alone and ignores the list. A match here
// leaves the last identified finger and its time unchanged.
uint32_t pv_algo_test_authenticate(uint32_t study, uint32_t* group_id, uint32_t* finger_id, int32_t* quality,
                                   int32_t* area, int32_t* score) {
    count(__func__);
    (void)study;
    if (!g.filed[3] || group_id == nullptr || finger_id == nullptr || quality == nullptr || area == nullptr ||
        score == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    *quality = g.results[3].img_quality;
    *area = g.results[3].valid_area;
    freeImage(3);
    if (g.test_finger.status != PV_FINGER_STATUS_STORED || g_script.auth_finger != g.test_finger.id) {
        return PV_ERROR_NOT_MATCH;
    }
    *score = g_script.auth_score;
    *group_id = g.group;
    *finger_id = g.test_finger.id;
    return PV_SUCCESS;
}

void pv_algo_cancel_test_authenticate() {
    count(__func__);
    freeImage(3);
}

uint32_t pv_algo_test_get_algo_version(uint8_t* algo_version, uint8_t* preprocess_version) {
    count(__func__);
    if (algo_version == nullptr || preprocess_version == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    std::memset(algo_version, 0, PV_ALGO_VERSION_FIELD);
    std::memcpy(algo_version, kAlgoVersion, sizeof kAlgoVersion - 1);
    return pv_algo_get_preprocess_version(preprocess_version);
}

uint32_t pv_algo_dump_algo_debug_info(uint32_t operation, uint8_t* dump) {
    count(__func__);
    if (dump == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    // The result can be ignored, because a null buffer is the function's only error and dump was
    // checked above.
    pv_algo_get_preprocess_version(dump + PV_DUMP_PREPROCESS_VERSION_OFFSET);
    std::memcpy(dump + PV_DUMP_CHIP_ID_OFFSET, g.config.chip_id, 16);
    std::memcpy(dump + PV_DUMP_VENDOR_ID_OFFSET, g.config.vendor_id, 16);
    std::memcpy(dump + PV_DUMP_SENSOR_ID_OFFSET, g.config.sensor_id, 16);
    const int index = recordIndex(operation);
    // For an operation without a record, the quality and area fields keep whatever the caller had
    // in them. Otherwise they hold the values of the last capture, even one that was refused.
    if (index >= 0) {
        putLe32(dump + PV_DUMP_QUALITY_OFFSET, static_cast<uint32_t>(g.results[index].img_quality));
        putLe32(dump + PV_DUMP_AREA_OFFSET, static_cast<uint32_t>(g.results[index].valid_area));
    }
    return PV_SUCCESS;
}

// Only the scripted level is returned. The two frames are not read and the map is not written, so
// a caller that reads the map must fill it first.
uint32_t pv_algo_check_sensor_broken(const uint16_t* image, const uint16_t* check_frame, uint8_t* map,
                                     uint32_t* level) {
    count(__func__);
    if (image == nullptr || check_frame == nullptr || map == nullptr || level == nullptr) {
        return PV_ERROR_BAD_PARAMS;
    }
    *level = g_script.broken_level;
    return PV_SUCCESS;
}

// Stand-ins for the fingerprint application's services on the host. The
// real application provides these; only host programs and tests link this.
// The heap goes through cpl_malloc, so a fp_testing::TestHeap counts and
// fails these allocations too.
#include "fp_ta_standins.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

#include "fp_core/cpl.h"
#include "pv_platform/pv_config.h"

namespace {

std::vector<std::string> g_log;
pv_base_data_t g_base_record{};
std::vector<uint16_t> g_nav_base;
// Kept apart from the vector's size, so a frame of 0 pixels passed to setNavBase still counts as
// held.
bool g_nav_held = false;
uint32_t g_nav_fail = 0;

uint64_t g_now = 0;
uint64_t g_step = 0;
uint64_t g_time_queries = 0;

std::deque<uint8_t> g_random_queue;
bool g_random_zero = false;
uint32_t g_random_failures = 0;
uint64_t g_random_draws = 0;
// Must not be 0: shifts and XORs of 0 give 0, so the sequence would stay at 0 for good. resetAll
// restores this same value to replay the sequence.
uint32_t g_random_state = 0x2545F491u;

std::vector<uint32_t> g_synced;

// xorshift32: a fixed sequence, so tests that do not script the bytes still
// see the same draws on every run.
uint8_t nextPseudoRandom() {
    g_random_state ^= g_random_state << 13;
    g_random_state ^= g_random_state >> 17;
    g_random_state ^= g_random_state << 5;
    return static_cast<uint8_t>(g_random_state);
}

}  // namespace

// setImageBase and resetBases write to the record itself, not through this pointer, so code that
// repoints it no longer sees their changes.
pv_base_data_t* g_base_data = &g_base_record;

void pv_corlith_log(const char* format, ...) {
    // vsnprintf cuts longer text to 1023 characters and the terminator; each call becomes one log
    // entry, even a lone newline.
    char line[1024] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_log.emplace_back(line);
}

void* pv_malloc_with_default_value(uint32_t size, uint8_t value) {
    return cpl_malloc(size, value, "fp_ta_standins", "pv_malloc_with_default_value", 0);
}

void* pv_malloc(uint32_t size) { return pv_malloc_with_default_value(size, 0); }

void pv_free(void* block) { cpl_free(block); }

uint32_t pv_get_timestamp(uint64_t* t) {
    if (t == nullptr) return PV_ERROR_GENERIC;
    ++g_time_queries;
    *t = g_now;
    // Advances after the read: at time 100 with step 5, two queries give 100 and 105.
    g_now += g_step;
    return PV_SUCCESS;
}

uint32_t pv_generate_random(uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr && length != 0) return PV_ERROR_BAD_PARAMS;
    // Counted before the failure check, so scripted failures are draws too, as is a call of length
    // 0.
    ++g_random_draws;
    // One failure is used up per call, whatever its length, and queued bytes stay for the next
    // successful draw.
    if (g_random_failures != 0) {
        --g_random_failures;
        return PV_ERROR_TA_GENERATE_RANDOM;
    }
    for (uint32_t i = 0; i < length; ++i) {
        // Decided per byte, so one buffer can mix sources: with 7 and 8 queued and zero draws on,
        // a length of 3 gives 7, 8, 0.
        if (!g_random_queue.empty()) {
            buffer[i] = g_random_queue.front();
            g_random_queue.pop_front();
        } else {
            // Zero draws leave the pseudo-random state where it was.
            buffer[i] = g_random_zero ? 0 : nextPseudoRandom();
        }
    }
    return PV_SUCCESS;
}

uint32_t pv_sync_auth_result(uint32_t finger_id) {
    g_synced.push_back(finger_id);
    return PV_SUCCESS;
}

// The platform's sleep and match-result hook, for code that calls them
// beside the services above: a sleep moves the clock on at once.
void pv_sleep(uint32_t ms) { g_now += (static_cast<uint64_t>(ms) + 1) * 1000; }
uint32_t pv_sync_auth_result_notify() { return PV_SUCCESS; }

namespace fp_ta_standin {

const std::vector<std::string>& logLines() { return g_log; }
void clearLog() { g_log.clear(); }
bool logged(const std::string& text) {
    // Entries are searched one at a time, so text split over two log calls is not found.
    for (const auto& line : g_log)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

void resetBases() {
    // Cleared in place, which keeps pointers to the record valid.
    std::memset(&g_base_record, 0, sizeof g_base_record);
    g_nav_base.clear();
    g_nav_held = false;
    g_nav_fail = 0;
}

void setImageBase(const uint16_t* frame, uint32_t pixels) {
    // Excess pixels are dropped without an error, and pixel_count then holds the reduced number.
    if (pixels > PV_BASE_FRAME_MAX_PIXELS) pixels = PV_BASE_FRAME_MAX_PIXELS;
    std::memcpy(g_base_record.frame, frame, pixels * sizeof(uint16_t));
    g_base_record.pixel_count = pixels;
}

void setNavBase(const uint16_t* frame, uint32_t pixels) {
    // May reallocate, so a frame pointer handed out earlier by heldNavBase must be fetched again.
    g_nav_base.assign(frame, frame + pixels);
    g_nav_held = true;
}

void failNavBase(uint32_t error) { g_nav_fail = error; }

uint32_t heldNavBase(uint16_t** frame, uint32_t* pixel_count) {
    // A scripted error wins even while a frame is held; on any error both outputs stay unwritten.
    const uint32_t err = g_nav_fail != 0 ? g_nav_fail : (g_nav_held ? 0 : PV_ERROR_GENERIC);
    if (err == 0) {
        *frame = g_nav_base.data();
        *pixel_count = static_cast<uint32_t>(g_nav_base.size());
    }
    return err;
}

void setTime(uint64_t microseconds) { g_now = microseconds; }
void advanceTime(uint64_t microseconds) { g_now += microseconds; }
void setTimeStep(uint64_t microseconds_per_query) { g_step = microseconds_per_query; }
uint64_t timeQueries() { return g_time_queries; }

void queueRandom(const std::vector<uint8_t>& bytes) { g_random_queue.insert(g_random_queue.end(), bytes.begin(), bytes.end()); }
void setZeroRandom(bool on) { g_random_zero = on; }
// Replaces the remaining count rather than adding to it; 0 cancels pending failures.
void failRandom(uint32_t draws) { g_random_failures = draws; }
uint64_t randomDraws() { return g_random_draws; }

const std::vector<uint32_t>& syncedAuthResults() { return g_synced; }

void resetAll() {
    clearLog();
    resetBases();
    g_now = 0;
    g_step = 0;
    g_time_queries = 0;
    g_random_queue.clear();
    g_random_zero = false;
    g_random_failures = 0;
    g_random_draws = 0;
    g_random_state = 0x2545F491u;
    g_synced.clear();
    // The clock is back at 0, so an origin kept from before could lie ahead of it.
    g_start_time = 0;
}

}  // namespace fp_ta_standin

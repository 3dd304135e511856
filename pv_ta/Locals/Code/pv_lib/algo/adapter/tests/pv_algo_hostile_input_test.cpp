// Records come back from files the normal world can alter: a seeded
// mutation, truncation and splice driver feeds pv_algo_add and
// pv_algo_load_calibration (run under ASan and UBSan in the sanitizer
// build). Nothing may crash or leak, and a refused input leaves the list
// and the calibration block as they were.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "adapter_support.h"
#include "fp_core/cpl.h"
#include "fp_ta_standins.h"
#include "pv_algo.h"
#include "test_heap.h"

using namespace adapter_test;

namespace {

constexpr int kChip = 11;
constexpr uint32_t kGroup = 2;

void reseal(std::vector<uint8_t>& r) {
    if (r.size() < 5) return;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, r.data() + 5, static_cast<uInt>(r.size() - 5)));
    r[0] = 0xF0;
    for (int i = 0; i < 4; ++i) r[1 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

// One mutant of `a` (with `b` as splice material): byte edits, truncation,
// insertion, deletion, a splice; resealed most of the time so that the
// checks behind the CRC are reached.
std::vector<uint8_t> mutate(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, std::mt19937& rng) {
    std::vector<uint8_t> m = a;
    auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !m.empty(); ++e) {
        switch (rng() % 6) {
            case 0: m[pick(m.size())] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: m[pick(m.size())] = static_cast<uint8_t>(rng()); break;
            case 2: m.resize(pick(m.size() + 1)); break;
            case 3: m.insert(m.begin() + static_cast<long>(pick(m.size())), static_cast<uint8_t>(rng())); break;
            case 4: m.erase(m.begin() + static_cast<long>(pick(m.size()))); break;
            default: {  // splice: a's head, b's tail
                const size_t cut = pick(std::min(m.size(), b.size()));
                m.resize(cut);
                m.insert(m.end(), b.begin() + static_cast<long>(cut), b.end());
            }
        }
    }
    if (rng() % 8 != 0) reseal(m);
    return m;
}

std::vector<uint32_t> listed() {
    uint32_t groups[8] = {}, ids[8] = {}, count = 0;
    pv_algo_enumerate(groups, ids, &count);
    return std::vector<uint32_t>(ids, ids + count);
}

class HostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        resetAll();
        initAndCalibrate(configFor(kChip), sensorFor(kChip), kGroup);
    }
    void TearDown() override { resetAll(); }
};

TEST_F(HostileInput, MutatedFingerRecords) {
    const uint32_t chip_info = configFor(kChip).chip_info;
    const std::vector<uint8_t> a = frameFingerRecord(0x1111, 3, kGroup, randomTemplateStream(chip_info, 1, 3));
    const std::vector<uint8_t> b = frameFingerRecord(0x2222, 4, kGroup, randomTemplateStream(chip_info, 2, 5));
    uint32_t id = 0;
    ASSERT_EQ(pv_algo_add(b.data(), static_cast<uint32_t>(b.size()), kGroup, &id), 0u);
    std::mt19937 rng(20240601);
    int accepted = 0;
    for (int i = 0; i < 1500; ++i) {
        const std::vector<uint8_t> m = mutate(a, b, rng);
        fp_testing::TestHeap heap;
        const uint32_t result =
            pv_algo_add(m.empty() ? nullptr : m.data(), static_cast<uint32_t>(m.size()), kGroup, &id);
        if (result == 0) {
            ++accepted;
            EXPECT_EQ(listed().size(), 2u);
            ASSERT_EQ(pv_algo_remove(kGroup, id), 0u);
        }
        ASSERT_EQ(listed(), std::vector<uint32_t>{0x2222}) << "mutant " << i;
        ASSERT_EQ(heap.liveBlocks(), 0u) << "mutant " << i;
    }
    // Some mutants stay valid records (an edited weight, say); most do not.
    EXPECT_LT(accepted, 1500);
}

TEST_F(HostileInput, MutatedCalibrationRecords) {
    uint8_t* saved = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(pv_algo_save_calibration(&saved, &length), 0u);
    const std::vector<uint8_t> good(saved, saved + length);
    cpl_free(saved);
    std::vector<uint8_t> other = good;
    for (size_t i = 127; i < other.size(); i += 2) other[i] = static_cast<uint8_t>(i);
    reseal(other);

    std::vector<uint8_t> before(PV_DUMP_AREA_SIZE), after(PV_DUMP_AREA_SIZE);
    std::mt19937 rng(7);
    for (int i = 0; i < 150; ++i) {
        // Mutate near the fields: edits far inside kr or b would decode fine.
        std::vector<uint8_t> m = mutate(good, other, rng);
        if (rng() % 2 == 0 && m.size() > 130) {
            m[rng() % 130] ^= 0x10;
            reseal(m);
        }
        pv_algo_dump_algo_debug_info(PV_ALGO_OP_DUMP_COMMON, before.data());
        const uint32_t state = pv_algo_get_calibration_state();
        fp_testing::TestHeap heap;
        const uint32_t result = pv_algo_load_calibration(m.data(), static_cast<uint32_t>(m.size()));
        ASSERT_EQ(heap.liveBlocks(), 0u);
        if (result != 0) {
            pv_algo_dump_algo_debug_info(PV_ALGO_OP_DUMP_COMMON, after.data());
            ASSERT_EQ(after, before) << "mutant " << i << " result " << result;
            ASSERT_EQ(pv_algo_get_calibration_state(), state);
        }
    }
}

}  // namespace

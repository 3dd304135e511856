// Image grading: the score's steps and measures, and the grades of
// generated prints through the whole preprocessing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fp_core/calibration_block.h"
#include "fp_core/img_quality.h"
#include "fp_core/preprocess.h"
#include "fp_core/status.h"
#include "fpgen/dataset.h"
#include "pipeline_support.h"
#include "test_heap.h"

namespace {

// Checks the image grader from its integer arithmetic up to whole sensor frames. The score and
// measure tests call the helpers directly and compare them with hand-worked values or, for
// co-occurrence, with a plain second implementation. The last test sends generated frames through
// preprocessing and compares the grades with the contact area the generator reports. Test matrices
// sit in a small owner that frees them on scope exit, also when an ASSERT returns early.
struct Owned {
    Mat* m;
    Owned(uint32_t w, uint32_t h, uint32_t code = MAT_ELEM_U8, uint8_t fill = 0) : m(MatCreatNew(w, h, code)) {
        std::fill(m->data, m->data + m->size, fill);
    }
    ~Owned() { matFree(&m); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

TEST(Score, QualityOfTheRawScoreAndTheBandingFactor) {
    // The raw score is taken as a share of 360, truncated and capped at 100, so 359 gives 99. With
    // the factor, 179 becomes 179 * 212 >> 8 = 148 and then 14800 / 360 = 41.
    struct {
        int32_t q, k, quality;
    } cases[] = {{360, 0, 100}, {359, 0, 99}, {361, 0, 100}, {0, 0, 0},
                 // k = 44969 (banding sum 3201): isqrt 212, applied below q = 180 only.
                 {179, 44969, (179 * 212 >> 8) * 100 / 360}, {180, 44969, 50}};
    for (auto c : cases) EXPECT_EQ(scaleQuality(c.q, c.k), c.quality) << c.q << " " << c.k;
    // The nonzero factors agree with (10200 - s) * 65536 / 10200, truncated: 3201 gives 44969 and
    // 10199 gives 6.
    struct {
        int32_t s, k;
    } factors[] = {{3200, 0}, {3201, 44969}, {10199, 6}, {10200, 0}, {0, 0}};
    for (auto f : factors) EXPECT_EQ(bandingFactor(f.s), f.k) << f.s;
    int32_t bh = 0, bw = 0;
    // The outputs are crosswise to the arguments: the first is a quarter of the second argument
    // (108 / 4 = 27). A quarter of 200 would be 50, which is capped at 32.
    qualityBlockSize(88, 108, &bh, &bw);
    EXPECT_EQ(bh, 27);
    EXPECT_EQ(bw, 22);
    qualityBlockSize(200, 200, &bh, &bw);
    EXPECT_EQ(bh, 32);
    EXPECT_EQ(bw, 32);
}

TEST(Score, RefusedImages) {
    int32_t q = 5, a = 6;
    Owned wide(40, 40, MAT_ELEM_U16);
    // A wrong element type leaves both outputs as they were, while an image that is too small
    // (below) sets them to 0 with the same status.
    EXPECT_EQ(img_quality(wide.m, &q, &a), FP_ERR_UNSUPPORTED);
    EXPECT_EQ(q, 5);
    EXPECT_EQ(a, 6);
    Owned tiny(8, 8);
    EXPECT_EQ(img_quality(tiny.m, &q, &a), FP_ERR_UNSUPPORTED);
    EXPECT_EQ(q, 0);
    EXPECT_EQ(a, 0);
    Owned ten(10, 40);
    q = a = 3;
    EXPECT_EQ(img_quality(ten.m, &q, &a), FP_ERR_UNSUPPORTED);
    EXPECT_EQ(img_quality(nullptr, &q, &a), FP_ERR_MISSING_ARGUMENT);
}

TEST(Score, WhiteImageAndUniformNoise) {
    Owned white(108, 88, MAT_ELEM_U8, 255);
    int32_t q = -1, a = -1;
    ASSERT_EQ(img_quality(white.m, &q, &a), FP_OK);
    EXPECT_EQ(q, 0);
    EXPECT_EQ(a, 0);
    for (uint32_t seed : {1u, 2u, 3u}) {
        Owned noise(108, 88);
        std::mt19937 rng(seed);
        for (uint32_t i = 0; i < noise.m->size; ++i) noise.m->data[i] = static_cast<uint8_t>(rng());
        ASSERT_EQ(img_quality(noise.m, &q, &a), FP_OK);
        // 25 is also the floor that full-contact prints must reach in the last test, so noise has
        // to grade below every one of them.
        EXPECT_LT(q, 25) << seed;
    }
}

TEST(Measures, BandingFlatAreaAndOrientationEdges) {
    // One masked row: top = bottom, no banding.
    std::vector<uint8_t> pixels(30 * 20), mask(30 * 20, 0);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37);
    std::fill(mask.begin() + 5 * 30, mask.begin() + 6 * 30, 1);
    EXPECT_EQ(getRowBanding(pixels.data(), 30, 20, mask.data()), 0);
    // Alternating bright and dark rows under a full mask: every step 255.
    for (int r = 0; r < 20; ++r) std::fill(pixels.begin() + r * 30, pixels.begin() + (r + 1) * 30, r % 2 ? 255 : 0);
    std::fill(mask.begin(), mask.end(), 1);
    // This is 19 row steps of 255 each, 4845. Every row is uniform, so neighbouring columns are
    // equal and the column measure is 0.
    EXPECT_EQ(getRowBanding(pixels.data(), 30, 20, mask.data()), (19 * 19 * 255 * 256 / 19) >> 8);
    EXPECT_EQ(getColumnBanding(pixels.data(), 30, 20, mask.data()), 0);

    for (auto [w, h] : {std::pair{11u, 11u}, std::pair{30u, 20u}, std::pair{108u, 88u}}) {
        Owned flat(w, h, MAT_ELEM_U8, 140), marks(w, h);
        int32_t ratio = 0;
        getFlatAreaRatio(flat.m, &ratio, marks.m);
        // 65536 stands for the whole image, a ratio of 1 with 16 fraction bits.
        EXPECT_EQ(ratio, 65536) << w << "x" << h;
    }
    Owned bright(40, 40, MAT_ELEM_U8, 250);
    EXPECT_EQ(getOrientationCertainty(bright.m, 10, 10), 0);  // every block at 240 or more
    Owned dark(40, 40, MAT_ELEM_U8, 20);
    EXPECT_EQ(getOrientationCertainty(dark.m, 50, 10), 0);   // no full block row
}

// The co-occurrence table written out plainly.
void referenceCooccurrence(const std::vector<uint8_t>& lv, const std::vector<uint8_t>& mk, int w, int h, int dx,
                           int dy, int32_t* energy, int32_t* dark) {
    // Cells are indexed 16 * first level + second level, so levels must stay within 0 to 15.
    std::vector<int64_t> cells(256, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int px = x + dx, py = y + dy;
            if (!mk[y * w + x] || px < 0 || py < 0 || px >= w || py >= h || !mk[py * w + px]) continue;
            // Each pair is counted both ways round, which keeps the table symmetric: levels 3 and
            // 5 add to cells 53 and 83.
            cells[16 * lv[y * w + x] + lv[py * w + px]]++;
            cells[16 * lv[py * w + px] + lv[y * w + x]]++;
        }
    int64_t n = 0, s = 0, inner = 0;
    for (int i = 0; i < 256; ++i) {
        n += cells[i];
        s += cells[i] * cells[i];
        // Only cells with both levels in 1 to 14 count as inner; cell 16 is (1, 0) and stays out,
        // cell 17 is (1, 1) and counts.
        if (i / 16 >= 1 && i / 16 <= 14 && i % 16 >= 1 && i % 16 <= 14) inner += cells[i];
    }
    const auto maxAt = std::max_element(cells.begin(), cells.end()) - cells.begin();
    // Leaving here also guards the divisions by n below. Because pairs count twice, 360 means 180
    // pixel pairs.
    if (n == 0 || inner <= 360) {
        *energy = *dark = 0;
        return;
    }
    // The dark share must be taken before n and s lose cell 0. On a tie max_element returns the
    // first cell, so cell 0 still wins.
    if (maxAt == 0 && cells[0] > 2 * cells[255]) {
        *dark = static_cast<int32_t>(-((cells[0] << 16) / n));
        s -= cells[0] * cells[0];
        n = n - cells[0] + 1;
    }
    *energy = static_cast<int32_t>(((s - n * n / 256) << 24) / (n * n));
}

TEST(Measures, CooccurrenceMatchesThePlainTableInEveryDirection) {
    constexpr int w = 40, h = 36;
    std::mt19937 rng(4);
    for (int variant = 0; variant < 3; ++variant) {
        Owned levels(w, h), mask(w, h);
        std::vector<uint8_t> lv(w * h), mk(w * h);
        for (int i = 0; i < w * h; ++i) {
            // Variant 1: a black area dominating the table (the dark term); 2: sparse mask.
            lv[i] = static_cast<uint8_t>(variant == 1 && (i % w) < 26 ? 0 : 1 + rng() % 14);
            mk[i] = variant == 2 ? (rng() % 3 == 0) : 1;
            levels.m->data[i] = lv[i];
            mask.m->data[i] = mk[i];
        }
        // The order must follow the direction numbers of getCooccurrenceStats. In variant 1 the
        // horizontal and diagonal offsets leave at most 288 inner counts and give zeros; offsets
        // {0, 10} and {0, 0} reach the dark term, for example -(1352 << 16) / 2080 = -42598.
        const int offsets[5][2] = {{10, 0}, {0, 10}, {10, 10}, {10, -10}, {0, 0}};
        for (int dir = 0; dir < 5; ++dir) {
            int32_t e = -1, d = 0, re = -2, rd = 0;
            getCooccurrenceStats(levels.m, dir, &e, &d, mask.m);
            referenceCooccurrence(lv, mk, w, h, offsets[dir][0], offsets[dir][1], &re, &rd);
            EXPECT_EQ(e, re) << variant << " " << dir;
            EXPECT_EQ(d, rd) << variant << " " << dir;
        }
    }
}

TEST(Score, FailedAllocationsWriteNothingAndLeakNothing) {
    Owned img(64, 48);
    std::mt19937 rng(8);
    for (uint32_t i = 0; i < img.m->size; ++i) img.m->data[i] = static_cast<uint8_t>(((i % 64) / 4 % 2) * 200 + rng() % 40);
    uint64_t needed = 0;
    int32_t q0 = 0, a0 = 0;
    {
        // The scope ends this heap before the failing runs, each of which makes its own. The count
        // is the number of allocations one successful grading needs.
        fp_testing::TestHeap heap;
        ASSERT_EQ(img_quality(img.m, &q0, &a0), FP_OK);
        needed = heap.allocations();
    }
    // Every allocation fails once in turn. The -7 values must survive, and no block may stay live.
    for (uint64_t k = 1; k <= needed; ++k) {
        fp_testing::TestHeap heap;
        heap.failNth(k);
        int32_t q = -7, a = -7;
        EXPECT_EQ(img_quality(img.m, &q, &a), FP_ERR_NO_MEMORY) << k;
        EXPECT_EQ(q, -7);
        EXPECT_EQ(a, -7);
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
}

// Generated prints graded after the whole preprocessing.
struct Graded {
    int32_t quality;
    int32_t area;
};

// Adds one contact value per sample, in step with the returned grades, so the caller must pass an
// empty vector for the indices to agree.
std::vector<Graded> gradeDataset(int chipType, int fingers, int impressions, std::vector<double>* contact) {
    fpgen::DatasetSpec spec;
    spec.chip_type = chipType;
    spec.fingers = fingers;
    spec.impressions = impressions;
    spec.seed = 17 + chipType;
    const fpgen::Dataset set = fpgen::make_dataset(spec);
    const fp_test::ChipConfig& cfg = fp_test::chipConfig(chipType);
    fp_test::CalibBlock block;
    uint32_t state = 0;
    Mat* image = nullptr;
    int32_t q = 0, a = 0;
    std::vector<uint16_t> base = set.base.pixels;
    // The base frame goes first, through the same block, state and image slot as the samples after
    // it; its grade is dropped. EXPECT is used because ASSERT cannot return from a function with a
    // result.
    EXPECT_EQ(preProcess(&image, base.data(), static_cast<uint32_t>(base.size() * 2), block.data(), cfg.chipInfo,
                         &state, cfg.threshold, &q, &a),
              FP_OK);
    std::vector<Graded> out;
    for (const fpgen::Sample& s : set.samples) {
        std::vector<uint16_t> raw = s.frame.pixels;
        EXPECT_EQ(preProcess(&image, raw.data(), static_cast<uint32_t>(raw.size() * 2), block.data(), cfg.chipInfo,
                             &state, cfg.threshold, &q, &a),
                  FP_OK);
        out.push_back({q, a});
        contact->push_back(s.contact_area);
    }
    matFree(&image);
    return out;
}

TEST(GeneratedPrints, FullContactGradesHighAndPartialContactShowsItsArea) {
    for (int chip : fp_test::kKavroTypes) {
        std::vector<double> contact;
        const std::vector<Graded> grades = gradeDataset(chip, 3, 8, &contact);
        int partial = 0;
        for (size_t i = 0; i < grades.size(); ++i) {
            if (contact[i] > 0.97) {
                EXPECT_GE(grades[i].quality, 25) << "chip " << chip << " sample " << i;
                EXPECT_GE(grades[i].area, 65) << "chip " << chip << " sample " << i;
            } else {
                ++partial;
                // A contact of 0.6 allows areas from 50 to 70.
                EXPECT_NEAR(grades[i].area, 100 * contact[i], 10) << "chip " << chip << " sample " << i;
            }
        }
        std::printf("chip %d: %zu prints, %d with partial contact\n", chip, grades.size(), partial);
    }
}

}  // namespace

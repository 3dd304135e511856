// State of one kavro consistency run shared by its preparation and its two
// detection stages.
#pragma once

#include <cstdint>

namespace bad_point {

// Positions of the threshold record.
enum : int {
    SYS_BAD_SCORE = 3,        // score above which a pixel is bad
    SYS_STRONG_SCORE = 5,     // score above which a pixel is strong
    SYS_ENERGY_SCORE = 6,     // score above which it counts into gradient_energy
    SYS_LINE_SCORE = 11,      // score above which it counts for the line check
    SYS_LINE_FACTOR = 12,
    SYS_NEAR_BAD = 13,        // double check: largest distance from the bad level, percent
    SYS_FAR_GOOD = 14,        // double check: smallest distance from the good level, percent / 2
    SYS_MAX_BAD_COUNT = 15,
    SYS_MAX_CLUSTER = 16,
    SYS_MAX_STRONG_CLUSTER = 17,
    SYS_WORDS = 20,
};

struct KavroRun {
    int m_nRows = 0, m_nCols = 0;
    int chip_code = 0;
    int32_t m_pSys[SYS_WORDS] = {};
    int m_nStartRow = 0, m_nStartCol = 0, m_nEndRow = 0, m_nEndCol = 0;
    uint16_t m_Region[8] = {};

    int16_t* work = nullptr;        // W, the levelled difference image
    const uint16_t* smooth = nullptr;  // B, the smoothed work image
    int16_t* score = nullptr;       // G
    uint8_t* bad_map = nullptr;
    uint8_t* strong_map = nullptr;
    uint8_t* rec = nullptr;         // the working copy of the result record

    size_t at(int r, int c) const { return static_cast<size_t>(r) * m_nCols + c; }
    bool inCircle(int r, int c) const {
        const int dr = 2 * r - m_Region[0], dc = 2 * c - m_Region[1];
        return dr * dr + dc * dc < 485;
    }
    bool inRegion(int r, int c) const {
        return r >= m_nStartRow && r < m_nEndRow && c >= m_nStartCol && c < m_nEndCol;
    }
    // chip codes whose maps stay inside the region and that run the double check
    bool regionOnly() const { return chip_code == 0 || chip_code == 2 || chip_code == 6; }
};

// Scores, the two maps, gradient_energy and line_flag.
void kavroGradientStage(KavroRun& run);
// Sobel outliers and growth around clusters; false when a buffer cannot be had.
bool kavroDoubleCheck(KavroRun& run);

}  // namespace bad_point

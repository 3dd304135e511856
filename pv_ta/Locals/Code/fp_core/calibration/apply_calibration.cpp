// Per-frame calibration: base subtraction, gain learning and gain correction,
// computed on a private copy of the learning state that is kept only when the
// whole frame succeeded.
#include <cstring>

#include "calibration_internal.h"
#include "fp_core/chip_info.h"
#include "fp_core/cpl.h"

// Turns one sensor frame into a gain-corrected image while learning the gains it divides by.
// prepareCalibration copies the globals and the block's kr and frame number into a CalibrationRun,
// and every later step works on that copy. It forms the signal and working base, refreshes the
// statics, lets updateGain build the map and learn, then divides the map out. The caller ends each
// run with exactly one commitCalibration, which publishes and frees it, or dropCalibration, which
// only frees it. applyCalibration chains prepare and commit for callers that need no decision in
// between.
uint16_t g_usWorkBaseArr[CALIB_MAX_PIXELS];
uint16_t g_usFineGainArr[CALIB_MAX_PIXELS];
uint16_t g_usFlatGainArr[CALIB_MAX_PIXELS];
uint16_t g_usHalfFrameArr[CALIB_HALF_FRAME_PIXELS];
// Consulted for the tripled kinds only; the other kinds reload the working base from the block on
// every frame.
uint16_t g_usWorkBaseReady = 0;
// Zero makes the next prepared frame choose the kr settings again and rebuild both gains.
uint32_t g_nCalibStateReady = 0;
uint32_t g_nFineGainCount = 0;
uint32_t g_nStillFrameCount = 0;
// This and the next two values are defaults; the first committed frame replaces them with the set
// chosen by lowTarget.
int32_t g_nKrTarget = 2000;
int32_t g_nKrTolerance = 1600;
int32_t g_nKrMinFrames = 30;

using calib_detail::kModule;

namespace {

constexpr uint16_t kUnity = 8192;
constexpr int32_t kRobustWindow = 399;

}  // namespace

struct CalibrationRun {
    int32_t n;
    // Learning state as it will be after this frame.
    uint16_t* workBase;
    // Both gains are Q13, so 8192 leaves a pixel unchanged.
    uint16_t* fineGain;
    uint16_t* flatGain;
    uint16_t* halfFrame;
    // Running mean of each pixel's normalised response; zero marks a pixel without a learned
    // response.
    uint16_t* kr;
    uint32_t frameNum;
    uint32_t fineGainCount;
    uint32_t stillFrameCount;
    uint16_t workBaseReady;
    uint32_t calibStateReady;
    int32_t target;
    int32_t tolerance;
    int32_t minFrames;
    uint16_t* image;  // the calibrated frame
};

namespace {

// The run and its arrays in one block.
CalibrationRun* newRun(int32_t n) {
    const auto pixels = static_cast<uint32_t>(n);
    // Five full-size arrays plus the fixed half frame, two bytes per value. Adding an array means
    // raising the 5 here and moving the offsets below.
    const uint32_t bytes = sizeof(CalibrationRun) + (5 * pixels + CALIB_HALF_FRAME_PIXELS) * 2;
    auto* run = static_cast<CalibrationRun*>(cpl_malloc(bytes, 0, kModule, "applyCalibration", __LINE__));
    if (run == nullptr) return nullptr;
    // The arrays start right behind the struct, so a single cpl_free of the run releases
    // everything and no array may be freed on its own.
    auto* arrays = reinterpret_cast<uint16_t*>(run + 1);
    run->n = n;
    run->workBase = arrays;
    run->fineGain = arrays + pixels;
    run->flatGain = arrays + 2 * pixels;
    run->kr = arrays + 3 * pixels;
    run->image = arrays + 4 * pixels;
    run->halfFrame = arrays + 5 * pixels;
    return run;
}

// Reads the globals and the block without changing them. The copies stay in bounds because
// validDesc has limited n to CALIB_MAX_PIXELS. The image is left unset, as it is written in full
// later.
void copyStateIn(CalibrationRun* run, const void* block) {
    const auto bytes = static_cast<size_t>(run->n) * 2;
    std::memcpy(run->workBase, g_usWorkBaseArr, bytes);
    std::memcpy(run->fineGain, g_usFineGainArr, bytes);
    std::memcpy(run->flatGain, g_usFlatGainArr, bytes);
    std::memcpy(run->halfFrame, g_usHalfFrameArr, sizeof g_usHalfFrameArr);
    std::memcpy(run->kr, calibKr(const_cast<void*>(block)), bytes);
    run->frameNum = *calibFrameNum(const_cast<void*>(block));
    run->fineGainCount = g_nFineGainCount;
    run->stillFrameCount = g_nStillFrameCount;
    run->workBaseReady = g_usWorkBaseReady;
    run->calibStateReady = g_nCalibStateReady;
    run->target = g_nKrTarget;
    run->tolerance = g_nKrTolerance;
    run->minFrames = g_nKrMinFrames;
}

void fill(uint16_t* p, int32_t n, uint16_t v) {
    for (int32_t i = 0; i < n; ++i) p[i] = v;
}

// Step 3: the statics by frame_num (and their set-up on the very first frame).
void refreshStatics(CalibrationRun* run, const CalibFrameDesc* desc) {
    const int32_t n = run->n;
    // First frame since the state was set up: the gains in the globals are not used, and the flat
    // gain is rebuilt from the kr kept in the block when enough frames stand behind it.
    if (run->calibStateReady == 0) {
        if (desc->lowTarget == 0) {
            run->target = 8000;
            run->tolerance = 6400;
            run->minFrames = 10;
        } else {
            run->target = 2000;
            run->tolerance = 1600;
            run->minFrames = 30;
        }
        fill(run->fineGain, n, kUnity);
        fill(run->flatGain, n, kUnity);
        if (run->frameNum == 0) {
            fill(run->kr, n, 0);
            run->fineGainCount = 0;
        } else if (run->frameNum > static_cast<uint32_t>(run->minFrames)) {
            int32_t sum = 0;
            for (int32_t i = 0; i < n; ++i) sum += run->kr[i];
            const int32_t m = (sum + n / 2) / n;
            // An all but empty kr cannot be scaled to its mean, so learning restarts from frame
            // zero instead of dividing by zero.
            if (m == 0) {
                run->frameNum = 0;
            } else {
                for (int32_t i = 0; i < n; ++i) {
                    // Each response relative to the mean in Q13, rounded: kr 2100 with a mean of
                    // 2000 gives (2100 * 8192 + 1000) / 2000 = 8602, about 1.05.
                    run->flatGain[i] = static_cast<uint16_t>((int32_t{run->kr[i]} * 8192 + m / 2) / m);
                }
            }
        }
        run->calibStateReady = 1;
        return;
    }
    if (run->frameNum == 0) {
        fill(run->flatGain, n, kUnity);
        fill(run->fineGain, n, kUnity);
        fill(run->kr, n, 0);
        run->fineGainCount = 0;
    } else if (run->frameNum <= static_cast<uint32_t>(run->minFrames)) {
        // Up to minFrames the average is still too short to be used, so the flat gain stays
        // neutral while kr keeps collecting.
        fill(run->flatGain, n, kUnity);
    }
}

// Step 4a: align the frame's level with the base frame mean, robustly.
void alignToBaseMean(uint16_t* s, int32_t n, uint32_t baseMean) {
    const auto m = static_cast<int32_t>(baseMean);
    int32_t count = 0;
    int32_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t d = s[i] - m;
        // Pixels more than 399 counts from the base mean do not influence the level, though they
        // are shifted with the rest. With a base mean of 2000 and an in-window mean of 1990, every
        // pixel rises by 10.
        if (d >= -kRobustWindow && d <= kRobustWindow) {
            ++count;
            sum += s[i];
        }
    }
    const int32_t r = count == 0 ? 0 : (sum + count / 2) / count;
    // A negative shift wraps to 16 bits and the addition below wraps back, so lowering the level
    // works as well.
    const auto shift = static_cast<uint16_t>(m - r);
    for (int32_t i = 0; i < n; ++i) s[i] = static_cast<uint16_t>(s[i] + shift);
}

// Step 7 smoothing: the 1-2-1 kernel over the inner pixels.
void smooth121(const uint16_t* g, uint16_t* f, int32_t rows, int32_t cols) {
    if (rows < 3 || cols < 3) return;
    for (int32_t r = 1; r <= rows - 2; ++r) {
        for (int32_t c = 1; c <= cols - 2; ++c) {
            const uint16_t* u = g + (r - 1) * cols + c;
            const uint16_t* m = g + r * cols + c;
            const uint16_t* d = g + (r + 1) * cols + c;
            const uint32_t sum = u[-1] + 2u * u[0] + u[1] + 2u * m[-1] + 4u * m[0] + 2u * m[1] + d[-1] + 2u * d[0] + d[1];
            // The weights add up to 16, hence the rounding by 8 and the shift by 4. A lone 160
            // among zeros becomes (640 + 8) >> 4 = 40. The outer ring of f is not written and
            // keeps what the caller put there.
            f[r * cols + c] = static_cast<uint16_t>((sum + 8) >> 4);
        }
    }
}

// Per-frame buffers of the calibration.
struct FrameBuffers {
    uint16_t* gainMap = nullptr;
    uint16_t* signal = nullptr;
    uint16_t* local = nullptr;     // tripled kinds: local-mean result
    uint16_t* copy = nullptr;      // tripled kinds: its copy for the smoothing
    uint32_t* integral = nullptr;  // tripled kinds
    FrameBuffers() = default;
    FrameBuffers(const FrameBuffers&) = delete;
    FrameBuffers& operator=(const FrameBuffers&) = delete;
    // Runs after partial allocation and for untripled kinds too, so it relies on cpl_free
    // accepting null.
    ~FrameBuffers() {
        cpl_free(gainMap);
        cpl_free(signal);
        cpl_free(local);
        cpl_free(copy);
        cpl_free(integral);
    }
    bool allocate(int32_t n, bool tripled) {
        const uint32_t bytes = static_cast<uint32_t>(n) * 2;
        gainMap = static_cast<uint16_t*>(cpl_malloc(bytes, 0, kModule, "applyCalibration", __LINE__));
        signal = static_cast<uint16_t*>(cpl_malloc(bytes, 0, kModule, "applyCalibration", __LINE__));
        if (gainMap == nullptr || signal == nullptr) return false;
        if (!tripled) return true;
        local = static_cast<uint16_t*>(cpl_malloc(bytes, 0, kModule, "applyCalibration", __LINE__));
        copy = static_cast<uint16_t*>(cpl_malloc(bytes, 0, kModule, "applyCalibration", __LINE__));
        // The integral image needs one 32-bit word per pixel, twice the bytes of the other
        // buffers.
        integral = static_cast<uint32_t*>(cpl_malloc(bytes * 2, 0, kModule, "applyCalibration", __LINE__));
        return local != nullptr && copy != nullptr && integral != nullptr;
    }
};

bool validDesc(const CalibFrameDesc* d) {
    // The geometry check comes first and bounds both sides at 256, so the product cannot overflow.
    // The equality matters because some steps loop over pixels and others over rows and cols.
    return d != nullptr && calib_detail::validGeometry(d->rows, d->cols) && d->pixels == d->rows * d->cols;
}

}  // namespace

CalibrationRun* prepareCalibration(const uint16_t* frame, const void* block, uint32_t baseMean,
                                   const CalibFrameDesc* desc) {
    if (frame == nullptr || block == nullptr || !validDesc(desc)) return nullptr;
    const int32_t rows = desc->rows, cols = desc->cols, n = desc->pixels;
    const bool tripled = isTripledKind(static_cast<uint32_t>(desc->kind));
    FrameBuffers buf;
    if (!buf.allocate(n, tripled)) return nullptr;
    CalibrationRun* run = newRun(n);
    if (run == nullptr) return nullptr;
    copyStateIn(run, block);
    const uint16_t* b = calibBase(const_cast<void*>(block));

    // 1-2. Signal buffer and working base.
    uint16_t* s = buf.signal;
    std::memcpy(s, frame, static_cast<size_t>(n) * 2);
    if (tripled) {
        for (int32_t i = 0; i < n; ++i) s[i] = static_cast<uint16_t>(s[i] * 3);
        // The tripled kinds carry their working base, stripe corrections included, from frame to
        // frame; it is rebuilt from the block only when missing or when learning starts over.
        if (run->workBaseReady == 0 || run->frameNum == 0) {
            for (int32_t i = 0; i < n; ++i) run->workBase[i] = static_cast<uint16_t>(b[i] * 3);
            run->workBaseReady = 1;
        }
    } else {
        std::memcpy(run->workBase, b, static_cast<size_t>(n) * 2);
    }

    // Must precede updateGain, which uses the gains, counters and settings chosen here.
    refreshStatics(run, desc);

    if (desc->centredBase != 0) {
        alignToBaseMean(s, n, baseMean);
        calib_detail::correctCentreRowOf(run->workBase, s, desc->invertedSignal, rows, cols);
        calib_detail::correctCentreColumnsOf(run->workBase, s, desc->invertedSignal, rows, cols);
    }

    // 5. Finger signal, gain map and learning.
    const CalibGainState gain{buf.gainMap, run->fineGain, run->flatGain, run->workBase, run->halfFrame};
    // All writable pointers lead into the run; the base b is only read from the block.
    const calib_detail::LearningState st{run->kr, &run->frameNum, b, &run->fineGainCount, &run->stillFrameCount,
                                         run->target, run->tolerance, run->minFrames};
    if (!calib_detail::updateGain(s, st, frame, &gain, desc)) {
        dropCalibration(run);
        return nullptr;
    }

    // 6. Divide the gain out (Q14 map for the tripled kinds, Q13 otherwise).
    const int32_t shift = tripled ? 14 : 13;
    uint16_t* q = run->image;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t scaled = int32_t{s[i]} << shift;
        const int32_t g = buf.gainMap[i];
        // A pixel with no learned response passes through undivided. Otherwise a signal of 1000
        // under a Q13 gain of 9011 becomes 909.
        if (run->kr[i] == 0) {
            q[i] = s[i];
        } else {
            q[i] = static_cast<uint16_t>(g == 0 ? scaled : (scaled + g / 2) / g);
        }
    }

    // 7. Tripled kinds: background removed and lightly smoothed.
    if (tripled) {
        calib_detail::subtractLocalMeanWith(q, buf.local, rows, cols, buf.integral);
        // The kernel needs unsmoothed neighbours, so it reads a copy; the ring it skips keeps its
        // local-mean result in buf.local.
        std::memcpy(buf.copy, buf.local, static_cast<size_t>(n) * 2);
        smooth121(buf.copy, buf.local, rows, cols);
        std::memcpy(q, buf.local, static_cast<size_t>(n) * 2);
    }
    return run;
}

// The pointer belongs to the run and dies with commitCalibration or dropCalibration.
const uint16_t* calibratedImage(const CalibrationRun* run) { return run == nullptr ? nullptr : run->image; }

// Frees the run in every case; with a null block the results are discarded. The run's n decides
// how much is copied, so the block must be the one it was prepared from.
void commitCalibration(CalibrationRun* run, void* block) {
    if (run == nullptr) return;
    if (block != nullptr) {
        const auto bytes = static_cast<size_t>(run->n) * 2;
        std::memcpy(g_usWorkBaseArr, run->workBase, bytes);
        std::memcpy(g_usFineGainArr, run->fineGain, bytes);
        std::memcpy(g_usFlatGainArr, run->flatGain, bytes);
        std::memcpy(g_usHalfFrameArr, run->halfFrame, sizeof g_usHalfFrameArr);
        std::memcpy(calibKr(block), run->kr, bytes);
        std::memcpy(calibImage(block), run->image, bytes);
        *calibFrameNum(block) = run->frameNum;
        g_nFineGainCount = run->fineGainCount;
        g_nStillFrameCount = run->stillFrameCount;
        g_usWorkBaseReady = run->workBaseReady;
        g_nCalibStateReady = run->calibStateReady;
        g_nKrTarget = run->target;
        g_nKrTolerance = run->tolerance;
        g_nKrMinFrames = run->minFrames;
    }
    cpl_free(run);
}

void dropCalibration(CalibrationRun* run) { cpl_free(run); }

// Returns 1 once the block and globals are updated, or 0 with the learning state left as it was.
int32_t applyCalibration(const uint16_t* frame, void* block, uint32_t baseMean, const CalibFrameDesc* desc) {
    CalibrationRun* run = prepareCalibration(frame, block, baseMean, desc);
    if (run == nullptr) return 0;
    commitCalibration(run, block);
    return 1;
}

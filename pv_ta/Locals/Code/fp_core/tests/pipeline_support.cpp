// Test support for the frame-to-image path.
#include "pipeline_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "fp_core/calibration.h"
#include "fp_core/feature_extraction.h"
#include "fp_core/finger_template.h"
#include "fp_core/preprocess.h"
#include "fp_core/status.h"
#include "fpgen/png.h"

namespace fp_test {

// Members are built in declaration order, so geo exists before model uses it. A base frame without
// an impression is then preprocessed once, leaving block and state ready for the finger frames
// that features() runs through the same two objects.
FeatureSensor::FeatureSensor(int chipType)
    : cfg(chipConfig(chipType)), geo(*fpgen::chip_geometry(chipType)), model(geo, 5) {
    std::vector<uint16_t> base = model.base_frame({.noise_seed = 1}).pixels;
    Mat* none = nullptr;
    int32_t q = 0, a = 0;
    preProcess(&none, base.data(), static_cast<uint32_t>(base.size() * 2), block.data(), cfg.chipInfo, &state,
               cfg.threshold, &q, &a);
    newTemp(&t, 10, cfg.chipInfo);
}

FeatureSensor::~FeatureSensor() { deleteTemp(&t); }

// A returned set belongs to the caller, who frees it with freeFeature. Each call advances the
// noise seed and works on the shared block and state, so results can depend on the calls before.
SubTemplate* FeatureSensor::features(const fpgen::Impression& imp) {
    std::vector<uint16_t> raw = model.finger_frame(imp, {.noise_seed = noise++}).pixels;
    Mat* image = nullptr;
    int32_t q = 0, a = 0;
    SubTemplate* set = nullptr;
    // Short-circuiting covers both failures: if preprocessing fails, set is still null and
    // getFeature does not run; if extraction fails, whatever it left in set is released. The image
    // is freed on all of these paths.
    if (preProcess(&image, raw.data(), static_cast<uint32_t>(raw.size() * 2), block.data(), cfg.chipInfo, &state,
                   cfg.threshold, &q, &a) == FP_OK &&
        getFeature(&set, image, q, a, 1, t) != FP_OK) {
        freeFeature(&set);
    }
    matFree(&image);
    return set;
}

// The table is static, so the returned reference stays valid and FeatureSensor can keep it as a
// member. A type without a row, such as 16, throws instead of falling back to a neighbour's
// settings.
const ChipConfig& chipConfig(int chipType) {
    static const ChipConfig kTable[] = {
        {7, 0x58100035, 800},  {8, 0x36160005, 800},  {9, 0x36160005, 800},  {10, 0x2814004D, 800},
        {11, 0x421C0015, 400}, {12, 0x580D803D, 800}, {13, 0x3C100015, 400}, {14, 0x28100055, 800},
        {15, 0x400F0009, 600}, {17, 0x36160041, 800},
    };
    for (const ChipConfig& c : kTable) {
        if (c.chipType == chipType) return c;
    }
    throw std::invalid_argument("no configuration for this chip type");
}

std::vector<uint8_t> CalibBlock::bytes() const {
    std::vector<uint8_t> out(CALIB_BLOCK_SIZE);
    // The word buffer is rounded up to whole 32-bit words, so it is never shorter than the bytes
    // copied: a size of 10 would give 3 words, or 12 bytes.
    std::memcpy(out.data(), _words.data(), out.size());
    return out;
}

// The order of the arrays and words appended here is a layout that restore() reads back by
// position, so the two must be changed together.
CalibrationStatics CalibrationStatics::take() {
    CalibrationStatics s;
    s.arrays.insert(s.arrays.end(), g_usWorkBaseArr, g_usWorkBaseArr + CALIB_MAX_PIXELS);
    s.arrays.insert(s.arrays.end(), g_usFineGainArr, g_usFineGainArr + CALIB_MAX_PIXELS);
    s.arrays.insert(s.arrays.end(), g_usFlatGainArr, g_usFlatGainArr + CALIB_MAX_PIXELS);
    s.arrays.insert(s.arrays.end(), g_usHalfFrameArr, g_usHalfFrameArr + CALIB_HALF_FRAME_PIXELS);
    // Signed values are stored as unsigned words and cast back on restore, so negative ones
    // survive the round trip.
    s.words = {g_usWorkBaseReady, g_nCalibStateReady, g_nFineGainCount, g_nStillFrameCount,
               static_cast<uint32_t>(g_nKrTarget), static_cast<uint32_t>(g_nKrTolerance),
               static_cast<uint32_t>(g_nKrMinFrames)};
    return s;
}

// Valid only for a snapshot made by take(): the copies assume three full-size arrays followed by
// the half frame, and an empty object would be read past its end.
void CalibrationStatics::restore() const {
    const uint16_t* a = arrays.data();
    std::memcpy(g_usWorkBaseArr, a, sizeof g_usWorkBaseArr);
    std::memcpy(g_usFineGainArr, a + CALIB_MAX_PIXELS, sizeof g_usFineGainArr);
    std::memcpy(g_usFlatGainArr, a + 2 * CALIB_MAX_PIXELS, sizeof g_usFlatGainArr);
    std::memcpy(g_usHalfFrameArr, a + 3 * CALIB_MAX_PIXELS, sizeof g_usHalfFrameArr);
    g_usWorkBaseReady = static_cast<uint16_t>(words[0]);
    g_nCalibStateReady = words[1];
    g_nFineGainCount = words[2];
    g_nStillFrameCount = words[3];
    g_nKrTarget = static_cast<int32_t>(words[4]);
    g_nKrTolerance = static_cast<int32_t>(words[5]);
    g_nKrMinFrames = static_cast<int32_t>(words[6]);
}

fpgen::Impression fullContactImpression(const fpgen::MasterPrint& master, int rows, int cols, fpgen::Rng& rng) {
    fpgen::ImpressionParams p = fpgen::random_impression(master, rows, cols, rng);
    // Set after the random draw, so the generator advances as usual and successive calls give
    // different poses.
    p.contact_scale = 0;
    return fpgen::render_impression(master, rows, cols, p);
}

fpgen::Impression flatPress(int rows, int cols, float ridge) {
    fpgen::Impression imp;
    // Plane takes the width first, the reverse of this function's (rows, cols) order.
    imp.ridge = fpgen::Plane<float>(cols, rows, ridge);
    imp.contact = fpgen::Plane<float>(cols, rows, 1.0f);
    return imp;
}

// The first pass finds the means over the selected pixels and the second the deviations from them.
// b must be as long as a, and so must use unless it is empty.
double correlation(const std::vector<double>& a, const std::vector<double>& b, const std::vector<bool>& use) {
    double n = 0, sa = 0, sb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!use.empty() && !use[i]) continue;
        n += 1;
        sa += a[i];
        sb += b[i];
    }
    if (n < 2) return 0;
    const double ma = sa / n, mb = sb / n;
    double saa = 0, sbb = 0, sab = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!use.empty() && !use[i]) continue;
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
        sab += (a[i] - ma) * (b[i] - mb);
    }
    // A constant input has no variance; 0 is returned instead of dividing by zero, as it is for
    // fewer than two values.
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

double variation(const std::vector<double>& v) {
    if (v.empty()) return 0;
    double s = 0, ss = 0;
    for (double x : v) s += x;
    const double m = s / static_cast<double>(v.size());
    for (double x : v) ss += (x - m) * (x - m);
    // Uses the population deviation, dividing by the count: for {1, 3} the mean is 2 and the
    // deviation 1, giving 0.5. The absolute mean keeps the result non-negative.
    return m == 0 ? 0 : std::sqrt(ss / static_cast<double>(v.size())) / std::fabs(m);
}

Picture stretch16(const uint16_t* data, int width, int height) {
    std::vector<uint16_t> sorted(data, data + width * height);
    std::sort(sorted.begin(), sorted.end());
    // The range runs from the 1st to the 99th percentile, so a few extreme pixels cannot flatten
    // the contrast; of 10000 pixels, entries 100 and 9900 are taken. The picture must have at
    // least one pixel.
    const double lo = sorted[sorted.size() / 100], hi = sorted[sorted.size() * 99 / 100];
    Picture p{width, height, std::vector<uint8_t>(sorted.size())};
    for (size_t i = 0; i < sorted.size(); ++i) {
        // A picture without range comes out as mid grey, 0.5 * 255 rounded to 128, which also
        // avoids a division by zero.
        const double t = hi > lo ? (data[i] - lo) / (hi - lo) : 0.5;
        p.pixels[i] = static_cast<uint8_t>(std::lround(std::clamp(t, 0.0, 1.0) * 255));
    }
    return p;
}

Picture copy8(const uint8_t* data, int width, int height) {
    return Picture{width, height, std::vector<uint8_t>(data, data + width * height)};
}

bool writeStrip(const std::string& path, const std::vector<Picture>& pictures, int zoom) {
    constexpr int kGap = 4;
    int width = 0, height = 0;
    for (const Picture& p : pictures) {
        // Each picture, the last included, is followed by a gap: two pictures 10 px wide at zoom 2
        // need 2 * (20 + 4) = 48 columns.
        width += p.width * zoom + kGap;
        height = std::max(height, p.height * zoom);
    }
    std::vector<uint8_t> strip(static_cast<size_t>(width) * height, 128);
    int x0 = 0;
    for (const Picture& p : pictures) {
        // Integer division repeats each source pixel zoom times in both directions; at zoom 3,
        // columns 3 to 5 show pixel 1. Shorter pictures leave the grey background below them.
        for (int y = 0; y < p.height * zoom; ++y)
            for (int x = 0; x < p.width * zoom; ++x)
                strip[static_cast<size_t>(y) * width + x0 + x] = p.pixels[(y / zoom) * p.width + x / zoom];
        x0 += p.width * zoom + kGap;
    }
    return fpgen::write_file(path, fpgen::encode_png_gray8(width, height, strip));
}

}  // namespace fp_test

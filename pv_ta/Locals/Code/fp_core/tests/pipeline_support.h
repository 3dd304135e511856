// Test support for the frame-to-image path: the configuration words of the
// generator's chip types, a calibration block, generated frames and the
// statistics the tests judge them by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fp_core/calibration_block.h"
#include "fp_core/mat.h"
#include "fp_core/template_types.h"
#include "fpgen/chip.h"
#include "fpgen/impression.h"
#include "fpgen/master.h"
#include "fpgen/sensor.h"

namespace fp_test {

// The sensor configuration of a chip type as the application sets it up.
struct ChipConfig {
    int chipType;
    uint32_t chipInfo;
    int32_t threshold;  // score threshold w of the preprocessing
};
const ChipConfig& chipConfig(int chipType);
inline constexpr int kKavroTypes[] = {7, 8, 9, 10, 11, 12, 13, 14};

// A zeroed calibration parameter block.
class CalibBlock {
public:
    CalibBlock() : _words((CALIB_BLOCK_SIZE + 3) / 4, 0) {}
    void* data() { return _words.data(); }
    std::vector<uint8_t> bytes() const;
    uint32_t frameNum() { return *calibFrameNum(data()); }

private:
    std::vector<uint32_t> _words;
};

// Everything the calibration keeps between frames, for comparing before and after.
struct CalibrationStatics {
    std::vector<uint16_t> arrays;
    std::vector<uint32_t> words;
    static CalibrationStatics take();
    void restore() const;
    bool operator==(const CalibrationStatics&) const = default;
};

// A full-contact touch of a master at a random pose.
fpgen::Impression fullContactImpression(const fpgen::MasterPrint& master, int rows, int cols, fpgen::Rng& rng);
// A touch with a constant ridge plane: every pixel pressed alike.
fpgen::Impression flatPress(int rows, int cols, float ridge = 0.5f);

// Pearson correlation over the pixels where `use` is set (all when empty).
double correlation(const std::vector<double>& a, const std::vector<double>& b, const std::vector<bool>& use = {});
// Standard deviation over mean of the values.
double variation(const std::vector<double>& v);

// One sensor of a chip type behind a calibrated preprocessing pipeline: the
// feature sets of generated impressions (extracted for template `t`).
struct FeatureSensor {
    const ChipConfig& cfg;
    fpgen::ChipGeometry geo;
    fpgen::SensorModel model;
    CalibBlock block;
    uint32_t state = 0;
    FingerTemplate* t = nullptr;
    uint64_t noise = 10;
    explicit FeatureSensor(int chipType);
    ~FeatureSensor();
    FeatureSensor(const FeatureSensor&) = delete;
    FeatureSensor& operator=(const FeatureSensor&) = delete;
    // The feature set of one impression, or none when preprocessing or extraction fails.
    SubTemplate* features(const fpgen::Impression& imp);
};

// A person-readable strip of 8-bit pictures side by side (each scaled by zoom).
struct Picture {
    int width;
    int height;
    std::vector<uint8_t> pixels;
};
Picture stretch16(const uint16_t* data, int width, int height);
Picture copy8(const uint8_t* data, int width, int height);
bool writeStrip(const std::string& path, const std::vector<Picture>& pictures, int zoom);

}  // namespace fp_test

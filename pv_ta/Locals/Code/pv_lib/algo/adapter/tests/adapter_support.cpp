#include "adapter_support.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "fp_core/finger_template.h"
#include "fp_core/template_codec.h"
#include "fp_ta_standins.h"
#include "fpgen/chip.h"
#include "pipeline_support.h"
#include "template_builder.h"

namespace adapter_test {

namespace {

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

}  // namespace

pv_algo_config_t configFor(int chip_type) {
    const fp_test::ChipConfig& chip = fp_test::chipConfig(chip_type);
    // Zero-initialising matters because the identifiers below are copied without a terminator, so
    // the rest of each field stays zero.
    pv_algo_config_t c{};
    c.chip_info = chip.chipInfo;
    c.chip_info_ext = static_cast<uint32_t>(chip.threshold);
    const std::string id = "sensor-" + std::to_string(chip_type);
    std::memcpy(c.sensor_id, id.data(), id.size());
    std::memcpy(c.chip_id, "chip-a", 6);
    std::memcpy(c.vendor_id, "vendor-a", 8);
    for (int i = 0; i < 32; ++i) {
        // Each byte encodes its own index, so a value read from this field shows which bytes were
        // picked: byte 26 is 0x5A.
        c.sensor_otp_info[i] = static_cast<uint8_t>(0x40 + i);
    }
    c.chip_series = 1;
    c.max_fingers = 32;
    c.max_fingers_per_user = 5;
    c.enrolling_min_templates = 8;
    c.valid_image_quality_threshold = 25;
    c.valid_image_area_threshold = 65;
    c.duplicate_finger_overlay_score = 70;
    c.increase_rate_between_stitch_info = 15;
    c.forbidden_duplicate_finger = 1;
    c.template_order = 0;
    return c;
}

std::vector<uint8_t> pack(const pv_algo_config_t& config) {
    std::vector<uint8_t> bytes(PV_ALGO_CONFIG_SIZE);
    pv_algo_config_pack(&config, bytes.data());
    return bytes;
}

fpgen::SensorModel sensorFor(int chip_type, uint64_t seed) {
    return fpgen::SensorModel(*fpgen::chip_geometry(chip_type), seed);
}

void resetAll() {
    pv_algo_destroy();
    pv_algo_cancel_test_enroll();
    pv_algo_cancel_test_performance();
    pv_algo_reset_calibration_state();
    pv_algo_set_safe_class(PV_ALGO_SAFE_CLASS_DEFAULT);
    fp_ta_standin::resetAll();
}

void initAndCalibrate(const pv_algo_config_t& config, const fpgen::SensorModel& sensor, uint32_t group) {
    const std::vector<uint8_t> bytes = pack(config);
    if (pv_algo_init(bytes.data()) != 0) {
        std::abort();
    }
    pv_algo_init_calibration_kr_and_framenum();
    fpgen::Frame base = sensor.base_frame();
    if (pv_algo_calibration(base.pixels.data(), static_cast<uint32_t>(base.pixels.size())) != 0) {
        std::abort();
    }
    pv_algo_set_active_group(group);
    // Clearing last lets a test compare the log with exactly the lines its own calls produce.
    fp_ta_standin::clearLog();
}

std::vector<uint8_t> frameFingerRecord(uint32_t finger_id, uint32_t weight, uint32_t group,
                                       const std::vector<uint8_t>& stream, const std::vector<uint8_t>& optional) {
    // The first five bytes are held back for the marker and checksum. That puts the id at bytes 6
    // to 9, the weight at 11 to 14 and the group at 16 to 19, each little-endian after its
    // one-byte tag.
    std::vector<uint8_t> r(5, 0);
    r.push_back(0xF1);
    putLe32(r, finger_id);
    r.push_back(0xF2);
    putLe32(r, weight);
    r.push_back(0xF3);
    putLe32(r, group);
    r.insert(r.end(), optional.begin(), optional.end());
    r.insert(r.end(), stream.begin(), stream.end());
    r.resize(r.size() + 18, 0);
    // The checksum covers everything from byte 5 on, including the 18 zero bytes at the end, so it
    // can only be computed once the record is complete. It is stored high byte first, unlike the
    // fields.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, r.data() + 5, static_cast<uInt>(r.size() - 5)));
    r[0] = 0xF0;
    r[1] = static_cast<uint8_t>(crc >> 24);
    r[2] = static_cast<uint8_t>(crc >> 16);
    r[3] = static_cast<uint8_t>(crc >> 8);
    r[4] = static_cast<uint8_t>(crc);
    return r;
}

std::vector<uint8_t> randomTemplateStream(uint32_t chip_info, uint32_t seed, int32_t samples) {
    // This template exists only to learn the geometry that chip_info stands for; it is freed
    // before the random one is made with the same shape.
    FingerTemplate* shape = nullptr;
    newTemp(&shape, PV_ALGO_TEMPLATE_SLOTS, chip_info);
    const fp_test::TemplateShape s{shape->chipKind, shape->width, shape->height, shape->halfResolution};
    deleteTemp(&shape);
    std::mt19937 rng(seed);
    FingerTemplate* t = fp_test::makeRandomTemplate(rng, s, samples, PV_ALGO_TEMPLATE_SLOTS);
    std::vector<uint8_t> stream(SizeofFingerTemplate(t));
    uint32_t length = 0;
    EncodeFingerTemplate(nullptr, stream.data(), &length, t, static_cast<uint32_t>(stream.size()));
    fp_test::releaseTemplate(&t);
    return stream;
}

bool logged(const std::string& line) {
    for (const std::string& l : fp_ta_standin::logLines()) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

bool loggedPrefix(const std::string& prefix) {
    for (const std::string& l : fp_ta_standin::logLines()) {
        if (l.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

bool loggedSuffix(const std::string& suffix) {
    for (const std::string& l : fp_ta_standin::logLines()) {
        if (l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

std::string logText() {
    std::string all;
    for (const std::string& l : fp_ta_standin::logLines()) {
        all += l == "\n" ? "<nl>\n" : l + "\n";
    }
    return all;
}

int runRecordChecker(const std::string& kind, const std::vector<uint8_t>& bytes, const std::string& extra) {
    const std::string path = "adapter_record_" + kind + ".bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    const std::string command =
        std::string("python3 ") + PV_ALGO_TEST_SOURCE_DIR + "/check_records.py " + kind + " " + path + " " + extra;
    return std::system(command.c_str());
}

}  // namespace adapter_test

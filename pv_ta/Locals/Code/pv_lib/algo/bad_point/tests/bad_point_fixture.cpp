/*
 * Runs the bad-point test against a recording chip table and reads its result back. runTest clears
 * the resume counter shared by this code, sets the test up, stores one base frame, then feeds each
 * test frame as an interrupt and notes status and resume count. stampFrames builds the input for
 * such a run, and parseResult passes the result bytes as hex to a Python process.
 */
#include "bad_point_fixture.h"

#include <cstdio>


namespace bad_point_test {
namespace {

uint32_t g_resumes = 0;

uint32_t countResume() {
    ++g_resumes;
    return 0;
}

}  // namespace

const pv_spi_function_t* recordingChipOps() {
    static const pv_spi_function_t ops = [] {
        pv_spi_function_t t{};
        t.data_sample_resume = countResume;
        return t;
    }();
    return &ops;
}
uint32_t resumeCalls() { return g_resumes; }
void resetResumeCalls() { g_resumes = 0; }

TestRun runTest(const fpgen::Frame& base, const std::vector<fpgen::Frame>& frames) {
    TestRun run;
    resetResumeCalls();
    run.payload.assign(kPayloadBytes, 0);
    run.init_status = pv_bad_point_test_init(recordingChipOps());
    // A refused set-up leaves frame_status and resumes empty, so check init_status before indexing
    // them.
    if (run.init_status != 0) return run;
    pv_bad_point_test_save_base_frame_data(base.pixels.data(), static_cast<uint32_t>(base.pixels.size()));
    for (const fpgen::Frame& f : frames) {
        run.frame_status.push_back(
            pv_bad_point_test_on_image_irq(f.pixels.data(), static_cast<uint32_t>(f.pixels.size()), run.payload.data()));
        // The count is cumulative: a fifth frame that doesn't resume repeats the fourth's value,
        // 4.
        run.resumes.push_back(resumeCalls());
    }
    run.state_left = g_bad_point_test_info != nullptr;
    return run;
}

StampFrames stampFrames(const fpgen::SensorModel& model, int count, const fpgen::FrameConditions& test) {
    const auto& g = model.geometry();
    const fpgen::Impression stamp = fpgen::flat_stamp(g.rows, g.cols, 0.5);
    StampFrames out;
    out.base = model.base_frame({1});
    for (int i = 0; i < count; ++i) {
        fpgen::FrameConditions c = test;
        // Seeds 100, 101 and so on give each frame its own repeatable noise.
        c.noise_seed = 100 + static_cast<uint64_t>(i);
        out.frames.push_back(model.finger_frame(stamp, c));
    }
    return out;
}

std::map<std::string, double> parseResult(const char* layout, const uint8_t* record) {
    std::string hex;
    char byte[3];
    for (int i = 0; i < 48; ++i) {
        std::snprintf(byte, sizeof(byte), "%02x", record[i]);
        hex += byte;
    }
    const std::string command = std::string("python3 ") + BAD_POINT_RESULT_PARSER + " " + layout + " " + hex;
    std::map<std::string, double> fields;
    FILE* p = popen(command.c_str(), "r");
    // An empty map makes a caller's at() throw.
    if (p == nullptr) return fields;
    char line[256];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        const std::string s(line);
        const size_t eq = s.find('=');
        if (eq != std::string::npos) fields[s.substr(0, eq)] = std::stod(s.substr(eq + 1));
    }
    pclose(p);
    return fields;
}

}  // namespace bad_point_test

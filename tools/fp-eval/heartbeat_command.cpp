// fp-eval heartbeat: the heart-beat detection over a CSV of samples (as
// fpgen-tool heartbeat writes them), with its report once a second.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "eval_args.h"
#include "fpgen/heartbeat.h"
#include "hbd/pv_heart_beat.h"

namespace fp_eval {

namespace {

constexpr const char* kHelp =
    "usage: fp-eval heartbeat --in FILE.csv\n"
    "Runs the heart-beat detection over the samples of FILE.csv (a header line, then lines\n"
    "'index,value' with values 0-65535, 50 samples a second, as 'fpgen-tool heartbeat' writes),\n"
    "five samples a call, and prints each second the rate (beats a minute, 0 until known), the\n"
    "warning code (1 no rate yet, 2 regular, 3 weak, 4 irregular) and the calls flagged as beats.\n"
    "Nothing in the phone feeds this detection (its sensors have no heart-beat mode); this is\n"
    "where it is run. Exit status 0, 1 when the file cannot be read, 2 for bad options or input.\n";

// Gives the values in file order. The two exception types matter to the caller: a file that does
// not open is a runtime_error, a malformed line an invalid_argument.
std::vector<uint16_t> readSamples(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<uint16_t> samples;
    std::string line;
    long number = 0;
    while (std::getline(in, line)) {
        ++number;
        // getline leaves the '\r' of a CRLF file in place, and it would fail the end-of-number
        // test below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A header is accepted on the first line only; blank lines are skipped but still counted,
        // so the line number in an error matches the file.
        if (line.empty() || (number == 1 && line.rfind("index", 0) == 0)) continue;
        const auto comma = line.find(',');
        // The index is not checked: "7,512" gives 512, and so does a bare "512".
        const std::string value = comma == std::string::npos ? line : line.substr(comma + 1);
        char* end = nullptr;
        const long v = std::strtol(value.c_str(), &end, 10);
        // The empty test is needed because strtol on "" stops at the terminator, which would
        // otherwise pass as the value 0.
        if (value.empty() || *end != '\0' || v < 0 || v > 65535)
            throw std::invalid_argument(path + " line " + std::to_string(number) + ": '" + line +
                                        "' is not 'index,value' with a value 0-65535");
        samples.push_back(static_cast<uint16_t>(v));
    }
    return samples;
}

}  // namespace

int heartbeat(int argc, char** argv) {
    const Args a(argc, argv, 2, {"help"});
    if (a.has("help")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    a.only({"in"});
    if (!a.has("in")) throw std::invalid_argument("--in FILE.csv is needed");
    std::vector<uint16_t> samples;
    // Only a runtime_error is handled here, for exit status 1. The invalid_argument of a malformed
    // line is a logic_error, so it passes through to main and becomes status 2.
    try {
        samples = readSamples(a.text("in", ""));
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "fp-eval heartbeat: %s\n", e.what());
        return 1;
    }
    pv_heart_beat_init();
    std::printf("%s, %zu samples\n", pv_get_heart_beat_version(), samples.size());
    std::printf("second,rate,warning,beats\n");
    int beats = 0, call = 0;
    // With 50 samples a second and five a call this is 10, the number of calls between two printed
    // rows.
    const int calls_per_second = PV_HBD_SAMPLE_RATE / PV_HBD_SAMPLES_PER_CALL;
    for (const fpgen::HeartBeatCall& c : fpgen::heart_beat_calls(samples)) {
        uint8_t record[PV_HBD_RECORD_BYTES] = {};
        const uint32_t err = pv_heart_beat(c.data(), static_cast<uint32_t>(c.size()), record);
        if (err != 0) {
            std::fprintf(stderr, "fp-eval heartbeat: the detection failed with %u\n", err);
            return 1;
        }
        const pv_heart_beat_result_t r = pv_heart_beat_read_result(record);
        beats += r.beat;
        // The rate and warning of a row are those of the second's last call, while beats sums all
        // its calls. With 23 calls, rows appear after calls 10 and 20; the last three are run but
        // not printed.
        if (++call % calls_per_second == 0) {
            std::printf("%d,%u,%u,%d\n", call / calls_per_second, r.rate, r.warning, beats);
            beats = 0;
        }
    }
    return 0;
}

}  // namespace fp_eval

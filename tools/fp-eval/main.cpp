// fp-eval: runs the fingerprint algorithms on generated input on the host,
// outside the phone, and prints what they report.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "commands.h"

namespace {

constexpr const char* kUsage =
    "usage: fp-eval COMMAND [options]   (fp-eval COMMAND --help for its options)\n"
    "  navigate   replay a generated gesture through the navigation and print the code per frame\n"
    "  heartbeat  run the heart-beat detection over a CSV of samples and print rate, warning and beats per second\n"
    "  accuracy   enrol and authenticate generated fingers through the algorithm adapter; FTE, FAR and FRR\n";

}  // namespace

// Picks the command by name and turns its exceptions into exit statuses. Usage that was asked for
// goes to stdout with status 0; a missing command sends the same text to stderr with status 2.
int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    try {
        // Commands get the whole argv, which is why they start reading their options at index 2.
        if (command == "navigate") return fp_eval::navigate(argc, argv);
        if (command == "heartbeat") return fp_eval::heartbeat(argc, argv);
        if (command == "accuracy") return fp_eval::accuracy(argc, argv);
        std::fprintf(stderr, "fp-eval: unknown command '%s'\n%s", command.c_str(), kUsage);
        return 2;
    } catch (const std::invalid_argument& e) {
        // This handler has to stand before the std::exception one, which would also match an
        // invalid_argument and return 1 instead of 2.
        std::fprintf(stderr, "fp-eval %s: %s (fp-eval %s --help)\n", command.c_str(), e.what(), command.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fp-eval %s: %s\n", command.c_str(), e.what());
        return 1;
    }
}

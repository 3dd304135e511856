// Timing of the kavro benchmarks: the mean wall time of one operation.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

inline double seconds_per_op(int reps, const std::function<void()>& op) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) op();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

// The benchmarks' one flag: 1 with --brief, 0 without, -1 after --help
// (printed), -2 for an unknown argument (reported).
inline int parse_brief(int argc, char** argv, const char* name, const char* help) {
    int brief = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::printf("usage: %s [--brief]\n%s  --brief   few repetitions (for the test run)\n", name, help);
            return -1;
        }
        if (a != "--brief") {
            std::fprintf(stderr, "%s: unknown argument %s (see --help)\n", name, a.c_str());
            return -2;
        }
        brief = 1;
    }
    return brief;
}

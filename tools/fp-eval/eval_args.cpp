/*
 * Splits the command line into a map from option name to raw text, and converts a value only when
 * a getter asks for it. The constructor checks just the shape of the words, so a misspelt name
 * goes unnoticed until only() runs and a bad number until integer() or real() reads it.
 */
#include "eval_args.h"

#include <cstdlib>
#include <stdexcept>

namespace fp_eval {

Args::Args(int argc, char** argv, int first, const std::set<std::string>& switches) {
    for (int i = first; i < argc; ++i) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0 || key.size() < 3) throw std::invalid_argument("unexpected argument '" + key + "'");
        key = key.substr(2);
        if (switches.count(key) != 0) {
            _opt[key] = "1";
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument("--" + key + " needs a value");
        // The next word is the value even if it starts with "--", which lets "--x -5" through. A
        // repeated option keeps its last value.
        _opt[key] = argv[++i];
    }
}

std::string Args::text(const std::string& key, const std::string& fallback) const {
    const auto it = _opt.find(key);
    return it == _opt.end() ? fallback : it->second;
}

long Args::integer(const std::string& key, long fallback, long lo, long hi) const {
    const auto it = _opt.find(key);
    if (it == _opt.end()) return fallback;
    char* end = nullptr;
    // Base 0 also takes hex and octal: "0x10" is 16 and "010" is 8.
    const long v = std::strtol(it->second.c_str(), &end, 0);
    if (end == it->second.c_str() || *end != '\0' || v < lo || v > hi)
        throw std::invalid_argument("--" + key + " takes a whole number from " + std::to_string(lo) + " to " +
                                    std::to_string(hi));
    return v;
}

double Args::real(const std::string& key, double fallback, double lo, double hi) const {
    const auto it = _opt.find(key);
    if (it == _opt.end()) return fallback;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    // The negated range test also refuses NaN, which strtod parses but which fails both
    // comparisons.
    if (end == it->second.c_str() || *end != '\0' || !(v >= lo && v <= hi))
        throw std::invalid_argument("--" + key + " takes a number from " + std::to_string(lo) + " to " +
                                    std::to_string(hi));
    return v;
}

void Args::only(const std::set<std::string>& known) const {
    for (const auto& [key, value] : _opt)
        if (known.count(key) == 0) throw std::invalid_argument("unknown option --" + key);
}

}  // namespace fp_eval

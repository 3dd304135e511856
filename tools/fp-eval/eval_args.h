// Command-line options of fp-eval: --name value pairs and switches, read
// with checked conversions.
#pragma once

#include <map>
#include <set>
#include <string>

namespace fp_eval {

class Args {
public:
    // argv[first..]: "--key value", or "--key" alone for a switch named in
    // `switches`. Throws std::invalid_argument on anything else.
    Args(int argc, char** argv, int first, const std::set<std::string>& switches);
    bool has(const std::string& key) const { return _opt.count(key) != 0; }
    std::string text(const std::string& key, const std::string& fallback) const;
    // An integer in [lo, hi]; throws naming the option otherwise.
    long integer(const std::string& key, long fallback, long lo, long hi) const;
    double real(const std::string& key, double fallback, double lo, double hi) const;
    // Throws when an option outside `known` was given.
    void only(const std::set<std::string>& known) const;

private:
    std::map<std::string, std::string> _opt;
};

}  // namespace fp_eval

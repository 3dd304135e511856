/*
 * Prints each operation count and compares it with a limit read from a text file, returning how
 * many are over. The whole budget is parsed before anything is printed, so a malformed line throws
 * first. With an empty path the counts are only printed and the result is 0.
 */
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "op_counts.h"

namespace teesim::bench {

int check_op_counts(const std::vector<OpCount> &counts, const std::filesystem::path &budget_file) {
  std::map<std::string, uint64_t> budget;
  if (!budget_file.empty()) {
    std::ifstream in(budget_file);
    if (!in)
      throw std::runtime_error("cannot read the budget " + budget_file.string());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#')
        continue;
      std::istringstream fields(line);
      std::string name;
      uint64_t limit = 0;
      if (!(fields >> name >> limit))
        throw std::runtime_error("malformed budget line: " + line);
      // If a name appears twice, the later line wins.
      budget[name] = limit;
    }
  }
  std::printf("\nhost-kernel operations (each the fewest of %d; deterministic):\n", kOpCountRepeats);
  int over = 0;
  for (const OpCount &c : counts) {
    std::printf("  %-70s %7llu", c.what.c_str(), static_cast<unsigned long long>(c.count));
    if (!budget_file.empty()) {
      const auto it = budget.find(c.name);
      // A count equal to its limit passes: with a budget of 12, 12 is fine and 13 is over. A
      // figure without a budget line counts as over, so a new one can't go unchecked.
      const bool exceeds = it == budget.end() || c.count > it->second;
      over += exceeds ? 1 : 0;
      if (it == budget.end())
        std::printf("   no budget for %s: OVER", c.name.c_str());
      else
        std::printf("   budget %llu%s", static_cast<unsigned long long>(it->second), exceeds ? ": OVER" : "");
    }
    std::printf("\n");
  }
  return over;
}

} // namespace teesim::bench

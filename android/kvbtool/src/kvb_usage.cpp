// Usage texts of the commands, line by line as the tool prints them.
#include "kvb_commands.h"

#include <cstdio>
#include <initializer_list>

namespace {

void print_lines(std::initializer_list<const char *> lines) {
  for (const char *l : lines)
    std::printf("%s\n", l);
}

void print_target_usage(const char *first) {
  print_lines({first, "where options include:", "-t | --target  \t-- operating target  ",
               "-p | --property  \t-- object properties  ", "-o | --out   \t-- output path", "",
               "where target include:", "kvb    -- KVB server", "teeN   -- N is num of tvm", "",
               "where property include:", "uuid   -- uuid of target", "pubkey  -- public key of target",
               "rootcert  -- root.cert of target", "signcert  -- sign.cert of target"});
}

} // namespace

void kvb_usage_version() { print_lines({"Usage: kvbtool  [version|-v] "}); }
void kvb_usage_init() { print_lines({"Usage: kvbtool init <-options> <args> ", "options:", "-i | --in    \t-- files storage path "}); }
void kvb_usage_check_kvb_status() { print_lines({"Usage: kvbtool  [check_kvb_status] "}); }
void kvb_usage_export() { print_target_usage("Usage: kvbtool  export <-options> <args> "); }
void kvb_usage_reset() { print_lines({"Usage: kvbtool  reset <-i|--in> <uuidSignFile> "}); }
void kvb_usage_update() {
  print_lines({"Usage: kvbtool  update <-options> <args> ", "where options include:",
               "-t | --target  \t-- operating target  ", "-p | --property  \t-- object properties  ",
               "-i | --in   \t-- input cert path", "", "where target include:", "teeN   -- N is num of tvm", "",
               "where property include:", "rootcert  -- root.cert of target", "signcert  -- sign.cert of target",
               "ek        -- EK of target"});
}
void kvb_usage_unlock() { print_lines({"Usage: kvbtool unlock "}); }
void kvb_usage_initcheck() { print_lines({"Usage: kvbtool  [initcheck] "}); }
void kvb_usage_sign() { print_target_usage("Usage: kvbtool  sign <-options> <args> "); }
void kvb_usage_checkrpmb() { print_lines({"Usage: kvbtool  checkrpmb "}); }

// kvbtool: provisions the trusted OS's certificate system (the KVB system).
#include "kvb_cmd.h"
#include "kvb_parser.h"

int main(int argc, char **argv) {
  kvb_register_parsers();
  kvb_register_commands();
  tool_args args{};
  if (kvb_parse_args(argc, argv, &args) != 0) {
    kvb_print_hint();
    kvb_free_args(&args);
    return 2;
  }
  const int status = kvb_dispatch(&args);
  kvb_free_args(&args);
  return kvb_exit_code(status);
}

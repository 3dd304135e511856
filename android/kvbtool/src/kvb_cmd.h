// The tool's command line, its table of commands and their dispatch.
#pragma once

#include <cstdint>

// The parsed command line; the strings are private copies.
struct tool_args {
  uint32_t help;
  char *command;
  char *target;
  char *property;
  char *in;
  char *out;
  char *string;
};

typedef int (*tool_handler)(const tool_args *args);
typedef void (*tool_usage)();

struct tool_command {
  const char *name;
  const char *alias; // may be null
  tool_handler handler;
  tool_usage usage; // may be null
};

constexpr int KVB_COMMAND_SLOTS = 50;
constexpr const char *KVB_PROGRAM = "kvbtool";

// Adds a command to the table; beyond 50 it is ignored, a null one prints
// "Cannot register NULL command.".
void kvb_register_command(const tool_command *cmd);
// Registers the tool's twelve commands in table order. Idempotent.
void kvb_register_commands();

// 0 and the parsed line, or -1 for an unusable one.
int kvb_parse_args(int argc, char **argv, tool_args *args);
void kvb_free_args(tool_args *args);
// Runs the command: 2 for a missing command, 3 for an unknown one, 0 for
// help, else the handler's status.
int kvb_dispatch(const tool_args *args);
// The process exit code of a handler's status (see README.md).
int kvb_exit_code(int status);

void kvb_print_help();
void kvb_print_hint();

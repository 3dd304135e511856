/*
 * Turns a command line into a call of one handler, and the handler's status into a process exit
 * code. kvb_register_commands must run before kvb_dispatch, because dispatch searches the shared
 * table g_commands, and with an empty table everything but help ends in the hint and status 3. The
 * strings kvb_parse_args stores in tool_args are read by dispatch and the handlers, so
 * kvb_free_args belongs after the handler has returned. The raw status then goes through
 * kvb_exit_code.
 */
#include "kvb_cmd.h"

#include "kvb_commands.h"
#include "kvb_request.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Entries below g_command_count are in use; the table only grows, and its order is the search
// order.
tool_command g_commands[KVB_COMMAND_SLOTS];
int g_command_count = 0;

// Frees the old string first, so the slot must hold null or a heap string. A repeated option
// therefore keeps its last value without leaking the earlier one.
void keep_copy(char **slot, const char *text) {
  std::free(*slot);
  *slot = text ? strdup(text) : nullptr;
}

} // namespace

void kvb_register_command(const tool_command *cmd) {
  if (!cmd) {
    std::printf("Cannot register NULL command.\n");
    return;
  }
  // The struct is copied but not the texts it points to, so name and alias must outlive the table,
  // as string literals do.
  if (g_command_count < KVB_COMMAND_SLOTS)
    g_commands[g_command_count++] = *cmd;
}

void kvb_register_commands() {
  static bool done = false;
  if (done)
    return;
  done = true;
  static const tool_command table[] = {
      {"test", nullptr, kvb_cmd_test, nullptr},
      {"version", "-v", kvb_cmd_version, kvb_usage_version},
      {"init", nullptr, kvb_cmd_init, kvb_usage_init},
      {"check_kvb_status", nullptr, kvb_cmd_check_kvb_status, kvb_usage_check_kvb_status},
      {"export", nullptr, kvb_cmd_export, kvb_usage_export},
      {"startload", nullptr, kvb_cmd_startload, nullptr},
      {"reset", nullptr, kvb_cmd_reset, kvb_usage_reset},
      {"update", nullptr, kvb_cmd_update, kvb_usage_update},
      {"unlock", nullptr, kvb_cmd_unlock, kvb_usage_unlock},
      {"initcheck", nullptr, kvb_cmd_initcheck, kvb_usage_initcheck},
      {"sign", nullptr, kvb_cmd_sign, kvb_usage_sign},
      {"checkrpmb", nullptr, kvb_cmd_checkrpmb, kvb_usage_checkrpmb},
  };
  for (const tool_command &c : table)
    kvb_register_command(&c);
}

// The caller must pass args zeroed, since keep_copy frees whatever the slots already hold.
int kvb_parse_args(int argc, char **argv, tool_args *args) {
  if (argc < 2 || !argv || !args)
    return -1;
  // Copied before getopt_long runs, because that call may reorder argv.
  keep_copy(&args->command, argv[1]);
  if (argc == 2)
    return 0;
  static const option longs[] = {
      {"in", required_argument, nullptr, 'i'},     {"out", required_argument, nullptr, 'o'},
      {"target", required_argument, nullptr, 't'}, {"property", required_argument, nullptr, 'p'},
      {"string", required_argument, nullptr, 's'}, {"help", required_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // Zero makes getopt_long start afresh, so an earlier scan in the same process leaves no position
  // behind.
  optind = 0;
  // Silences the library's own messages for bad options.
  opterr = 0;
  optopt = 0;
  // The counter only caps the number of rounds; the usual end is -1 from getopt_long.
  for (int results = 0; results < argc; ++results) {
    const int c = getopt_long(argc, argv, ":i:o:t:p:s:h?", longs, nullptr);
    if (c == -1)
      break;
    switch (c) {
    case 'h': args->help = 1; break;
    case 'i': keep_copy(&args->in, optarg); break;
    case 'o': keep_copy(&args->out, optarg); break;
    case 't': keep_copy(&args->target, optarg); break;
    case 'p': keep_copy(&args->property, optarg); break;
    case 's': keep_copy(&args->string, optarg); break;
    default: break; // unknown options and missing arguments are ignored
    }
  }
  return 0;
}

void kvb_free_args(tool_args *args) {
  if (!args)
    return;
  for (char **s : {&args->command, &args->target, &args->property, &args->in, &args->out, &args->string}) {
    std::free(*s);
    *s = nullptr;
  }
}

void kvb_print_hint() { std::printf("Try '%s <-h|help>' for more information\n", KVB_PROGRAM); }

void kvb_print_help() {
  std::printf("Usage: %s  <command> [-options] [args] \n", KVB_PROGRAM);
  static const char *const lines[] = {
      "",
      "Commands: ",
      "",
      "init \t\t-- initializes KVB System ",
      "initcheck | check_kvb_status  ",
      "\t\t-- checks the initialization status of KVB System ",
      "export <-options> <args> ",
      "\t\t-- exports the KVB system certificate ",
      "update <-options> <args> ",
      "\t\t-- update CERT",
      "-v | version",
      "\t\t-- fetchs the KVB System Version ",
      "-h | --help",
      "\t\t-- display helper ",
      "",
      "where options include:",
      "-? | -h | help \t-- display helper",
      "-t | --target  \t-- operating target  ",
      "-i | --in    \t-- input path",
      "-o | --out   \t-- output path",
      "-s | --string\t-- sign path",
  };
  for (const char *l : lines)
    std::printf("%s\n", l);
}

// The first entry matching by name or alias wins, so a duplicate registered later is never
// reached.
int kvb_dispatch(const tool_args *args) {
  if (!args || !args->command || !*args->command)
    return 2;
  if (!std::strcmp(args->command, "help") || !std::strcmp(args->command, "-h")) {
    kvb_print_help();
    return 0;
  }
  for (int i = 0; i < g_command_count; ++i) {
    const tool_command &c = g_commands[i];
    if (!c.handler)
      continue;
    if (std::strcmp(c.name, args->command) != 0 && !(c.alias && !std::strcmp(c.alias, args->command)))
      continue;
    // Help is tested before the handler, so a command given with -h does no work; without a usage
    // function it prints nothing and still returns 0.
    if (args->help) {
      if (c.usage)
        c.usage();
      return 0;
    }
    return c.handler(args);
  }
  kvb_print_hint();
  return 3;
}

// Statuses 1 to 4 pass through, which keeps dispatch's 2 and 3 visible to the shell. Codes not
// listed become 1, so an exit code of 1 does not identify the cause.
int kvb_exit_code(int status) {
  switch (static_cast<uint32_t>(status)) {
  case 0:
  case KVB_ACCEPTED:
  case KVB_INIT_DONE:
  case KVB_UNLOCK_OK:
    return 0;
  case 1:
  case 2:
  case 3:
  case 4:
    return status;
  case KVB_NOT_INIT:
    return 10;
  case KVB_NOT_SERVED:
    return 11;
  case KVB_INIT_RUNNING:
    return 13;
  default:
    return 1;
  }
}

// Text parsers of the tool: a tokenizer that reads a file line by line and
// hands each line's tokens to the parsers registered under the caller's
// key, and the three parsers of the tool with their record lists.
#pragma once

#include <cstdint>

constexpr int KVB_PARSER_SLOTS = 20;
constexpr int KVB_LINE_TOKENS = 64; // tokens of a line handed on

// A parser receives one line's tokens; ctx is the caller's record list.
typedef void (*kvb_parse_fn)(int count, char **tokens, void *ctx);
struct kvb_parser {
  int key;
  kvb_parse_fn parse;
};
// Registers a parser; beyond 20 it is ignored, a null one prints
// "Cannot register NULL command.".
void kvb_register_parser(const kvb_parser *parser);
// Registers parsers 3, 2 and 1 (program start). Idempotent.
void kvb_register_parsers();

// Tokenizes the file and runs the parsers registered under key on each
// line with a token. -1 for an empty or unreadable file or an unterminated
// quote (lines before it were handed on), else 0.
int kvb_parse_file(const char *path, int key, void *ctx);

// Circular doubly linked list with a head, in file order.
struct kvb_list {
  kvb_list *prev, *next;
};
void kvb_list_init(kvb_list *head);

// Parser 3: name=value records.
struct kvb_property {
  kvb_list link;
  char name[256];
  char value[256];
};
void kvb_free_properties(kvb_list *head);
// As kvb_free_properties, wiping each record first (settings with keys).
void kvb_wipe_properties(kvb_list *head);
// Copies the value of name (at most size - 1 characters) and reports their
// number; -1 when absent.
int kvb_get_value(kvb_list *head, const char *name, char *out, int size);
// The value of name as digits in reverse order (last digit first, each
// digit minus '0'), at most max of them; the count, or -1 when absent.
int kvb_get_digits(kvb_list *head, const char *name, int32_t *out, int max);

// Parser 2: "name=number;a:b:c" records.
struct kvb_ota_record {
  kvb_list link;
  char name[128];
  int32_t value;
  int32_t count;
  int32_t items[128];
};
void kvb_free_ota_records(kvb_list *head);

// Parser 1: a line's tokens.
struct kvb_action_record {
  kvb_list link;
  int count;
  char **tokens;
};
void kvb_free_action_records(kvb_list *head);

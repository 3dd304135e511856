/*
 * Turns a text file into linked records in two stages. kvb_parse_file splits the text into tokens
 * and, at a newline that is neither escaped nor quoted, passes the line to run_parsers, which
 * calls the entries of the global table registered under the requested key. Those parsers copy
 * what they need into a heap record and append it to the caller's list, which arrives as ctx.
 * Parsers must be registered and the list head initialised before a file is read, and the records
 * belong to the list until the matching free function runs.
 */
#include "kvb_parser.h"

#include "kvb_utils.h"

#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

kvb_parser g_parsers[KVB_PARSER_SLOTS];
int g_parser_count = 0;

// Links node in before the head, which in a circular list is the tail, so file order is kept. The
// old head->prev is needed until the last line replaces it. In an empty list it is the head
// itself, and the same four steps work.
void list_append(kvb_list *head, kvb_list *node) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}

// Casts each link to its Record, which holds just because link is the first member of the record
// types. The next pointer is read before the node is released and freed. The head is reset at the
// end, so the list can be filled or freed again; a head with a null next is left alone.
template <class Record> void free_list(kvb_list *head, void (*release)(Record *)) {
  if (!head || !head->next)
    return;
  kvb_list *n = head->next;
  while (n != head) {
    kvb_list *next = n->next;
    Record *r = reinterpret_cast<Record *>(n);
    if (release)
      release(r);
    std::free(r);
    n = next;
  }
  kvb_list_init(head);
}

void run_parsers(int key, std::vector<std::string> &tokens, void *ctx) {
  if (tokens.empty())
    return;
  // The pointers lead into tokens, which the caller clears after the line, so a parser must copy
  // what it keeps. Tokens past the 64th are dropped.
  std::vector<char *> argv;
  for (size_t i = 0; i < tokens.size() && i < static_cast<size_t>(KVB_LINE_TOKENS); ++i)
    argv.push_back(tokens[i].data());
  for (int i = 0; i < g_parser_count; ++i)
    if (g_parsers[i].key == key)
      g_parsers[i].parse(static_cast<int>(argv.size()), argv.data(), ctx);
}

// Parser 3: the first token split at runs of "=" into name and value.
void parse_property(int count, char **tokens, void *ctx) {
  if (count < 1 || !ctx)
    return;
  char parts[2][256];
  // Blanks separate tokens, so a = b delivers just a here and the value stays empty, while a="b c"
  // is one token with the value b c.
  const int n = kvb_split_rows(tokens[0], "=", &parts[0][0], 2, 256);
  if (n < 1) {
    kvb_log("error: format property fail! \n");
    return;
  }
  auto *rec = static_cast<kvb_property *>(std::calloc(1, sizeof(kvb_property)));
  if (!rec)
    return;
  std::memcpy(rec->name, parts[0], sizeof rec->name);
  if (n > 1)
    std::memcpy(rec->value, parts[1], sizeof rec->value);
  list_append(static_cast<kvb_list *>(ctx), &rec->link);
}

// Parser 2: "name=number;list", the list read when the number is 0.
void parse_ota(int count, char **tokens, void *ctx) {
  if (count < 1) {
    kvb_log("ota.info must have a name and a program\n");
    return;
  }
  if (!ctx)
    return;
  char halves[2][128];
  // Both halves are required even when the list goes unread: "x=5;1:2" stores 5 and no items,
  // "x=0;1:2" stores 0 with the items 1 and 2, and "x=5" alone is refused.
  if (kvb_split_rows(tokens[0], ";", &halves[0][0], 2, 128) < 2) {
    kvb_log("format ota.info fail! \n");
    return;
  }
  char command[2][128];
  if (kvb_split_rows(halves[0], "=", &command[0][0], 2, 128) < 2) {
    kvb_log("format otaCommand fail! \n");
    return;
  }
  auto *rec = static_cast<kvb_ota_record *>(std::calloc(1, sizeof(kvb_ota_record)));
  if (!rec)
    return;
  std::memcpy(rec->name, command[0], sizeof rec->name);
  // atoi gives 0 for text that is no number, so such a value has its list read too.
  rec->value = std::atoi(command[1]);
  if (rec->value == 0) {
    int n = 0;
    char **items = kvb_split(halves[1], ":", &n);
    if (!items || n < 1) {
      kvb_log("format faillist fail! \n");
      kvb_split_free(items, n);
      std::free(rec);
      return;
    }
    for (int i = 0; i < n && i < 128; ++i)
      rec->items[rec->count++] = std::atoi(items[i]);
    kvb_split_free(items, n);
  }
  list_append(static_cast<kvb_list *>(ctx), &rec->link);
}

// Parser 1: the line's tokens as they are.
void parse_action(int count, char **tokens, void *ctx) {
  if (count < 1) {
    kvb_log("action must have a name and a program\n");
    return;
  }
  if (!ctx)
    return;
  auto *rec = static_cast<kvb_action_record *>(std::calloc(1, sizeof(kvb_action_record)));
  char **copy = static_cast<char **>(std::calloc(static_cast<size_t>(count), sizeof(char *)));
  if (!rec || !copy) {
    kvb_log("out of memory\n");
    std::free(rec);
    std::free(copy);
    return;
  }
  for (int i = 0; i < count; ++i) {
    // The originals end with the line, hence the duplicates. A failure at index i releases the i
    // copies made before it.
    copy[i] = strdup(tokens[i]);
    if (!copy[i]) {
      kvb_log("out of memory\n");
      for (int j = 0; j < i; ++j)
        std::free(copy[j]);
      std::free(copy);
      std::free(rec);
      return;
    }
  }
  rec->count = count;
  rec->tokens = copy;
  list_append(static_cast<kvb_list *>(ctx), &rec->link);
}

// Frees the strings, then their array; the record itself is left to free_list.
void release_action(kvb_action_record *r) {
  for (int i = 0; i < r->count; ++i)
    std::free(r->tokens[i]);
  std::free(r->tokens);
}

} // namespace

void kvb_register_parser(const kvb_parser *parser) {
  if (!parser || !parser->parse) {
    kvb_log("Cannot register NULL command.\n");
    return;
  }
  // The entry is copied, so the caller's struct need not outlive the call.
  if (g_parser_count < KVB_PARSER_SLOTS)
    g_parsers[g_parser_count++] = *parser;
}

void kvb_register_parsers() {
  static bool done = false;
  if (done)
    return;
  // Without this flag a second call would register each parser twice, and a line would then append
  // its record twice.
  done = true;
  static const kvb_parser three = {3, parse_property}, two = {2, parse_ota}, one = {1, parse_action};
  kvb_register_parser(&three);
  kvb_register_parser(&two);
  kvb_register_parser(&one);
}

int kvb_parse_file(const char *path, int key, void *ctx) {
  const long size = kvb_file_size(path);
  if (size <= 0)
    return -1;
  std::string text(static_cast<size_t>(size), '\0');
  if (kvb_read_file(path, text.data(), text.size()) != 0)
    return -1;
  text.resize(std::strlen(text.c_str())); // the buffer ends at its first NUL

  std::vector<std::string> tokens;
  std::string token;
  // Kept apart from token.empty() so that a quoted "" still counts as a token.
  bool in_token = false;
  auto end_token = [&]() {
    if (in_token)
      tokens.push_back(token);
    token.clear();
    in_token = false;
  };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '\n') {
      end_token();
      run_parsers(key, tokens, ctx);
      tokens.clear();
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      end_token();
      ++i;
    } else if (c == '#' && !in_token) {
      // The newline is left in place, so the next round hands on the tokens before the comment. A
      // # inside a token, as in a#b, is ordinary text.
      while (i < n && text[i] != '\n') // the comment runs to the line's end
        ++i;
    } else if (c == '"') {
      in_token = true;
      // Quoted text joins the current token: ab"c d"e gives abc de. It may run over newlines, and
      // backslashes in it are kept as they stand.
      const size_t close = text.find('"', i + 1);
      if (close == std::string::npos)
        return -1; // unterminated quote: parsing of the file ends
      token.append(text, i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '\\') {
      if (i + 1 >= n) {
        ++i;
        continue;
      }
      const char e = text[i + 1];
      i += 2;
      // A continued line leaves the token open: ab, a backslash, a newline and an indented cd give
      // abcd.
      if (e == '\n' || (e == '\r' && i < n && text[i] == '\n')) {
        if (e == '\r')
          ++i;
        while (i < n && (text[i] == ' ' || text[i] == '\t')) // the next line joins
          ++i;
        continue;
      }
      in_token = true;
      // Other escaped characters stand for themselves, so a backslash can put a blank, a quote or
      // a leading # into a token.
      token += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    } else {
      in_token = true;
      token += c;
      ++i;
    }
  }
  // A last line without its newline is not handed on.
  return 0;
}

void kvb_list_init(kvb_list *head) { head->prev = head->next = head; }

void kvb_free_properties(kvb_list *head) { free_list<kvb_property>(head, nullptr); }
void kvb_wipe_properties(kvb_list *head) {
  // The wipe clears the links as well, which works because free_list has read next by then.
  free_list<kvb_property>(head, [](kvb_property *p) { mbedtls_platform_zeroize(p, sizeof *p); });
}
void kvb_free_ota_records(kvb_list *head) { free_list<kvb_ota_record>(head, nullptr); }
void kvb_free_action_records(kvb_list *head) { free_list<kvb_action_record>(head, release_action); }

namespace {

const kvb_property *find_property(kvb_list *head, const char *name) {
  if (!head || !head->next || !name)
    return nullptr;
  // The first match wins when a name occurs twice.
  for (kvb_list *n = head->next; n != head; n = n->next) {
    const auto *p = reinterpret_cast<const kvb_property *>(n);
    if (std::strcmp(p->name, name) == 0)
      return p;
  }
  return nullptr;
}

} // namespace

int kvb_get_value(kvb_list *head, const char *name, char *out, int size) {
  const kvb_property *p = find_property(head, name);
  if (!p || !out || size <= 0)
    return -1;
  // The result counts the copied characters: a value of 10 characters with size 8 gives 7. An
  // empty value gives 0, unlike the -1 of an absent one.
  const int n = std::min(static_cast<int>(std::strlen(p->value)), size - 1);
  std::memcpy(out, p->value, static_cast<size_t>(n));
  out[n] = '\0';
  return n;
}

int kvb_get_digits(kvb_list *head, const char *name, int32_t *out, int max) {
  const kvb_property *p = find_property(head, name);
  if (!p || !out || max < 0)
    return -1;
  const int len = static_cast<int>(std::strlen(p->value));
  int count = 0;
  // Walks back from the last character: "110" gives 0, 1, 1 and returns 3. When the value is
  // longer than max, its leading digits are left out.
  for (int i = len - 1; i >= 0 && count < max; --i)
    out[count++] = p->value[i] - '0';
  return count;
}

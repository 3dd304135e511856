// Levelled logging: formatting, hex dumps and the TZ_log line.
#include "zqcommon/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <l4host/l4.h>

#include "zqcommon/env_cap.h"

namespace {

// Formats log lines and either sends each as one IPC message to the TZ_log capability or prints it
// on the console. The public functions format the caller's text into a stack buffer through
// level_line, plain_line or hex_dump, then use printf or write_log_2_server. The latter formats
// once more into the shared g_line under its lock, copies the line out and calls send_line after
// the lock is released. A line that cannot be sent is reported on the console, not to the caller.
constexpr const char *kLogCapName = "TZ_log";
// The longest uncut dump fills this exactly: "0x" is 2, 98 bytes give 196 digits, and the line
// feed and terminator make 200. A cut one with 96 bytes needs 2 + 192 + 3 + 1 + 1 = 199. Raising
// the limit or the bytes kept means raising this too.
constexpr int kHexDumpBufSize = 200;
constexpr int kHexDumpLimit = 98;    // longer dumps are cut
constexpr int kHexDumpKeep = 96;     // bytes kept by log_print_buf when cut
constexpr int kDtHexDumpKeep = 95;   // bytes kept by dt_log_print_buf when cut

// The program's one line buffer; the lock lets several threads log at once
// without mixing their lines (the IPC itself runs outside the lock).
char g_line[ZQ_LOG_LINE_SIZE];
std::mutex g_line_lock;

void console_line(const char *text) { std::printf("%s\n", text); }

// Sends text (at most 200 bytes) as one TZ_log message.
void send_line(const char *text, size_t n) {
  uint32_t cap = L4_INVALID_CAP;
  if (zq_env_find_cap(kLogCapName, &cap) != 0 || l4_is_invalid_cap(cap)) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "[E]Could not get '%s' capability!", kLogCapName);
    // Goes to the console directly, since log_error would come back to this function and fail in
    // the same way.
    console_line(msg);
    return;
  }
  l4_utcb_t *utcb = l4_utcb();
  l4_msg_regs_t *mr = l4_utcb_mr_u(utcb);
  mr->bytes[0] = ZQ_LOG_OPCODE_WRITE;
  // The length travels in a single byte, so n must stay below 256; the text follows from byte 2
  // on.
  mr->bytes[1] = static_cast<uint8_t>(n);
  std::memcpy(&mr->bytes[2], text, n);
  // Opcode, length and text rounded up to whole 4-byte words: n = 5 makes 7 bytes, and (5 + 2 + 3)
  // / 4 = 2 words.
  const unsigned words = static_cast<unsigned>((n + 2 + 3) / 4);
  l4_msgtag_t tag = l4_ipc_call(cap, utcb, l4_msgtag(0, words, 0, 0),
                                l4_ipc_timeout_us(ZQ_LOG_TIMEOUT_US, ZQ_LOG_TIMEOUT_US));
  long result = 0;
  if (long err = l4_ipc_error(tag, utcb); err != 0)
    result = -2000 - err;
  else
    result = l4_msgtag_label(tag);
  if (result != 0) {
    char msg[80];
    std::snprintf(msg, sizeof msg, "[E]Cannot send log data to server. result = %d", static_cast<int>(result));
    console_line(msg);
  }
}

void vwrite_line(const char *fmt, va_list ap) {
  char text[ZQ_LOG_LINE_SIZE];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> hold(g_line_lock);
    std::memset(g_line, 0, sizeof g_line);
    std::vsnprintf(g_line, sizeof g_line, fmt, ap);
    n = std::strlen(g_line);
    // Copied without the terminator, as send_line goes by n. The private copy lets another thread
    // reuse g_line while this one waits in the IPC.
    std::memcpy(text, g_line, n);
  }
  send_line(text, n);
}

// Formats the caller's text into a zeroed buffer of the given size.
void format_text(char *buf, size_t size, const char *fmt, va_list ap) {
  std::memset(buf, 0, size);
  std::vsnprintf(buf, size, fmt, ap);
}

// Hex dump into buf: "0x", pairs, "..." when cut, line feed.
void hex_dump(char *buf, const unsigned char *data, int32_t len, int keep) {
  std::memset(buf, 0, kHexDumpBufSize);
  int pos = std::snprintf(buf, kHexDumpBufSize, "0x");
  bool cut = false;
  // A negative length counts as 0 and gives just "0x" and a line feed.
  int count = len > 0 ? len : 0;
  if (count > kHexDumpLimit) {
    cut = true;
    count = keep;
  }
  if (data == nullptr)
    count = 0;
  for (int i = 0; i < count; ++i)
    pos += std::snprintf(buf + pos, kHexDumpBufSize - pos, "%02x", data[i]);
  if (cut)
    pos += std::snprintf(buf + pos, kHexDumpBufSize - pos, "...");
  std::snprintf(buf + pos, kHexDumpBufSize - pos, "\n");
}

// Levelled line: text cut to 196 characters behind its prefix.
void level_line(const char *prefix, bool console, const char *fmt, va_list ap) {
  char text[ZQ_LOG_LEVEL_BUF_SIZE];
  format_text(text, sizeof text, fmt, ap);
  if (console) {
    std::printf("%s%s", prefix, text);
    return;
  }
  // The finished text is passed as an argument, not as the format, so a percent sign in it is not
  // interpreted a second time.
  write_log_2_server("%s%s", prefix, text);
}

void plain_line(bool console, const char *fmt, va_list ap) {
  char text[ZQ_LOG_LINE_SIZE];
  format_text(text, sizeof text, fmt, ap);
  if (console) {
    std::printf("%s", text);
    return;
  }
  write_log_2_server("%s", text);
}

} // namespace

extern "C" {

void write_log_2_server(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwrite_line(fmt, ap);
  va_end(ap);
}

// Each variadic function must do its own va_start and va_end, so the shared work sits in
// level_line, which takes a va_list.
#define ZQ_LEVEL_FN(name, prefix, console)                                                          \
  void name(const char *fmt, ...) {                                                                \
    va_list ap;                                                                                    \
    va_start(ap, fmt);                                                                             \
    level_line(prefix, console, fmt, ap);                                                          \
    va_end(ap);                                                                                    \
  }

ZQ_LEVEL_FN(log_debug, "[D]", false)
ZQ_LEVEL_FN(log_info, "[I]", false)
ZQ_LEVEL_FN(log_error, "[E]", false)
ZQ_LEVEL_FN(log_warn, "[W]", false)
ZQ_LEVEL_FN(log_trace, "[T]", false)
ZQ_LEVEL_FN(dt_log_debug, "[D]", true)
ZQ_LEVEL_FN(dt_log_info, "[I]", true)
ZQ_LEVEL_FN(dt_log_error, "[E]", true)
ZQ_LEVEL_FN(dt_log_warn, "[W]", true)
ZQ_LEVEL_FN(dt_log_trace, "[T]", true)
#undef ZQ_LEVEL_FN

void log_print(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  plain_line(false, fmt, ap);
  va_end(ap);
}

void dt_log_print(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  plain_line(true, fmt, ap);
  va_end(ap);
}

// 98 bytes are shown in full; of 100 bytes this keeps the first 96 and adds "...", while
// dt_log_print_buf keeps 95.
void log_print_buf(const unsigned char *buf, int32_t len) {
  char text[kHexDumpBufSize];
  hex_dump(text, buf, len, kHexDumpKeep);
  write_log_2_server("%s", text);
}

void dt_log_print_buf(const unsigned char *buf, int32_t len) {
  char text[kHexDumpBufSize];
  hex_dump(text, buf, len, kDtHexDumpKeep);
  std::printf("%s", text);
}

} // extern "C"

// L4::Runtime_error: an exception carrying a negative L4/errno code.
#ifndef L4HOST_ERROR_H
#define L4HOST_ERROR_H

#include <cstdio>
#include <exception>

#include "misc.h"

namespace L4 {

class Runtime_error : public std::exception {
public:
  // The text is copied into the exception, so extra need not outlive the call. Anything beyond 127
  // characters is cut off; what() includes extra, while str() gives only the code's text.
  explicit Runtime_error(long err, const char *extra = nullptr) : _err(err) {
    std::snprintf(_text, sizeof(_text), "%s%s%s", l4sys_errtostr(err), extra ? ": " : "", extra ? extra : "");
  }
  long err_no() const noexcept { return _err; }
  const char *str() const noexcept { return l4sys_errtostr(_err); }
  const char *what() const noexcept override { return _text; }

private:
  long _err;
  char _text[128];
};

} // namespace L4

#endif

// TZ_msg stand-in: label 4, words {code, value}; answers word 0.
#include "standins/tz_msg_server.h"

namespace standins {

int Tz_msg_server::dispatch(l4_umword_t, L4::Ipc::Iostream &ios) {
  if (l4_msgtag_label(ios.tag()) != kLabel)
    return -L4_EBADPROTO;
  // Checked before extraction, so a message too short for both code and value is refused and
  // leaves no notice.
  if (l4_msgtag_words(ios.tag()) < 2)
    return -L4_EINVAL;
  Notice n{};
  ios >> n.code >> n.value;
  {
    // notices() copies the list under this same lock.
    std::lock_guard<std::mutex> hold(_lock);
    _notices.push_back(n);
  }
  ios << _answer;
  return 0;
}

std::vector<Tz_msg_server::Notice> Tz_msg_server::notices() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _notices;
}

} // namespace standins

/*
 * Carries commands and interrupt waits over two socket connections to the running phone.
 * exchange() encodes a command, sends it through request() and decodes the answer, while
 * wait_irq() uses the second connection without taking _mu. Both paths leave their failure text in
 * _failure and mark a lost phone in _gone, which _mu guards.
 */
#include "phone_link.h"

#include "driver_socket.h"

namespace pvhal {

namespace fp = teesim::fp;

std::unique_ptr<PhoneLink> PhoneLink::connect(const std::filesystem::path &socket, std::string &why) {
  try {
    auto commands = teesim::SocketDriverPort::connect(socket);
    // The second connection is tried only once the first is up; either one missing fails the whole
    // link.
    auto line = commands ? teesim::SocketDriverPort::connect(socket) : nullptr;
    if (!commands || !line) {
      why = "no phone serves " + socket.string();
      return nullptr;
    }
    return std::unique_ptr<PhoneLink>(new PhoneLink(std::move(commands), std::move(line)));
  } catch (const std::exception &e) {
    why = e.what();
    return nullptr;
  }
}

PhoneLink::PhoneLink(std::unique_ptr<teesim::SocketDriverPort> commands, std::unique_ptr<teesim::SocketDriverPort> line)
    : _commands(std::move(commands)), _line(std::move(line)) {}

PhoneLink::~PhoneLink() = default;

nwsim::DriverReply PhoneLink::request(uint32_t driver_id, std::span<const uint8_t> request, uint32_t length_word,
                                      size_t reply_bytes) {
  std::lock_guard lock(_mu);
  nwsim::DriverReply r = _commands->request(driver_id, request, length_word, reply_bytes);
  if (r.status != nwsim::NwStatus::Ok) {
    _failure = std::string(nwsim::to_string(r.status)) + (r.note.empty() ? "" : ": " + r.note);
    // Other failures concern this request alone and leave the link in use.
    if (r.status == nwsim::NwStatus::Stopped)
      _gone = true;
  }
  return r;
}

std::optional<fp::Reply> PhoneLink::exchange(const fp::Request &request) {
  const fp::Bytes wire = request.wire();
  // The reply is asked for at the same size as the request, so a command's payload must be sized
  // for its answer too.
  const nwsim::DriverReply r = this->request(fp::kDriverId, wire, request.length_word(), wire.size());
  if (r.status != nwsim::NwStatus::Ok)
    return std::nullopt;
  try {
    return fp::decode(r.data);
  } catch (const fp::FpFormatError &e) {
    // request() has released _mu by now; the mutex is not recursive, so it is taken here just for
    // the text.
    std::lock_guard lock(_mu);
    _failure = std::string("malformed reply: ") + e.what();
    return std::nullopt;
  }
}

bool PhoneLink::wait_irq(uint32_t timeout_ms) {
  const teesim::SensorAnswer a = _line->wait_irq(timeout_ms);
  if (!a.ok) {
    std::lock_guard lock(_mu);
    _failure = a.why;
    // On this connection a failed wait of whatever kind counts as the phone being gone; a plain
    // timeout does not come this way.
    _gone = true;
    return false;
  }
  return a.line;
}

bool PhoneLink::gone() const {
  std::lock_guard lock(_mu);
  return _gone;
}

std::string PhoneLink::last_failure() {
  std::lock_guard lock(_mu);
  return _failure;
}

uint32_t result_of(const std::optional<fp::Reply> &reply) {
  if (!reply)
    return kErrorTaDead;
  // head() needs these bytes, so the size is checked before it is read.
  if (reply->data.size() < fp::kMinCommandData)
    return kErrorTaDead;
  return reply->head().result;
}

} // namespace pvhal

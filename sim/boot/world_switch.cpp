// The world-switch object, interrupt relay and platform loader.
#include "world_switch.h"

#include <span>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <l4host/hooks.h>

#include "kernel/kernel.h"
#include "kernel/objects.h"

namespace simboot {

namespace {

constexpr long kSmcLabel = -11;

// Set while a secure monitor call runs the normal world inside a kernel
// call: an interrupt it raises then must wait for the relay thread.
thread_local bool t_in_monitor_call = false;

struct MonitorCall {
  MonitorCall() { t_in_monitor_call = true; }
  ~MonitorCall() { t_in_monitor_call = false; }
  MonitorCall(const MonitorCall &) = delete;
  MonitorCall &operator=(const MonitorCall &) = delete;
};
constexpr unsigned kSmcWords = 6; // reply words up to 4 and 5

class WorldSwitch final : public l4h::Kobject {
public:
  explicit WorldSwitch(nwsim::NormalWorld *&nw) : Kobject(l4h::Kind::Vm), _nw(nw) {}
  l4_msgtag_t invoke(l4h::Kernel &k, l4h::Thread &caller, l4_utcb_t &u, l4_msgtag_t tag, unsigned rights) override {
    if (l4_msgtag_label(tag) != kSmcLabel)
      return Kobject::invoke(k, caller, u, tag, rights);
    const unsigned n = l4_msgtag_words(tag);
    if (n < 3 || _nw == nullptr)
      return l4_msgtag(-L4_EINVAL, 0, 0, 0);
    std::vector<uint32_t> words(u.mr.mr, u.mr.mr + n);
    nwsim::SmcReply r;
    {
      const MonitorCall inside;
      r = _nw->on_smc(words[2], std::span<const uint32_t>(words));
    }
    for (unsigned i = 0; i < kSmcWords; ++i)
      u.mr.mr[i] = 0;
    u.mr.mr[4] = r.word4;
    u.mr.mr[5] = r.word5;
    return l4_msgtag(r.label, kSmcWords, 0, 0);
  }

private:
  nwsim::NormalWorld *&_nw;
};

} // namespace

WorldSwitchInstall::WorldSwitchInstall(nwsim::NormalWorld *&nw) {
  nwsim::NormalWorld **slot = &nw;
  l4h::Kernel::instance().vm_factory = [slot]() -> l4h::KobjRef { return std::make_shared<WorldSwitch>(*slot); };
}

WorldSwitchInstall::~WorldSwitchInstall() { l4h::Kernel::instance().vm_factory = nullptr; }

IrqRelay::IrqRelay() : _thread([this] { run(); }) {}

IrqRelay::~IrqRelay() {
  {
    std::lock_guard g(_m);
    _stop = true;
  }
  _cv.notify_all();
  _thread.join();
}

void IrqRelay::raise(uint32_t irq) {
  std::unique_lock g(_m);
  // Outside a monitor call, with nothing queued before it, the line goes up
  // from the caller's own thread: no hop through the relay's.
  if (!t_in_monitor_call && _lines.empty() && !_raising) {
    _raising = true;
    g.unlock();
    l4h_irq_raise(irq);
    g.lock();
    _raising = false;
  } else {
    _lines.push_back(irq);
  }
  // The relay's thread wakes only for lines queued (here or meanwhile):
  // waking it for nothing costs the raiser a futex call on every raise.
  const bool queued = !_lines.empty();
  g.unlock();
  if (queued)
    _cv.notify_all();
}

void IrqRelay::run() {
  std::unique_lock g(_m);
  for (;;) {
    // One line at a time, in the order raised, whoever raises it.
    _cv.wait(g, [this] { return _stop || (!_lines.empty() && !_raising); });
    if (_stop)
      return;
    const uint32_t line = _lines.front();
    _lines.pop_front();
    _raising = true;
    g.unlock();
    l4h_irq_raise(line);
    g.lock();
    _raising = false;
    _cv.notify_all();
  }
}

PlatformLoader::PlatformLoader(l4h::Launcher &launcher, std::vector<std::string> phase1,
                               std::vector<std::string> phase2,
                               std::function<void(int, int, const std::string &)> say)
    : _launcher(launcher), _say(std::move(say)), _phase1_count(phase1.size()) {
  _order = std::move(phase1);
  _order.insert(_order.end(), phase2.begin(), phase2.end());
  _thread = std::thread([this] { run(); });
}

PlatformLoader::~PlatformLoader() {
  {
    std::lock_guard g(_m);
    _stop = true;
  }
  _cv.notify_all();
  _thread.join();
}

void PlatformLoader::serve(const std::string &gate_id) {
  _launcher.serve_gate(gate_id, [this](l4_umword_t, L4::Ipc::Iostream &) -> long {
    {
      std::lock_guard g(_m);
      ++_pending;
    }
    _cv.notify_all();
    return -1000; // a go-on signal is a send: nobody waits for a reply
  });
}

void PlatformLoader::load_images(ImageLoading loading) {
  std::lock_guard g(_m);
  _images = std::move(loading);
}

namespace {

// A sealed in-memory file holding `bytes`: what the program runs from can
// no longer change once it is handed over.
int sealed_image(const std::string &name, const std::vector<uint8_t> &bytes) {
  const int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0)
    return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

} // namespace

void PlatformLoader::start(const std::string &name, int phase) {
  const auto it = _images.images.find(name);
  if (phase != 2 || it == _images.images.end()) {
    _launcher.start_program(name);
    return;
  }
  if (!_joined) {
    _launcher.join(_images.task);
    _joined = true;
  }
  const NsAnswer a = ns_query(it->second);
  if (_images.report)
    _images.report(name, it->second, a);
  if (a.label != 0 || a.bytes.empty())
    return; // the service has told the gate: the round counts as skipped
  const int fd = sealed_image(name, a.bytes);
  if (fd < 0)
    return;
  _launcher.start_program(name, fd);
  close(fd);
}

int PlatformLoader::signals() const {
  std::lock_guard g(_m);
  return static_cast<int>(_next + _pending);
}

void PlatformLoader::run() {
  std::unique_lock g(_m);
  for (;;) {
    _cv.wait(g, [this] { return _stop || _pending > 0; });
    if (_stop)
      return;
    --_pending;
    const size_t i = _next++;
    if (i >= _order.size())
      continue; // nothing left to start: the round times out at the gate
    const std::string name = _order[i];
    const int phase = i < _phase1_count ? 1 : 2;
    const int round = static_cast<int>(phase == 1 ? i + 1 : i - _phase1_count + 1);
    g.unlock();
    if (_say)
      _say(phase, round, name);
    start(name, phase);
    g.lock();
  }
}

} // namespace simboot

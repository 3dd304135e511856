// Boots the simulated phone: the launch configuration's programs, with the
// platform's TZ_log, TZ_msg and TZ_sem served by this process, and reports
// each program's start as it happens.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nwsim {
class Clock;
class NormalWorld;
struct NwEvent;
} // namespace nwsim
namespace l4h {
class Launcher;
}

namespace teesim {

class PhoneSensor;

struct PhoneOptions {
  std::shared_ptr<nwsim::Clock> clock;                // null: the host's clock
  std::function<void(const nwsim::NwEvent &)> events; // every normal-world event, after it is printed
  bool quiet = false;                                 // print nothing but errors
  // The signed image of the fingerprint application that the boot installs
  // as the storage space's file "tee" of "tee_05" when it is missing or
  // stale; empty: none is installed.
  std::string fp_image = TEE_SIM_FP_IMAGE;
  // Print every request's lines (secure monitor calls, service calls, the
  // programs' own output) once the boot is complete; errors, refusals and
  // program deaths print whatever this says.
  bool verbose = true;
  // A secure program died: the phone has stopped serving (every driver
  // request is answered Stopped) and `why` names the program. Called once,
  // on a launcher thread.
  std::function<void(const std::string &why)> on_death;
  // Whether a dead secure program stops the phone (it does, as a device
  // reboots); false only where a test watches the gate carry on alone.
  bool halt_on_death = true;
  // The fingerprint sensor's variant on the first boot of the data
  // directory (e f fn g h j k l; empty: h); later boots keep the first one.
  std::string sensor;
};

struct BootResult {
  bool complete = false;
  std::string reason; // why the boot is not complete
};

class PhoneBoot {
public:
  PhoneBoot(const std::string &config_path, const std::string &data_dir, PhoneOptions options = {});
  ~PhoneBoot();
  PhoneBoot(const PhoneBoot &) = delete;
  PhoneBoot &operator=(const PhoneBoot &) = delete;

  // Starts every program and waits until each has sent its start notice.
  BootResult boot(std::chrono::milliseconds timeout);
  // Stops every program; idempotent.
  void stop();
  // "km_service died: signal 9" once a secure program has died, else empty.
  std::string death() const;
  nwsim::NormalWorld &normal_world();
  // The phone's fingerprint sensor (phone_sensor.h).
  PhoneSensor &sensor();
  l4h::Launcher &launcher();

private:
  struct State;
  std::unique_ptr<State> _s;
};

} // namespace teesim

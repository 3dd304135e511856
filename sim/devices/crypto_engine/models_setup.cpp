// The models' trace, fault switches, installation and environment settings.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "crypto_models.h"

namespace sim::crypto {

// Builds the trace, the fault switches and the three device models, and puts the models into the
// io table. install makes the trace and fault source first because the models share them, and the
// power model before the TRNG model, which asks it for the clock. Trace and FaultSource have locks
// of their own, so a model may call them while holding its lock.
Trace::Trace(std::string file) {
  if (!file.empty())
    _file = std::fopen(file.c_str(), "a");
}

Trace::~Trace() {
  if (_file)
    std::fclose(_file);
}

void Trace::add(const std::string &line) {
  std::lock_guard g(_m);
  _lines.push_back(line);
  if (_lines.size() > kMaxLines)
    _lines.pop_front();
  if (_file) {
    std::fprintf(_file, "%s\n", line.c_str());
    // Flushed per line, so a reader in another process does not wait for a full buffer.
    std::fflush(_file);
  }
}

std::vector<std::string> Trace::lines() const {
  std::lock_guard g(_m);
  return {_lines.begin(), _lines.end()};
}

void Trace::clear() {
  std::lock_guard g(_m);
  _lines.clear();
}

Faults FaultSource::current() {
  std::lock_guard g(_m);
  if (_file.empty())
    return _faults;
  // Starts with all faults off, so a key missing from the file, or a file that cannot be opened,
  // means no fault. Values given to set() are not used while a control file is named.
  Faults f;
  std::ifstream in(_file);
  std::string item;
  while (in >> item) {
    auto eq = item.find('=');
    if (eq == std::string::npos)
      continue;
    const std::string key = item.substr(0, eq);
    const bool on = item.substr(eq + 1) == "1";
    if (key == "engine_error")
      f.engine_error = on;
    else if (key == "engine_hang")
      f.engine_hang = on;
    else if (key == "trng_fail")
      f.trng_fail = on;
  }
  return f;
}

void FaultSource::set(const Faults &f) {
  std::lock_guard g(_m);
  _faults = f;
}

namespace {

void plug(const char *name, std::shared_ptr<l4h::DeviceModel> model, bool at_startup) {
  if (!at_startup) {
    l4h::io_set_model(name, std::move(model));
    return;
  }
  for (auto &e : l4h::io_devices())
    if (e.name == name) {
      e.model = std::move(model);
      l4h::io_add_device(std::move(e));
      return;
    }
}

} // namespace

Models install(const ModelConfig &config, bool at_startup) {
  Models m;
  m.trace = std::make_shared<Trace>(config.trace_file);
  m.faults = std::make_shared<FaultSource>(config.control_file);
  m.power = std::make_shared<CpPowerModel>(m.trace);
  m.trng = std::make_shared<TrngModel>(m.power, m.trace, m.faults, config.trng_seed);
  m.engine = std::make_shared<CryptoEngineModel>(m.trace, m.faults);
  plug("MTK6753_CRYPTO", m.engine, at_startup);
  plug("MTK6753_CP_POWER", m.power, at_startup);
  plug("MTK6753_TRNG", m.trng, at_startup);
  return m;
}

ModelConfig config_from_env() {
  ModelConfig c;
  // An empty value leaves the seed unset, as if the variable were absent.
  if (const char *s = std::getenv("CRYPTO_MODEL_SEED"); s && *s)
    c.trng_seed = std::strtoull(s, nullptr, 0);
  if (const char *t = std::getenv("CRYPTO_MODEL_TRACE"))
    c.trace_file = t;
  if (const char *f = std::getenv("CRYPTO_MODEL_CONTROL"))
    c.control_file = f;
  return c;
}

} // namespace sim::crypto

// The launch configuration's JSON form.
#include <cjson/cJSON.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <l4host/launcher.h>

namespace l4h {
namespace {

// Each check in this parser ends here when it fails. The exception leaves parse_launch_config at
// once, so a caller gets a fully checked configuration or none.
[[noreturn]] void bad(const std::string &what) { throw std::runtime_error("launch configuration: " + what); }

// An absent optional key comes back as an empty string, so callers can't tell it from an explicit
// "". A key that is present must hold a string even when it is optional: "cwd": null is rejected.
// The text is copied out of the cJSON tree and outlives it.
std::string str(const cJSON *o, const char *key, bool required, const std::string &where) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
  if (!v) {
    if (required)
      bad(where + ": missing \"" + key + "\"");
    return {};
  }
  if (!cJSON_IsString(v))
    bad(where + ": \"" + key + "\" must be a string");
  return v->valuestring;
}

// Letters may come in any order and repeat, since each one only sets a bit: "rs" and "srs" both
// give L4_CAP_FPAGE_R | L4_CAP_FPAGE_S.
unsigned parse_rights(const std::string &s, const std::string &where) {
  unsigned r = 0;
  for (char c : s) {
    switch (c) {
    case 'r': r |= L4_CAP_FPAGE_R; break;
    case 'w': r |= L4_CAP_FPAGE_W; break;
    case 's': r |= L4_CAP_FPAGE_S; break;
    case 'd': r |= L4_CAP_FPAGE_D; break;
    default: bad(where + ": rights take the letters r, w, s, d");
    }
  }
  return r;
}

} // namespace

// Relative "executable" and "cwd" paths are taken from base_dir, not from the directory the
// launcher runs in; "log_dir" is kept as written.
LaunchConfig parse_launch_config(const std::string &json, const std::string &base_dir) {
  // The tree is owned by a smart pointer because bad() can throw from any depth of the loops
  // below.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get()))
    bad("not a JSON object");
  LaunchConfig cfg;
  cfg.log_dir = str(root.get(), "log_dir", false, "top level");
  // Only a JSON true switches this on. A missing key keeps the default of LaunchConfig, while any
  // other value, such as 1 or "yes", sets false.
  if (const cJSON *t = cJSON_GetObjectItemCaseSensitive(root.get(), "trace"))
    cfg.trace = cJSON_IsTrue(t);
  if (const cJSON *t = cJSON_GetObjectItemCaseSensitive(root.get(), "echo_console"))
    cfg.echo_console = cJSON_IsTrue(t);
  // The key is required, but an empty array passes.
  const cJSON *progs = cJSON_GetObjectItemCaseSensitive(root.get(), "programs");
  if (!cJSON_IsArray(progs))
    bad("\"programs\" must be an array");
  const cJSON *p;
  cJSON_ArrayForEach(p, progs) {
    if (!cJSON_IsObject(p))
      bad("each program must be an object");
    ProgramSpec ps;
    ps.name = str(p, "name", true, "program");
    std::string where = "program " + ps.name;
    // The name becomes the log's file name, log_dir/NAME.log, so a slash would point into another
    // directory. The emptiness test is still needed here because str() accepts a key that is
    // present but "".
    if (ps.name.empty() || ps.name.find('/') != std::string::npos || ps.name.size() > 64)
      bad(where + ": a name is 1-64 characters without '/'");
    // Programs are looked up by name and the first match wins, so a second entry of the same name
    // could never be reached.
    for (auto &o : cfg.programs)
      if (o.name == ps.name)
        bad(where + ": defined twice");
    // A program may have no executable. It then gets a task and capabilities but no process, and
    // threads of the launching process can enter it through Launcher::join.
    ps.executable = str(p, "executable", false, where);
    // With base_dir "/srv/demo", "bin/a" becomes "/srv/demo/bin/a", while "/bin/a" stays as it is.
    if (!ps.executable.empty() && ps.executable[0] != '/')
      ps.executable = base_dir + "/" + ps.executable;
    ps.cwd = str(p, "cwd", false, where);
    if (!ps.cwd.empty() && ps.cwd[0] != '/')
      ps.cwd = base_dir + "/" + ps.cwd;
    if (const cJSON *ph = cJSON_GetObjectItemCaseSensitive(p, "phase")) {
      if (!cJSON_IsNumber(ph))
        bad(where + ": \"phase\" must be a number");
      ps.phase = ph->valueint;
    }
    if (const cJSON *od = cJSON_GetObjectItemCaseSensitive(p, "on_demand"))
      ps.on_demand = cJSON_IsTrue(od);
    if (const cJSON *args = cJSON_GetObjectItemCaseSensitive(p, "args")) {
      const cJSON *a;
      cJSON_ArrayForEach(a, args) {
        if (!cJSON_IsString(a))
          bad(where + ": arguments must be strings");
        ps.args.push_back(a->valuestring);
      }
    }
    if (const cJSON *env = cJSON_GetObjectItemCaseSensitive(p, "env")) {
      if (!cJSON_IsObject(env))
        bad(where + ": \"env\" must be an object of strings");
      const cJSON *e;
      cJSON_ArrayForEach(e, env) {
        // A name with '=' would move the border between name and value: "A=B" with value "c" would
        // be passed as "A=B=c" and read as A holding "B=c".
        if (!cJSON_IsString(e) || !e->string || !*e->string || std::strchr(e->string, '='))
          bad(where + ": \"env\" must map names to strings");
        ps.env.emplace_back(e->string, e->valuestring);
      }
    }
    if (const cJSON *caps = cJSON_GetObjectItemCaseSensitive(p, "caps")) {
      if (!cJSON_IsArray(caps))
        bad(where + ": \"caps\" must be an array");
      const cJSON *c;
      cJSON_ArrayForEach(c, caps) {
        CapEntry e;
        e.name = str(c, "name", true, where);
        if (e.name.empty() || e.name.size() > 16)
          bad(where + ": capability name \"" + e.name + "\" must be 1-16 characters");
        e.gate = str(c, "gate", false, where);
        e.object = str(c, "object", false, where);
        // Equal emptiness means both keys were given or neither was; both cases are refused.
        if (e.gate.empty() == e.object.empty())
          bad(where + ": capability \"" + e.name + "\" needs exactly one of \"gate\" and \"object\"");
        // "server" is applied first and "rights" after it, so explicit rights win: "server": true
        // with "rights": "r" ends up with R alone. With neither key, the default of CapEntry
        // stands.
        if (const cJSON *srv = cJSON_GetObjectItemCaseSensitive(c, "server"); srv && cJSON_IsTrue(srv))
          e.rights = L4_CAP_FPAGE_RWSD;
        std::string rights = str(c, "rights", false, where);
        if (!rights.empty())
          e.rights = parse_rights(rights, where);
        for (auto &o : ps.caps)
          if (o.name == e.name)
            bad(where + ": capability \"" + e.name + "\" given twice");
        ps.caps.push_back(e);
      }
    }
    if (const cJSON *devs = cJSON_GetObjectItemCaseSensitive(p, "devices")) {
      const cJSON *d;
      cJSON_ArrayForEach(d, devs) {
        if (!cJSON_IsString(d))
          bad(where + ": device names must be strings");
        ps.devices.push_back(d->valuestring);
      }
    }
    cfg.programs.push_back(std::move(ps));
  }
  return cfg;
}

// The directory part of the path becomes the base: "conf/a.json" gives "conf", and a bare "a.json"
// gives ".". For "/a.json" the base is empty, which still works because the parser adds the slash.
LaunchConfig load_launch_config(const std::string &path) {
  std::ifstream f(path);
  if (!f)
    bad("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  auto slash = path.find_last_of('/');
  return parse_launch_config(ss.str(), slash == std::string::npos ? "." : path.substr(0, slash));
}

} // namespace l4h

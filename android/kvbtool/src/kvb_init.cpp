// The initialisation flow: the configuration, certificates and private key
// of a factory directory imported into the certificate system.
#include "kvb_commands.h"
#include "kvb_parser.h"
#include "kvb_request.h"
#include "kvb_utils.h"

#include <cjson/cJSON.h>
#include <mbedtls/platform_util.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kPathMax = 128; // paths and the base name: at most 127 characters
// Bounds both flag arrays in import(), and so the highest instance number; of a longer flag value
// just the last 64 digits are read.
constexpr int kMaxInstances = 64;

const char k_init_start[] = "#######################################KVB_INIT_START#########################################\n";
const char k_init_end[] = "#######################################KVB_INIT_END###########################################\n";
const char k_check_init[] = "---------------------------------------check Init-------------------------------------------\n";
const char k_import_start[] = "---------------------------------------import START-------------------------------------------\n";
const char k_gen_kvb_uuid[] = "---------------------------------------generate KVB uuid--------------------------------------\n";
const char k_gen_kvb_ek[] = "---------------------------------------generate KVB ek----------------------------------------\n";
const char k_gen_tee_uuid[] = "---------------------------------------generate TEE%02d uuid------------------------------------\n";
const char k_gen_tee_ek[] = "---------------------------------------generate TEE%02d ek--------------------------------------\n";
const char k_import_root[] = "---------------------------------------import KVB root.cert-----------------------------------\n";
const char k_import_tee_root[] = "---------------------------------------import TEE%02d root.cert---------------------------------\n";
const char k_import_tee_sign[] = "---------------------------------------import TEE%02d sign.cert---------------------------------\n";
const char k_import_end[] = "---------------------------------------import END---------------------------------------------\n";

// The bytes of a whole file; false when it cannot be read.
bool slurp(const char *path, std::vector<uint8_t> &bytes) {
  const long size = kvb_file_size(path);
  // Zero is no failure here; callers that need content test the size themselves.
  if (size < 0)
    return false;
  bytes.assign(static_cast<size_t>(size), 0);
  return kvb_read_file(path, bytes.data(), bytes.size()) == 0;
}

// "%s/%s<suffix>" into out; false (and a line) when it does not fit.
bool make_path(char (&out)[kPathMax], const char *dir, const char *base, const char *suffix) {
  const int n = std::snprintf(out, sizeof out, "%s/%s%s", dir, base, suffix);
  // snprintf returns the length the full text would have, so 128 or more means out was cut; 127
  // characters still fit beside the terminator.
  if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
    kvb_log("ERROR: path \"%s/%s%s\" is longer than %zu characters.\n", dir, base, suffix, kPathMax - 1);
    return false;
  }
  return true;
}

// The base name of the configuration file: the first name in sorted order
// of an entry that is no directory, longer than 4 characters and ending in
// ".cfg". 0, 4 when there is none, 3 when it does not fit.
uint32_t find_config(const char *dir, char (&base)[kPathMax]) {
  DIR *d = opendir(dir);
  if (!d)
    return KVB_NO_CONFIG;
  std::vector<std::string> names;
  while (const dirent *e = readdir(d)) {
    const size_t len = std::strlen(e->d_name);
    // The length test comes first: it keeps len - 4 from wrapping below zero and leaves out a file
    // named just ".cfg", whose base name would be empty.
    if (len <= 4 || std::strcmp(e->d_name + len - 4, ".cfg") != 0)
      continue;
    struct stat st {};
    // Flag 0 follows symbolic links, so a link to a file counts, while a link to a directory or to
    // nothing is passed over.
    if (fstatat(dirfd(d), e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode))
      continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  if (names.empty())
    return KVB_NO_CONFIG;
  // readdir promises no order; sorting makes the choice repeatable. With "b.cfg" and "a.cfg"
  // present, the base name is "a".
  std::sort(names.begin(), names.end());
  const std::string b = names.front().substr(0, names.front().size() - 4);
  if (b.size() >= kPathMax) {
    kvb_log("ERROR: base name \"%s\" is longer than %zu characters.\n", b.c_str(), kPathMax - 1);
    return KVB_BAD_INPUT;
  }
  std::snprintf(base, sizeof base, "%s", b.c_str());
  return 0;
}

// A file that must exist and hold something: 0, or 3 after its line.
uint32_t check_present(const char *path) {
  if (!kvb_exists(path)) {
    kvb_log("\"%s\" is not exist\n", path);
    return KVB_BAD_INPUT;
  }
  // A failed size query gives a negative number, so it ends here too.
  if (kvb_file_size(path) <= 0) {
    kvb_log("ERROR: \"%s\" cannot be empty .\n", path);
    return KVB_BAD_INPUT;
  }
  return 0;
}

// The string member name of the certificates, imported as target/property.
uint32_t import_member(const cJSON *certs, const char *name, uint32_t target, uint32_t property) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(certs, name);
  if (!item) {
    kvb_log("ERROR: get \"%s\"  error.\n", name);
    return KVB_BAD_INPUT;
  }
  if (!cJSON_IsString(item) || !item->valuestring) {
    kvb_log("ERROR: get \"%s\" value error.\n", name);
    return KVB_BAD_INPUT;
  }
  // The length leaves out the terminating NUL. An empty string passes the tests above, but its
  // length of 0 makes kvb_request refuse it with KVB_BAD_INPUT.
  return kvb_request(kvb_req::import_cert, target, property, item->valuestring, std::strlen(item->valuestring));
}

// State of one run. dir is borrowed and must outlive the object. props is a circular list whose
// records point back at this head, so a Flow must stay where it was built; a copy would also free
// the same records and JSON tree twice.
struct Flow {
  const char *dir;
  char base[kPathMax] = {0};
  char cfg[kPathMax] = {0};
  char certs_path[kPathMax] = {0};
  kvb_list props;
  cJSON *certs = nullptr;

  Flow(const char *d) : dir(d) { kvb_list_init(&props); }
  ~Flow() {
    kvb_free_properties(&props);
    // cJSON_Delete accepts null, so this also serves a run that ended before the JSON was parsed.
    cJSON_Delete(certs);
  }

  // Steps 3-10 on a directory whose check said "not initialised".
  uint32_t import() {
    kvb_log("%s", k_import_start);
    if (const uint32_t r = find_config(dir, base)) {
      // find_config has already logged a name that is too long, so just the missing file gets its
      // line here.
      if (r == KVB_NO_CONFIG)
        kvb_log("ERROR: config file not found!\n");
      return r;
    }
    if (!make_path(cfg, dir, base, ".cfg") || !make_path(certs_path, dir, base, ".certs"))
      return KVB_BAD_INPUT;

    // Step 4: the configuration, signed by the certificates' "config.sign".
    if (const uint32_t r = check_present(cfg))
      return r;
    if (const uint32_t r = check_present(certs_path))
      return r;
    std::vector<uint8_t> config, certs_text;
    if (!slurp(cfg, config) || !slurp(certs_path, certs_text))
      return KVB_BAD_INPUT;
    // cJSON needs a terminated string. From here on the vector is one byte longer than the file,
    // which is why step 8 compares its size with 1.
    certs_text.push_back(0);
    // The whole file must be one JSON text: nothing may follow it.
    certs = cJSON_ParseWithOpts(reinterpret_cast<const char *>(certs_text.data()), nullptr, 1);
    // certs is null if the text did not parse. The lookup then yields null as well, the request
    // carries no signature, and the format error is reported in step 8.
    const cJSON *sign = cJSON_GetObjectItemCaseSensitive(certs, "config.sign");
    const char *sig = cJSON_IsString(sign) ? sign->valuestring : nullptr;
    uint32_t a = kvb_request(kvb_req::import_config, KVB_TARGET_NONE, KVB_PROPERTY_NONE, config.data(), config.size(),
                             sig, sig ? std::strlen(sig) : 0);
    // An accepted configuration answers KVB_NOT_INIT, not KVB_ACCEPTED as the later requests do;
    // testing for the latter would end a good import here.
    if (a != KVB_NOT_INIT)
      return a;

    // Step 5: the KVB server's identities.
    kvb_log("%s", k_gen_kvb_uuid);
    // This request and the next have the same kind and default arguments; just their order and the
    // banners tell them apart.
    a = kvb_request(kvb_req::generate_identity);
    if (a != KVB_ACCEPTED)
      return a;
    kvb_log("%s", k_gen_kvb_ek);
    a = kvb_request(kvb_req::generate_identity);
    if (a != KVB_ACCEPTED)
      return a;

    // Steps 6-7: the instances the configuration selects.
    kvb_parse_file(cfg, 3, &props);
    int32_t init_flags[kMaxInstances], cert_flags[kMaxInstances];
    // The digits come back last first, so index 0 is instance 1: "tee.init.flag=0101" yields 1, 0,
    // 1, 0 and selects instances 1 and 3. An absent property gives -1, which becomes 0, and the
    // loop is skipped.
    const int n = std::max(0, kvb_get_digits(&props, "tee.init.flag", init_flags, kMaxInstances));
    const int m = std::max(0, kvb_get_digits(&props, "tee.cert.flag", cert_flags, kMaxInstances));
    // Zeroed because kvb_get_value leaves the buffer alone when the property is absent; the level
    // is then "" and instance 1 takes the generating branch.
    char level[256] = {0};
    kvb_get_value(&props, "ifaa.security.level", level, sizeof level);
    for (int i = 1; i <= n; ++i) {
      if (!init_flags[i - 1])
        continue;
      kvb_log(k_gen_tee_uuid, i);
      // Instance codes count up from the server's: instance 1 is 0xa0000001 + 1 = 0xa0000002.
      a = kvb_request(kvb_req::generate_identity, KVB_TARGET_KVB + static_cast<uint32_t>(i));
      if (a != KVB_ACCEPTED)
        return a;
      kvb_log(k_gen_tee_ek, i);
      // One case imports a key instead of generating it: instance 1 with a level of exactly "32".
      if (i == 1 && !std::strcmp(level, "32")) {
        char pem[kPathMax];
        if (!make_path(pem, dir, "tee1_prikey", ".pem"))
          return KVB_BAD_INPUT;
        std::vector<uint8_t> key;
        if (kvb_file_size(pem) <= 0 || !slurp(pem, key)) {
          kvb_log("ERROR: \"%s\" is NULL.\n", pem);
          return KVB_BAD_INPUT;
        }
        a = kvb_request(kvb_req::import_prikey, KVB_TARGET_KVB + 1, KVB_PROPERTY_BASE + 2, key.data(), key.size());
        // Wiped before the status is looked at, so a refused import leaves no key bytes in the
        // vector either; kvb_request wipes its own copy.
        mbedtls_platform_zeroize(key.data(), key.size());
      } else {
        a = kvb_request(kvb_req::generate_identity, KVB_TARGET_KVB + static_cast<uint32_t>(i));
      }
      if (a != KVB_ACCEPTED)
        return a;
    }

    // Step 8: the KVB server's root certificate.
    kvb_log("%s", k_import_root);
    if (certs_text.size() <= 1) {
      kvb_log("ERROR: \"%s\" is NULL.\n", certs_path);
      return KVB_BAD_INPUT;
    }
    if (!certs) {
      kvb_log("ERROR: Format \"%s\"  error.\n", certs_path);
      return KVB_BAD_INPUT;
    }
    a = import_member(certs, "tee.kvb.root.cert", KVB_TARGET_KVB, KVB_PROPERTY_BASE + 1);
    if (a != KVB_ACCEPTED)
      return a;

    // Step 9: each selected instance's root and signing certificates.
    for (int j = 1; j <= m; ++j) {
      // Certificates follow their own flags, so an instance can be selected here without having
      // been selected in step 6, and the other way round.
      if (!cert_flags[j - 1])
        continue;
      // j is at most 64, so the longest name, "tee.64.root.cert", has 16 characters.
      char name[64];
      kvb_log(k_import_tee_root, j);
      std::snprintf(name, sizeof name, "tee.%d.root.cert", j);
      a = import_member(certs, name, KVB_TARGET_KVB + static_cast<uint32_t>(j), KVB_PROPERTY_BASE + 1);
      if (a != KVB_ACCEPTED)
        return a;
      std::printf(k_import_tee_sign, j); // standard output only, never the log file
      std::fflush(stdout);
      std::snprintf(name, sizeof name, "tee.%d.sign.cert", j);
      a = import_member(certs, name, KVB_TARGET_KVB + static_cast<uint32_t>(j), KVB_PROPERTY_BASE + 2);
      if (a != KVB_ACCEPTED)
        return a;
    }

    // Step 10.
    kvb_log("%s", k_import_end);
    a = kvb_request(kvb_req::import_end);
    // KVB_ACCEPTED is 0xc0000001; it becomes 0 because kvb_init_flow tells success by zero.
    // Another status is passed on as it is.
    return a == KVB_ACCEPTED ? 0 : a;
  }
};

} // namespace

// Gives 0 after a full import or when the check reports an earlier one, otherwise the status that
// ended the run. A null dir stands for KVB_DIR. With the fixed statuses, check_init answers
// 0xff01, import() is skipped, the unlock is accepted and the result is 0.
int kvb_init_flow(const char *dir) {
  Flow flow(dir ? dir : KVB_DIR);
  bool failed = true;
  kvb_log("%s", k_init_start);
  kvb_log("%s", k_check_init);
  uint32_t a = kvb_request(kvb_req::check_init);
  // A status other than KVB_NOT_INIT skips the import, even 0xff03 for one under way, which is
  // then printed below as a failure with its code.
  if (a != KVB_NOT_INIT)
    failed = false;
  else
    a = flow.import();

  // Step 11: always unlock.
  const uint32_t u = kvb_request(kvb_req::unlock);
  // The unlock result is just printed: it changes neither a nor the return value.
  if (u == KVB_ACCEPTED || u == KVB_UNLOCK_OK) {
    kvb_log("UNLOCK SUCCESS!\n");
  } else {
    kvb_log("UNLOCK FAILED!\n");
    kvb_log("ERROR_CODE:0x%04x\n", u);
  }
  // Step 12.
  if (a == 0) {
    kvb_log("SUCCESS!\n");
  } else if (failed || a != KVB_INIT_DONE) {
    // failed stays true when import() ran, so a KVB_INIT_DONE returned by one of its steps counts
    // as a failure; the same status from the first check takes the branch below.
    kvb_log("FAILD!\n");
    kvb_log("ERROR_CODE: 0x%04x \n", a);
  } else {
    kvb_log("The init operation is already executed!\n");
    a = 0;
  }
  kvb_log("%s", k_init_end);
  return static_cast<int>(a);
}

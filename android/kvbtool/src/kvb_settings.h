// Settings of the tool, read from "/vendor/etc/kvbtool.conf" (name=value
// lines, parser 3): the AES-128 key and IV of the provisioned blobs, and
// where the blobs are.
#pragma once

#include <cstdint>
#include <string>

constexpr const char *KVB_SET_AES_KEY = "kvb.aes.key";       // 32 hex digits
constexpr const char *KVB_SET_AES_IV = "kvb.aes.iv";         // 32 hex digits
constexpr const char *KVB_SET_PUBKEY = "kvb.pubkey.blob";    // 464 bytes
constexpr const char *KVB_SET_PRIKEY = "kvb.prikey.blob";    // 1680 bytes
constexpr const char *KVB_SET_CONFIG = "kvb.config.blob";    // 480 bytes

struct kvb_settings {
  uint8_t key[16];
  uint8_t iv[16];
  std::string pubkey_blob, prikey_blob, config_blob;
  bool key_ok = false; // key and IV were read

  kvb_settings() = default;
  kvb_settings(const kvb_settings &) = delete;
  kvb_settings &operator=(const kvb_settings &) = delete;
  ~kvb_settings(); // wipes the key
};

// Reads the settings file into s. Missing or bad entries stay empty (the
// key: key_ok false); the export that needs one says which.
void kvb_load_settings(kvb_settings &s, const char *path);

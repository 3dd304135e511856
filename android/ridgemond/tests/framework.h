// The framework's side of the daemon's tests: a recording callback object,
// a scripted "fingerprint" service, and requests to the daemon.
#pragma once

#include <binder/Binder.h>
#include <binder/Parcel.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace fw {

extern const char16_t *const kDaemonName;
extern const char16_t *const kCallbackDescriptor;
extern const char16_t *const kFingerServiceDescriptor;

// One callback transaction as it arrived.
struct Event {
  uint32_t code = 0;
  bool tokenOk = false;
  int64_t devId = 0;
  std::vector<int32_t> ints;   // the int32 fields in order
  int32_t bytesLen = 0;        // bytes(n): n as sent
  std::vector<uint8_t> bytes;  // and its bytes
  std::vector<int32_t> array;  // onHBD's array; arrayCount -1 for none
  int32_t arrayCount = 0;
};

class RecordingCallback : public android::BBinder {
public:
  explicit RecordingCallback(int delayMs = 0) : mDelayMs(delayMs) {}
  // Waits (bounded) until n events arrived; returns all of them.
  std::vector<Event> waitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(10));
  std::vector<Event> events();

protected:
  android::status_t onTransact(uint32_t code, const android::Parcel &data, android::Parcel *reply,
                               uint32_t flags) override;

private:
  int mDelayMs;
  std::mutex mLock;
  std::condition_variable mCond;
  std::vector<Event> mEvents;
};

// Transaction 7: the enrolled fingers of a group.
class FakeFingerService : public android::BBinder {
public:
  struct Entry {
    int32_t marker;
    int32_t fid;
  };
  void script(int32_t exception, std::vector<Entry> entries, int32_t countOverride = -2);
  int calls();

protected:
  android::status_t onTransact(uint32_t code, const android::Parcel &data, android::Parcel *reply,
                               uint32_t flags) override;

private:
  std::mutex mLock;
  int32_t mException = 0;
  int32_t mCount = -2;  // -2: the number of entries
  std::vector<Entry> mEntries;
  int mCalls = 0;
};

// This process's "fingerprint" service, registered on first use.
android::sp<FakeFingerService> fingerprintService();

// Code 1 answers the caller's uid and pid as the transport gave them.
class WhoAmI : public android::BBinder {
protected:
  android::status_t onTransact(uint32_t code, const android::Parcel &data, android::Parcel *reply,
                               uint32_t flags) override;
};

// A request to the daemon: the interface token (or a wrong one) first.
android::Parcel request(bool goodToken = true);
android::sp<android::IBinder> daemon();
// Sends a transaction to the daemon; the reply's position is at its start.
android::status_t call(uint32_t code, const android::Parcel &data, android::Parcel *reply);

}  // namespace fw

// Call counters of the filter maker's stand-in libraries. When
// FAIRLENS_VENDOR_STATS names a file, it is rewritten after every counted
// call as one line "name=count ..." so that a test can read the counts
// between calls.
#pragma once

enum VendorCounter {
  kCountAlloc,
  kCountFree,
  kCountSet,
  kCountCreate,
  kCountInitialise,
  kCountUninitialise,
  kCountRelease,
  kCountFaceDetect,
  kCountProcess,
  kCounterCount
};

extern "C" void fairlens_vendor_count(int counter);

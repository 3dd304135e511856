// Test heap for the algorithm core: counts live blocks and fails chosen allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fp_core/cpl.h"

namespace fp_testing {

// While alive, cpl_malloc/cpl_free go through this heap. Not copyable; one at a time.
class TestHeap {
public:
    TestHeap();
    ~TestHeap();
    TestHeap(const TestHeap&) = delete;
    TestHeap& operator=(const TestHeap&) = delete;

    // Fail the allocation `n` calls from now (1 = the next one); 0 disables.
    void failNth(uint64_t n);
    // Fail every allocation labelled with this function name ("" disables).
    void failFunction(std::string function);

    std::size_t liveBlocks() const;
    uint64_t allocations() const { return _allocations; }
    uint64_t failures() const { return _failures; }
    // The largest block asked for so far, in bytes.
    uint32_t largestRequest() const { return _largest; }

private:
    static void* allocate(uint32_t size, uint8_t fill, const char* file, const char* function);
    static void release(void* block);

    const CplHeap* _previous = nullptr;
    uint64_t _allocations = 0;
    uint64_t _failures = 0;
    uint32_t _largest = 0;
    uint64_t _failAt = 0;
    std::string _failFunction;
};

}  // namespace fp_testing

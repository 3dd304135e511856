// Heap wrappers over the platform's allocator, and the algorithm core's
// heap hook on top of them.
#include <cstdlib>
#include <cstring>

#include "pv_platform/pv_platform.h"

void* pv_malloc_with_default_value(uint32_t size, uint8_t value) {
    // A zero-byte request still yields a block the caller can free.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) std::memset(block, value, size);
    return block;
}

void* pv_malloc(uint32_t size) { return pv_malloc_with_default_value(size, 0); }

void* pv_realloc(void* block, uint32_t size) { return std::realloc(block, size); }

void pv_free(void* block) {
    if (block != nullptr) std::free(block);
}

namespace {

void* algoAllocate(uint32_t size, uint8_t fill, const char*, const char*) {
    return pv_malloc_with_default_value(size, fill);
}

void algoRelease(void* block) { pv_free(block); }

constexpr CplHeap kAlgoHeap{algoAllocate, algoRelease};

}  // namespace

const CplHeap* pv_algo_heap() { return &kAlgoHeap; }

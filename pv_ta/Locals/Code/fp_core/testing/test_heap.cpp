// Test heap: live-block accounting and fault injection behind cpl_malloc.
#include "test_heap.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <unordered_set>

namespace fp_testing {
namespace {

TestHeap* g_active = nullptr;
std::unordered_set<void*>& liveSet() {
    static std::unordered_set<void*> set;
    return set;
}

}  // namespace

TestHeap::TestHeap() {
    if (g_active != nullptr) {
        throw std::logic_error("only one TestHeap at a time");
    }
    g_active = this;
    liveSet().clear();
    static constexpr CplHeap kHeap{&TestHeap::allocate, &TestHeap::release};
    _previous = cpl_set_heap(&kHeap);
}

TestHeap::~TestHeap() {
    cpl_set_heap(_previous);
    // Blocks still live are leaks the test reports; free them so that the
    // sanitizer run reports the test failure rather than a second leak.
    for (void* block : liveSet()) {
        std::free(block);
    }
    liveSet().clear();
    g_active = nullptr;
}

void TestHeap::failNth(uint64_t n) { _failAt = n == 0 ? 0 : _allocations + n; }

void TestHeap::failFunction(std::string function) { _failFunction = std::move(function); }

std::size_t TestHeap::liveBlocks() const { return liveSet().size(); }

void* TestHeap::allocate(uint32_t size, uint8_t fill, const char*, const char* function) {
    TestHeap* heap = g_active;
    ++heap->_allocations;
    if (size > heap->_largest) {
        heap->_largest = size;
    }
    const bool failByCount = heap->_failAt != 0 && heap->_allocations == heap->_failAt;
    const bool failByName = !heap->_failFunction.empty() && function != nullptr && heap->_failFunction == function;
    if (failByCount || failByName) {
        ++heap->_failures;
        return nullptr;
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        return nullptr;
    }
    std::memset(block, fill, size);
    liveSet().insert(block);
    return block;
}

void TestHeap::release(void* block) {
    // A block from before this heap was installed goes back to the C heap; a
    // double free is left for the address sanitizer to report.
    liveSet().erase(block);
    std::free(block);
}

}  // namespace fp_testing

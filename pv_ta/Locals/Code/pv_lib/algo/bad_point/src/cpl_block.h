// A working buffer from the TA heap, released when it goes out of scope.
#pragma once

#include <cstdint>

#include "fp_core/cpl.h"

namespace bad_point {

template <class T>
class CplBlock {
public:
    CplBlock(uint64_t count, const char* module, const char* function) {
        const uint64_t bytes = count * sizeof(T);
        if (count != 0 && bytes / sizeof(T) == count && bytes <= 0xFFFFFFFFull)
            _p = static_cast<T*>(cpl_malloc(static_cast<uint32_t>(bytes), 0, module, function, 0));
    }
    ~CplBlock() { cpl_free(_p); }
    CplBlock(const CplBlock&) = delete;
    CplBlock& operator=(const CplBlock&) = delete;

    explicit operator bool() const { return _p != nullptr; }
    T* get() const { return _p; }
    T& operator[](uint64_t i) const { return _p[i]; }

private:
    T* _p = nullptr;
};

}  // namespace bad_point

// Compatibility layer: heap hook, guarded memory routines and a tiny formatter.
#include "fp_core/cpl.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

void* hostAllocate(uint32_t size, uint8_t fill, const char*, const char*) {
    // A zero-byte request still yields a distinct block so that callers can free it.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) {
        // Uses the requested size, so a zero-byte block is not filled.
        std::memset(block, fill, size);
    }
    return block;
}

void hostRelease(void* block) { std::free(block); }

constexpr CplHeap kHostHeap{hostAllocate, hostRelease};
// Never null, since cpl_set_heap puts the host heap in place of null; cpl_malloc and cpl_free rely
// on this.
const CplHeap* g_heap = &kHostHeap;

// Treats both ranges as half-open, so adjacent blocks do not overlap: starts 100 and 110 with n =
// 10 give false.
bool rangesOverlap(const void* a, const void* b, uint32_t n) {
    auto pa = reinterpret_cast<uintptr_t>(a);
    auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + n && pb < pa + n;
}

}  // namespace

// Returns the former heap so that a caller can restore it. Only the pointer is kept, so the heap
// object must outlive its use, and blocks must be released while the heap that made them is still
// set.
const CplHeap* cpl_set_heap(const CplHeap* heap) {
    const CplHeap* previous = g_heap;
    g_heap = heap != nullptr ? heap : &kHostHeap;
    return previous;
}

// The line argument is ignored; a null from the heap goes straight back to the caller.
void* cpl_malloc(uint32_t size, uint8_t fill, const char* file, const char* function, int) {
    return g_heap->allocate(size, fill, file, function);
}

// Null is filtered here, so a replacement heap need not handle it.
void cpl_free(void* block) {
    if (block != nullptr) {
        g_heap->release(block);
    }
}

int cpl_memcmp(const void* a, const void* b, uint32_t n) {
    if (n == 0 || a == b) {
        return 0;
    }
    // Null sorts before any block. Two nulls were already found equal above.
    if (a == nullptr || b == nullptr) {
        return a == nullptr ? -1 : 1;
    }
    return std::memcmp(a, b, n);
}

void cpl_memcpy(void* dst, const void* src, uint32_t n) {
    // Overlapping ranges copy nothing and report nothing, unlike memmove.
    if (dst == nullptr || src == nullptr || n == 0 || rangesOverlap(dst, src, n)) {
        return;
    }
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i < n; ++i) {
        d[i] = s[i];
    }
}

void cpl_memset(void* dst, int value, uint32_t n) {
    if (dst == nullptr || n == 0) {
        return;
    }
    std::memset(dst, value, n);
}

char* cpl_strcpy(char* dst, const char* src) {
    if (dst == nullptr || src == nullptr) {
        return nullptr;
    }
    if (dst == src) {
        return dst;
    }
    // The length includes the terminator and is taken before the move, so overlapping strings copy
    // correctly. dst must have room for it.
    std::memmove(dst, src, std::strlen(src) + 1);
    return dst;
}

char* cpl_strcat(char* dst, const char* src) {
    if (dst == nullptr || src == nullptr) {
        return nullptr;
    }
    // Appending a string to itself leaves it unchanged.
    if (dst == src) {
        return dst;
    }
    std::memmove(dst + std::strlen(dst), src, std::strlen(src) + 1);
    return dst;
}

uint32_t cpl_strlen(const char* s) { return s == nullptr ? 0 : static_cast<uint32_t>(std::strlen(s)); }

int cpl_strncmp(const char* a, const char* b, uint32_t n) {
    if (n == 0) {
        return 0;
    }
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    for (uint32_t i = 0; i < n; ++i) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whatever the signedness of
        // char.
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) {
            return ca - cb;
        }
        if (ca == 0) {
            // Both strings end here, as the bytes were equal; reading on would pass their
            // terminators.
            break;
        }
    }
    return 0;
}

void cpl_sprintf(char* out, uint32_t capacity, const char* format, ...) {
    if (out == nullptr || capacity == 0) {
        return;
    }
    uint32_t used = 0;
    auto put = [&](char c) {
        // Keeps one byte for the terminator and drops the rest: capacity 4 turns "abcdef" into
        // "abc". Arguments are still consumed after the buffer is full.
        if (used + 1 < capacity) {
            out[used++] = c;
        }
    };
    va_list args;
    va_start(args, format);
    for (const char* p = format; p != nullptr && *p != '\0'; ++p) {
        if (*p != '%') {
            put(*p);
            continue;
        }
        ++p;
        if (*p == '\0') {
            break;  // a lone '%' at the end is dropped
        }
        if (*p == 'd') {
            const int32_t value = va_arg(args, int32_t);
            // Magnitude through unsigned so that INT32_MIN prints correctly.
            uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
            // Ten digits hold the largest magnitude, 2147483648; the sign is written separately.
            char digits[10];
            int count = 0;
            // Digits come out lowest first and are printed in reverse. The body runs once even for
            // zero, which gives "0".
            do {
                digits[count++] = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            if (value < 0) {
                put('-');
            }
            while (count > 0) {
                put(digits[--count]);
            }
        } else if (*p == 's') {
            const char* s = va_arg(args, const char*);
            // A null string prints as nothing.
            for (; s != nullptr && *s != '\0'; ++s) {
                put(*s);
            }
        } else if (*p == 'c') {
            put(static_cast<char>(va_arg(args, int) & 0xFF));
        }
        // Any other conversion: both characters dropped, no argument taken.
    }
    va_end(args);
    out[used] = '\0';
}

// Discards its arguments and reports zero characters.
int cpl_printf(const char*, ...) { return 0; }

// Execution goes on whatever the condition, so callers cannot count on it to stop.
void cpl_assert(int) {}

// Compatibility layer of the algorithm core: heap, memory and string routines with null guards.
#pragma once

#include <cstddef>
#include <cstdint>

// Block of `size` bytes, every byte `fill`, or nullptr. The labels only name the caller.
void* cpl_malloc(uint32_t size, uint8_t fill, const char* file, const char* function, int line);
void cpl_free(void* block);  // nullptr is ignored

int cpl_memcmp(const void* a, const void* b, uint32_t n);
// Copies nothing when either pointer is missing, n is 0, or the ranges overlap (dst == src included).
void cpl_memcpy(void* dst, const void* src, uint32_t n);
void cpl_memset(void* dst, int value, uint32_t n);
char* cpl_strcpy(char* dst, const char* src);
char* cpl_strcat(char* dst, const char* src);
uint32_t cpl_strlen(const char* s);
int cpl_strncmp(const char* a, const char* b, uint32_t n);
// Understands %d, %s and %c only; writes at most `capacity` bytes including the terminator.
void cpl_sprintf(char* out, uint32_t capacity, const char* format, ...);
int cpl_printf(const char* format, ...);
void cpl_assert(int condition);

// The heap behind cpl_malloc/cpl_free. The trusted application installs its own
// heap functions at start-up; without one, the C heap is used.
struct CplHeap {
    void* (*allocate)(uint32_t size, uint8_t fill, const char* file, const char* function);
    void (*release)(void* block);
};
// Installs `heap` (nullptr restores the C heap). Returns the heap that was installed before.
const CplHeap* cpl_set_heap(const CplHeap* heap);

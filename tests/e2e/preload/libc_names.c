// Preloaded into the task: an allocator that defines the C library's internal names as its own,
// as some do, so that __libc_malloc is no longer the C library's heap.
#include <stdlib.h>

void* __libc_malloc(size_t size) { return malloc(size); }
void* __libc_realloc(void* block, size_t size) { return realloc(block, size); }
void __libc_free(void* block) { free(block); }

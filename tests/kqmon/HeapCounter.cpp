#include "HeapCounter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// Every form of new and delete is replaced but the over-aligned ones, which
// nothing measured uses (a sanitizer's own would not know the size kept
// before each block), and kept out of line: the compiler would otherwise
// pair an inlined new with this free.
namespace {

std::atomic<int64_t> inUse{0};
// The size is kept in front, in a header as aligned as any allocation.
constexpr size_t kHeader = alignof(std::max_align_t);

[[gnu::noinline]] void *Allocate(size_t size) noexcept
{
    void *block = std::malloc(size + kHeader);
    if (!block)
        return nullptr;
    *static_cast<size_t *>(block) = size;
    inUse += int64_t(size);
    return static_cast<char *>(block) + kHeader;
}

[[gnu::noinline]] void Release(void *p) noexcept
{
    if (!p)
        return;
    void *block = static_cast<char *>(p) - kHeader;
    inUse -= int64_t(*static_cast<size_t *>(block));
    std::free(block);
}

void *AllocateOrThrow(size_t size)
{
    if (void *p = Allocate(size))
        return p;
    throw std::bad_alloc();
}

} // namespace

int64_t HeapInUse() { return inUse; }

void *operator new(size_t size) { return AllocateOrThrow(size); }
void *operator new[](size_t size) { return AllocateOrThrow(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void operator delete(void *p) noexcept { Release(p); }
void operator delete[](void *p) noexcept { Release(p); }
void operator delete(void *p, size_t) noexcept { Release(p); }
void operator delete[](void *p, size_t) noexcept { Release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { Release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { Release(p); }

/*
 * Backs UninitializedAllocator with two kinds of storage. Requests under 8 MiB go to operator new
 * and delete. Larger ones are rounded up to a multiple of 2 MiB, mapped with mmap on a 2 MiB
 * boundary and advised for huge pages. Each thread has a KeptBlock that holds at most one freed
 * large block, and only while a BufferReuse lives on that thread; Allocate hands that block back
 * on an exact size match and unmaps it otherwise. Reserve grows a vector into fresh storage and
 * advises huge pages over it before the old content is copied in.
 */
#include "Memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "Error.h"

namespace vantrel {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
constexpr std::size_t kLargeBlock = std::size_t(8) << 20;

// Rounds up to whole 2 MiB pages: 9 MiB (4.5 pages) becomes 10 MiB. Allocate and Free both use it,
// so they agree on the mapped length.
std::size_t BlockSize(std::size_t bytes) { return (bytes + kHugePage - 1) & ~std::size_t(kHugePage - 1); }

// The block a thread keeps for reuse.
struct KeptBlock {
    bool Reusing = false;
    void* Data = nullptr;
    std::size_t Size = 0;

    void Release() noexcept {
        if (Data) ::munmap(Data, Size);
        Data = nullptr;
        Size = 0;
    }
    ~KeptBlock() { Release(); }
};
// Each thread has its own block, released by the destructor when the thread ends.
thread_local KeptBlock kept;

// Only advice: where huge pages are not to be had, nothing changes.
void PreferHugePages(std::uint8_t* data, std::size_t size) {
    // Only whole 2 MiB pages inside the span are advised: begin is rounded up and end rounded
    // down. For data at 1 MiB and 5 MiB of size, 2 MiB to 6 MiB is advised.
    if (size < 2 * kHugePage) return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

namespace memory_detail {

void* Allocate(std::size_t bytes) {
    // The byte count alone picks the path, so Free must be given the same count that Allocate was.
    if (bytes < kLargeBlock) return ::operator new(bytes);
    const std::size_t size = BlockSize(bytes);
    if (kept.Data) {
        // The kept block is reused only when its rounded size is equal; any other size unmaps it
        // first, so a thread never holds two.
        if (kept.Size == size) {
            void* data = kept.Data;
            kept.Data = nullptr;
            kept.Size = 0;
            return data;
        }
        kept.Release();
    }
    // Mapped apart from the heap, on a huge page boundary: given back whole the moment it is freed,
    // so a large block never leaves a hole in the heap that later blocks grow around.
    void* mapped = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Over-mapping by one huge page leaves room to trim. If start lies 1 MiB past a boundary, 1
    // MiB is cut from the head and 1 MiB from the tail; if start is aligned, the whole extra 2 MiB
    // comes off the tail.
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t tail = aligned + size, end = start + size + kHugePage;
    if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
    void* data = reinterpret_cast<void*>(aligned);
    ::madvise(data, size, MADV_HUGEPAGE);
    return data;
}

void Free(void* data, std::size_t bytes) noexcept {
    if (!data) return;
    if (bytes < kLargeBlock) {
        ::operator delete(data);
        return;
    }
    // A block is kept only inside a BufferReuse scope and only when none is held already; a second
    // freed block is unmapped. Its size is stored rounded so that it compares with BlockSize in
    // Allocate.
    if (kept.Reusing && !kept.Data) {
        kept.Data = data;
        kept.Size = BlockSize(bytes);
        return;
    }
    ::munmap(data, BlockSize(bytes));
}

}  // namespace memory_detail

BufferReuse::BufferReuse() { kept.Reusing = true; }

// Clearing the flag before releasing means no block is kept on this thread after the scope ends.
BufferReuse::~BufferReuse() {
    kept.Reusing = false;
    kept.Release();
}

namespace {

template <typename Buffer>
void Reserve(Buffer& buffer, std::size_t capacity) {
    // Never shrinks: a capacity at or below the current one changes nothing.
    if (capacity <= buffer.capacity()) return;
    try {
        // Growing into a fresh buffer, not with buffer.reserve, lets the huge-page advice come
        // before the copy first touches the pages. The old storage goes with `fresh` after the
        // swap.
        Buffer fresh;
        fresh.reserve(capacity);
        PreferHugePages(fresh.data(), capacity);
        fresh.assign(buffer.begin(), buffer.end());
        buffer.swap(fresh);
    } catch (const std::bad_alloc&) {
        // A bad_alloc from either vector type, including a failed mmap, is turned into the system
        // error ENOMEM.
        ThrowSystemError(ENOMEM);
    }
}

}  // namespace

void ReserveLarge(ByteBuffer& buffer, std::size_t capacity) { Reserve(buffer, capacity); }
void ReserveLarge(std::vector<std::uint8_t>& buffer, std::size_t capacity) { Reserve(buffer, capacity); }

// Capacity is reserved first, so resize does not reallocate, and the allocator's value-less
// construct leaves the bytes as they are.
ByteBuffer UninitializedLarge(std::size_t size) {
    ByteBuffer buffer;
    ReserveLarge(buffer, size);
    buffer.resize(size);
    return buffer;
}

}  // namespace vantrel

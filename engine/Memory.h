#pragma once
// Large byte buffers: pictures and whole files.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantrel {

namespace memory_detail {
// Storage for UninitializedAllocator. Blocks of 8 MiB and more are mapped apart from the heap, aligned
// for huge pages, and given back when freed or, on a
// thread inside a BufferReuse scope, kept for the next block of the same size.
void* Allocate(std::size_t bytes);
void Free(void* data, std::size_t bytes) noexcept;
}  // namespace memory_detail

// While one of these lives, the large buffers a thread frees are kept for its next large buffer of
// the same size instead of going back to the system: a worker that handles picture after picture
// of one size then touches fresh memory only for the first. At most one block is kept, and only
// while it can be reused: a request it does not fit returns it to the system first, so a thread
// never holds more than it is using.
class BufferReuse {
public:
    BufferReuse();
    ~BufferReuse();
    BufferReuse(const BufferReuse&) = delete;
    BufferReuse& operator=(const BufferReuse&) = delete;
};

// An allocator that leaves new elements uninitialised unless given a value: a buffer that is about
// to be filled by a read or a decoder need not be cleared first, which for a picture costs as much
// as copying it.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(memory_detail::Allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { memory_detail::Free(p, n * sizeof(T)); }

    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Bytes of a picture or a whole file. resize() leaves new bytes as they happen to be.
using ByteBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// Gives `buffer` room for at least `capacity` bytes, keeping its content. Large buffers are backed by
// huge pages where the system offers them: a fresh buffer is otherwise paid for with a page fault
// every 4 KB when it is first touched, which on a virtual machine costs about as much as decoding
// the picture, and threads of one process faulting at once hold each other up. Fails with the
// system's out-of-memory error.
void ReserveLarge(ByteBuffer& buffer, std::size_t capacity);
void ReserveLarge(std::vector<std::uint8_t>& buffer, std::size_t capacity);

// `size` bytes of unspecified content, reserved as above.
ByteBuffer UninitializedLarge(std::size_t size);

}  // namespace vantrel

#pragma once
// Large byte buffers: pictures and whole files.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantrel {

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

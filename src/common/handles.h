// Owners for what the seam hands out: each releases its resource on every
// path out of the scope that opened it, so no function needs a cleanup label.
#pragma once

#include "sys/sys.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace otanote {

// An open descriptor, closed when the owner goes out of scope. The close
// result is not wanted on these paths: MTD writes reach the flash before
// write() returns, and reads have nothing to lose.
class unique_fd {
public:
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd()
    {
        if (fd_ >= 0)
            sys::close(fd_);
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Hands the descriptor over to a longer-lived owner.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// An open stream. close() reports the result for the paths where it matters;
// otherwise the stream is closed unchecked when the owner goes away.
class unique_stream {
public:
    explicit unique_stream(sys::stream *s) : s_(s) {}
    ~unique_stream()
    {
        if (s_ != nullptr)
            sys::fclose(s_);
    }
    unique_stream(const unique_stream &) = delete;
    unique_stream &operator=(const unique_stream &) = delete;

    sys::stream *get() const { return s_; }
    bool ok() const { return s_ != nullptr; }
    int close()
    {
        sys::stream *s = s_;
        s_ = nullptr;
        return sys::fclose(s);
    }

private:
    sys::stream *s_;
};

// A heap buffer of a size known only at run time (one NAND page).
class page_buffer {
public:
    explicit page_buffer(uint32_t size) : p_(static_cast<std::byte *>(sys::alloc(size))), size_(size) {}
    ~page_buffer() { sys::release(p_); }
    page_buffer(const page_buffer &) = delete;
    page_buffer &operator=(const page_buffer &) = delete;

    bool ok() const { return p_ != nullptr; }
    std::span<std::byte> bytes() const { return {p_, size_}; }

private:
    std::byte *p_;
    uint32_t size_;
};

} // namespace otanote

#pragma once
#include <utility>

#include <unistd.h>

// An open file descriptor, closed when its owner goes. Move-only, so no
// descriptor is closed twice or left open on an early return.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Closes now; returns close's result (0, or -1 with errno set).
    int Reset()
    {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 ? close(fd) : 0;
    }

private:
    int fd_ = -1;
};

#pragma once
// One identity for a serial server's address on every system, so that the
// same host and port reached under two names is one source.
#include <cstddef>
#include <cstdint>

#include "Backend.h"

namespace platform {

// `address` is the host's address in network order (4 or 16 bytes), `port`
// as the socket address holds it.
inline FileIdentity ServerIdentity(int family, const unsigned char *address, size_t size, uint16_t port)
{
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ address[i]) * 1099511628211ull;
    // A volume no file system uses: a server never shares an identity with a file.
    return {~0ull - 1, hash ^ (uint64_t(port) << 48) ^ uint64_t(family)};
}

} // namespace platform

/* Loaded with LD_PRELOAD: reads of one file fail with EIO from a chosen
 * offset on, as a disk with a bad sector does. A read that starts before
 * the offset and reaches past it gives the bytes up to it, as such a disk
 * gives what it could read; the next read fails.
 *   KQMON_READ_ERROR_PATH  the file, as /proc/self/fd names it (absolute,
 *                          links resolved)
 *   KQMON_READ_ERROR_AT    the offset of the first byte that cannot be read */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* The bytes a read of `count` at `at` may give; -1 when none. */
static ssize_t Allowed(int fd, off_t at, size_t count)
{
    const char *path = getenv("KQMON_READ_ERROR_PATH");
    const char *from = getenv("KQMON_READ_ERROR_AT");
    char link[64], name[4096];
    ssize_t length;
    off_t limit;
    if (!path || !from)
        return (ssize_t)count;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    length = readlink(link, name, sizeof name - 1);
    if (length < 0)
        return (ssize_t)count;
    name[length] = '\0';
    if (strcmp(name, path) != 0)
        return (ssize_t)count;
    limit = (off_t)strtoll(from, NULL, 10);
    if (at < 0 || at >= limit)
        return -1;
    return (off_t)count > limit - at ? (ssize_t)(limit - at) : (ssize_t)count;
}

ssize_t read(int fd, void *buffer, size_t count)
{
    static ssize_t (*real)(int, void *, size_t);
    ssize_t allowed;
    if (!real)
        real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    allowed = Allowed(fd, lseek(fd, 0, SEEK_CUR), count);
    if (allowed < 0) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, (size_t)allowed);
}

static ssize_t PositionedRead(const char *which, int fd, void *buffer, size_t count, off_t at)
{
    ssize_t (*real)(int, void *, size_t, off_t) = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, which);
    const ssize_t allowed = Allowed(fd, at, count);
    if (allowed < 0) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, (size_t)allowed, at);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t at) { return PositionedRead("pread", fd, buffer, count, at); }

ssize_t pread64(int fd, void *buffer, size_t count, off_t at)
{
    return PositionedRead("pread64", fd, buffer, count, at);
}

/* Loaded with LD_PRELOAD: every fdatasync takes 300 ms more, as on a busy
 * disk, then does what it would have done. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

int fdatasync(int fd)
{
    static int (*real)(int);
    const struct timespec pause = {0, 300 * 1000 * 1000};
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    nanosleep(&pause, NULL);
    return real(fd);
}

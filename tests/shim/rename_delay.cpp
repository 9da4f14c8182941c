// A preloaded stand-in for rename(2) that waits HOLVEC_RENAME_DELAY_MS before
// each rename, as a slow network file system would, so that the signal and
// kill trials of tests/commit_e2e_test.cpp land inside a commit's renames or
// a table's store; and for fsync(2), which appends one byte per call to the
// file HOLVEC_FSYNC_COUNT names, so that a test counts a run's syncs. Built
// with the tests only; a test preloads it (LD_PRELOAD).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int rename(const char *from, const char *to)
{
    using Fn = int (*)(const char *, const char *);
    static Fn real = (Fn)dlsym(RTLD_NEXT, "rename");
    if (const char *ms = std::getenv("HOLVEC_RENAME_DELAY_MS")) {
        const long d = std::atol(ms);
        struct timespec ts = {d / 1000, (d % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    return real(from, to);
}

extern "C" int fsync(int fd)
{
    using Fn = int (*)(int);
    static Fn real = (Fn)dlsym(RTLD_NEXT, "fsync");
    if (const char *path = std::getenv("HOLVEC_FSYNC_COUNT")) {
        const int c = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (c >= 0) {
            const ssize_t w = write(c, "s", 1);
            (void)w;
            close(c);
        }
    }
    return real(fd);
}

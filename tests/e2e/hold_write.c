/* Preloaded into the program (LD_PRELOAD, under Wine as well): the first write over the start of
 * one file stops halfway until the test lets it go on, as on a disk that stops answering in the
 * middle of a save. KALVO_HOLD_WRITE_FILE names the file; in the folder KALVO_HOLD_WRITE_SIGNALS the
 * shim makes "held" once the first half is written, and goes on when "release" appears there
 * (after two minutes at most). Every other write passes unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static atomic_flag held_once = ATOMIC_FLAG_INIT;

static int is_held_file(int fd) {
    const char* path = getenv("KALVO_HOLD_WRITE_FILE");
    struct stat written, held;
    return path != NULL && fstat(fd, &written) == 0 && stat(path, &held) == 0 && written.st_dev == held.st_dev &&
           written.st_ino == held.st_ino;
}

static void hold(void) {
    const char* signals = getenv("KALVO_HOLD_WRITE_SIGNALS");
    if (signals == NULL) return;
    char held[4096], release[4096];
    snprintf(held, sizeof held, "%s/held", signals);
    snprintf(release, sizeof release, "%s/release", signals);
    const int fd = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    const struct timespec pause = {0, 20 * 1000 * 1000};
    for (int i = 0; i < 120 * 50 && access(release, F_OK) != 0; ++i) nanosleep(&pause, NULL);
}

static ssize_t pass_on(int fd, const void* bytes, size_t count, off_t offset) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "pwrite");  /* the way POSIX gives for functions */
    return real(fd, bytes, count, offset);
}

/* The held write goes on at the file offset it was asked for, like the write it stands for. */
static ssize_t held_write(int fd, const void* bytes, size_t count) {
    const size_t first = count / 2;
    const ssize_t wrote = pass_on(fd, bytes, first, 0);
    if (wrote != (ssize_t)first) return wrote;
    hold();
    const ssize_t rest = pass_on(fd, (const char*)bytes + first, count - first, (off_t)first);
    return rest < 0 ? wrote : wrote + rest;
}

static int holds(int fd, size_t count, off_t offset) {
    return offset == 0 && count >= 2 && is_held_file(fd) && !atomic_flag_test_and_set(&held_once);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    return holds(fd, count, offset) ? held_write(fd, bytes, count) : pass_on(fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) { return pwrite(fd, bytes, count, offset); }

/* Wine writes a Windows program's files with write() at the file's offset. */
ssize_t write(int fd, const void* bytes, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "write");
    if (count < 2 || !holds(fd, count, lseek(fd, 0, SEEK_CUR))) return real(fd, bytes, count);
    const ssize_t wrote = held_write(fd, bytes, count);
    if (wrote > 0) lseek(fd, wrote, SEEK_SET);
    return wrote;
}

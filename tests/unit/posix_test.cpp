// The real seam (src/sys/posix.cpp) under a program that forks and starts
// other programs: what a child gets of the library. Linked with the library
// as the tool is, not with the simulated device; no device is touched.
#include "otanote/otanote.h"
#include "sys/sys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

// A fork from one thread while another is inside a record access (holding
// the threads' mutex, under which the record's descriptors are open): the
// fork waits until the access ends, and the child's own first record call
// then goes through rather than waiting for ever on a mutex whose holder
// was not copied.
TEST(posix_seam, fork_while_another_thread_holds_the_record)
{
#ifdef OTANOTE_EMULATOR_WITHOUT_FORK
    GTEST_SKIP() << "this qemu-user cannot run a second thread or fork";
#endif
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    std::thread holder([&] {
        otanote::sys::lock_threads();
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        released = true;
        otanote::sys::unlock_threads();
    });
    while (!holding)
        std::this_thread::yield();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's first record call; it fails on this host, which has
        // no misc device, but only after the mutex.
        alarm(5);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        bootloader_message m{};
        (void)get_bootloader_message(&m);
        _exit(0);
    }
    const bool waited = released;
    int status = 0;
    const bool returned = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    holder.join();
    EXPECT_TRUE(waited) << "the fork did not wait for the other thread's record access";
    EXPECT_TRUE(returned) << "the child's first record call did not return";
}

// What a program started by exec finds open besides its standard streams,
// counted by a shell in /proc (the count includes the shell's own listing).
int descriptors_across_exec(const std::string &dir)
{
    const std::string count = dir + "/count";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(count.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(out, STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", "set -- /proc/$$/fd/*; echo $#", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    int n = -1;
    std::ifstream(count) >> n;
    return n;
}

// Every descriptor the library opens, a device's or a stream's, is closed
// in a program started while it is open: a child does not keep the misc
// device, nor the open description behind the record's flock lock.
TEST(posix_seam, descriptors_do_not_cross_exec)
{
#ifdef OTANOTE_EMULATOR_WITHOUT_FORK
    GTEST_SKIP() << "this qemu-user cannot fork";
#endif
    char dir_template[] = "/tmp/otanote-posix-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string file = dir + "/misc";
    std::ofstream(file) << std::string(1088, 'x');

    const int before = descriptors_across_exec(dir);
    ASSERT_GT(before, 0);
    struct opened {
        const char *name;
        int (*open)(const char *path);
    };
    const opened kinds[] = {
        {"open read-only", [](const char *p) { return otanote::sys::open(p, O_RDONLY); }},
        {"open read-write", [](const char *p) { return otanote::sys::open(p, O_RDWR); }},
    };
    for (const opened &k : kinds) {
        SCOPED_TRACE(k.name);
        const int fd = k.open(file.c_str());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(descriptors_across_exec(dir), before);
        otanote::sys::close(fd);
    }
    for (const char *mode : {"rb", "r+b"}) {
        SCOPED_TRACE(mode);
        otanote::sys::stream *s = otanote::sys::fopen(file.c_str(), mode);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(descriptors_across_exec(dir), before);
        otanote::sys::fclose(s);
    }
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

} // namespace

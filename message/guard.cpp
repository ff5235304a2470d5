#include "message/guard.h"

#include "common/handles.h"
#include "common/out.h"
#include "otanote/otanote.h"
#include "sys/sys.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

namespace otanote {
namespace {

// Long enough for any other process's record write to finish (a few erases
// and one program), short enough that a stuck holder shows as a failure.
constexpr int lock_wait_s = 10;
// flock has no timeout: a refused try is retried at this pace.
constexpr unsigned lock_poll_ms = 5;

// The lock of this process: one open description of the node, taken by the
// outermost holder and closed (which lets go of the lock) by the last.
struct process_lock {
    int fd = -1;   // -1 while nothing is locked, or when the run goes unlocked
    int depth = 0; // holders alive
};
process_lock held;

using path_buffer = std::array<char, 128>;

// The misc device node, found without a line; false when there is none.
bool misc_node(bool emmc, path_buffer &path)
{
    if (emmc) {
        std::snprintf(path.data(), path.size(), "%s", "/dev/misc");
        return true;
    }
    const int num = get_mtd_num("misc");
    if (num < 0)
        return false;
    std::snprintf(path.data(), path.size(), "/dev/mtd%d", num);
    return true;
}

enum class lock_wait { granted, timed_out, failed };

lock_wait take_lock(int fd, lock_mode mode)
{
    const int operation = (mode == lock_mode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    long long since = -1; // the clock is read only once the lock is refused
    for (;;) {
        if (sys::flock(fd, operation) == 0)
            return lock_wait::granted;
        if (errno != EWOULDBLOCK)
            return lock_wait::failed;
        const long long now = sys::clock_ms();
        if (since < 0)
            since = now;
        else if (now - since >= lock_wait_s * 1000LL)
            return lock_wait::timed_out;
        sys::sleep_ms(lock_poll_ms);
    }
}

} // namespace

bool emmc_marked() { return sys::access("/proc/inand", F_OK) == 0; }

record_lock::record_lock(lock_mode mode) : record_lock(emmc_marked(), mode) {}

record_lock::record_lock(bool emmc, lock_mode mode)
{
    if (held.depth == 0) {
        path_buffer path{};
        if (misc_node(emmc, path)) {
            // Read-only is enough for either mode, and leaves the device's
            // own open rules (an MTD device refuses writers when read-only)
            // to the store, which reports them.
            unique_fd fd(sys::open(path.data(), O_RDONLY));
            if (fd.ok()) {
                switch (take_lock(fd.get(), mode)) {
                case lock_wait::granted:
                    held.fd = fd.release();
                    break;
                case lock_wait::timed_out:
                    print_fmt("lock %s still taken by another process after %d s!\n", path.data(), lock_wait_s);
                    ok_ = false;
                    return;
                case lock_wait::failed:
                    print_fmt("Can't lock %s\n(%s)\n", path.data(), std::strerror(errno));
                    ok_ = false;
                    return;
                }
            }
        }
    }
    held.depth++;
    counted_ = true;
}

record_lock::~record_lock()
{
    if (!counted_ || --held.depth > 0 || held.fd < 0)
        return;
    sys::close(held.fd);
    held.fd = -1;
}

held_signals::held_signals()
{
    sigset_t stop{};
    sigemptyset(&stop);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&stop, sig);
    held_ = sys::signal_mask(SIG_BLOCK, &stop, &old_) == 0;
}

held_signals::~held_signals()
{
    if (held_)
        sys::signal_mask(SIG_SETMASK, &old_, nullptr);
}

} // namespace otanote

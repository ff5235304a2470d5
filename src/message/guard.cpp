#include "message/guard.h"

#include "common/handles.h"
#include "common/out.h"
#include "otanote/otanote.h"
#include "sys/sys.h"

#include <algorithm>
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

// The locks of this process. The mutex around them (sys::lock_threads) lets
// one thread at a time hold any, so the fields below belong to the thread
// whose holders are alive. Each node is locked through one open description,
// taken by the first holder on it and closed (which lets go of the lock)
// when the last holder of the thread ends.
// A node by its key: the MTD number of "/dev/mtdN", or emmc_node for
// "/dev/misc". Keys are compared, not paths, so that an inner holder that
// joins pays no formatting.
constexpr int emmc_node = -1;
constexpr int no_node = -2;

struct node_lock {
    int key = no_node;
    int fd = -1; // -1 where the run goes unlocked on this node
};
struct process_lock {
    int depth = 0;                      // holders alive
    lock_mode mode = lock_mode::shared; // the outermost holder's
    // Two are enough: the only nodes are "/dev/misc" and the one "/dev/mtdN"
    // of misc in the table, which a process loads once.
    std::array<node_lock, 2> nodes{};
    int count = 0;
};
process_lock held;

// The key of the misc device node, found without a line; no_node when the
// table has no misc.
int misc_node(bool emmc)
{
    if (emmc)
        return emmc_node;
    const int num = get_mtd_num("misc");
    return num < 0 ? no_node : num;
}

using path_buffer = std::array<char, 128>;

void node_path(int key, path_buffer &path)
{
    if (key == emmc_node)
        std::snprintf(path.data(), path.size(), "%s", "/dev/misc");
    else
        std::snprintf(path.data(), path.size(), "/dev/mtd%d", key);
}

// A node that is not there: the store finds it missing too and says so.
bool node_absent(int err) { return err == ENOENT || err == ENODEV || err == ENXIO; }

// A kernel built without file locking (ENOSYS), or a file that cannot be
// locked (EOPNOTSUPP, which is ENOTSUP on Linux): no other process can hold
// its lock either.
bool cannot_lock(int err) { return err == ENOSYS || err == EOPNOTSUPP; }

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

bool emmc_marked() { return sys::access(sys::emmc_marker(), F_OK) == 0; }

record_lock::record_lock(lock_mode mode) : record_lock(emmc_marked(), mode) {}

record_lock::record_lock(bool emmc, lock_mode mode)
{
    sys::lock_threads();
    if (held.depth == 0)
        held.mode = mode;
    const int key = misc_node(emmc);
    if (key != no_node) {
        const auto end = held.nodes.begin() + held.count;
        const bool joined = std::any_of(held.nodes.begin(), end, [key](const node_lock &n) { return n.key == key; });
        if (!joined && held.count < static_cast<int>(held.nodes.size())) {
            node_lock &node = held.nodes[static_cast<size_t>(held.count)];
            path_buffer path{};
            node_path(key, path);
            // Read-only is enough for either mode, and leaves the device's
            // own open rules (an MTD device refuses writers when read-only)
            // to the store, which reports them.
            unique_fd fd(sys::open(path.data(), O_RDONLY));
            if (!fd.ok() && !node_absent(errno)) {
                print_fmt("Can't lock %s\n(%s)\n", path.data(), std::strerror(errno));
                ok_ = false;
                return;
            }
            if (fd.ok()) {
                switch (take_lock(fd.get(), held.mode)) {
                case lock_wait::granted:
                    break;
                case lock_wait::timed_out:
                    print_fmt("lock %s still taken by another process after %d s!\n", path.data(), lock_wait_s);
                    ok_ = false;
                    return;
                case lock_wait::failed:
                    // Unlocked, the descriptor kept like a lock's.
                    if (cannot_lock(errno))
                        break;
                    print_fmt("Can't lock %s\n(%s)\n", path.data(), std::strerror(errno));
                    ok_ = false;
                    return;
                }
            }
            node.key = key;
            node.fd = fd.release();
            held.count++;
        }
    }
    held.depth++;
    counted_ = true;
}

record_lock::~record_lock()
{
    if (counted_ && --held.depth == 0) {
        for (int i = 0; i < held.count; i++) {
            node_lock &node = held.nodes[static_cast<size_t>(i)];
            if (node.fd >= 0)
                sys::close(node.fd);
            node = {};
        }
        held.count = 0;
    }
    sys::unlock_threads();
}

held_signals::held_signals()
{
    sigset_t stop{};
    sigemptyset(&stop);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
        sigaddset(&stop, sig);
    held_ = sys::signal_mask(SIG_BLOCK, &stop, &old_) == 0;
}

held_signals::~held_signals()
{
    if (held_)
        sys::signal_mask(SIG_SETMASK, &old_, nullptr);
}

} // namespace otanote

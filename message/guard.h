// What keeps the record whole while this process works on it: an advisory
// lock on the misc partition's device node against other processes that
// lock it, and the termination signals held while the record is replaced.
#pragma once

#include <csignal>

namespace otanote {

// true when "/proc/inand" marks the device as eMMC. Prints nothing.
bool emmc_marked();

enum class lock_mode { shared, exclusive };

// flock(2) on the misc device node ("/dev/misc", or "/dev/mtdN" of "misc")
// for as long as the object lives. Holders nest within the process: an inner
// one joins the outermost, which chose the mode, so an edit's own read and
// write do not wait for the edit. A node that cannot be opened is no reason
// to fail: the run goes on unlocked and the store reports what is missing.
class record_lock {
public:
    // The medium as check_emmc() decides it, probed without its line.
    explicit record_lock(lock_mode mode);
    record_lock(bool emmc, lock_mode mode);
    ~record_lock();
    record_lock(const record_lock &) = delete;
    record_lock &operator=(const record_lock &) = delete;

    // false after the line when the lock was refused or not granted in time.
    bool ok() const { return ok_; }

private:
    bool ok_ = true;
    bool counted_ = false;
};

// SIGINT, SIGTERM, SIGHUP and SIGQUIT wait while the object lives; then the
// caller's mask comes back exactly, and what arrived meanwhile is delivered.
class held_signals {
public:
    held_signals();
    ~held_signals();
    held_signals(const held_signals &) = delete;
    held_signals &operator=(const held_signals &) = delete;

private:
    sigset_t old_{};
    bool held_ = false;
};

} // namespace otanote

// What keeps the record whole while this process works on it: an advisory
// lock on the misc partition's device node against other processes that
// lock it, a mutex against the other threads of this process, and the
// signals that would end or stop it held while the record is replaced.
#pragma once

#include <csignal>

namespace otanote {

// true when the eMMC marker ("/proc/inand" unless the build chose another
// path) exists. Prints nothing.
bool emmc_marked();

enum class lock_mode { shared, exclusive };

// flock(2) on the misc device node ("/dev/misc", or "/dev/mtdN" of "misc")
// for as long as the object lives, taken under a process-wide mutex: one
// thread's holders wait for another thread's to end. Holders nest within a
// thread: an inner one on the node the outer ones locked joins their lock,
// whose mode the outermost chose, so an edit's own read and write do not
// wait for the edit. An inner one on another node (the medium probed again
// and answered otherwise) locks that node as well, in the same mode, until
// the outermost ends. A node that is not there is no reason to fail: the
// run goes on unlocked and the store reports what is missing; nor is a
// kernel or file that cannot lock at all, as then nobody else holds a lock.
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

// SIGINT, SIGTERM, SIGHUP and SIGQUIT (which end the process), SIGTSTP,
// SIGTTIN and SIGTTOU (which stop it) and SIGPIPE wait in the calling thread
// while the object lives; then the caller's mask comes back exactly, and
// what arrived meanwhile is delivered.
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

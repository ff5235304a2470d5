#include "tests/sim/sim.h"

#include "sys/sys.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <climits>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <stdexcept>

namespace otanote::sys {

// A stdio-like stream over a simulated file: writes wait in a buffer until
// a flush or the close, as with a real FILE, so device errors surface there.
struct stream {
    std::string path;
    bool can_read = false;
    bool can_write = false;
    size_t pos = 0;
    size_t pending_at = 0;
    sim::bytes pending;
};

} // namespace otanote::sys

namespace otanote::sim {
namespace {

// Power to one device: how many more changes reach it whole before a cut.
struct power_state {
    int changes = 0;     // changes attempted since the device was added
    int whole_left = -1; // changes still to land whole; -1: no cut planned
    uint32_t torn = 0;   // bytes of the interrupted change that still land
    bool off = false;    // cut: nothing reaches the device any more
};

struct node {
    bool is_nand = false;
    bool unreadable = false;
    bytes contents;
    nand flash;
    power_state power;
};

struct open_file {
    std::string path;
    int flags = 0;
    uint64_t pos = 0;
};

struct fault {
    int nth;
    int err;
};

// A flock lock the process under test holds through one descriptor.
struct held_lock {
    std::string path;
    bool exclusive;
};

struct rival_state {
    rival r;
    enum { coming, waiting, holding, done } phase = coming;
    long long since = 0; // when it took its lock
};

struct other_thread {
    size_t arrives;
    std::function<void()> body;
    enum { coming, running, waiting, done } phase = coming;
    std::thread thread;
};

struct planned_signal {
    int sig;
    size_t before_call;
};

struct state {
    std::map<std::string, node> nodes;
    std::map<int, open_file> fds;
    std::set<sys::stream *> streams;
    std::set<void *> allocs;
    std::array<int, op_count> calls{};
    std::multimap<op, fault> faults;
    int next_fd = 3;
    std::string output;
    std::vector<call> journal;
    std::map<int, held_lock> locks; // by descriptor
    std::vector<rival_state> rivals;
    long long now = 1000000; // ms; any start will do, the tool only subtracts
    std::vector<planned_signal> signals;
    sigset_t mask{};
    std::set<int> pending;
    int killed_by = 0;
    size_t killed_at = 0;
    std::map<int, size_t> short_reads; // nth NAND read: bytes it returns
    std::string emmc_marker = "/proc/inand";
};

// The threads live outside the state, which reset() replaces: only one of
// them runs at a time, handing over under `turns`.
struct threads_state {
    std::mutex turns;
    std::condition_variable turned;
    std::list<other_thread> others;
    std::thread::id owner; // of the threads' mutex
    int depth = 0;
};

threads_state &threads()
{
    static threads_state t;
    return t;
}

other_thread *this_other(threads_state &t)
{
    for (other_thread &o : t.others) {
        if (o.thread.get_id() == std::this_thread::get_id())
            return &o;
    }
    return nullptr;
}

// Lets o run until it ends or waits for the mutex; called with `turns` held.
void run_until_it_stops(threads_state &t, std::unique_lock<std::mutex> &held, other_thread &o)
{
    o.phase = other_thread::running;
    t.turned.notify_all();
    t.turned.wait(held, [&o] { return o.phase != other_thread::running; });
}

state &sys_state()
{
    static state s;
    return s;
}

// ---- Other processes and signals ----

// Whether a lock on path, exclusive or shared, would be refused: by one the
// process under test holds through another descriptor (flock locks of two
// descriptions conflict even within one process), or by a rival's.
bool lock_conflicts(const std::string &path, bool exclusive, int own_fd, const rival_state *self)
{
    const state &s = sys_state();
    for (const auto &[fd, l] : s.locks) {
        if (fd != own_fd && l.path == path && (exclusive || l.exclusive))
            return true;
    }
    for (const rival_state &o : s.rivals) {
        if (&o != self && o.phase == rival_state::holding && o.r.path == path && (exclusive || o.r.exclusive))
            return true;
    }
    return false;
}

void let_go(rival_state &o)
{
    o.phase = rival_state::done;
    o.r.finish();
}

// Rivals take their turns as far as the locks and the clock let them.
void progress_rivals()
{
    state &s = sys_state();
    for (bool moved = true; moved;) {
        moved = false;
        for (rival_state &o : s.rivals) {
            if (o.phase == rival_state::waiting && !lock_conflicts(o.r.path, o.r.exclusive, -1, &o)) {
                o.phase = rival_state::holding;
                o.since = s.now;
                o.r.start();
                moved = true;
            }
            if (o.phase == rival_state::holding && o.r.hold_ms >= 0 && s.now >= o.since + o.r.hold_ms) {
                let_go(o);
                moved = true;
            }
        }
    }
}

// The process ends on sig, as its default action has it; the kernel then
// drops every lock it held.
void end_process(int sig, size_t at)
{
    state &s = sys_state();
    s.killed_by = sig;
    s.killed_at = at;
    s.locks.clear();
}

// Starts the threads due before call n, each running until it ends or waits.
void start_threads(size_t n)
{
    threads_state &t = threads();
    std::unique_lock<std::mutex> held(t.turns);
    for (other_thread &o : t.others) {
        if (o.phase != other_thread::coming || o.arrives > n)
            continue;
        o.phase = other_thread::running;
        o.thread = std::thread([&t, &o] {
            {
                std::unique_lock<std::mutex> wait_turn(t.turns);
                t.turned.wait(wait_turn, [&o] { return o.thread.joinable(); });
            }
            o.body();
            const std::lock_guard<std::mutex> end(t.turns);
            o.phase = other_thread::done;
            t.turned.notify_all();
        });
        t.turned.notify_all();
        t.turned.wait(held, [&o] { return o.phase != other_thread::running; });
    }
}

// What happens just before the call numbered n.
void arrive(size_t n)
{
    state &s = sys_state();
    for (const planned_signal &p : s.signals) {
        if (p.before_call != n || s.killed_by != 0)
            continue;
        if (sigismember(&s.mask, p.sig) == 1)
            s.pending.insert(p.sig);
        else
            end_process(p.sig, n);
    }
    for (rival_state &o : s.rivals) {
        if (o.phase == rival_state::coming && o.r.arrives <= n)
            o.phase = rival_state::waiting;
    }
    progress_rivals();
    start_threads(n);
}

// Counts and records the call and tells whether an injected fault fires;
// sets errno if so. In a process that has ended, every call fails.
bool faulted(op what, std::string_view path = {}, unsigned long request = 0, bool on_stream = false)
{
    state &s = sys_state();
    // No command makes a fraction of this many calls: it is caught in a loop.
    if (s.journal.size() >= 1000000) {
        std::fprintf(stderr, "sim: a million calls through the seam; the code under test does not stop\n");
        std::abort();
    }
    arrive(s.journal.size() + 1);
    s.journal.push_back(call{what, std::string(path), request, on_stream});
    const int n = ++s.calls[static_cast<size_t>(what)];
    if (s.killed_by != 0) {
        errno = EIO;
        return true;
    }
    auto [first, last] = s.faults.equal_range(what);
    for (auto it = first; it != last; ++it) {
        if (it->second.nth == n) {
            errno = it->second.err;
            return true;
        }
    }
    return false;
}

node *find(const std::string &path)
{
    auto it = sys_state().nodes.find(path);
    return it == sys_state().nodes.end() ? nullptr : &it->second;
}

open_file *find_fd(int fd)
{
    auto it = sys_state().fds.find(fd);
    return it == sys_state().fds.end() ? nullptr : &it->second;
}

int fail_with(int err)
{
    errno = err;
    return -1;
}

std::string_view path_of(int fd)
{
    open_file *f = find_fd(fd);
    return f == nullptr ? std::string_view{} : std::string_view{f->path};
}

// A device whose power was cut answers nothing any more.
bool dead(const node *n) { return n != nullptr && n->power.off; }

// How many bytes of a change of size bytes reach the medium: all of them,
// or, for the change that a planned cut interrupts, its first torn bytes.
size_t admit(power_state &p, size_t size)
{
    p.changes++;
    if (p.whole_left < 0)
        return size;
    if (p.whole_left > 0) {
        p.whole_left--;
        return size;
    }
    p.whole_left = -1;
    p.off = true;
    return std::min<size_t>(p.torn, size);
}

bool block_ok(const nand &n, uint64_t offset) { return n.erasesize != 0 && offset < n.size; }

ssize_t nand_read(nand &n, open_file &f, void *buf, size_t count)
{
    if (f.pos >= n.size)
        return 0;
    const size_t take = std::min<uint64_t>(count, n.size - f.pos);
    std::memcpy(buf, n.data.data() + f.pos, take);
    f.pos += take;
    return static_cast<ssize_t>(take);
}

// Page program, as the kernel takes it: offset and length in whole
// sub-pages (512 bytes, or the page if smaller), a write across the end of
// the device cut short there, and like NAND cells it can only clear bits. A
// page takes one program after an erase; a second one is counted.
ssize_t nand_write(node &nd, open_file &f, const void *buf, size_t count)
{
    nand &n = nd.flash;
    const uint32_t subpage = std::min<uint32_t>(512, n.writesize);
    if (f.pos % subpage != 0 || count % subpage != 0)
        return fail_with(EINVAL);
    if (f.pos >= n.size)
        return fail_with(ENOSPC);
    const uint64_t end = std::min<uint64_t>(f.pos + count, n.size);
    const auto *src = static_cast<const uint8_t *>(buf);
    for (uint64_t at = f.pos; at < end;) {
        const uint64_t page = at / n.writesize;
        const uint64_t upto = std::min<uint64_t>(end, (page + 1) * n.writesize);
        if (n.dirty[page])
            n.reprograms++;
        n.dirty[page] = true;
        n.programs++;
        const size_t lands = admit(nd.power, upto - at);
        for (size_t i = 0; i < lands; i++)
            n.data[at + i] &= src[at - f.pos + i];
        if (nd.power.off)
            return fail_with(EIO);
        at = upto;
    }
    const uint64_t done = end - f.pos;
    f.pos = end;
    return static_cast<ssize_t>(done);
}

int nand_ioctl(node &nd, unsigned long request, void *arg)
{
    nand &n = nd.flash;
    switch (request) {
    case MEMGETINFO: {
        mtd_info_user info{};
        info.type = MTD_NANDFLASH;
        info.flags = MTD_WRITEABLE;
        info.size = n.size;
        info.erasesize = n.claimed_erasesize.value_or(n.erasesize);
        info.writesize = n.claimed_writesize.value_or(n.writesize);
        info.oobsize = 64;
        std::memcpy(arg, &info, sizeof info);
        return 0;
    }
    case MEMGETBADBLOCK: {
        long long offset;
        std::memcpy(&offset, arg, sizeof offset);
        if (offset < 0 || !block_ok(n, static_cast<uint64_t>(offset)))
            return fail_with(EINVAL);
        return n.bad.count(static_cast<uint32_t>(offset / n.erasesize)) != 0 ? 1 : 0;
    }
    case MEMERASE: {
        erase_info_user erase;
        std::memcpy(&erase, arg, sizeof erase);
        if (erase.length == 0)
            return 0; // the kernel takes an empty erase as done
        if (erase.start % n.erasesize != 0 || erase.length % n.erasesize != 0 ||
            uint64_t{erase.start} + erase.length > n.size)
            return fail_with(EINVAL);
        for (uint32_t at = erase.start; at < erase.start + erase.length; at += n.erasesize) {
            if (n.bad.count(at / n.erasesize) != 0)
                return fail_with(EIO);
            // An interrupted erase leaves the start of the block erased and
            // the rest as it was; a page only partly erased stays dirty.
            const size_t lands = admit(nd.power, n.erasesize);
            std::fill_n(n.data.begin() + at, lands, 0xFF);
            std::fill_n(n.dirty.begin() + at / n.writesize, lands / n.writesize, false);
            if (nd.power.off)
                return fail_with(EIO);
            n.erases++;
        }
        return 0;
    }
    default:
        return fail_with(ENOTTY);
    }
}

// Buffered stream data reaches the file here.
int flush_pending(sys::stream *s)
{
    if (s->pending.empty())
        return 0;
    node *n = find(s->path);
    if (n == nullptr || dead(n))
        return fail_with(EIO);
    bytes &c = n->contents;
    const size_t lands = admit(n->power, s->pending.size());
    if (c.size() < s->pending_at + lands)
        c.resize(s->pending_at + lands);
    std::copy_n(s->pending.begin(), lands, c.begin() + static_cast<ptrdiff_t>(s->pending_at));
    s->pending.clear();
    return n->power.off ? fail_with(EIO) : 0;
}

} // namespace

void reset()
{
    (void)join_threads();
    threads().others.clear();
    state &s = sys_state();
    for (sys::stream *st : s.streams)
        delete st;
    // Blocks still allocated stay valid (the partition table may hold them);
    // they are only no longer counted.
    s = state{};
    sigemptyset(&s.mask);
}

void add_file(const std::string &path, bytes contents)
{
    node n;
    n.contents = std::move(contents);
    sys_state().nodes[path] = std::move(n);
}

void build_emmc_marker(const std::string &path) { sys_state().emmc_marker = path; }

void add_file(const std::string &path, std::string_view text) { add_file(path, bytes(text.begin(), text.end())); }

void add_unreadable(const std::string &path)
{
    add_file(path);
    sys_state().nodes[path].unreadable = true;
}

nand &add_nand(const std::string &path, uint32_t size, uint32_t erasesize, uint32_t writesize,
               std::set<uint32_t> bad_blocks)
{
    node n;
    n.is_nand = true;
    n.flash.size = size;
    n.flash.erasesize = erasesize;
    n.flash.writesize = writesize;
    n.flash.bad = std::move(bad_blocks);
    n.flash.data.assign(size, 0xFF);
    n.flash.dirty.assign(writesize == 0 ? 0 : size / writesize, false);
    return (sys_state().nodes[path] = std::move(n)).flash;
}

void remove(const std::string &path) { sys_state().nodes.erase(path); }

bool exists(const std::string &path) { return find(path) != nullptr; }

bytes &file(const std::string &path)
{
    node *n = find(path);
    if (n == nullptr || n->is_nand)
        throw std::logic_error("no simulated file " + path);
    return n->contents;
}

nand &flash(const std::string &path)
{
    node *n = find(path);
    if (n == nullptr || !n->is_nand)
        throw std::logic_error("no simulated NAND " + path);
    return n->flash;
}

void fail(op what, int nth, int err) { sys_state().faults.emplace(what, fault{nth, err}); }

const std::vector<call> &journal() { return sys_state().journal; }

void cut_power(const std::string &path, int whole, uint32_t torn)
{
    node *n = find(path);
    if (n == nullptr)
        throw std::logic_error("no simulated device " + path);
    n->power.whole_left = whole;
    n->power.torn = torn;
}

int changes(const std::string &path)
{
    node *n = find(path);
    if (n == nullptr)
        throw std::logic_error("no simulated device " + path);
    return n->power.changes;
}

int calls(op what) { return sys_state().calls[static_cast<size_t>(what)]; }

int open_fds() { return static_cast<int>(sys_state().fds.size()); }
int open_streams() { return static_cast<int>(sys_state().streams.size()); }
int live_allocs() { return static_cast<int>(sys_state().allocs.size()); }

std::string take_output()
{
    std::string out;
    std::swap(out, sys_state().output);
    return out;
}

void add_rival(rival r) { sys_state().rivals.push_back(rival_state{std::move(r)}); }

bool settle_rivals()
{
    state &s = sys_state();
    for (rival_state &o : s.rivals) {
        if (o.phase == rival_state::coming)
            o.phase = rival_state::waiting;
    }
    for (;;) {
        progress_rivals();
        rival_state *next = nullptr;
        auto ends = [](const rival_state &o) { return o.r.hold_ms < 0 ? LLONG_MAX : o.since + o.r.hold_ms; };
        for (rival_state &o : s.rivals) {
            if (o.phase == rival_state::holding && (next == nullptr || ends(o) < ends(*next)))
                next = &o;
        }
        if (next == nullptr)
            break;
        if (next->r.hold_ms >= 0)
            s.now = std::max(s.now, ends(*next));
        let_go(*next);
    }
    return std::all_of(s.rivals.begin(), s.rivals.end(),
                       [](const rival_state &o) { return o.phase == rival_state::done; });
}

long long now_ms() { return sys_state().now; }

void short_read(int nth, size_t count) { sys_state().short_reads[nth] = count; }

void add_thread(size_t arrives, std::function<void()> body)
{
    threads().others.push_back(other_thread{arrives, std::move(body), other_thread::coming, std::thread{}});
}

bool join_threads()
{
    // Those due after the last call the process made start now.
    start_threads(SIZE_MAX);
    threads_state &t = threads();
    bool all_ended = true;
    for (other_thread &o : t.others) {
        if (o.phase == other_thread::coming || o.phase == other_thread::waiting)
            all_ended = false;
        if (o.phase != other_thread::waiting && o.thread.joinable())
            o.thread.join();
    }
    return all_ended;
}

void send_signal(int sig, size_t before_call) { sys_state().signals.push_back(planned_signal{sig, before_call}); }
void set_signal_mask(const sigset_t &mask) { sys_state().mask = mask; }
sigset_t signal_mask() { return sys_state().mask; }
std::set<int> pending_signals() { return sys_state().pending; }
int killed_by() { return sys_state().killed_by; }
size_t killed_at() { return sys_state().killed_at; }

} // namespace otanote::sim

// ---- The seam, as the simulation answers it ---------------------------------

namespace otanote::sys {

using namespace otanote::sim;

int open(const char *path, int flags)
{
    if (faulted(op::open, path))
        return -1;
    node *n = find(path);
    if (n == nullptr)
        return fail_with(ENOENT);
    if (dead(n))
        return fail_with(EIO);
    if (n->unreadable)
        return fail_with(EACCES);
    state &s = sys_state();
    const int fd = s.next_fd++;
    s.fds[fd] = open_file{path, flags, 0};
    return fd;
}

int close(int fd)
{
    state &s = sys_state();
    const std::string path(path_of(fd));
    if (s.fds.erase(fd) == 0)
        return fail_with(EBADF);
    s.locks.erase(fd); // the last descriptor of a description lets its lock go
    // Like close(2), the descriptor is gone even when the call reports an error.
    if (faulted(op::close, path))
        return -1;
    return dead(find(path)) ? fail_with(EIO) : 0;
}

ssize_t read(int fd, void *buf, size_t count)
{
    if (faulted(op::read, path_of(fd)))
        return -1;
    open_file *f = find_fd(fd);
    if (f == nullptr || (f->flags & O_ACCMODE) == O_WRONLY)
        return fail_with(EBADF);
    node *n = find(f->path);
    if (n == nullptr || dead(n))
        return fail_with(EIO);
    if (n->is_nand) {
        const auto cut = sys_state().short_reads.find(sys_state().calls[static_cast<size_t>(op::read)]);
        return nand_read(n->flash, *f, buf,
                         cut == sys_state().short_reads.end() ? count : std::min(count, cut->second));
    }
    const bytes &c = n->contents;
    if (f->pos >= c.size())
        return 0;
    const size_t take = std::min<uint64_t>(count, c.size() - f->pos);
    std::memcpy(buf, c.data() + f->pos, take);
    f->pos += take;
    return static_cast<ssize_t>(take);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    if (faulted(op::write, path_of(fd)))
        return -1;
    open_file *f = find_fd(fd);
    if (f == nullptr || (f->flags & O_ACCMODE) == O_RDONLY)
        return fail_with(EBADF);
    node *n = find(f->path);
    if (n == nullptr || dead(n))
        return fail_with(EIO);
    if (n->is_nand)
        return nand_write(*n, *f, buf, count);
    bytes &c = n->contents;
    const size_t lands = admit(n->power, count);
    if (c.size() < f->pos + lands)
        c.resize(f->pos + lands);
    std::copy_n(static_cast<const uint8_t *>(buf), lands, c.begin() + static_cast<ptrdiff_t>(f->pos));
    if (n->power.off)
        return fail_with(EIO);
    f->pos += count;
    return static_cast<ssize_t>(count);
}

off_t lseek(int fd, off_t offset, int whence)
{
    if (faulted(op::seek, path_of(fd)))
        return -1;
    open_file *f = find_fd(fd);
    if (f == nullptr)
        return fail_with(EBADF);
    if (dead(find(f->path)))
        return fail_with(EIO);
    if (whence != SEEK_SET || offset < 0)
        return fail_with(EINVAL);
    // An MTD device has no holes to seek into: past its end is refused.
    const node *n = find(f->path);
    if (n != nullptr && n->is_nand && static_cast<uint64_t>(offset) > n->flash.size)
        return fail_with(EINVAL);
    f->pos = static_cast<uint64_t>(offset);
    return offset;
}

int ioctl(int fd, unsigned long request, void *arg)
{
    if (faulted(op::ioctl, path_of(fd), request))
        return -1;
    open_file *f = find_fd(fd);
    if (f == nullptr)
        return fail_with(EBADF);
    node *n = find(f->path);
    if (dead(n))
        return fail_with(EIO);
    if (n == nullptr || !n->is_nand)
        return fail_with(ENOTTY);
    if (request == MEMERASE && (f->flags & O_ACCMODE) == O_RDONLY)
        return fail_with(EPERM);
    return nand_ioctl(*n, request, arg);
}

int fstat(int fd, struct stat *st)
{
    if (faulted(op::fstat, path_of(fd)))
        return -1;
    open_file *f = find_fd(fd);
    if (f == nullptr)
        return fail_with(EBADF);
    node *n = find(f->path);
    if (dead(n))
        return fail_with(EIO);
    *st = {};
    st->st_mode = n != nullptr && n->is_nand ? (S_IFCHR | 0600) : (S_IFREG | 0644);
    st->st_size = n != nullptr && !n->is_nand ? static_cast<off_t>(n->contents.size()) : 0;
    return 0;
}

// A write through a descriptor has reached the simulated medium already:
// only a fault or a dead device can make the sync fail.
int fdsync(int fd)
{
    if (faulted(op::flush, path_of(fd)))
        return -1;
    open_file *f = find_fd(fd);
    if (f == nullptr)
        return fail_with(EBADF);
    return dead(find(f->path)) ? fail_with(EIO) : 0;
}

int flock(int fd, int operation)
{
    if (faulted(op::lock, path_of(fd)))
        return -1;
    open_file *f = find_fd(fd);
    if (f == nullptr)
        return fail_with(EBADF);
    state &s = sys_state();
    if ((operation & LOCK_UN) != 0) {
        s.locks.erase(fd);
        return 0;
    }
    const bool exclusive = (operation & LOCK_EX) != 0;
    if (lock_conflicts(f->path, exclusive, fd, nullptr)) {
        if ((operation & LOCK_NB) == 0)
            throw std::logic_error("flock would wait with nobody to let go: " + f->path);
        return fail_with(EWOULDBLOCK);
    }
    s.locks[fd] = held_lock{f->path, exclusive};
    return 0;
}

int signal_mask(int how, const sigset_t *set, sigset_t *old)
{
    if (faulted(op::sigmask))
        return -1;
    state &s = sys_state();
    if (old != nullptr)
        *old = s.mask;
    if (set != nullptr && how == SIG_SETMASK) {
        s.mask = *set;
    } else if (set != nullptr) {
        if (how != SIG_BLOCK && how != SIG_UNBLOCK)
            return fail_with(EINVAL);
        for (int sig = 1; sig < NSIG; sig++) {
            if (sigismember(set, sig) == 1)
                (void)(how == SIG_BLOCK ? sigaddset(&s.mask, sig) : sigdelset(&s.mask, sig));
        }
    }
    // A pending signal that is no longer blocked is delivered before the
    // call returns.
    for (const int sig : s.pending) {
        if (sigismember(&s.mask, sig) == 0) {
            s.pending.erase(sig);
            end_process(sig, s.journal.size());
            break;
        }
    }
    return 0;
}

void lock_threads()
{
    threads_state &t = threads();
    std::unique_lock<std::mutex> held(t.turns);
    const auto me = std::this_thread::get_id();
    if (t.depth > 0 && t.owner != me) {
        other_thread *self = this_other(t);
        if (self == nullptr) // the process under test never waits: it runs the others
            throw std::logic_error("the threads' mutex is held by a thread that cannot run");
        self->phase = other_thread::waiting;
        t.turned.notify_all();
        t.turned.wait(held, [&t, self] { return t.depth == 0 && self->phase == other_thread::running; });
    }
    t.owner = me;
    t.depth++;
}

void unlock_threads()
{
    threads_state &t = threads();
    std::unique_lock<std::mutex> held(t.turns);
    if (t.depth == 0 || t.owner != std::this_thread::get_id())
        throw std::logic_error("the threads' mutex let go by a thread that does not hold it");
    if (--t.depth > 0)
        return;
    t.owner = {};
    for (other_thread &o : t.others) {
        if (o.phase == other_thread::waiting)
            run_until_it_stops(t, held, o);
    }
}

long long clock_ms()
{
    (void)faulted(op::clock);
    return sys_state().now;
}

void sleep_ms(unsigned ms)
{
    if (!faulted(op::sleep))
        sys_state().now += ms;
}

const char *emmc_marker() { return sys_state().emmc_marker.c_str(); }

int access(const char *path, int mode)
{
    (void)mode;
    if (faulted(op::access, path))
        return -1;
    return find(path) != nullptr ? 0 : fail_with(ENOENT);
}

stream *fopen(const char *path, const char *mode)
{
    if (faulted(op::open, path, 0, true))
        return nullptr;
    const std::string_view m(mode);
    node *n = find(path);
    if (dead(n)) {
        errno = EIO;
        return nullptr;
    }
    if (n != nullptr && n->unreadable) {
        errno = EACCES;
        return nullptr;
    }
    if (m.front() == 'w') {
        add_file(path); // creates, or truncates what was there
    } else if (n == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    auto *s = new stream{};
    s->path = path;
    s->can_read = m.front() == 'r' || m.find('+') != std::string_view::npos;
    s->can_write = m.front() == 'w' || m.find('+') != std::string_view::npos;
    sys_state().streams.insert(s);
    return s;
}

size_t fread(void *buf, size_t size, size_t count, stream *s)
{
    if (!s->can_read || faulted(op::read, s->path, 0, true))
        return 0;
    node *n = find(s->path);
    if (n == nullptr)
        return 0;
    if (dead(n)) {
        errno = EIO;
        return 0;
    }
    const bytes &c = n->contents;
    const size_t avail = s->pos < c.size() ? c.size() - s->pos : 0;
    const size_t items = size == 0 ? 0 : std::min(count, avail / size);
    if (items != 0) // an empty file has no data() to copy from
        std::memcpy(buf, c.data() + s->pos, items * size);
    s->pos += std::min(avail, count * size); // a short read consumes what was there
    return items;
}

size_t fwrite(const void *buf, size_t size, size_t count, stream *s)
{
    if (!s->can_write) {
        errno = EBADF;
        return 0;
    }
    if (faulted(op::write, s->path, 0, true))
        return 0;
    if (dead(find(s->path))) {
        errno = EIO;
        return 0;
    }
    if (s->pending.empty())
        s->pending_at = s->pos;
    const auto *p = static_cast<const uint8_t *>(buf);
    s->pending.insert(s->pending.end(), p, p + size * count);
    s->pos += size * count;
    return count;
}

int fsync(stream *s)
{
    if (faulted(op::flush, s->path, 0, true))
        return -1;
    return flush_pending(s);
}

int fclose(stream *s)
{
    state &st = sys_state();
    st.streams.erase(s);
    std::unique_ptr<stream> owned(s); // the stream is gone whatever happens
    if (!s->pending.empty() && (faulted(op::flush, s->path, 0, true) || flush_pending(s) != 0))
        return EOF;
    if (faulted(op::close, s->path, 0, true))
        return EOF;
    if (dead(find(s->path))) {
        errno = EIO;
        return EOF;
    }
    return 0;
}

void *alloc(size_t size)
{
    if (faulted(op::alloc))
        return nullptr;
    void *p = std::malloc(size == 0 ? 1 : size);
    sys_state().allocs.insert(p);
    return p;
}

void release(void *p)
{
    if (p == nullptr)
        return;
    sys_state().allocs.erase(p);
    std::free(p);
}

void vprint(const char *format, va_list args)
{
    if (sys_state().killed_by != 0)
        return; // the process has ended
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return;
    std::string buf(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(buf.data(), buf.size(), format, args);
    buf.resize(static_cast<size_t>(n));
    sys_state().output += buf;
}

} // namespace otanote::sys

// A simulated device for the unit tests, linked in place of src/sys/posix.cpp.
// It knows plain files (with contents, or present but unreadable) and MTD
// NAND character devices (size, erase block, page, bad blocks), behaving as
// the kernel does where the tool relies on it: erased bytes read 0xFF, an
// erase clears whole blocks, writes come in whole sub-pages, a page takes one
// program after an erase and programming only clears bits (checked against
// nandsim by tests/system/probe). Any call can be made to fail, and the simulation
// counts what is open and allocated. Another process can take its flock
// lock on a device at any call, and a signal can arrive at any call.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace otanote::sim {

using bytes = std::vector<uint8_t>;

enum class op { open, read, write, seek, ioctl, fstat, flush, close, alloc, access, lock, sigmask, clock, sleep };
constexpr int op_count = 14;

struct nand {
    uint32_t size = 0;
    uint32_t erasesize = 0;
    uint32_t writesize = 0;
    std::set<uint32_t> bad;  // block numbers within this device
    bytes data;              // size bytes, 0xFF when erased
    std::vector<bool> dirty; // per page: programmed since its last erase
    int erases = 0;          // MEMERASE calls that erased a block
    int programs = 0;        // pages programmed
    int reprograms = 0;      // pages programmed twice without an erase
    // What MEMGETINFO says, when a driver says other than the chip is.
    std::optional<uint32_t> claimed_erasesize;
    std::optional<uint32_t> claimed_writesize;
};

// Empties the whole simulated system: files, devices, faults, counters, output.
void reset();

// The path whose existence marks eMMC, as a build with OTANOTE_EMMC_MARKER
// names it; "/proc/inand" after reset(), as the default build.
void build_emmc_marker(const std::string &path);

// A plain file (or device node read as a file, such as "/dev/misc").
void add_file(const std::string &path, bytes contents = {});
void add_file(const std::string &path, std::string_view text);
// A file that exists but whose open fails with EACCES.
void add_unreadable(const std::string &path);
// A NAND MTD character device, fully erased.
nand &add_nand(const std::string &path, uint32_t size, uint32_t erasesize, uint32_t writesize,
               std::set<uint32_t> bad_blocks = {});
void remove(const std::string &path);

bool exists(const std::string &path);
bytes &file(const std::string &path); // contents of a plain file
nand &flash(const std::string &path); // state of a NAND device

// The nth call (1-based, counted from reset) of kind what fails with err.
void fail(op what, int nth, int err);
// The nth read (counted as fail() counts), on a NAND device, returns only
// its first count bytes, as
// read(2) may; the simulation otherwise always gives all that was asked.
void short_read(int nth, size_t count);
int calls(op what);

// One call through the seam, in the order made: its kind, the path it worked
// on (empty for the heap, or for a descriptor or stream the simulation does
// not know), for an ioctl the request code, and whether it was made on a
// stream.
struct call {
    op what;
    std::string path;
    unsigned long request = 0;
    bool stream = false; // made on a buffered stream
};
// Every call since the last reset, faulted or not.
const std::vector<call> &journal();

// A power cut on the device at path (a NAND device, or a file such as
// "/dev/misc"). Changes are counted per device: on NAND one block erased or
// one page programmed, on a file one write() or one flush of stream data.
// From this call on, the next `whole` changes reach the medium whole; the one
// after them is interrupted when its first `torn` bytes have landed (that
// much of the block erased, of the page programmed, of the data written).
// From then on every call on the device fails with EIO and nothing more
// reaches it, as if the process had died with the power.
void cut_power(const std::string &path, int whole, uint32_t torn = 0);
// Changes attempted on the device at path since it was added.
int changes(const std::string &path);

// What is held right now: a test ends with all three at zero.
int open_fds();
int open_streams();
int live_allocs();

// Everything printed since the last reset or take_output().
std::string take_output();

// ---- Other processes, the clock and signals ----

// Another process that works on the device at path under its own flock(2)
// lock. It turns up just before the process under test makes call number
// `arrives` (1-based, counted as in the journal), takes its lock as soon as
// no lock of the process under test conflicts with it, runs `start`, keeps
// the lock for `hold_ms` of simulated time (negative: until settle_rivals),
// then runs `finish` and lets go. Its work changes the medium directly.
struct rival {
    std::string path;
    bool exclusive = true;
    size_t arrives = 1;
    int hold_ms = 0;
    std::function<void()> start = [] {};
    std::function<void()> finish = [] {};
};
void add_rival(rival r);
// The end of the test: time runs on until every rival has had its turn.
// false when one still cannot get its lock.
bool settle_rivals();

// Another thread of the process under test, which runs body. It starts just
// before the process makes call number `arrives` (counted as in the
// journal), and runs alone: the process goes on once the thread has ended
// or waits for the threads' mutex (sys::lock_threads) that the process
// holds; when the process lets go of the mutex the thread runs on to its
// end before the process goes on. The mutex's calls are not in the journal.
void add_thread(size_t arrives, std::function<void()> body);
// The end of the test: false when a thread never got to run to its end.
bool join_threads();

// Simulated milliseconds: the clock moves only when the process sleeps.
long long now_ms();

// The signal sig is sent to the process under test just before its call
// number before_call. Blocked, it waits until the mask lets it through;
// then it ends the process as SIGTERM and SIGINT do by default (a stop
// signal is taken the same way: the process does no more while stopped):
// nothing the process does afterwards reaches a device or the output, and
// its calls fail with EIO (the code under test still unwinds, so leaks
// still show).
void send_signal(int sig, size_t before_call);
void set_signal_mask(const sigset_t &mask); // as the caller left it
sigset_t signal_mask();
std::set<int> pending_signals();
int killed_by();    // the signal that ended the process, or 0
size_t killed_at(); // the call during which it ended

} // namespace otanote::sim

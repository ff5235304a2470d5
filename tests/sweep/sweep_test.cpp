// Every command on every medium, with each call it makes failing in turn.
// Whatever fails, the run must say so with a whole failure chain, release
// everything it took, and leave on the medium only the old record, the new
// one, or (on NAND, once the erase has begun) erased blocks.
#include "tests/sim/sweep_media.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

namespace otanote::test {
namespace {

const std::string get_failed = "get_bootloader_message failed!";
const std::string set_failed = "set_bootloader_message failed!";

// One command of the sweep: a command line of the tool, or a record edit of
// the library called as a program would call it, after loading the table.
struct command {
    const char *name;
    std::vector<std::string> args; // the tool's words; empty for an edit
    std::function<int()> edit;     // the library call otherwise
    // What success does to the record; empty for a command that only reads.
    std::function<void(bootloader_message &)> change;
    const char *own_line = nullptr; // last line of a failed tool run
};

int slot_out; // get_bootinfo_active_slot's answer
constexpr int slot_unset = -7;

// A record edit of the library, with what it does to the record.
command library_edit(const char *name)
{
    const record_edit &e = record_edit_named(name);
    return {e.name, {}, e.call, e.change};
}

const command commands[] = {
    {"write",
     {"write", new_url},
     {},
     [](bootloader_message &m) { change_write(m, new_url); },
     "set otapath : write failed!"},
    {"read", {"read"}, {}, {}, "get otapath failed!"},
    {"clean", {"clean"}, {}, change_clean, "clean otapath failed!"},
    library_edit("set_recovery_command"),
    library_edit("clear_recovery_command"),
    library_edit("set_active_slot(1)"),
    {"get_bootinfo_active_slot", {}, [] { return get_bootinfo_active_slot(&slot_out); }, {}},
};

constexpr medium media[] = {medium::emmc, medium::nand, medium::nand_bad, medium::nand_block};

bool starts_with(const std::string &s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Lines that every run prints on its way, failing or not.
bool progress(const std::string &l)
{
    return l == "nand device!" || l == "emmc device!" || starts_with(l, "buff:") ||
           starts_with(l, "nand read find good block offset:") ||
           starts_with(l, "nand write find good block offset:") || starts_with(l, "Skipping bad block at ") ||
           starts_with(l, "mtd: not erasing bad block at ") || l.find("<------------>") != std::string::npos;
}

// Calls whose failure cannot change the result: the run must go on as if
// nothing had failed.
// - Closing a descriptor. The tool holds descriptors only on "/proc/mtd",
//   which it reads, on MTD character devices, whose write() returns once
//   the page is programmed, and on the node it locks: nothing waits for the
//   close, so the tool ignores its result. The eMMC stream is not among
//   them: its close may flush.
// - The "/proc/inand" probe on NAND: the file is absent there, and a probe
//   that fails for another reason means the same. On eMMC the same holds for
//   an edit's first probe, by which it finds the node to lock: taken for
//   NAND, it finds no misc in the table, and the store's read, which probes
//   again, locks "/dev/misc" in the edit's stead until the edit ends.
// - Opening the node to lock (the open right before the lock) when the node
//   is not there: the run goes on unlocked and the store reports the node
//   missing. Any other error of that open is a failure.
// - The lock, when the kernel has no file locking or the file cannot be
//   locked: nobody else can hold the lock either.
// - "/proc/mtd" on eMMC: the eMMC store has no use for the table, and the
//   load prints its failure line all the same.
bool harmless(const std::vector<sim::call> &calls, size_t i, int nth, int err, const command &cmd, medium m)
{
    const sim::call &c = calls[i];
    if (c.what == sim::op::lock)
        return err == ENOSYS || err == EOPNOTSUPP;
    if (c.what == sim::op::close)
        return !c.stream;
    if (c.what == sim::op::access)
        return m != medium::emmc || (cmd.change && nth == 1);
    if (c.what == sim::op::open && i + 1 < calls.size() && calls[i + 1].what == sim::op::lock)
        return err == ENOENT;
    return m == medium::emmc && c.path == "/proc/mtd";
}

// The errors each call may end with; pthread_sigmask cannot fail with the
// arguments the tool gives it.
std::vector<int> errors_for(sim::op what)
{
    if (what == sim::op::open)
        return {EIO, ENOENT, EACCES};
    if (what == sim::op::alloc)
        return {ENOMEM};
    if (what == sim::op::lock)
        return {ENOLCK, ENOSYS, EOPNOTSUPP};
    if (what == sim::op::sigmask)
        return {};
    return {EIO};
}

const char *op_name(sim::op what)
{
    static const char *const names[] = {"open",  "read",  "write",  "seek", "ioctl",   "fstat", "flush",
                                        "close", "alloc", "access", "lock", "sigmask", "clock", "sleep"};
    return names[static_cast<size_t>(what)];
}

class sweep : public on_medium {
protected:
    std::set<uint32_t> bad() const { return bad_of(m_); }

    // The medium after a successful run of c.
    sim::bytes expected_after(const command &c, const sim::bytes &before) const
    {
        if (!c.change)
            return before;
        bootloader_message rec = old_record();
        c.change(rec);
        return m_ == medium::emmc ? emmc_image(rec) : nand_after_write(before, bad(), rec);
    }

    static result exec(const command &c)
    {
        slot_out = slot_unset;
        return c.args.empty() ? run_call(c.edit) : run(c.args);
    }

    // A failed run ends with the cause, the record operation that failed and
    // the command's own line.
    static void expect_chain(const command &c, const lines &out)
    {
        const size_t own = c.own_line != nullptr ? 1 : 0;
        ASSERT_GE(out.size(), 2 + own) << "no failure chain";
        if (own != 0) {
            EXPECT_EQ(out.back(), c.own_line);
        }
        const std::string &record_line = out[out.size() - 1 - own];
        if (c.change) {
            EXPECT_TRUE(record_line == get_failed || record_line == set_failed) << record_line;
        } else {
            EXPECT_EQ(record_line, get_failed);
        }
        EXPECT_FALSE(progress(out[out.size() - 2 - own])) << "no cause before " << record_line;
    }
};

TEST_F(sweep, every_call_fails_in_turn)
{
    std::printf("%-26s %-22s %6s %6s\n", "command", "medium", "calls", "runs");
    for (const medium m : media) {
        for (const command &c : commands) {
            SCOPED_TRACE(std::string(c.name) + " on " + name_of(m));

            // The clean run: what the command calls, prints and leaves.
            fresh();
            lay(m);
            const sim::bytes before = image();
            const result clean = exec(c);
            ASSERT_EQ(clean.status, 0);
            // With a control block, the clean run's medium is the new one
            // (tests/unit/ab_test.cpp holds what the block becomes); a run
            // that fails between the record's page and the block's leaves
            // the new record without it.
            const bool block = m == medium::nand_block;
            const sim::bytes after = block ? image() : expected_after(c, before);
            sim::bytes after_without_block = after;
            if (block) {
                ASSERT_EQ(stored_control().size(), 32u);
                bootloader_control left{};
                std::memcpy(&left, stored_control().data(), sizeof left);
                EXPECT_EQ(boot_control_valid(&left), 1) << "the clean run lost the block";
                if (c.change) {
                    ASSERT_EQ(sim::flash(misc_dev).erases, static_cast<int>(nand_blocks));
                }
                std::fill_n(after_without_block.begin() + OTANOTE_CONTROL_OFFSET, page, 0xFF);
            }
            ASSERT_EQ(image(), after);
            const int slot_clean = slot_out;
            const std::vector<sim::call> calls = sim::journal();
            expect_released();

            int runs = 0;
            std::array<int, sim::op_count> nth{};
            for (size_t i = 0; i < calls.size(); i++) {
                const sim::call &call = calls[i];
                const int k = ++nth[static_cast<size_t>(call.what)];
                for (const int err : errors_for(call.what)) {
                    SCOPED_TRACE(std::string(op_name(call.what)) + " #" + std::to_string(k) + " (" + call.path +
                                 ") fails with " + std::strerror(err));
                    fresh();
                    lay(m);
                    sim::fail(call.what, k, err);
                    const result r = exec(c);
                    const sim::bytes &now = image();
                    runs++;

                    if (harmless(calls, i, k, err, c, m)) {
                        EXPECT_EQ(r.status, 0);
                        EXPECT_EQ(r.out, clean.out);
                        EXPECT_TRUE(now == after) << "medium differs from a clean run's";
                        EXPECT_EQ(slot_out, slot_clean);
                    } else {
                        EXPECT_EQ(r.status, 255);
                        expect_chain(c, r.out);
                        EXPECT_EQ(slot_out, slot_unset) << "answer given by a failed read";
                        if (call.path == "/proc/mtd") { // a NAND store without its table
                            EXPECT_NE(std::find(r.out.begin(), r.out.end(), "get misc mtd num failed!"), r.out.end());
                        }
                        if (call.path == "/dev/misc") { // the cause names the system's error
                            const std::string why = std::string("(") + std::strerror(err) + ")";
                            EXPECT_NE(std::find(r.out.begin(), r.out.end(), why), r.out.end()) << why;
                        }
                        const bool erased_part = m != medium::emmc && c.change && sim::flash(misc_dev).programs == 0 &&
                                                 nand_partly_erased(before, now, bad());
                        const bool record_only = block && c.change && now == after_without_block;
                        EXPECT_TRUE(now == before || now == after || erased_part || record_only)
                            << "medium holds neither record nor an erase left part way";
                    }
                    if (m != medium::emmc) {
                        EXPECT_EQ(sim::flash(misc_dev).reprograms, 0) << "page programmed twice without an erase";
                    }
                    expect_released();
                }
            }
            std::printf("%-26s %-22s %6zu %6d\n", c.name, name_of(m), calls.size(), runs);
        }
    }
}

} // namespace
} // namespace otanote::test

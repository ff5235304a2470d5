// Two processes, or two threads of one, on one record. Another process that
// takes the lock, or another thread that calls the library, turns up at
// each call of a command in turn and reads or writes the record: neither
// ever sees the other's work half done, no write is lost, and the command
// prints exactly what it prints alone.
#include "tests/sim/others.h"

#include <cstdio>

namespace otanote::test {
namespace {

const std::string rival_url = "http://rival.example/ota/c.swu";
constexpr int rival_hold_ms = 30;

const command commands[] = {
    write_command,
    read_command,
    set_active_slot_command,
    {"get_bootinfo_active_slot",
     {},
     [] {
         int slot = -1;
         return get_bootinfo_active_slot(&slot);
     },
     {}},
    set_message_command,
    // The media variants are public: called directly they lock as well.
    {"media variant set",
     {},
     [] {
         bootloader_message m = old_record();
         change_write(m, new_url);
         return sim::exists("/proc/inand") ? emmc_set_bootloader_message(&m) : nand_set_bootloader_message(&m);
     },
     [](bootloader_message &m) { change_write(m, new_url); }},
    {"media variant get",
     {},
     [] {
         bootloader_message m{};
         return sim::exists("/proc/inand") ? emmc_get_bootloader_message(&m) : nand_get_bootloader_message(&m);
     },
     {}},
};

bootloader_message changed(const command &c, bootloader_message m)
{
    if (c.change)
        c.change(m);
    return m;
}

bootloader_message rival_change(bootloader_message m)
{
    change_write(m, rival_url);
    return m;
}

class lock : public others {
protected:
    std::vector<bootloader_message> seen_; // what the other process read

    // Another process arriving before call number `arrives`: a writer reads
    // the record and erases, and programs its own when it lets go; a reader
    // only reads.
    void rival(bool writer, size_t arrives, int hold_ms = rival_hold_ms)
    {
        sim::add_rival({path_of(m_), writer, arrives, hold_ms,
                        [this, writer] {
                            seen_.push_back(stored());
                            if (writer && m_ != medium::emmc)
                                erase_all();
                        },
                        [this, writer] {
                            if (writer)
                                program(rival_change(seen_.back()));
                        }});
    }

    static std::string url_line(const std::string &url)
    {
        return "get otapath :" + url + "(" + std::to_string(url.size()) + ")";
    }

    void every_call(const command &c, medium m, const std::function<void()> &before_run);
};

bool same(const bootloader_message &a, const bootloader_message &b) { return to_bytes(a) == to_bytes(b); }

// Another process arriving at every call of c on m, as a writer and as a
// reader. before_run, if any, runs just before each run of c.
void lock::every_call(const command &c, medium m, const std::function<void()> &before_run)
{
    SCOPED_TRACE(std::string(c.name) + " on " + name_of(m));
    fresh();
    lay(m);
    if (before_run)
        before_run();
    const result alone = exec(c);
    ASSERT_EQ(alone.status, 0);
    // One lock per command, through one description: the edit's read and
    // write join it rather than lock again.
    EXPECT_EQ(sim::calls(sim::op::lock), 1);
    const size_t calls = sim::journal().size();
    expect_released();

    const bootloader_message old = old_record();
    int runs = 0, waits = 0;
    for (size_t at = 1; at <= calls + 1; at++) {
        for (const bool writer : {true, false}) {
            SCOPED_TRACE(std::string(writer ? "a writer" : "a reader") + " arrives at call " + std::to_string(at));
            fresh();
            lay(m);
            if (before_run)
                before_run();
            const sim::bytes &before = old_image(m);
            seen_.clear();
            rival(writer, at);
            const result r = exec(c);
            ASSERT_TRUE(sim::settle_rivals()) << "the other process never got the lock";
            runs++;
            waits += sim::calls(sim::op::sleep) != 0 ? 1 : 0;

            EXPECT_EQ(r.status, 0);
            // Waiting prints nothing; a read shows either record.
            lines want = alone.out;
            if (c.args == read_command.args && r.out.back() == url_line(rival_url))
                want.back() = url_line(rival_url);
            EXPECT_EQ(r.out, want);
            // Readers share the lock.
            if (!writer && !c.change) {
                EXPECT_EQ(sim::calls(sim::op::sleep), 0) << "a reader waited for a reader";
            }

            // The other process saw a whole record, the old one or this
            // command's, and the last writer built on the first.
            ASSERT_EQ(seen_.size(), 1u);
            const bool saw_old = same(seen_[0], old);
            EXPECT_TRUE(saw_old || (c.change && same(seen_[0], changed(c, old))))
                << "the other process read a record half written";
            bootloader_message last = changed(c, old);
            if (writer)
                last = saw_old ? changed(c, rival_change(old)) : rival_change(changed(c, old));
            const bool wrote = writer || c.change;
            EXPECT_TRUE(image() == (wrote ? image_of(last) : before)) << "a write was lost or mixed";
            if (m != medium::emmc) {
                EXPECT_EQ(sim::flash(misc_dev).reprograms, 0) << "page programmed twice without an erase";
            }
            expect_released();
        }
    }
    std::printf("%-26s %-22s %6zu %6d %6d\n", c.name, name_of(m), calls, runs, waits);
}

TEST_F(lock, another_process_at_every_call)
{
    std::printf("%-26s %-22s %6s %6s %6s\n", "command", "medium", "calls", "runs", "waits");
    for (const medium m : {medium::emmc, medium::nand, medium::nand_bad}) {
        for (const command &c : commands)
            every_call(c, m, {});
    }
}

// An edit finds the node to lock by its own probe of the medium, and the
// store probes again. When the edit's probe fails once on eMMC, the edit
// takes the board for NAND, whose misc the table lacks; the store's read
// then locks "/dev/misc" in the edit's stead, and keeps it until the edit's
// write is done.
TEST_F(lock, edit_whose_probe_answers_otherwise)
{
    for (const command &c : {write_command, set_active_slot_command})
        every_call(c, medium::emmc, [] { sim::fail(sim::op::access, 1, EIO); });
}

// Another thread of the process, arriving at every call of a command, reads
// the record or writes its own: its access waits for the command's, or
// comes before it, whole.
TEST_F(lock, another_thread_at_every_call)
{
#ifdef OTANOTE_EMULATOR_WITHOUT_THREADS
    GTEST_SKIP() << "this qemu-user cannot run a second thread";
#endif
    for (const medium m : {medium::emmc, medium::nand}) {
        for (const command &c : commands) {
            SCOPED_TRACE(std::string(c.name) + " on " + name_of(m));
            fresh();
            lay(m);
            ASSERT_EQ(exec(c).status, 0);
            const size_t calls = sim::journal().size();
            // A program loads the table before it starts threads that use
            // it: from the first probe of the medium on.
            size_t first = 1;
            while (first <= calls && sim::journal()[first - 1].what != sim::op::access)
                first++;
            expect_released();

            const bootloader_message old = old_record();
            for (size_t at = first; at <= calls + 1; at++) {
                for (const bool writer : {true, false}) {
                    SCOPED_TRACE(std::string(writer ? "a writer" : "a reader") + " thread starts at call " +
                                 std::to_string(at));
                    fresh();
                    lay(m);
                    bootloader_message seen{};
                    int status = -1;
                    sim::add_thread(at, [&seen, &status, writer] {
                        status = writer ? set_otapath(rival_url.c_str()) : get_bootloader_message(&seen);
                    });
                    const result r = exec(c);
                    EXPECT_EQ(r.status, 0);
                    ASSERT_TRUE(sim::join_threads()) << "the other thread never ran to its end";
                    EXPECT_EQ(status, 0);
                    if (!writer) {
                        EXPECT_TRUE(same(seen, old) || (c.change && same(seen, changed(c, old))))
                            << "the other thread read a record half written";
                    }
                    bootloader_message last = changed(c, old);
                    if (writer) {
                        const bool thread_first = image() == image_of(changed(c, rival_change(old)));
                        last = thread_first ? changed(c, rival_change(old)) : rival_change(changed(c, old));
                    }
                    const bool wrote = writer || c.change;
                    EXPECT_TRUE(image() == (wrote ? image_of(last) : old_image(m))) << "a write was lost or mixed";
                    if (m != medium::emmc) {
                        EXPECT_EQ(sim::flash(misc_dev).reprograms, 0) << "page programmed twice without an erase";
                    }
                    expect_released();
                }
            }
        }
    }
}

// A holder that does not let go within 10 s: the command fails with the
// lock's line and its chain, and leaves the record as it was. One that lets
// go in time only makes it wait.
TEST_F(lock, wait_is_bounded)
{
    const std::string timed_out = "lock /dev/mtd3 still taken by another process after 10 s!";
    struct wait_case {
        const char *name;
        const command &c;
        bool exclusive;
        int hold_ms;
        lines tail; // after the table lines; empty: the command succeeds
    };
    const wait_case cases[] = {
        {"read, a writer never lets go",
         read_command,
         true,
         -1,
         {"nand device!", timed_out, "get_bootloader_message failed!", "get otapath failed!"}},
        {"write, a writer never lets go",
         write_command,
         true,
         -1,
         {timed_out, "get_bootloader_message failed!", "set otapath : write failed!"}},
        {"write, a reader never lets go",
         write_command,
         false,
         -1,
         {timed_out, "get_bootloader_message failed!", "set otapath : write failed!"}},
        {"set_active_slot, a writer never lets go",
         set_active_slot_command,
         true,
         -1,
         {timed_out, "get_bootloader_message failed!"}},
        {"set_bootloader_message, a writer never lets go", set_message_command, true, -1, {"nand device!", timed_out}},
        {"read, a reader never lets go", read_command, false, -1, {}},
        {"write, a writer lets go just in time", write_command, true, 9995, {}},
    };
    for (const auto &w : cases) {
        SCOPED_TRACE(w.name);
        fresh();
        lay(medium::nand);
        const sim::bytes before = image();
        sim::add_rival({misc_dev, w.exclusive, 1, w.hold_ms});
        const long long start = sim::now_ms();
        const result r = exec(w.c);
        const long long waited = sim::now_ms() - start;
        if (w.tail.empty()) {
            EXPECT_EQ(r.status, 0);
            EXPECT_LT(waited, 10000);
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, concat({table_lines, w.tail}));
            EXPECT_GE(waited, 10000);
            EXPECT_LE(waited, 10010) << "waited on past the bound";
            EXPECT_TRUE(image() == before) << "the medium changed";
        }
        EXPECT_TRUE(sim::settle_rivals());
        expect_released();
    }
}

} // namespace
} // namespace otanote::test

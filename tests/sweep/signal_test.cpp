// A record write with a signal that ends or stops the process arriving
// before each of its calls in turn, the next signal of the list at each
// call. The signal still takes effect, but never between the erase and the
// program: the medium holds the old record or the new one, whole. The
// caller's signal mask comes back exactly.
#include "tests/sim/others.h"

#include <csignal>
#include <cstdio>

namespace otanote::test {
namespace {

const command commands[] = {
    write_command,
    set_active_slot_command,
    set_message_command,
};

// Those that end the process by default, those that stop it (a terminal's
// Ctrl-Z, a background job's read or write on its terminal), and SIGPIPE,
// which a closed standard output sends.
constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};
constexpr size_t stop_count = sizeof stop_signals / sizeof stop_signals[0];

sigset_t mask_of(std::initializer_list<int> sigs)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : sigs)
        sigaddset(&set, sig);
    return set;
}

bool same_mask(const sigset_t &a, const sigset_t &b)
{
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigismember(&a, sig) != sigismember(&b, sig))
            return false;
    }
    return true;
}

using signals = others;

TEST_F(signals, arriving_at_every_call_of_a_write)
{
    std::printf("%-26s %-22s %6s %6s %6s\n", "command", "medium", "calls", "runs", "held");
    for (const medium m : {medium::emmc, medium::nand, medium::nand_bad}) {
        for (const command &c : commands) {
            SCOPED_TRACE(std::string(c.name) + " on " + name_of(m));
            fresh();
            lay(m);
            const sim::bytes before = image();
            ASSERT_EQ(exec(c).status, 0);
            const size_t calls = sim::journal().size();
            bootloader_message rec = old_record();
            c.change(rec);
            const sim::bytes after = image_of(rec);
            expect_released();

            int held = 0;
            for (size_t at = 1; at <= calls; at++) {
                const int sig = stop_signals[at % stop_count];
                SCOPED_TRACE(std::string(strsignal(sig)) + " before call " + std::to_string(at));
                fresh();
                lay(m);
                sim::set_signal_mask(mask_of({SIGUSR1}));
                sim::send_signal(sig, at);
                (void)exec(c);
                EXPECT_EQ(sim::killed_by(), sig) << "the signal was not delivered";
                EXPECT_TRUE(image() == before || image() == after) << "the record was left half replaced";
                if (sim::killed_at() != at) {
                    held++;
                    EXPECT_TRUE(image() == after) << "a held signal ended the write before it was done";
                }
                if (m != medium::emmc) {
                    EXPECT_EQ(sim::flash(misc_dev).reprograms, 0);
                }
                expect_released();
            }
            std::printf("%-26s %-22s %6zu %6zu %6d\n", c.name, name_of(m), calls, calls, held);
        }
    }
}

// Whatever the caller blocked stays blocked, a signal it blocked stays
// pending, and nothing it left open is closed.
TEST_F(signals, caller_mask_comes_back_exactly)
{
    for (const medium m : {medium::emmc, medium::nand}) {
        for (const command &c : commands) {
            for (const sigset_t &callers : {mask_of({}), mask_of({SIGUSR1, SIGHUP}), mask_of({SIGTERM, SIGINT})}) {
                SCOPED_TRACE(std::string(c.name) + " on " + name_of(m));
                fresh();
                lay(m);
                sim::set_signal_mask(callers);
                // Just after the mask is first changed: inside the write.
                size_t inside = 0;
                if (sigismember(&callers, SIGTERM) == 1) {
                    (void)exec(c);
                    const auto &j = sim::journal();
                    for (size_t i = 0; i < j.size() && inside == 0; i++)
                        inside = j[i].what == sim::op::sigmask ? i + 2 : 0;
                    ASSERT_NE(inside, 0u) << "the write held no signal";
                    fresh();
                    lay(m);
                    sim::set_signal_mask(callers);
                    sim::send_signal(SIGTERM, inside);
                }
                EXPECT_EQ(exec(c).status, 0);
                EXPECT_TRUE(same_mask(sim::signal_mask(), callers)) << "the caller's mask was not restored";
                EXPECT_EQ(sim::killed_by(), 0);
                EXPECT_EQ(sim::pending_signals(), inside != 0 ? std::set<int>{SIGTERM} : std::set<int>{});
                expect_released();
            }
        }
    }
}

} // namespace
} // namespace otanote::test

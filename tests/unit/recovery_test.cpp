// The recovery hook, otanote-recovery, over the simulated device, with real
// agents: small shell scripts it forks and executes as it would the update
// agent. Its own lines, its exit status, the record's bytes afterwards and
// whether the agent ran; the faults that must not drop an update, the
// signals and the agent that cannot be run. The real kernel and Debian's
// swupdate are tests/system/guest/recovery.sh's.
#include "tests/sim/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

// boot/recovery/otanote_recovery.c, compiled with main renamed; its printf
// joins the simulated standard output as the example's does.
extern "C" int recovery_main(int argc, char **argv);

namespace otanote::test {
namespace {

const std::string good_url = "http://10.0.0.1/ota/a.swu";
const std::string other_url = "http://10.0.0.2/ota/b.swu";

// The hook's own lines, without the library's.
lines hook_lines(const lines &all)
{
    lines own;
    for (const std::string &l : all) {
        if (l.rfind("otanote-recovery: ", 0) == 0)
            own.push_back(l);
    }
    return own;
}

std::string installed(const std::string &url)
{
    return "otanote-recovery: " + url + " installed, recovery boot disarmed";
}

// What a run may leave in the record.
enum class left { unchanged, disarmed, dropped };

class recovery : public device {
protected:
    void SetUp() override
    {
#ifdef OTANOTE_EMULATOR_WITHOUT_FORK
        GTEST_SKIP() << "this qemu-user cannot fork";
#endif
        device::SetUp();
        char dir_template[] = "/tmp/otanote-recovery-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        ran = dir + "/ran";
        const char *p = std::getenv("PATH");
        saved_path = p != nullptr ? std::optional<std::string>(p) : std::nullopt;
    }

    void TearDown() override
    {
        unsetenv("OTANOTE_INSTALLER");
        if (saved_path)
            setenv("PATH", saved_path->c_str(), 1);
        if (!dir.empty()) {
            EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
        }
        device::TearDown();
    }

    // An eMMC board whose record, patterned, is armed with url.
    void armed_board(const std::string &url)
    {
        before = patterned_record();
        change_write(before, url);
        emmc(to_bytes(before));
    }

    // An agent at dir/name running body, named by OTANOTE_INSTALLER; it
    // leaves dir/ran with its arguments, one a line, when it starts.
    std::string agent(const std::string &body, const std::string &name = "agent", mode_t mode = 0755)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" << ran << "'\n" << body << "\n";
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        setenv("OTANOTE_INSTALLER", path.c_str(), 1);
        return path;
    }

    result hook(std::vector<std::string> args = {})
    {
        const run_output r = board::run(std::move(args), recovery_main);
        return {r.status(), split(r.output)};
    }

    bool agent_ran() const { return access(ran.c_str(), F_OK) == 0; }

    void expect_record(left want) const
    {
        bootloader_message expected = before;
        if (want == left::disarmed)
            change_clean(expected);
        if (want == left::dropped)
            std::memset(expected.command, 0, sizeof expected.command);
        EXPECT_EQ(sim::file("/dev/misc"), to_bytes(expected));
    }

    std::string dir;
    std::string ran;
    std::optional<std::string> saved_path;
    bootloader_message before{};
};

// A fault that passes (the record cannot be read or locked for a moment)
// leaves everything as it is: only a URL that "otanote read" refuses, in a
// record read well, is dropped from the boot command. The hook reads the
// record, then reads it again through get_otapath: a read or a lock is
// faulted by its number.
struct fault_case {
    const char *name;
    std::string url;
    sim::op what; // faulted op, or clock for none
    int nth;
    int status;
    left record;
    bool agent;
    lines own;
};

const std::string unreadable = "otanote-recovery: cannot read the record";
const std::string unusable =
    "otanote-recovery: no usable URL; disarming the recovery boot, the URL stays in the record";

const fault_case fault_cases[] = {
    {"first read fails", good_url, sim::op::read, 1, 4, left::unchanged, false, {unreadable}},
    {"first lock fails", good_url, sim::op::lock, 1, 4, left::unchanged, false, {unreadable}},
    {"get_otapath's read fails", good_url, sim::op::read, 2, 4, left::unchanged, false, {unreadable}},
    {"get_otapath's lock fails", good_url, sim::op::lock, 2, 4, left::unchanged, false, {unreadable}},
    // A URL refused after a good read is dropped, whatever comes after.
    {"URL not http, read well", "ftp://10.0.0.1/a.swu", sim::op::clock, 0, 2, left::dropped, false, {unusable}},
    {"URL not http, get_otapath's read fails",
     "ftp://10.0.0.1/a.swu",
     sim::op::read,
     2,
     2,
     left::dropped,
     false,
     {unusable}},
    {"empty URL, get_otapath's lock fails", "", sim::op::lock, 2, 2, left::dropped, false, {unusable}},
    {"no fault", good_url, sim::op::clock, 0, 0, left::disarmed, true, {installed(good_url)}},
};

TEST_F(recovery, passing_faults_leave_the_update_armed)
{
    for (const fault_case &c : fault_cases) {
        SCOPED_TRACE(c.name);
        fresh();
        (void)std::remove(ran.c_str());
        armed_board(c.url);
        agent("exit 0");
        if (c.nth > 0)
            sim::fail(c.what, c.nth, EIO);
        const result r = hook();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(hook_lines(r.out), c.own);
        expect_record(c.record);
        EXPECT_EQ(agent_ran(), c.agent);
    }
}

// Another process holds the record's lock past the 10 s wait while the
// hook's second read waits for it: the same as a failed read.
TEST_F(recovery, lock_timeout_leaves_the_update_armed)
{
    armed_board(good_url);
    agent("exit 0");
    // The second record access starts with its probe of /proc/inand.
    (void)hook();
    size_t second = 0;
    int seen = 0;
    for (size_t i = 0; i < sim::journal().size(); i++) {
        if (sim::journal()[i].what == sim::op::access && ++seen == 2) {
            second = i + 1;
            break;
        }
    }
    ASSERT_GT(second, 0u);

    fresh();
    (void)std::remove(ran.c_str());
    armed_board(good_url);
    sim::add_rival({"/dev/misc", true, second, 11'000});
    const result r = hook();
    EXPECT_TRUE(sim::settle_rivals());
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(hook_lines(r.out), lines{unreadable});
    EXPECT_NE(std::find(r.out.begin(), r.out.end(), "lock /dev/misc still taken by another process after 10 s!"),
              r.out.end());
    expect_record(left::unchanged);
    EXPECT_FALSE(agent_ran());
}

// An ignored SIGCHLD survives exec into the hook; without its default back
// the kernel reaps the agent itself and the wait fails after a good install.
TEST_F(recovery, ignored_sigchld_does_not_lose_the_agent)
{
    armed_board(good_url);
    agent("exit 0");
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    const result r = hook();
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(hook_lines(r.out), lines{installed(good_url)});
    expect_record(left::disarmed);
}

// An agent that cannot be run is not an install that failed: its own exit
// status, and a line naming what is missing. The record stays armed.
TEST_F(recovery, agent_that_cannot_be_run)
{
    struct agent_case {
        const char *name;
        std::string named; // OTANOTE_INSTALLER, relative to dir; empty for swupdate
        const char *error;
    };
    const agent_case cases[] = {
        {"not there", "none", "No such file or directory"},
        {"not executable", "agent", "Permission denied"},
        {"a directory", ".", "Permission denied"},
        {"swupdate not in PATH", "", "No such file or directory"},
    };
    for (const agent_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        armed_board(good_url);
        agent("exit 0", "agent", 0644);
        std::string shown = "swupdate";
        if (c.named.empty()) {
            unsetenv("OTANOTE_INSTALLER");
            setenv("PATH", dir.c_str(), 1); // holds no swupdate
        } else {
            shown = dir + "/" + c.named;
            setenv("OTANOTE_INSTALLER", shown.c_str(), 1);
        }
        const result r = hook();
        if (saved_path)
            setenv("PATH", saved_path->c_str(), 1);
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(hook_lines(r.out),
                  (lines{"otanote-recovery: cannot run " + shown + ": " + c.error,
                         "otanote-recovery: no agent to install " + good_url + ", the recovery boot stays armed"}));
        expect_record(left::unchanged);
    }
}

// SIGINT or SIGTERM to the hook while the agent runs reaches the agent; the
// hook waits for it and leaves the record as it was, even when the agent
// then exits 0. The agent sends the signal to its parent, the hook, itself.
TEST_F(recovery, signal_while_the_agent_runs_is_passed_on)
{
    struct signal_case {
        const char *name;
        int number;
    };
    const signal_case cases[] = {{"TERM", SIGTERM}, {"INT", SIGINT}};
    for (const signal_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        (void)std::remove(ran.c_str());
        armed_board(good_url);
        const std::string got = dir + "/got";
        agent("trap 'kill $! 2>/dev/null; echo \"$1\" >\"" + got +
              "\"; exit 0' \"$1\"\n"
              "kill -s \"$1\" $PPID\n"
              "sleep 10 &\n"
              "wait $!\n"
              "exit 3");
        const result r = hook({c.name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(hook_lines(r.out),
                  (lines{"otanote-recovery: signal " + std::to_string(c.number) + " passed on to " + dir + "/agent",
                         "otanote-recovery: the install of " + good_url +
                             " was interrupted, the recovery boot stays armed"}));
        expect_record(left::unchanged);
        std::ifstream in(got);
        std::string word;
        in >> word;
        EXPECT_EQ(word, c.name) << "the agent did not get the signal";
    }
}

// The record is disarmed only while it still holds the URL installed: a URL
// armed by someone else while the agent ran stays, and so does a clean.
// The other process comes just before the disarm's first call, found in a
// run where nobody comes.
TEST_F(recovery, disarms_only_the_url_installed)
{
    armed_board(good_url);
    agent("exit 0");
    ASSERT_EQ(hook().status, 0);
    size_t disarm = 0;
    int seen = 0;
    for (size_t i = 0; i < sim::journal().size(); i++) {
        if (sim::journal()[i].what == sim::op::access && ++seen == 3) {
            disarm = i + 1;
            break;
        }
    }
    ASSERT_GT(disarm, 0u);

    const std::string kept =
        "otanote-recovery: " + good_url + " installed; the record no longer holds it and is left as it is";
    struct meanwhile_case {
        const char *name;
        std::optional<std::string> writes; // the other process's URL; none: it cleans
        left record;                       // relative to its record
        std::string own;
    };
    const meanwhile_case cases[] = {
        {"another URL armed", other_url, left::unchanged, kept},
        {"the same URL armed again", good_url, left::disarmed, installed(good_url)},
        {"cleaned", std::nullopt, left::unchanged, kept},
    };
    for (const meanwhile_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        armed_board(good_url);
        bootloader_message theirs = before;
        if (c.writes) {
            change_write(theirs, *c.writes);
            theirs.status[0] = 'X'; // their write, not ours, must show
        } else {
            change_clean(theirs);
        }
        sim::add_rival({"/dev/misc", true, disarm, 0, [theirs] { sim::file("/dev/misc") = to_bytes(theirs); }});
        const result r = hook();
        EXPECT_TRUE(sim::settle_rivals());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(hook_lines(r.out), lines{c.own});
        before = theirs;
        expect_record(c.record);
    }
}

} // namespace
} // namespace otanote::test

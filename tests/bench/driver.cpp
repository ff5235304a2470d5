// Runs one command once, by the tool or by the baseline, on a simulated
// eMMC or NAND device, and prints what it cost on the device:
//   bench_cost|bench_ops tool|baseline emmc|nand read|write|clean
// Setting up the device happens before the command and is not part of it;
// tests/bench/run counts instructions only inside the command (callgrind), and
// bench_ops adds the heap the command held at its peak.
#include "tests/bench/seam.h"
#include "otanote/otanote.h"
#include "tests/sim/board.h"
#include "tests/sim/sim.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

using namespace otanote;

// Heap the command held at most, through the seam; bench_ops links it in.
extern "C" long bench_heap_peak(void) __attribute__((weak));

namespace {

constexpr const char *url = "http://192.168.1.100:8080/otaupdate/swupdate/software.swu";

// A record with a URL armed and every other field in use, as after a write.
bootloader_message armed_record()
{
    bootloader_message m{};
    std::memset(&m, 0x5a, sizeof m);
    std::memset(m.command, 0, sizeof m.command);
    std::memcpy(m.command, "boot-recovery", 14);
    std::memset(m.recovery, 0, sizeof m.recovery);
    std::memcpy(m.recovery, url, std::strlen(url));
    return m;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_ops|bench_cost tool|baseline emmc|nand read|write|clean\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return usage();
    const std::string_view who = argv[1], medium = argv[2], command = argv[3];
    if ((who != "tool" && who != "baseline") || (medium != "emmc" && medium != "nand") ||
        (command != "read" && command != "write" && command != "clean"))
        return usage();

    const bootloader_message rec = armed_record();
    sim::nand *flash = nullptr;
    if (medium == "emmc") {
        board::emmc(board::to_bytes(rec));
    } else {
        flash = &board::nand();
        board::place(*flash, rec);
    }

    board::lines words{std::string(command)};
    if (command == "write")
        words.emplace_back(url);
    const board::run_output run = board::run(words, who == "tool" ? otanote_main : baseline_main);
    const int rc = run.rc;

    // The table's names are the only heap a command keeps; count them.
    long table_bytes = 0;
    if (who == "tool") {
        table_bytes = static_cast<long>(board::table_name_bytes());
    } else if (medium == "nand") {
        table_bytes = 6 + 4 + 7 + 5; // the baseline's copies of the same four names
    }

    std::printf("status %d\n", rc);
    static const char *const names[] = {"open",  "read",  "write",  "seek", "ioctl",   "fstat", "flush",
                                        "close", "alloc", "access", "lock", "sigmask", "clock", "sleep"};
    for (int op = 0; op < sim::op_count; op++)
        std::printf("%s %d\n", names[op], sim::calls(static_cast<sim::op>(op)));
    std::printf("erase %d\n", flash != nullptr ? flash->erases : 0);
    std::printf("program %d\n", flash != nullptr ? flash->programs : 0);
    std::printf("page %u\n", flash != nullptr ? board::page : 0);
    std::printf("table_bytes %ld\n", table_bytes);
    std::printf("held_allocs %d\n", sim::live_allocs());
    if (bench_heap_peak != nullptr)
        std::printf("heap_peak %ld\n", bench_heap_peak());
    // The medium after the command and what it printed, for tests/bench/run to
    // compare between the tool and the baseline.
    const sim::bytes &after = flash != nullptr ? flash->data : sim::file("/dev/misc");
    unsigned long sum = 5381;
    for (uint8_t b : after)
        sum = sum * 33 + b;
    std::printf("medium %lx\n", sum);
    std::printf("output %s", run.output.c_str());
    return rc == 0 ? 0 : 1;
}

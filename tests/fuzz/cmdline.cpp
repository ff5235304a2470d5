// The running slot from arbitrary "/proc/cmdline" bytes (a kernel command
// line holds whatever the boot loader put there): the parser stays within
// the bytes read, keeps nothing open, and answers as a plain reading of the
// first 1024 bytes does: the two characters 12 after the first
// "slot_suffix" decide, "_a" is slot 0 and anything else slot 1.
#include "check.h"
#include "otanote/otanote.h"
#include "tests/sim/sim.h"

#include <cstring>
#include <string>
#include <string_view>

using namespace otanote;

namespace {

// -1 when the text names no slot, else the slot.
int expected_slot(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size < 1024 ? size : 1024);
    text = text.substr(0, text.find('\0')); // the kernel's text ends at a NUL
    const size_t at = text.find("slot_suffix");
    if (at == std::string_view::npos)
        return -1;
    const std::string_view value = at + 12 < text.size() ? text.substr(at + 12, 2) : std::string_view{};
    return value == "_a" ? 0 : 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sim::reset();
    sim::add_file("/proc/cmdline", sim::bytes(data, data + size));
    const int want = expected_slot(data, size);

    int slot = 42;
    const int rc = get_slot_from_cmdline(&slot);
    const std::string out = sim::take_output();
    FUZZ_CHECK(sim::open_fds() == 0 && sim::live_allocs() == 0);
    if (want < 0) {
        FUZZ_CHECK(rc == -1 && slot == 42);
        FUZZ_CHECK(out == "can not get slot from cmdline!\n");
    } else {
        FUZZ_CHECK(rc == 0 && slot == want);
        FUZZ_CHECK(out.empty());
    }

    // The helper built on it, on a two-slot eMMC device.
    sim::add_file("/proc/inand");
    sim::add_file("/dev/system_a");
    FUZZ_CHECK(dual_system_on_slot_a() == (want == 0 ? 1 : 0));
    FUZZ_CHECK(sim::open_fds() == 0 && sim::live_allocs() == 0);
    sim::reset();
    return 0;
}

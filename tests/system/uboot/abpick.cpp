// The library's side of tests/system/uboot/agree: its A/B selection on a
// file that holds misc, through the public header.
//
//   abpick select MISC   boot_control_select on the control block of MISC, as
//                        U-Boot's ab_select does at boot; the block goes back
//                        to MISC when the call changed it; prints the slot
//                        (a, b, c, d), "none" or "invalid"
//   abpick peek MISC     prints "valid", the slot the block boots next (or
//                        "none") and "recovery=" the recovery tries left, or
//                        "invalid"; changes nothing
//
// Exit status 0, 1 when MISC cannot be read or written, 2 on a usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <otanote/otanote.h>

namespace {

const char *slot_name(int slot)
{
    static const char *const names[] = {"a", "b", "c", "d"};
    if (slot >= 0 && slot < 4)
        return names[slot];
    return slot == -1 ? "none" : "invalid";
}

bool transfer(const char *path, bootloader_control &block, bool write)
{
    std::FILE *file = std::fopen(path, write ? "r+b" : "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "abpick: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    bool done = std::fseek(file, OTANOTE_CONTROL_OFFSET, SEEK_SET) == 0;
    if (done)
        done = write ? std::fwrite(&block, sizeof block, 1, file) == 1 : std::fread(&block, sizeof block, 1, file) == 1;
    if (std::fclose(file) != 0 || !done) {
        std::fprintf(stderr, "abpick: cannot %s the control block of %s\n", write ? "write" : "read", path);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string_view verb = argc == 3 ? argv[1] : "";
    if (verb != "select" && verb != "peek") {
        std::fputs("usage: abpick select|peek MISC\n", stderr);
        return 2;
    }
    bootloader_control block{};
    if (!transfer(argv[2], block, false))
        return 1;
    if (verb == "peek") {
        if (boot_control_valid(&block) != 1) {
            std::puts("invalid");
            return 0;
        }
        const unsigned recovery =
            (block.nb_slot_recovery & OTANOTE_CONTROL_RECOVERY_MASK) >> OTANOTE_CONTROL_RECOVERY_SHIFT;
        std::printf("valid %s recovery=%u\n", slot_name(boot_control_next_slot(&block)), recovery);
        return 0;
    }
    const bootloader_control before = block;
    const int slot = boot_control_select(&block);
    if (std::memcmp(&before, &block, sizeof block) != 0 && !transfer(argv[2], block, true))
        return 1;
    std::puts(slot_name(slot));
    return 0;
}

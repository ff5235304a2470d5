// Writes one record file for the boot script's tests, laid out by the
// library's header, so that the tests do not repeat its offsets.
//
//   mkrecord OUT [fill=BYTE] [command=TEXT] [url=TEXT] [suffix=TEXT] [slot=BYTE]
//                [ab=SUFFIX] [ab.a=SLOT] [ab.b=SLOT] [ab.recovery=N] [ab.version=BYTE]
//                [ab.crc=bad]...
//
// The record starts zeroed; the settings apply in the order given. fill sets
// every byte; TEXT fills its field from the start, zero-padded, with no NUL
// when it is as long as the field (longer is refused). BYTE is decimal, or hex
// with 0x.
// ab=SUFFIX adds the A/B control block at its offset (the file then ends
// with the 512-byte block that holds it): SUFFIX, the magic, version 1, 2
// slots, everything else zero. SLOT is PRIORITY/TRIES, then /good
// (successful) and /corrupt as wanted. The CRC is the block's own unless
// ab.crc=bad, which flips one of its bits.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <otanote/otanote.h>

namespace {

template <size_t N>
bool set_text(char (&field)[N], std::string_view text)
{
    if (text.size() > N)
        return false;
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
    return true;
}

bool parse_byte(const char *text, uint8_t &out)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value > 0xff)
        return false;
    out = static_cast<uint8_t>(value);
    return true;
}

// "PRIORITY/TRIES[/good][/corrupt]" into a slot's two bytes.
bool parse_slot(std::string_view text, uint8_t (&slot)[2])
{
    unsigned priority = 0, tries = 0;
    int used = 0;
    const std::string whole(text);
    if (std::sscanf(whole.c_str(), "%u/%u%n", &priority, &tries, &used) != 2 || priority > 15 || tries > 7)
        return false;
    slot[0] = static_cast<uint8_t>(priority | (tries << OTANOTE_SLOT_TRIES_SHIFT));
    slot[1] = 0;
    std::string_view rest = text.substr(static_cast<size_t>(used));
    while (!rest.empty()) {
        if (rest.starts_with("/good")) {
            slot[0] |= OTANOTE_SLOT_SUCCESSFUL;
            rest.remove_prefix(5);
        } else if (rest.starts_with("/corrupt")) {
            slot[1] |= OTANOTE_SLOT_CORRUPTED;
            rest.remove_prefix(8);
        } else {
            return false;
        }
    }
    return true;
}

struct misc {
    bootloader_message record{};
    bool has_block = false;
    bool bad_crc = false;
    bootloader_control block{};
};

bool apply_block(misc &out, std::string_view key, std::string_view value)
{
    bootloader_control &c = out.block;
    if (key == "ab") {
        if (value.size() > sizeof c.slot_suffix)
            return false;
        out.has_block = true;
        c = bootloader_control{};
        std::memcpy(c.slot_suffix, value.data(), value.size());
        for (size_t i = 0; i < sizeof c.magic; ++i)
            c.magic[i] = static_cast<uint8_t>(OTANOTE_CONTROL_MAGIC >> (8 * i));
        c.version = OTANOTE_CONTROL_VERSION;
        c.nb_slot_recovery = OTANOTE_CONTROL_SLOTS;
        return true;
    }
    if (!out.has_block)
        return false;
    if (key == "ab.a")
        return parse_slot(value, c.slot_info[0]);
    if (key == "ab.b")
        return parse_slot(value, c.slot_info[1]);
    if (key == "ab.version")
        return parse_byte(std::string(value).c_str(), c.version);
    if (key == "ab.crc" && value == "bad") {
        out.bad_crc = true;
        return true;
    }
    if (key == "ab.recovery") {
        uint8_t tries = 0;
        if (!parse_byte(std::string(value).c_str(), tries) || tries > 7)
            return false;
        c.nb_slot_recovery = static_cast<uint8_t>((c.nb_slot_recovery & ~OTANOTE_CONTROL_RECOVERY_MASK) |
                                                  (tries << OTANOTE_CONTROL_RECOVERY_SHIFT));
        return true;
    }
    return false;
}

bool apply(misc &out, std::string_view setting)
{
    bootloader_message &m = out.record;
    const size_t eq = setting.find('=');
    if (eq == std::string_view::npos)
        return false;
    const std::string_view key = setting.substr(0, eq);
    const std::string_view value = setting.substr(eq + 1);
    if (key.starts_with("ab"))
        return apply_block(out, key, value);
    // value ends where the argument ends, so its data is NUL-terminated.
    if (key == "fill") {
        uint8_t byte = 0;
        if (!parse_byte(value.data(), byte))
            return false;
        std::memset(&m, byte, sizeof m);
        return true;
    }
    if (key == "slot")
        return parse_byte(value.data(), m.bootinfo.active_slot);
    if (key == "command")
        return set_text(m.command, value);
    if (key == "url")
        return set_text(m.recovery, value);
    if (key == "suffix")
        return set_text(m.bootinfo.bootctrl_suffix, value);
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage: mkrecord OUT [fill=BYTE] [command=TEXT] [url=TEXT] [suffix=TEXT] [slot=BYTE]\n"
                   "                [ab=SUFFIX] [ab.a=SLOT] [ab.b=SLOT] [ab.recovery=N] [ab.version=BYTE]\n"
                   "                [ab.crc=bad]...\n",
                   stderr);
        return 2;
    }
    misc out;
    for (int i = 2; i < argc; ++i) {
        if (!apply(out, argv[i])) {
            std::fprintf(stderr, "mkrecord: bad setting '%s'\n", argv[i]);
            return 2;
        }
    }
    // The record, then zeros, then the control block's 512-byte block.
    std::vector<unsigned char> bytes(sizeof out.record);
    std::memcpy(bytes.data(), &out.record, sizeof out.record);
    if (out.has_block) {
        uint32_t crc = boot_control_crc(&out.block);
        if (out.bad_crc)
            crc ^= 1;
        for (size_t i = 0; i < sizeof out.block.crc32_le; ++i)
            out.block.crc32_le[i] = static_cast<uint8_t>(crc >> (8 * i));
        bytes.resize((OTANOTE_CONTROL_OFFSET / 512 + 1) * 512);
        std::memcpy(bytes.data() + OTANOTE_CONTROL_OFFSET, &out.block, sizeof out.block);
    }
    std::FILE *file = std::fopen(argv[1], "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "mkrecord: cannot create %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const bool written = std::fwrite(bytes.data(), bytes.size(), 1, file) == 1;
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "mkrecord: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

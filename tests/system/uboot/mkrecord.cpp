// Writes one record file for the boot script's tests, laid out by the
// library's header, so that the tests do not repeat its offsets.
//
//   mkrecord OUT [fill=BYTE] [command=TEXT] [url=TEXT] [suffix=TEXT] [slot=BYTE]...
//
// The record starts zeroed; the settings apply in the order given. fill sets
// every byte; TEXT fills its field from the start, zero-padded, with no NUL
// when it is as long as the field (longer is refused). BYTE is decimal, or hex
// with 0x.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

bool apply(bootloader_message &m, std::string_view setting)
{
    const size_t eq = setting.find('=');
    if (eq == std::string_view::npos)
        return false;
    const std::string_view key = setting.substr(0, eq);
    const std::string_view value = setting.substr(eq + 1);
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
        std::fputs("usage: mkrecord OUT [fill=BYTE] [command=TEXT] [url=TEXT] [suffix=TEXT] [slot=BYTE]...\n", stderr);
        return 2;
    }
    bootloader_message m{};
    for (int i = 2; i < argc; ++i) {
        if (!apply(m, argv[i])) {
            std::fprintf(stderr, "mkrecord: bad setting '%s'\n", argv[i]);
            return 2;
        }
    }
    std::FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "mkrecord: cannot create %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const bool written = std::fwrite(&m, sizeof m, 1, out) == 1;
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "mkrecord: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

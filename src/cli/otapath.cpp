// The three OTA path commands: each reads the whole record, changes its own
// fields in a local copy and writes the whole record back (read only reads).
#include "message/edit.h"
#include "otanote/otanote.h"
#include "common/out.h"

#include <cstring>

using namespace otanote;

int get_otapath(char *out)
{
    bootloader_message msg{};
    if (get_bootloader_message(&msg) != 0) {
        print_line("get_bootloader_message failed!");
        return -1;
    }
    const size_t len = strnlen(msg.recovery, sizeof msg.recovery);
    if (len == 0 || len >= OTANOTE_OTAPATH_BUF) {
        print_line("get_bootloader_message url length is error!");
        return -1;
    }
    if (std::memcmp(msg.recovery, "http", 4) != 0) {
        print_line("get_bootloader_message url format is error!");
        return -1;
    }
    const int n = static_cast<int>(len);
    print_fmt("get otapath :%.*s(%d)\n", n, msg.recovery, n);
    std::memcpy(out, msg.recovery, len);
    return 0;
}

int set_otapath(const char *url)
{
    const size_t len = strnlen(url, OTANOTE_URL_MAX + 1);
    // Cutting a URL would arm the recovery with an address that was never
    // given; refuse it before any device is touched.
    if (len > OTANOTE_URL_MAX) {
        print_fmt("otapath is longer than %d bytes!\n", OTANOTE_URL_MAX);
        return -1;
    }

    return edit_misc([url, len](misc_copy &m) {
        rearm(m);
        std::memset(m.record.recovery, 0, sizeof m.record.recovery);
        std::memcpy(m.record.recovery, url, len);
        return 0;
    });
}

int clean_otapath(void)
{
    return edit_bootloader_message([](bootloader_message &msg) {
        std::memset(msg.command, 0, sizeof msg.command);
        std::memset(msg.recovery, 0, sizeof msg.recovery);
    });
}

int clean_otapath_if(const char *url)
{
    return edit_bootloader_message([url](bootloader_message &msg) {
        // The URL as get_otapath reads it: the text before the field's first
        // NUL, all 768 bytes when there is none.
        const size_t len = strnlen(msg.recovery, sizeof msg.recovery);
        if (len != std::strlen(url) || std::memcmp(msg.recovery, url, len) != 0)
            return false;
        std::memset(msg.command, 0, sizeof msg.command);
        std::memset(msg.recovery, 0, sizeof msg.recovery);
        return true;
    });
}

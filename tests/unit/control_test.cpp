// The A/B control block's bytes and U-Boot 2023.01's choice of a slot
// (boot/android_ab.c, ab_select_slot), on blocks laid out by hand from the
// byte table, so that a field in the wrong bits or a rule taken wrongly
// from the boot loader shows.
#include "bootctrl/control.h"
#include "otanote/otanote.h"
#include "tests/sim/board.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace otanote::test {
namespace {

using block_bytes = std::array<uint8_t, 32>;
using board::slot_desc;

block_bytes as_bytes(const bootloader_control &c)
{
    block_bytes b;
    std::memcpy(b.data(), &c, sizeof c);
    return b;
}

bootloader_control as_block(const block_bytes &b)
{
    bootloader_control c;
    std::memcpy(&c, b.data(), sizeof c);
    return c;
}

void put_crc(block_bytes &b)
{
    bootloader_control c = as_block(b);
    board::put_crc(c);
    b = as_bytes(c);
}

uint8_t slot_byte(const slot_desc &s)
{
    return static_cast<uint8_t>(s.priority | s.tries << 4 | (s.successful ? 0x80 : 0));
}

block_bytes laid(slot_desc a, slot_desc b, const char *suffix = "a", unsigned slots = 2, unsigned recovery = 0)
{
    return as_bytes(board::laid_control(a, b, suffix, slots, recovery));
}

TEST(control, crc_is_zlibs)
{
    // The CRC-32 check value of every IEEE implementation.
    const char *check = "123456789";
    EXPECT_EQ(control::crc32(std::span(reinterpret_cast<const uint8_t *>(check), 9)), 0xCBF43926u);
    // U-Boot's default block, bytes 0-27 (the CRC from Python's zlib.crc32).
    const block_bytes d = as_bytes(control::defaults());
    const block_bytes want = {0x61, 0, 0, 0, 0x42, 0x43, 0x41, 0x42, 1, 2, 0, 0, 0x7f, 0,    0x7f, 0,
                              0,    0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0, 0x0f, 0x9d, 0x2a, 0x67};
    EXPECT_EQ(d, want) << "the default block or its CRC (little-endian) is not U-Boot's";
    bootloader_control c = control::defaults();
    EXPECT_EQ(boot_control_crc(&c), 0x672a9d0fu);
    // Only bytes 0-27 count.
    c.crc32_le[0] ^= 1;
    EXPECT_EQ(boot_control_crc(&c), 0x672a9d0fu);
    c.reserved1[7] ^= 1;
    EXPECT_NE(boot_control_crc(&c), 0x672a9d0fu);
}

TEST(control, fields_by_position)
{
    // Each field written through the codec lands in the bits the table gives.
    struct field_case {
        const char *name;
        void (*write)(bootloader_control &);
        size_t at;
        uint8_t value;
    };
    const field_case cases[] = {
        {"slot b priority 9, tries 5, successful",
         [](bootloader_control &c) {
             control::set_slot(c, 1, {9, 5, true});
         },
         14, 0xD9},
        {"slot a corrupted",
         [](bootloader_control &c) {
             control::set_slot(c, 0, {0, 0, false, true});
         },
         13, 0x01},
        {"slot a tries 7 only",
         [](bootloader_control &c) {
             control::set_slot(c, 0, {0, 7});
         },
         12, 0x70},
        {"recovery tries 3 beside 2 slots", [](bootloader_control &c) { control::set_recovery_tries(c, 3); }, 9, 0x1A},
        {"recovery tries 7 beside 2 slots", [](bootloader_control &c) { control::set_recovery_tries(c, 7); }, 9, 0x3A},
    };
    for (const auto &f : cases) {
        SCOPED_TRACE(f.name);
        bootloader_control c = as_block(laid({0, 0}, {0, 0}));
        const block_bytes before = as_bytes(c);
        f.write(c);
        const block_bytes after = as_bytes(c);
        for (size_t i = 0; i < 28; i++)
            EXPECT_EQ(after[i], i == f.at ? f.value : before[i]) << "byte " << i;
    }
    // Read back from bytes laid by hand.
    const bootloader_control c = as_block(laid({3, 6, true}, {12, 1, false, true}, "b", 2, 5));
    EXPECT_EQ(control::slot(c, 0), (control::slot_state{3, 6, true, false}));
    EXPECT_EQ(control::slot(c, 1), (control::slot_state{12, 1, false, true}));
    EXPECT_EQ(control::recovery_tries(c), 5u);
    EXPECT_EQ(control::slot_count(c), 2u);
    // Reserved bits of a slot's second byte are carried through.
    bootloader_control r = c;
    r.slot_info[1][1] = 0xF0;
    control::set_slot(r, 1, {1, 1, false, true});
    EXPECT_EQ(r.slot_info[1][1], 0xF1);
}

TEST(control, kinds)
{
    const block_bytes good = laid({15, 7}, {14, 7});
    EXPECT_EQ(control::classify(as_block(good)), control::kind::valid);
    block_bytes erased;
    erased.fill(0xFF);
    EXPECT_EQ(control::classify(as_block(erased)), control::kind::absent);
    EXPECT_EQ(control::classify(as_block(block_bytes{})), control::kind::absent);
    block_bytes bad_crc = good;
    bad_crc[12] ^= 0x01;
    EXPECT_EQ(control::classify(as_block(bad_crc)), control::kind::corrupt);
    block_bytes magic = good;
    magic[7] = 0x43;
    put_crc(magic);
    EXPECT_EQ(control::classify(as_block(magic)), control::kind::corrupt);
    block_bytes version = good;
    version[8] = 2;
    put_crc(version);
    EXPECT_EQ(control::classify(as_block(version)), control::kind::corrupt);
    version[8] = 0;
    put_crc(version);
    EXPECT_EQ(control::classify(as_block(version)), control::kind::valid) << "U-Boot takes any version up to 1";
}

// What ab_select does to a block: the slot it boots, and the block it leaves
// (the same bytes when it writes nothing).
struct select_case {
    const char *name;
    block_bytes before;
    int slot;
    bool writes;
    slot_desc a_after{}, b_after{};
    const char *suffix_after = "a";
};

block_bytes bad_crc_of(block_bytes b)
{
    b[29] ^= 0x10;
    return b;
}

block_bytes magic_wrong(block_bytes b)
{
    b[4] = 0x41;
    put_crc(b);
    return b;
}

block_bytes version_2(block_bytes b)
{
    b[8] = 2;
    put_crc(b);
    return b;
}

block_bytes slot_c_best(unsigned slots)
{
    block_bytes b = laid({14, 7, true}, {14, 7, true}, "a", slots);
    b[16] = slot_byte({15, 2});
    put_crc(b);
    return b;
}

const select_case select_cases[] = {
    {"fresh: both 15/7, a first", laid({15, 7}, {15, 7}), 0, true, {15, 6}, {15, 7}, "a"},
    {"trial of b", laid({14, 7, true}, {15, 3}), 1, true, {14, 7, true}, {15, 2}, "b"},
    {"b exhausted: back to a, successful, no try taken",
     laid({14, 7, true}, {15, 0}, "b"),
     0,
     true,
     {14, 7, true},
     {15, 0},
     "a"},
    {"successful: nothing written", laid({15, 7, true}, {14, 7}), 0, false},
    {"successful with its last try", laid({15, 1, true}, {14, 0}), 0, false},
    {"both unbootable", laid({0, 0}, {0, 0}), -1, false},
    {"both without tries, priorities set", laid({15, 0}, {14, 0}), -1, false},
    {"b preferred by priority", laid({14, 7, true}, {15, 7, true}, "b"), 1, false},
    {"equal priorities: the successful one", laid({15, 3}, {15, 3, true}, "b"), 1, false},
    {"equal priorities: more tries", laid({15, 5}, {15, 6}), 1, true, {15, 5}, {15, 5}, "b"},
    {"equal in all: a", laid({15, 4}, {15, 4}), 0, true, {15, 3}, {15, 4}, "a"},
    {"priority 0 with tries still boots", laid({0, 2}, {0, 0}), 0, true, {0, 1}, {0, 0}, "a"},
    {"corrupted is not bootable",
     laid({15, 7, false, true}, {14, 7, true}),
     1,
     true,
     {15, 7, false, true},
     {14, 7, true},
     "b"},
    {"suffix \"_a\" rewritten as \"a\"", laid({15, 7, true}, {14, 7}, "_a"), 0, true, {15, 7, true}, {14, 7}, "a"},
    {"bad CRC: U-Boot's defaults, a tried",
     bad_crc_of(laid({14, 7, true}, {15, 7, true}, "b")),
     0,
     true,
     {15, 6},
     {15, 7},
     "a"},
    {"slot count 1: b never looked at", laid({14, 7, true}, {15, 7}, "a", 1), 0, false},
};

TEST(control, select_as_ab_select)
{
    for (const auto &c : select_cases) {
        SCOPED_TRACE(c.name);
        bootloader_control ctl = as_block(c.before);
        EXPECT_EQ(boot_control_next_slot(&ctl), control::classify(ctl) == control::kind::valid ? c.slot : -2);
        EXPECT_EQ(as_bytes(ctl), c.before) << "next_slot changed the block";
        EXPECT_EQ(boot_control_select(&ctl), c.slot);
        const block_bytes after = as_bytes(ctl);
        if (!c.writes) {
            EXPECT_EQ(after, c.before) << "ab_select would store nothing";
            continue;
        }
        block_bytes want = laid(c.a_after, c.b_after, c.suffix_after, 2);
        // A reset keeps the bits above the slot count; the rest as laid.
        want[9] = static_cast<uint8_t>((c.before[9] & ~7) | 2);
        put_crc(want);
        EXPECT_EQ(after, want);
    }
}

TEST(control, select_refuses_and_clamps)
{
    for (const block_bytes &b : {magic_wrong(laid({15, 7}, {14, 7})), version_2(laid({15, 7}, {14, 7}))}) {
        bootloader_control ctl = as_block(b);
        EXPECT_EQ(boot_control_select(&ctl), -2);
        EXPECT_EQ(as_bytes(ctl), b) << "a refused block is left alone";
    }
    // Slots past b count when the block says so: four slots, c the best.
    bootloader_control four = as_block(slot_c_best(4));
    EXPECT_EQ(boot_control_select(&four), 2);
    EXPECT_EQ(control::slot(four, 2).tries, 1u);
    // Seven is clamped to the four the block holds, and written back.
    bootloader_control seven = as_block(slot_c_best(7));
    EXPECT_EQ(boot_control_select(&seven), 2);
    EXPECT_EQ(control::slot_count(seven), 4u);
}

TEST(control, library_edits)
{
    // Activating b: b 15, full tries, nothing else; a kept below it.
    bootloader_control c = as_block(laid({15, 7, true}, {3, 0, true, true}, "a", 2, 1));
    control::activate(c, 1);
    EXPECT_EQ(as_bytes(c), laid({14, 7, true}, {15, 7}, "a", 2, 1));
    EXPECT_EQ(control::next_slot(c), 1);
    // Lower priorities are left as they are.
    c = as_block(laid({9, 2}, {15, 7, true}));
    control::activate(c, 0);
    EXPECT_EQ(as_bytes(c), laid({15, 7}, {14, 7, true}));

    // Marked good on its last try: still bootable.
    c = as_block(laid({15, 0}, {14, 7, true}));
    control::mark_successful(c, 0);
    EXPECT_EQ(as_bytes(c), laid({15, 1, true}, {14, 7, true}));
    c = as_block(laid({15, 5}, {14, 7, true}));
    control::mark_successful(c, 0);
    EXPECT_EQ(as_bytes(c), laid({15, 5, true}, {14, 7, true}));

    c = as_block(laid({15, 5, true}, {14, 7, true}));
    control::make_unbootable(c, 0);
    EXPECT_EQ(as_bytes(c), laid({0, 0}, {14, 7, true}));
    EXPECT_EQ(control::next_slot(c), 1);

    c = as_block(laid({15, 5}, {14, 7}, "a", 2, 0));
    control::restore_recovery_tries(c);
    EXPECT_EQ(as_bytes(c), laid({15, 5}, {14, 7}, "a", 2, OTANOTE_RECOVERY_TRIES_DEFAULT));

    // A new block: the named slot good and first, the other ready behind it.
    EXPECT_EQ(as_bytes(control::fresh(1)), laid({14, 7}, {15, 7, true}, "b", 2, OTANOTE_RECOVERY_TRIES_DEFAULT));
    EXPECT_EQ(as_bytes(control::fresh(0)), laid({15, 7, true}, {14, 7}, "a", 2, OTANOTE_RECOVERY_TRIES_DEFAULT));
}

} // namespace
} // namespace otanote::test

// The A/B control block's codec and U-Boot 2023.01's choice of a slot
// (ab_select), rule for rule, so that the library, the boot script and the
// boot loader's own code pick the same slot and leave the same bytes.
#include "bootctrl/control.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

namespace otanote::control {
namespace {

// The number of slot_info entries the struct has room for, taken from the array sizes; select and
// activate clamp the stored count to it, so a count field larger than the array never drives an
// index past slot_info.
constexpr unsigned slots_room = sizeof(bootloader_control{}.slot_info) / sizeof(bootloader_control{}.slot_info[0]);

// Runs at compile time. Each entry is byte i pushed through eight shift-and-xor rounds, so crc32
// can fold a whole byte with one table lookup.
constexpr std::array<uint32_t, 256> crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> crc_bytes = crc_table();

// Multi-byte fields are byte arrays in little-endian order, so the stored bytes do not depend on
// the host; {0x78, 0x56, 0x34, 0x12} loads as 0x12345678.
uint32_t load_le(const uint8_t (&b)[4])
{
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void store_le(uint8_t (&b)[4], uint32_t v)
{
    for (unsigned i = 0; i < 4; i++)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Covers the first OTANOTE_CONTROL_CRC_SPAN bytes of the struct as laid out in memory, so any
// change inside that span must be followed by seal.
uint32_t computed_crc(const bootloader_control &c)
{
    return crc32(std::span(reinterpret_cast<const uint8_t *>(&c), OTANOTE_CONTROL_CRC_SPAN));
}

// Replaces only the slot-count bits; the recovery-tries bits of the same byte are kept.
void set_slot_count(bootloader_control &c, unsigned n)
{
    c.nb_slot_recovery =
        static_cast<uint8_t>((c.nb_slot_recovery & ~OTANOTE_CONTROL_NB_SLOT_MASK) | (n & OTANOTE_CONTROL_NB_SLOT_MASK));
}

// U-Boot's rule: the higher priority, then the successful one, then the
// one with more tries; a tie keeps the earlier slot. true when s beats best.
bool better(const slot_state &s, const slot_state &best)
{
    if (s.priority != best.priority)
        return s.priority > best.priority;
    if (s.successful != best.successful)
        return s.successful;
    return s.tries > best.tries;
}

// Over a block whose CRC was wrong: ab_select writes its defaults over the
// block it read. Only the fields it assigns change; the bits of byte 9 above
// the slot count and the unused slots stay as they were read.
void reset(bootloader_control &c)
{
    std::memcpy(c.slot_suffix, "a\0\0\0", 4);
    store_le(c.magic, OTANOTE_CONTROL_MAGIC);
    c.version = OTANOTE_CONTROL_VERSION;
    set_slot_count(c, OTANOTE_CONTROL_SLOTS);
    std::memset(c.reserved0, 0, sizeof c.reserved0);
    for (unsigned n = 0; n < OTANOTE_CONTROL_SLOTS; n++) {
        // Every managed slot gets the same priority and tries and none is successful, so the tie
        // in better leaves slot 0 as select's choice, matching suffix "a".
        c.slot_info[n][0] = OTANOTE_PRIORITY_MAX | OTANOTE_SLOT_TRIES_FULL << OTANOTE_SLOT_TRIES_SHIFT;
        c.slot_info[n][1] = 0;
    }
    std::memset(c.reserved1, 0, sizeof c.reserved1);
    seal(c);
}

} // namespace

uint32_t crc32(std::span<const uint8_t> bytes)
{
    // Starts from all ones, folds each byte through the table by (c ^ b) & 0xFF, and inverts at
    // the end; an empty span therefore gives 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
    return std::accumulate(bytes.begin(), bytes.end(), 0xFFFFFFFFu,
                           [](uint32_t c, uint8_t b) { return crc_bytes[(c ^ b) & 0xFF] ^ (c >> 8); }) ^
           0xFFFFFFFFu;
}

uint32_t stored_crc(const bootloader_control &c) { return load_le(c.crc32_le); }
uint32_t stored_magic(const bootloader_control &c) { return load_le(c.magic); }

kind classify(const bootloader_control &c)
{
    // A bad CRC is corrupt when the magic still matches and absent otherwise. A good CRC with a
    // foreign magic or a newer version is also corrupt.
    if (stored_crc(c) != computed_crc(c))
        return stored_magic(c) == OTANOTE_CONTROL_MAGIC ? kind::corrupt : kind::absent;
    if (stored_magic(c) != OTANOTE_CONTROL_MAGIC || c.version > OTANOTE_CONTROL_VERSION)
        return kind::corrupt;
    return kind::valid;
}

unsigned slot_count(const bootloader_control &c) { return c.nb_slot_recovery & OTANOTE_CONTROL_NB_SLOT_MASK; }

unsigned recovery_tries(const bootloader_control &c)
{
    return (c.nb_slot_recovery & OTANOTE_CONTROL_RECOVERY_MASK) >> OTANOTE_CONTROL_RECOVERY_SHIFT;
}

void set_recovery_tries(bootloader_control &c, unsigned tries)
{
    c.nb_slot_recovery =
        static_cast<uint8_t>((c.nb_slot_recovery & ~OTANOTE_CONTROL_RECOVERY_MASK) |
                             ((tries << OTANOTE_CONTROL_RECOVERY_SHIFT) & OTANOTE_CONTROL_RECOVERY_MASK));
}

slot_state slot(const bootloader_control &c, unsigned n)
{
    const uint8_t b0 = c.slot_info[n][0];
    // Byte 0 packs priority, tries and successful; byte 1 holds only the corrupted flag. n is not
    // checked against slot_count here.
    return {b0 & OTANOTE_SLOT_PRIORITY_MASK, (b0 & OTANOTE_SLOT_TRIES_MASK) >> OTANOTE_SLOT_TRIES_SHIFT,
            (b0 & OTANOTE_SLOT_SUCCESSFUL) != 0, (c.slot_info[n][1] & OTANOTE_SLOT_CORRUPTED) != 0};
}

void set_slot(bootloader_control &c, unsigned n, const slot_state &s)
{
    // Each field is masked to its width, so a value too large loses its high bits instead of
    // spilling into the neighbouring field.
    c.slot_info[n][0] = static_cast<uint8_t>((s.priority & OTANOTE_SLOT_PRIORITY_MASK) |
                                             ((s.tries << OTANOTE_SLOT_TRIES_SHIFT) & OTANOTE_SLOT_TRIES_MASK) |
                                             (s.successful ? OTANOTE_SLOT_SUCCESSFUL : 0));
    // The other seven bits of byte 1 are reserved: carried through.
    c.slot_info[n][1] = static_cast<uint8_t>((c.slot_info[n][1] & ~OTANOTE_SLOT_CORRUPTED) |
                                             (s.corrupted ? OTANOTE_SLOT_CORRUPTED : 0));
}

void seal(bootloader_control &c) { store_le(c.crc32_le, computed_crc(c)); }

bootloader_control defaults()
{
    bootloader_control c{};
    reset(c);
    return c;
}

int select(bootloader_control &c)
{
    // The CRC is checked first, so a block with a bad CRC becomes the defaults and passes the
    // magic test. -2 comes only from a good CRC with a wrong magic or version; -1 means no slot
    // was bootable, and the block is sealed anyway.
    if (stored_crc(c) != computed_crc(c))
        reset(c);
    if (stored_magic(c) != OTANOTE_CONTROL_MAGIC || c.version > OTANOTE_CONTROL_VERSION)
        return -2;
    if (slot_count(c) > slots_room)
        set_slot_count(c, slots_room);

    int best = -1;
    for (unsigned n = 0; n < slot_count(c); n++) {
        const slot_state s = slot(c, n);
        if (s.bootable() && (best < 0 || better(s, slot(c, static_cast<unsigned>(best)))))
            best = static_cast<int>(n);
    }
    if (best >= 0) {
        const auto n = static_cast<unsigned>(best);
        slot_state s = slot(c, n);
        if (!s.successful) {
            // Choosing a slot that is not yet successful spends one of its tries, e.g. 3 becomes
            // 2, and the result is written back; a successful slot keeps its count.
            s.tries--;
            set_slot(c, n, s);
        }
        // Slot 1 gives "b": one letter followed by three NULs fills the 4-byte field.
        const char suffix[4] = {static_cast<char>('a' + best), 0, 0, 0};
        std::memcpy(c.slot_suffix, suffix, sizeof suffix);
    }
    seal(c);
    return best;
}

int next_slot(const bootloader_control &c)
{
    if (classify(c) != kind::valid)
        return -2;
    // select works on a copy, so asking which slot comes next spends no try and rewrites nothing.
    // A non-valid block yields -2 instead of being reset to defaults.
    bootloader_control copy = c;
    return select(copy);
}

void activate(bootloader_control &c, unsigned n)
{
    // A block that manages fewer slots would never let the boot loader see b.
    if (slot_count(c) < OTANOTE_CONTROL_SLOTS)
        set_slot_count(c, OTANOTE_CONTROL_SLOTS);
    // The target starts a fresh trial: top priority, full tries, not successful. Any other slot at
    // top priority drops by one, so the target wins on priority, while those slots keep their
    // tries and success mark.
    set_slot(c, n, {OTANOTE_PRIORITY_MAX, OTANOTE_SLOT_TRIES_FULL, false, false});
    const unsigned count = std::min(slot_count(c), slots_room);
    for (unsigned other = 0; other < count; other++) {
        slot_state s = slot(c, other);
        if (other != n && s.priority >= OTANOTE_PRIORITY_MAX) {
            s.priority = OTANOTE_PRIORITY_MAX - 1;
            set_slot(c, other, s);
        }
    }
    seal(c);
}

void make_unbootable(bootloader_control &c, unsigned n)
{
    // The corrupted flag and the reserved bits of byte 1 are carried through unchanged.
    slot_state s = slot(c, n);
    s.priority = 0;
    s.tries = 0;
    s.successful = false;
    set_slot(c, n, s);
    seal(c);
}

void mark_successful(bootloader_control &c, unsigned n)
{
    slot_state s = slot(c, n);
    s.successful = true;
    // A slot marked successful with its tries used up is given one try back.
    s.tries = std::max(s.tries, 1u);
    set_slot(c, n, s);
    seal(c);
}

void restore_recovery_tries(bootloader_control &c)
{
    set_recovery_tries(c, OTANOTE_RECOVERY_TRIES_DEFAULT);
    seal(c);
}

bootloader_control fresh(unsigned n)
{
    // n must be 0 or 1, because 1 - n indexes the other slot. Slot n is the successful one at top
    // priority, the other sits one below, and every field not set here stays zero.
    bootloader_control c{};
    c.slot_suffix[0] = static_cast<char>('a' + n);
    store_le(c.magic, OTANOTE_CONTROL_MAGIC);
    c.version = OTANOTE_CONTROL_VERSION;
    set_slot_count(c, OTANOTE_CONTROL_SLOTS);
    set_recovery_tries(c, OTANOTE_RECOVERY_TRIES_DEFAULT);
    set_slot(c, n, {OTANOTE_PRIORITY_MAX, OTANOTE_SLOT_TRIES_FULL, true, false});
    set_slot(c, 1 - n, {OTANOTE_PRIORITY_MAX - 1, OTANOTE_SLOT_TRIES_FULL, false, false});
    seal(c);
    return c;
}

} // namespace otanote::control

using namespace otanote;

uint32_t boot_control_crc(const struct bootloader_control *ctl)
{
    // Uses the same span as computed_crc, so the result equals what seal stores for a block with
    // unchanged bytes.
    return control::crc32(std::span(reinterpret_cast<const uint8_t *>(ctl), OTANOTE_CONTROL_CRC_SPAN));
}

int boot_control_valid(const struct bootloader_control *ctl)
{
    return control::classify(*ctl) == control::kind::valid ? 1 : 0;
}

// Changes the caller's block the way a boot would (tries, suffix, defaults, seal);
// boot_control_next_slot leaves its argument untouched.
int boot_control_select(struct bootloader_control *ctl) { return control::select(*ctl); }

int boot_control_next_slot(const struct bootloader_control *ctl) { return control::next_slot(*ctl); }

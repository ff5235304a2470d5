// The slot numbers the record and the control block can name.
#pragma once

#include "common/out.h"

namespace otanote {

// true for 0 (a) and 1 (b); anything else is refused with a line.
inline bool slot_number_ok(int slot)
{
    if (slot == 0 || slot == 1)
        return true;
    print_fmt("slot %d refused: 0 (a) or 1 (b) only!\n", slot);
    return false;
}

} // namespace otanote

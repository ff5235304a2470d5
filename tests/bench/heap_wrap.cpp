// Heap accounting for bench_ops: the linker sends every call of
// otanote::sys::alloc and release from the tool and the baseline here
// (-Wl,--wrap), and this keeps the bytes held and their peak.
#include <cstddef>
#include <map>

extern "C" {
void *__real__ZN7otanote3sys5allocEm(size_t size);
void __real__ZN7otanote3sys7releaseEPv(void *p);
}

namespace {

std::map<void *, size_t> &held()
{
    static std::map<void *, size_t> blocks;
    return blocks;
}
long live = 0;
long peak = 0;

} // namespace

extern "C" {

void *__wrap__ZN7otanote3sys5allocEm(size_t size)
{
    void *p = __real__ZN7otanote3sys5allocEm(size);
    if (p != nullptr) {
        held()[p] = size;
        live += static_cast<long>(size);
        peak = live > peak ? live : peak;
    }
    return p;
}

void __wrap__ZN7otanote3sys7releaseEPv(void *p)
{
    auto it = held().find(p);
    if (it != held().end()) {
        live -= static_cast<long>(it->second);
        held().erase(it);
    }
    __real__ZN7otanote3sys7releaseEPv(p);
}

long bench_heap_peak(void) { return peak; }
}

// g++ instruments every edge with a call to __sanitizer_cov_trace_pc; the
// libFuzzer runtime only reads inline counters. This hook turns each call
// into a hit of a counter chosen by the caller's address and hands the
// counters to the runtime before main.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);

namespace {

constexpr std::size_t kCounters = 1 << 18;
alignas(64) uint8_t counters[kCounters];
// One (pc, flags) pair per counter, as the runtime expects; the "pcs" are the
// counter numbers, which is all its coverage figures need.
uintptr_t pcTable[2 * kCounters];

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    ++counters[(pc * 0x9E3779B97F4A7C15ull) >> (64 - 18)];
}

__attribute__((constructor, no_sanitize_coverage)) static void registerCounters() {
    for (std::size_t i = 0; i < kCounters; ++i) pcTable[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kCounters);
}

// g++ also traces floating-point comparisons, which the runtime does not use.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

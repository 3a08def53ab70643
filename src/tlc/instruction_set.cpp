// The processor check behind the choice of kernel builds.
#include "tlc/instruction_set.h"

namespace tlc {

namespace {

// Other processors have the baseline builds alone.
bool cpu_has_avx2() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool& avx2_in_use() {
    static bool in_use = cpu_has_avx2();
    return in_use;
}

}  // namespace

bool use_avx2_kernels() { return avx2_in_use(); }

void use_baseline_kernels(bool baseline) { avx2_in_use() = !baseline && cpu_has_avx2(); }

}  // namespace tlc

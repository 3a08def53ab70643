// The processor check behind the choice of kernel builds.
#include "tlc/instruction_set.h"

namespace tlc {

namespace {

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool& avx2_in_use() {
    static bool in_use = cpu_has_avx2();
    return in_use;
}

}  // namespace

bool use_avx2_kernels() { return avx2_in_use(); }

void use_baseline_kernels(bool baseline) { avx2_in_use() = !baseline && cpu_has_avx2(); }

}  // namespace tlc

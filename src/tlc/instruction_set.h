// Which build of the vector kernels runs: AVX2 where the processor has it (x86-64 only),
// else the baseline one. The two give the same bits; tests run both.
#pragma once

namespace tlc {

bool use_avx2_kernels();

// With `baseline`, the baseline kernels run everywhere.
void use_baseline_kernels(bool baseline);

}  // namespace tlc

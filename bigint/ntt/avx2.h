// avx2 -- the transform's code between NTT_AVX2_BEGIN and NTT_AVX2_END is compiled for
// AVX2 and FMA whatever the build's target; ntt_available() tells whether the CPU runs
// it, and nothing of it is called where it does not.
#pragma once

#if defined(__clang__)
#define NTT_AVX2_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define NTT_AVX2_END _Pragma("clang attribute pop")
#else
#define NTT_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define NTT_AVX2_END _Pragma("GCC pop_options")
#endif

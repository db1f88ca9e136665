// QUILT_VECTOR_LOOP: a loop built for the base instruction set and for AVX2
// and AVX-512, the widest the processor has taken at load. The build
// contracts no multiply-add, so every width gives the base's bits.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUILT_VECTOR_LOOP __attribute__((target_clones("default", "avx2", "arch=x86-64-v4")))
#else
#define QUILT_VECTOR_LOOP
#endif

// The target's processor, as 0/1 macros for #if (with -Wundef a misspelt one warns): set here
// once from the compiler's own, never by hand, so each build's differences follow from its target.
#pragma once

#if defined(__i386__)
#define VANTREL_I386 1
#else
#define VANTREL_I386 0
#endif

#if defined(__x86_64__)
#define VANTREL_X86_64 1
#else
#define VANTREL_X86_64 0
#endif

// x86, 32- or 64-bit: the vector units' intrinsics are there.
#define VANTREL_X86 (VANTREL_I386 || VANTREL_X86_64)

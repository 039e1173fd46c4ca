// QTR_NOPLT: a C library function declared with it is reached through the
// global offset table directly, not the procedure linkage table, so a call
// that ends a wrapper's untraced path takes one jump instead of two.
// Compilers without the attribute (clang) keep the usual call.
#pragma once

#if defined(__has_attribute)
#if __has_attribute(noplt)
#define QTR_NOPLT __attribute__((noplt))
#endif
#endif
#if !defined(QTR_NOPLT)
#define QTR_NOPLT
#endif

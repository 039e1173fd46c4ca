/*
 * formatapp: an ordinary C program that traces with the printf formats C
 * programmers write, compiled with the compiler's printf check as an error
 * (-Wformat=2 -Werror, GNU C, so the C library's extensions count as valid).
 * Each message ends in a marker string taken by the "%s" after the
 * conversions under test; a conversion that took the wrong argument makes that
 * "%s" read something else, or crash the program.  It then reads its own
 * private buffer back and prints "ok N" when every message is there as
 * expected, or each difference.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <wchar.h>

#include "quavtrac.h"

#define MAX_MESSAGES 64

static const char* expected[MAX_MESSAGES];
static int messages;

static void expect(const char* text) {
  if (messages < MAX_MESSAGES) expected[messages] = text;
  ++messages;
}

/* A program that keeps the trace call in a pointer, as a logging shim does. */
typedef void (*trace_fn)(const char* format, ...) XTR_PRINTF_LIKE(1, 2);

static void trace_everything(void) {
  const trace_fn trace = xtr_trace;
  const size_t n = 42;
  const ssize_t sn = -42;
  const char* name = "disk0";
  const short sh = -3;
  const unsigned char uc = 200;
  const long long big = -1234567890123LL;
  const intmax_t im = INTMAX_MIN;
  const ptrdiff_t pd = -7;
  const wchar_t wide[] = L"wide";
  int count = 5;
  short short_count = 6;
  long double ld = 2.5L;
  void* ptr = (void*)(uintptr_t)0x1234ABCDu;

  xtr_trace("ABC    F: size %zu name %s", n, name);
  expect("ABC    F: size 42 name disk0");
  xtr_trace("ABC    F: %hd %s", sh, "m1");
  expect("ABC    F: -3 m1");
  xtr_trace("ABC    F: %-5d %s", 17, "m2");
  expect("ABC    F: 17 m2");
  xtr_trace("ABC    F: %*d %s", 8, 17, "m3");
  expect("ABC    F: 17 m3");
  xtr_trace("ABC    F: %#x %s", 255u, "m4");
  expect("ABC    F: FF m4");
  xtr_trace("ABC    F: %+d %s", 9, "m5");
  expect("ABC    F: +9 m5");
  xtr_trace("ABC    F: %zd %hhu %lld %jd %td %s", sn, uc, big, im, pd, "m6");
  expect("ABC    F: -42 200 -1234567890123 -9223372036854775808 -7 m6");
  xtr_trace("ABC    F: [%-8s][%8s][%.*s][%-*s] %s", "ab", "cd", 2, "efgh", 4, "i", "m7");
  expect("ABC    F: [ab      ][      cd][ef][i   ] m7");
  xtr_trace("ABC    F: %08lX %zx %p %c%% %s", 0xBEEFUL, (size_t)0xABCDEF012ULL, ptr, 'q', "m8");
  expect("ABC    F: 0000BEEF ABCDEF012 0x1234ABCD q% m8");
  xtr_trace("ABC    F: %f %e %g %Lf %.3Lf %s", 1.5, 2.5, 3.5, ld, ld, "m9");
  expect("ABC    F:      m9");
  xtr_trace("ABC    F: %ls %lc %s", wide, (wint_t)L'W', "m10");
  expect("ABC    F: wide W m10");
  xtr_trace("ABC    F: %n%hn%s", &count, &short_count, "m11");
  expect("ABC    F: m11");
  /* The C library's own extensions, which GNU C's printf check accepts. */
  xtr_trace("ABC    F: %qd %Zu %'d %Id %m %S %C %s", 5LL, (size_t)6, 7, 8, L"S", (wint_t)L'C',
            "m12");
  expect("ABC    F: 5 6 7 8 m S C m12");
  /* Enough arguments that the later ones are passed on the stack. */
  xtr_trace("ABC    F: %d %ld %hd %zu %f %f %f %f %f %f %f %f %f %Lf %s %lld %s", 1, 2L, (short)3,
            (size_t)4, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, ld, "m13", 14LL, "m14");
  expect("ABC    F: 1 2 3 4           m13 14 m14");
  trace("ABC    F: through a pointer %*.*s %zu %s", 6, 3, "abcdef", n, "m15");
  expect("ABC    F: through a pointer    abc 42 m15");
  xtr_trace_cb(98, "ABC    T: component %hhd %+.3d %s", (signed char)-1, 4, "m16");
  expect("ABC    T: component -1 +4 m16");
  if (count != 5 || short_count != 6) printf("%%n stored %d, %d\n", count, short_count);
}

int main(void) {
  static char lines[XTR_PRIVATE_BUFFER_SIZE];
  uint32_t status = 1;
  int bad = 0;
  const int saved = errno = 1234;
  const char* p = lines;
  int i = 0;

  trace_everything();
  if (errno != saved) {
    printf("errno changed to %d\n", errno);
    bad = 1;
  }
  if (xtr_fetch_pid(lines, sizeof lines, &status) != 0 || status != 0) {
    printf("fetch failed (status %u)\n", (unsigned)status);
    return 1;
  }
  /* Every line: a 36-character head, the text, a NUL; an empty line ends them. */
  for (; *p != '\0' && p < lines + sizeof lines; p += strlen(p) + 1, ++i) {
    const char* text = strlen(p) >= 36 ? p + 36 : "";
    if (i >= messages || i >= MAX_MESSAGES) {
      printf("extra line: %s\n", text);
      bad = 1;
    } else if (strcmp(text, expected[i]) != 0) {
      printf("line %d: got \"%s\", wanted \"%s\"\n", i, text, expected[i]);
      bad = 1;
    }
  }
  if (i != messages) {
    printf("%d lines for %d messages\n", i, messages);
    bad = 1;
  }
  if (!bad) printf("ok %d\n", i);
  return bad;
}

// The trace calls.
//
// One call validates its format, decides whether the message is selected for
// the main ring, then runs the hot path in order: stamp, format, lock, append
// to the private, component and main rings, unlock, throttle.  Everything but
// the appends runs without the buffer lock.  A bad call records nothing of its
// own and is reported as a traced class-F message, after the lock, so that the
// nested call takes the lock afresh (the lock is not re-entrant).  The
// caller's errno is left as it was on every path past arming.
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "arm.hpp"
#include "criteria.hpp"
#include "format.hpp"
#include "identity.hpp"
#include "region.hpp"
#include "ring.hpp"
#include "scan.hpp"
#include "trace.hpp"

namespace quavtrac {
namespace {

// A format holds at least the head (component and class letter, copied into
// the message unchanged) and at most 511 characters.
constexpr std::size_t kHead = kHeadChars;
constexpr std::size_t kMaxFormat = 511;

// The message is built in a local buffer of 1,024 bytes; the formatter gets
// the 1,016 bytes after the head, so it can never write past the buffer.  A
// rest cut there is far above 512 characters, and the truncation below makes
// the stored text what the whole rest would have given.
constexpr std::size_t kMaxText = XTR_MAX_TEXT;
constexpr std::size_t kTruncateAt = 495;
constexpr char kTruncated[] = "####TRUNCATED####";
static_assert(kTruncateAt + sizeof kTruncated - 1 == kMaxText,
              "a truncated text is 512 characters");
static_assert(kMaxText + XTR_ENTRY_OVERHEAD < 0x10000, "every entry length fits its 16 bits");

// The check that failed (iStep), or Valid.
enum class Step : int { Valid = 0, NullPointer = 1, TooShort = 2, TooLong = 3, BadClass = 4 };

// The lengths are those of the format itself; the scan stops one past the
// longest valid format.  A valid format's class index goes to `cls`.
[[gnu::always_inline]] inline Step validate(const char* fmt, int& cls) noexcept {
  if (fmt == nullptr) [[unlikely]]
    return Step::NullPointer;
  const std::size_t n = bounded_length(fmt, kMaxFormat + 1);
  if (n < kHead) [[unlikely]]
    return Step::TooShort;
  if (n > kMaxFormat) [[unlikely]]
    return Step::TooLong;
  cls = class_index(static_cast<unsigned char>(fmt[kClassAt]));
  if (cls < 0) [[unlikely]]
    return Step::BadClass;
  return Step::Valid;
}

[[gnu::cold, gnu::noinline]] void report_bad_call(Step step, const char* fmt) noexcept {
  switch (step) {
    case Step::NullPointer:
      xtr_trace("XTR    F:#### BAD TRACE ENTRY POINTER [%p] ####", static_cast<const void*>(fmt));
      break;
    case Step::TooShort: xtr_trace("XTR    F:#### TRACE ENTRY [%s] TOO short ####", fmt); break;
    case Step::TooLong: xtr_trace("XTR    F:#### TRACE ENTRY TOO LONG ####:%s", fmt); break;
    case Step::BadClass:
      xtr_trace("XTR    F:#### INVALID TRACE CRITERIA [%c] in [%s] ####", fmt[kClassAt], fmt);
      break;
    case Step::Valid: break;
  }
}

}  // namespace

namespace {

[[gnu::always_inline]] inline Stamp stamp_inline() noexcept {
  Stamp stamp;
  stamp_time(stamp);
  stamp.tid = current_tid();
  stamp.pid = current_pid();
  return stamp;
}

// The head as it is, the rest through the formatter, truncated to 512.
[[gnu::always_inline]] inline std::uint16_t format_inline(char (&message)[kMessageBytes],
                                                          const char* fmt, va_list args) noexcept {
  std::memcpy(message, fmt, kHead);
  std::size_t n = kHead + static_cast<std::size_t>(myvsprintf(
                              message + kHead, kMessageBytes - kHead, fmt + kHead, args));
  if (n > kMaxText) [[unlikely]] {
    std::memcpy(message + kTruncateAt, kTruncated, sizeof kTruncated);
    n = kMaxText;
  }
  return static_cast<std::uint16_t>(n);
}

}  // namespace

Stamp take_stamp() noexcept { return stamp_inline(); }

std::uint16_t format_message(char (&message)[kMessageBytes], const char* fmt,
                             va_list args) noexcept {
  return format_inline(message, fmt, args);
}

namespace {

// The whole trace call, compiled into each exported entry point.
[[gnu::always_inline]] inline void trace_va(int id, const char* fmt, va_list args) noexcept {
  if (!armed_for_trace()) [[unlikely]]
    return;
  int& callerErrno = thread_errno();
  const int savedErrno = callerErrno;
  bool selected = false;
  int cls = -1;
  const Step step = validate(fmt, cls);
  if (step == Step::Valid) [[likely]] {
    selected = selects(fmt, cls);  // traceAll of the class, else the criteria
    const Stamp stamp = stamp_inline();
    char message[kMessageBytes];
    const std::uint16_t n = format_inline(message, fmt, args);
    append_entry(id, message, n, stamp, selected);  // lock, private, component, main, unlock
  } else {
    report_bad_call(step, fmt);
  }
  writer_throttle(selected);
  callerErrno = savedErrno;
}

}  // namespace

namespace errno_state {
[[gnu::tls_model("initial-exec")]] constinit thread_local int* place = nullptr;
}

}  // namespace quavtrac

extern "C" {

void xtr_trace(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  quavtrac::trace_va(0, format, args);
  va_end(args);
}

void xtr_trace_cb(int id, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  quavtrac::trace_va(id, format, args);
  va_end(args);
}

}  // extern "C"

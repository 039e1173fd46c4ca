// The selection criteria: which messages go to the main buffer.  Everything
// here has hidden visibility.
#pragma once

#include "arm.hpp"
#include "region.hpp"

namespace quavtrac {

// 0 when `text` (a message or a format whose first 8 characters are those of
// the message) is selected for the main buffer, 1 when it is not.
int pre_screen(const char* text) noexcept;

// pre_screen's walk of the lines of class `cls`, for a text whose head the
// caller has checked (8 characters, class letter of index `cls`) and whose
// class traceAll does not select: 0 when a line selects it, else 1.
int match_criteria(const xtr_hdr* h, const char* text, int cls) noexcept;

// Whether a checked head of class `cls` goes to the main buffer: traceAll of
// the class, inline, else the criteria.
[[gnu::always_inline]] inline bool selects(const char* text, int cls) noexcept {
  const xtr_hdr* h = published_region();
  if (h == nullptr) [[unlikely]]
    return false;
  if (hdr::trace_all(h, static_cast<unsigned>(cls)) != 0) [[likely]]
    return true;
  return match_criteria(h, text, cls) == 0;
}

// Compiles the criteria lines of the region at `b` into its selection tables
// (xtr_build_control_information on a region not published yet).
void build_control_information(byte_t* b) noexcept;

}  // namespace quavtrac

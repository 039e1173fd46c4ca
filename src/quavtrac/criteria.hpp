// The selection criteria: which messages go to the main buffer.  Everything
// here has hidden visibility.
#pragma once

#include "region.hpp"

namespace quavtrac {

// 0 when `text` (a message or a format whose first 8 characters are those of
// the message) is selected for the main buffer, 1 when it is not.
int pre_screen(const char* text) noexcept;

// Compiles the criteria lines of the region at `b` into its selection tables
// (xtr_build_control_information on a region not published yet).
void build_control_information(byte_t* b) noexcept;

}  // namespace quavtrac

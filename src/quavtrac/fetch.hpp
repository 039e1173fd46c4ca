// The fetched line: the text form of one entry that every fetch stores in its
// caller's buffer, and that the command-line tool prints.
//
// A line is exactly `length` - 11 bytes: a 36-character head
// "SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT ", the entry's text of `length` - 48
// characters, and one NUL.  Its size follows from the entry's length alone, so
// a fetch can fit lines to its caller's capacity before it builds any of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ring.hpp"

namespace quavtrac {

// Width of the head of a fetched line, up to and including the blank before
// the text.
inline constexpr std::uint32_t kLineHeadSize = 36;

// Writes the fetched line of `e` to `out` when `cap` holds it, and returns its
// size (e.line_size()); returns 0 and writes nothing when it does not fit.
//
// The line keeps its size whatever the entry holds: seconds that the ten
// places cannot show (10,000,000,000 or more, or negative in a damaged entry)
// read "9999999999", and a text with a NUL before its length (only a damaged
// entry has one) shows blanks from that NUL on, so the only NUL of the line is
// its last byte.
std::uint32_t write_fetched_line(const EntryView& e, char* out, std::size_t cap) noexcept;

// The filtered fetch behind xtr_fetch_pid, xtr_fetch_tid, xtr_fetch_pid_tid
// and xtr_fetch_pid_tid_clr.  Copies the entries of one ring that match `pid`
// and `tid` (0 matches any) into `pBuf` (`uSize` bytes), newest kept when they
// do not all fit; a nonzero `clrOpt` with `id` 98 or 99 then empties that
// component buffer.  0 when the fetch ran; 2 when arming failed, `id` was
// invalid (then *puStatus is 2 as well) or the buffer lock was not taken.
int xtr_fetch_pid_tid_clr_opt(char* pBuf, std::uint32_t uSize, int pid, int tid, int id, int clrOpt,
                              std::uint32_t* puStatus) noexcept;

}  // namespace quavtrac

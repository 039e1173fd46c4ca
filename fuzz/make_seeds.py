#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets to fuzz/corpus/<target>/.

Each seed is a small input in the layout its target's header comment
describes: worked formats for the formatter, sound and damaged rings for the
ring target, typical criteria lines, and typical dumps.  Run it again after a
target's input layout changes:  python3 fuzz/make_seeds.py
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def u8(v): return struct.pack("<B", v & 0xFF)
def u16(v): return struct.pack("<H", v & 0xFFFF)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def u64(v): return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- format_fuzzer -----------------------------------------------------------
def free(fmt, args, cap=1024):
    return b"\x00" + u16(cap - 1) + u16(len(fmt)) + fmt + b"".join(args)


def nstr(s):  # a narrow string argument; None is the null pointer
    return b"\xff" if s is None else u8(len(s)) + s


def wstr(codes):
    return u8(len(codes)) + b"".join(u16(c) + u8(c >> 16) for c in codes)


F = "format_fuzzer"
write(F, "lu", free(b"%lu", [u64(1702900000)]))
write(F, "line_head", free(b"0000000000.000000 %08lX:%08lX ", [u64(4660), u64(4661)]))
write(F, "id_name_nl", free(b"id=%d name=%s\n", [u64(-42), nstr(b"abc")]))
write(F, "widths", free(b"[%6s][%.2s][%4x][%p]",
                        [nstr(b"abc"), nstr(b"hello"), u64(31), u64(0x1234ABCD)]))
write(F, "nulls", free(b"[%s][%3s][%10s][%.3s]", [nstr(None)] * 4))
write(F, "hex", free(b"%lx %llx %016llX %12x %x %2x",
                     [u64(0x123456789)] * 3 + [u64(31), u64(0), u64(0xABC)]))
write(F, "unknown", free(b"100%% %5% %q %hd %-5d/%d", [u64(3), u64(4)]))
write(F, "far_pointer", free(b"%Fp %Fx", [u64(0)]))
write(F, "everyday", free(b"size %zu name %s %hd %s %-5d %*d %s %#x %+d %.*s %ls %n %jd %td",
                          [u64(42), nstr(b"disk0"), u64(-3), nstr(b"m1"), u64(17), u64(8),
                           u64(17), nstr(b"m3"), u64(255), u64(9), u64(2), nstr(b"abc"),
                           wstr([0x41, 0x42]), u64(0), u64(-1), u64(-7)]))


def taken(pieces):  # consumption mode: selector bytes and operands
    return b"\x03" + b"".join(pieces)


# flag index, kind, then per kind: width/precision byte and operands
write(F, "taken_ints", taken([u8(1) + u8(0) + u8(8) + u8(5) + u8(2) + u8(3) + u8(4) + u64(70000),
                              u8(0) + u8(1) + u8(0) + u8(7) + u8(1) + u64(7)]))
write(F, "taken_strings", taken([u8(1) + u8(2) + u8(8) + u8(45) + u8(60) + u8(3) + b"abc",
                                 u8(0) + u8(3) + u8(0) + u8(1) + u8(2) + b"AB",
                                 u8(0) + u8(5) + u8(0) + u8(3),
                                 u8(2) + u8(6) + u8(4) + u8(1) + u8(1) + u8(0) + u64(1 << 60)]))

write(F, "wide", free(b"%ws|%wls", [wstr([0x41, 0x20AC, 0x42])]))
write(F, "doubles", free(b"%f=%d %Lf %e", [u64(1 << 52), u64(7)]))
write(F, "budget", free(b"%500s%20s%c", [nstr(b"x" * 200), nstr(b"abcdef"), u64(0x141)]))
write(F, "small_cap", free(b"abcdefgh%d", [u64(12345)], cap=5))
# Plain "%s" and literal runs around the sixteen bytes copied at a time, and
# the string budget reached inside a plain "%s".
write(F, "plain_runs", free(b"x" * 15 + b"%s" + b"y" * 17 + b"%s%s\n%x%p%c" + b"z" * 33,
                            [nstr(b"a" * 16), nstr(b""), nstr(b"b" * 31), u64(0xABC), u64(0x1234),
                             u64(0x41)]))
write(F, "plain_budget", free(b"." * 500 + b"%s|%s", [nstr(b"y" * 40), nstr(b"z")]))


def libc(pieces, cap=2048):
    return b"\x01" + u16(cap - 1) + b"".join(pieces)


def lit(s): return u8(0) + u8(len(s)) + s
def num(kind, v): return u8(kind) + u64(v)  # 2 %d 3 %i 4 %u 5 %ld 6 %li 7 %lu 8 %lld 9 %llu 14 %c


def sstr(kind, s, width=0, precision=0):  # 10 %s 11 %Ns 12 %.Ps 13 %N.Ps
    out = u8(kind)
    if kind in (11, 13): out += u16(width)
    if kind in (12, 13): out += u16(precision - 1)
    return out + u8(len(s)) + s


write(F, "libc_numbers", libc([lit(b"a="), num(2, -2147483648), lit(b" b="), num(4, -1),
                               lit(b" c="), num(5, -(1 << 63)), lit(b" d="), num(7, -1),
                               u8(1), num(14, 0x41)]))
write(F, "libc_strings", libc([sstr(10, b"abc"), sstr(11, b"abc", width=6),
                               sstr(12, b"hello", precision=2), sstr(13, b"hello", 8, 3)]))
write(F, "libc_cut", libc([lit(b"0123456789"), num(9, 18446744073709551615)], cap=12))

# ---- ring_fuzzer -------------------------------------------------------------
R = "ring_fuzzer"
MAIN, C98, C99, SMALL = 0, 1, 2, 3


def ring_input(flags, small_cap, ops):
    return u8(flags) + u16(small_cap - 64) + b"".join(ops)


def stamp(own=True, tid=43, sec=5, usec=7, pid=42):
    return (u8(1) if own else u8(0) + u32(pid)) + u32(tid) + u64(sec) + u64(usec)


def text(s): return u16(len(s)) + s
def append(target, s, st=None): return u8(7) + u8(target) + text(s) + (st or stamp())
def bulk(target, count, s): return u8(8) + u8(target) + u16(count - 1) + text(s) + stamp()
def walk(r, reader): return u8(9) + u8(r) + u8(reader)
def fetch_lines(r, cap, main_reader=True): return u8(10) + u8(r) + u8(1 if main_reader else 0) + u16(cap)
def xtr_fetch(size): return u8(11) + u16(size) + u8(1)
def filtered(size, id_choice, clr): return u8(11) + u16(size) + u8(0) + u8(id_choice) + u8(0) + u8(1) + u8(clr)
def show(id_choice, option): return u8(12) + u8(id_choice) + u8(option)
def field(which, value): return u8(0) + u8(0) + u8(which) + u8(0) + u32(value)  # raw value
def offset(r, begin, value): return u8(1) + u8(r) + u8(1 if begin else 0) + u8(0) + u32(value)
def length_at(r, pos, value):
    p = u32(pos) if r != SMALL else u16(pos)
    return u8(3) + u8(r) + p + u8(0) + u16(value)
def comp_offset(index, value): return u8(5) + u8(0) + u8(index) + u8(1) + u32(value)


msg = b"ABC    T:hello ring"
write(R, "sound", ring_input(0, 1024, [append(MAIN, msg), append(C98, msg), append(C99, msg),
                                       append(SMALL, msg), walk(MAIN, 0), fetch_lines(MAIN, 4096),
                                       xtr_fetch(8192), show(0, 0), show(1, 1)]))
write(R, "wrap_main", ring_input(0, 600, [bulk(MAIN, 130, b"x" * 512), bulk(SMALL, 20, b"y" * 40),
                                          walk(MAIN, 1), xtr_fetch(2000), filtered(4000, 1, 1)]))
# A chain that wraps twice: 200 -> marker at 248 -> 0 -> marker at 48.
write(R, "cycle", ring_input(0, 512, [length_at(MAIN, 200, 48), length_at(MAIN, 0, 48),
                                      offset(MAIN, True, 200), offset(MAIN, False, 100),
                                      walk(MAIN, 0), append(MAIN, msg)]))
write(R, "end_past", ring_input(0, 512, [field(1, 70000), field(0, 65537), append(MAIN, msg),
                                         offset(C98, False, 0x40001), fetch_lines(C98, 100, False)]))
write(R, "length_past", ring_input(0, 512, [offset(MAIN, True, 65500), offset(MAIN, False, 10),
                                            length_at(MAIN, 65500, 600), xtr_fetch(9000)]))
write(R, "comp_offset", ring_input(0, 512, [comp_offset(1, 12345), append(C99, msg), show(1, 0)]))
write(R, "notify", ring_input(0, 512, [field(4, 1), field(5, 1), field(3, 100), append(MAIN, msg),
                                       append(MAIN, msg)]))
# begin 1, end 0 and one entry of 65,535 bytes at 1, which every walk accepts;
# its text holds a length of 1 at 65,281.  The checks' append must evict the
# entry whole: a marker at 0 would cut its length to 65,280 and leave begin on
# that length inside the evicted text.
write(R, "entry_at_1", ring_input(0, 512, [offset(MAIN, True, 1), offset(MAIN, False, 0),
                                           length_at(MAIN, 1, 65535), length_at(MAIN, 65281, 1),
                                           walk(MAIN, 0)]))

# ---- criteria_fuzzer ---------------------------------------------------------
C = "criteria_fuzzer"


def line(prefix, flags, pid=0, tid=0, choice=0):
    return u64(pid) + u64(tid) + prefix.ljust(7)[:7] + flags.ljust(4)[:4] + b"\0" * 5 + u8(choice)


UNUSED = line(b"", b"")


def criteria(lines, texts, flags=0, before=0):
    lines = lines + [UNUSED] * (10 - len(lines))
    return u8(flags) + b"".join(lines) + u8(before) + b"".join(texts)


def ctext(s): return u8(0) + u8(len(s)) + s


texts = [ctext(b"ABC    T:x"), ctext(b"ABCDEF F:y"), ctext(b"XTR    D:z"), ctext(b"XTRACE L:w"),
         ctext(b"abc    T:v"), ctext(b"ABC    X:u"), ctext(b"short")]
write(C, "defaults", criteria([line(b"*", b"++")], texts))
write(C, "catch_all_first", criteria([line(b"*", b"+"), line(b"ABC", b"-")], texts))
write(C, "exclusion_first", criteria([line(b"ABC", b"-"), line(b"*", b"+")], texts))
write(C, "lower_case", criteria([line(b"abc", b"y1Y "), line(b"HEAPI_", b"!nNx")], texts))
write(C, "own_pid", criteria([line(b"*", b"  +", choice=1), line(b"XTR", b"+++-", choice=2)], texts))
write(C, "zero_line", criteria([b"\0" * 32 + u8(0)], texts))
write(C, "tables", criteria([line(b"*", b"++")], [ctext(b"ABC    T:x")], flags=1) )

# ---- dump_fuzzer -------------------------------------------------------------
D = "dump_fuzzer"


def dump(prefix, data, flags=0, trace_all=(0, 0, 0, 0), id_choice=0, starts=(0, 0, 0, 0)):
    return (u8(flags) + bytes(trace_all) + b"".join(u32(s) for s in starts) + u8(id_choice) +
            u8(len(prefix)) + prefix + data)


write(D, "short_line", dump(b"ABC    D:", bytes(range(40)), trace_all=(0, 0, 1, 0)))
write(D, "all_bytes", dump(b"XTR    F: ", bytes(range(256))))
write(D, "component_98", dump(b"ABC    T:", b"hello, component", id_choice=1))
write(D, "component_99", dump(b"ABC    L:", b"\x81\xC1\xF0\x40" * 9, id_choice=2))
write(D, "bad_class", dump(b"ABC    X:", b"abc"))
write(D, "short_prefix", dump(b"AB", b"abc"))
write(D, "long_prefix", dump(b"ABC    D:" + b"p" * 120, b"0123456789" * 7))
write(D, "null_data", dump(b"ABC    T:", b"xyz", flags=6))
write(D, "negative_length", dump(b"ABC    T:", b"xyz", flags=2))
write(D, "wrapping", dump(b"ABC    T:", bytes(range(200)), id_choice=2,
                          starts=(0x40000 - 300, 0x10000 - 500, 0, 0x200000 - 100)))

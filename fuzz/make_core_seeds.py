#!/usr/bin/env python3
"""Writes the seed corpus of core_fuzzer to fuzz/corpus/core_fuzzer/.

Each seed is a small ELF core file: an ELF header, program headers, a note
segment with a thread status and a mapped-files note, and memory segments
that hold private buffers (sound, empty, damaged, or cut short by the end of
the file).  Run it again after the reader's expectations change:
python3 fuzz/make_core_seeds.py
"""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "core_fuzzer")
CAP = 0x40000
RING = 28 + CAP + 2


def ring(texts, begin=0, end=None, eyecatcher=b"TRACE BUFFER_P"):
    data = bytearray(CAP + 2)
    pos = 0
    for i, t in enumerate(texts):
        length = len(t) + 48
        data[pos:pos + 40] = struct.pack("<H6xqqqq", length, 42, 43, 1700000000 + i, i)
        data[pos + 40:pos + 40 + len(t)] = t
        pos += length
    if end is None:
        end = pos
    head = eyecatcher.ljust(16, b"\0") + struct.pack("<III", CAP, begin, end)
    return head + bytes(data)


def note(name, ntype, desc):
    n = name + b"\0"
    pad = lambda b: b + b"\0" * (-len(b) % 4)
    return struct.pack("<III", len(n), len(desc), ntype) + pad(n) + pad(desc)


def core(segments, notes=b"", phnum=None, cut=None):
    """segments: [(vaddr, bytes)]; every one a PT_LOAD, after one PT_NOTE."""
    count = len(segments) + (1 if notes else 0)
    off = 64 + 56 * count
    phdrs = b""
    body = b""
    if notes:
        phdrs += struct.pack("<IIQQQQQQ", 4, 0, off, 0, 0, len(notes), 0, 4)
        body += notes
        off += len(notes)
    for vaddr, b in segments:
        phdrs += struct.pack("<IIQQQQQQ", 1, 6, off, vaddr, 0, len(b), len(b), 4096)
        body += b
        off += len(b)
    ehdr = (b"\x7fELF" + bytes([2, 1, 1, 0]) + b"\0" * 8 +
            struct.pack("<HHIQQQIHHHHHH", 4, 62, 1, 0, 64, 0, 0, 64, 56,
                        count if phnum is None else phnum, 0, 0, 0))
    whole = ehdr + phdrs + body
    return whole if cut is None else whole[:cut]


def prstatus(pid, sig):
    return struct.pack("<iiih2xQQiiii", sig, 0, 0, sig, 0, 0, pid, 1, pid, pid) + b"\0" * 300


def nt_file(entries):
    desc = struct.pack("<QQ", len(entries), 4096)
    desc += b"".join(struct.pack("<QQQ", s, e, o) for s, e, o, _ in entries)
    desc += b"".join(p + b"\0" for _, _, _, p in entries)
    return desc


def write(name, data):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


sound = ring([b"CORE   T:one", b"CORE   D:two", b"CORE   L:three"])
notes = note(b"CORE", 1, prstatus(42, 11)) + note(b"CORE", 0x46494C45,
                                                   nt_file([(0x400000, 0x401000, 0, b"/usr/bin/app")]))
write("sound", core([(0x7F0000000000, sound)], notes))
write("two_rings", core([(0x10000, sound), (0x900000, ring([]))]))
write("split_segments", core([(0x20000, sound[:100000]), (0x20000 + 100000, sound[100000:])]))
write("truncated", core([(0x10000, sound)], notes, cut=64 + 56 * 2 + 5000))
write("end_past_ring", core([(0x10000, ring([b"CORE   T:x"], end=CAP + 5))]))
write("bad_length", core([(0x10000, ring([b"CORE   T:x"], end=1000))]))
write("phnum_xnum", core([(0x10000, sound)], phnum=0xFFFF))
write("bad_note", core([(0x10000, sound)], struct.pack("<III", 5, 0xFFFFFF, 1) + b"CORE\0\0\0\0"))

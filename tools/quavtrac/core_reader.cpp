#include "core_reader.hpp"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "arm.hpp"
#include "region.hpp"
#include "tool.hpp"

namespace qtool {

using quavtrac::byte_t;
namespace buf = quavtrac::buf;

namespace {

using Bytes = std::span<const byte_t>;

constexpr const char (&kEyecatcher)[16] = quavtrac::kPrivateEyecatcher;  // with its two NULs
constexpr std::size_t kRingBytes = quavtrac::kPrivateRingBytes;
// More candidates than this are counted, not copied: a hostile core full of
// heads must not cost a copy each.
constexpr std::size_t kMaxCandidates = 16;
// An upper bound on program headers, past any real core.
constexpr std::uint64_t kMaxSegments = 1u << 20;
// The mangled name of the private buffer's symbol, quavtrac::xtr_hdrP.
constexpr std::string_view kPrivateSymbol = "_ZN8quavtrac8xtr_hdrPE";

// True when [off, off + len) lies inside `b`, without overflow.
bool inside(Bytes b, std::uint64_t off, std::uint64_t len) {
  // The first test keeps the subtraction from wrapping: with a size of 8 and off 10, it fails
  // before 8 - 10 is computed.
  return off <= b.size() && len <= b.size() - off;
}

// Copies with memcpy because a file offset need not be aligned for T. On failure `out` keeps its
// former value, so callers that ignore the result need a bounds check of their own.
template <class T>
bool read_at(Bytes b, std::uint64_t off, T& out) {
  if (!inside(b, off, sizeof(T))) return false;
  std::memcpy(&out, b.data() + off, sizeof(T));
  return true;
}

struct LoadSegment {
  std::uint64_t vaddr = 0;
  std::uint64_t memsz = 0;
  std::uint64_t offset = 0;
  std::uint64_t filesz = 0;  // clipped to what the file holds
};

// The records of a core are read as the host lays them out.
static_assert(std::endian::native == std::endian::little);

// The ELF header and the program headers of a 64-bit little-endian object of
// `type`; throws Error(kExitDamaged) with `what` when they are not sound.
std::vector<Elf64_Phdr> program_headers(Bytes b, std::uint16_t type, const char* what,
                                        Elf64_Ehdr& eh) {
  if (!read_at(b, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
    throw Error(kExitDamaged, std::string(what) + " is not an ELF file");
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
    throw Error(kExitDamaged, std::string(what) + " is not a 64-bit little-endian ELF file");
  if (eh.e_type != type && !(type == ET_DYN && eh.e_type == ET_EXEC))
    throw Error(kExitDamaged,
                std::string(what) +
                    (type == ET_CORE ? " is not a core file" : " is not a program or library"));
  if (eh.e_phentsize != sizeof(Elf64_Phdr))
    throw Error(kExitDamaged, std::string(what) + ": program headers of an unknown size");
  std::uint64_t count = eh.e_phnum;
  if (count == PN_XNUM) {
    // The real count is in the first section header's sh_info.
    Elf64_Shdr sh0{};
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || !read_at(b, eh.e_shoff, sh0))
      throw Error(kExitDamaged, std::string(what) + ": the program header count is missing");
    count = sh0.sh_info;
  }
  // The limit on count is tested first, which keeps the product with the header size far from
  // overflow and bounds the allocation below.
  if (count > kMaxSegments || !inside(b, eh.e_phoff, count * sizeof(Elf64_Phdr)))
    throw Error(kExitDamaged, std::string(what) + ": the program headers lie outside the file");
  std::vector<Elf64_Phdr> out(static_cast<std::size_t>(count));
  if (count != 0) std::memcpy(out.data(), b.data() + eh.e_phoff, count * sizeof(Elf64_Phdr));
  return out;
}

// Copies `len` bytes of process memory at `vaddr` out of the dumped
// segments; false when any of them was not dumped.
bool copy_memory(const std::vector<LoadSegment>& segs, Bytes core, std::uint64_t vaddr,
                 std::size_t len, byte_t* out) {
  // Each turn copies what one segment can supply, so a range may cross adjoining segments. With
  // segments at 0x1000 and 0x2000 of 0x1000 bytes each, 0x300 bytes from 0x1F00 are copied as
  // 0x100 and then 0x200. When it returns false, `out` may already be partly written.
  while (len != 0) {
    const LoadSegment* s = nullptr;
    for (const LoadSegment& c : segs)
      if (vaddr >= c.vaddr && vaddr - c.vaddr < c.filesz) {
        s = &c;
        break;
      }
    if (s == nullptr) return false;
    const std::uint64_t in = vaddr - s->vaddr;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, s->filesz - in));
    std::memcpy(out, core.data() + s->offset + in, n);  // offset + filesz is inside the file
    out += n;
    len -= n;
    // The next address would pass the top of the address space, so the copy succeeds only if
    // nothing is left to read.
    if (vaddr > UINT64_MAX - n) return len == 0;
    vaddr += n;
  }
  return true;
}

void read_prstatus(Bytes desc, CoreImage& img) {
  // struct elf_prstatus of x86-64 and AArch64: pr_cursig at 12, pr_pid at 32.
  std::int16_t sig = 0;
  std::int32_t pid = 0;
  if (!read_at(desc, 12, sig) || !read_at(desc, 32, pid)) {
    img.notes.push_back("a thread status note is too short");
    return;
  }
  // The kernel writes the thread that took the signal first.
  if (img.tids.empty()) img.signal = sig;
  if (img.tids.size() < 65536) img.tids.push_back(pid);
}

void read_prpsinfo(Bytes desc, CoreImage& img) {
  // struct elf_prpsinfo of x86-64 and AArch64: pr_pid at 24, pr_fname[16]
  // at 40.  pr_pid is the process; the thread status notes carry threads,
  // the first of them the one that crashed, which need not be the main one.
  std::int32_t pid = 0;
  if (!inside(desc, 40, 16) || !read_at(desc, 24, pid)) {
    img.notes.push_back("the process note is too short");
    return;
  }
  img.pid = pid;
  const auto* name = reinterpret_cast<const char*>(desc.data() + 40);
  img.program.assign(name, ::strnlen(name, 16));
  for (char& c : img.program)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
}

// The note holds a count, a page size, then count triples of 8-byte start, end and page offset,
// then the paths in the same order, each ended by a NUL. With a count of 2 the paths start at 16 +
// 2 * 24 = 64.
void read_file_note(Bytes desc, CoreImage& img) {
  std::uint64_t count = 0;
  std::uint64_t page = 0;
  // Dividing the size, rather than multiplying the count, keeps count * 24 below from overflowing.
  if (!read_at(desc, 0, count) || !read_at(desc, 8, page) || count > desc.size() / 24) {
    img.notes.push_back("the mapped-files note is damaged");
    return;
  }
  std::uint64_t names = 16 + count * 24;
  for (std::uint64_t i = 0; i < count; ++i) {
    CoreMapping m;
    std::uint64_t pgoff = 0;
    read_at(desc, 16 + i * 24, m.start);
    read_at(desc, 24 + i * 24, m.end);
    read_at(desc, 32 + i * 24, pgoff);
    // This also covers the three unchecked reads above: if the paths start inside the note, the
    // triples before them do too. Otherwise the loop ends before a mapping is stored.
    if (names >= desc.size()) break;
    const auto* p = reinterpret_cast<const char*>(desc.data() + names);
    const std::size_t n = ::strnlen(p, desc.size() - names);
    m.path.assign(p, n);
    names += n + 1;
    m.offset = page != 0 && pgoff <= UINT64_MAX / page ? pgoff * page : 0;
    img.files.push_back(std::move(m));
  }
}

void read_notes(Bytes note, CoreImage& img) {
  std::uint64_t at = 0;
  // Every note takes at least its 12-byte head: the walk is bounded.
  while (at + 12 <= note.size()) {
    std::uint32_t namesz = 0, descsz = 0, type = 0;
    read_at(note, at, namesz);
    read_at(note, at + 4, descsz);
    read_at(note, at + 8, type);
    const std::uint64_t name_at = at + 12;
    // Name and descriptor are each padded to 4 bytes: a namesz of 5 takes 8, so the descriptor
    // starts 20 bytes after the note. Widening to 64 bits first keeps a namesz near 2^32 from
    // wrapping to a small number.
    const std::uint64_t desc_at = name_at + ((std::uint64_t{namesz} + 3) & ~std::uint64_t{3});
    const std::uint64_t next = desc_at + ((std::uint64_t{descsz} + 3) & ~std::uint64_t{3});
    // The name ends at or before desc_at, so this check bounds the name as well as the descriptor.
    if (!inside(note, desc_at, descsz)) {
      img.notes.push_back("a note reaches past its segment");
      return;
    }
    const std::string_view name(
        reinterpret_cast<const char*>(note.data() + name_at),
        ::strnlen(reinterpret_cast<const char*>(note.data() + name_at), namesz));
    const Bytes desc = note.subspan(static_cast<std::size_t>(desc_at), descsz);
    if (name == "CORE" && type == NT_PRSTATUS) read_prstatus(desc, img);
    if (name == "CORE" && type == NT_FILE) read_file_note(desc, img);
    if (name == "CORE" && type == NT_PRPSINFO) read_prpsinfo(desc, img);
    at = next;
  }
}

// The private buffer whose eyecatcher lies at `vaddr`, if its head is
// plausible and its whole ring was dumped.
std::optional<CoreRing> candidate_at(const std::vector<LoadSegment>& segs, Bytes core,
                                     std::uint64_t vaddr) {
  byte_t head[XTR_BUF_DATA_OFFSET];
  // The head alone is copied and judged first, so a chance match of the eyecatcher is usually
  // dropped without allocating a whole ring.
  if (!copy_memory(segs, core, vaddr, sizeof head, head)) return std::nullopt;
  const std::uint32_t size = buf::Size::get(head);
  const std::uint32_t begin = buf::Begin::get(head);
  const std::uint32_t end = buf::End::get(head);
  if (size != XTR_PRIVATE_BUFFER_SIZE || begin > size || end > size) return std::nullopt;
  CoreRing r;
  r.vaddr = vaddr;
  r.begin = begin;
  r.end = end;
  r.bytes.resize(kRingBytes);
  if (!copy_memory(segs, core, vaddr, kRingBytes, r.bytes.data())) return std::nullopt;
  return r;
}

}  // namespace

CoreImage read_core(Bytes core) {
  Elf64_Ehdr eh{};
  const std::vector<Elf64_Phdr> phdrs = program_headers(core, ET_CORE, "the core file", eh);
  CoreImage img;
  std::vector<LoadSegment> segs;
  for (const Elf64_Phdr& ph : phdrs) {
    if (ph.p_type == PT_NOTE) {
      if (!inside(core, ph.p_offset, ph.p_filesz)) {
        img.notes.push_back("a note segment lies outside the file");
        continue;
      }
      read_notes(core.subspan(static_cast<std::size_t>(ph.p_offset),
                              static_cast<std::size_t>(ph.p_filesz)),
                 img);
    }
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    LoadSegment s{ph.p_vaddr, ph.p_memsz, ph.p_offset, std::min(ph.p_filesz, ph.p_memsz)};
    if (s.offset >= core.size()) {
      img.notes.push_back("a memory segment lies past the end of the file (truncated core)");
      continue;
    }
    if (!inside(core, s.offset, s.filesz)) {
      img.notes.push_back("a memory segment is cut short by the end of the file (truncated core)");
      s.filesz = core.size() - s.offset;
    }
    if (s.vaddr > UINT64_MAX - s.filesz) s.filesz = UINT64_MAX - s.vaddr;
    segs.push_back(s);
  }
  // No process note: the first thread stands for the process.
  if (img.pid == 0 && !img.tids.empty()) img.pid = img.tids.front();

  std::size_t found = 0;
  for (const LoadSegment& s : segs) {
    const byte_t* base = core.data() + s.offset;
    const auto* last = base + s.filesz;
    for (const byte_t* p = base;;) {
      // memmem: a core holds hundreds of megabytes to search.
      const void* hit =
          ::memmem(p, static_cast<std::size_t>(last - p), kEyecatcher, sizeof kEyecatcher);
      if (hit == nullptr) break;
      p = static_cast<const byte_t*>(hit);
      const std::uint64_t vaddr = s.vaddr + static_cast<std::uint64_t>(p - base);
      p += 1;
      const bool seen = std::any_of(img.rings.begin(), img.rings.end(),
                                    [&](const CoreRing& r) { return r.vaddr == vaddr; });
      if (seen) continue;
      if (img.rings.size() >= kMaxCandidates) {
        ++found;
        continue;
      }
      if (auto r = candidate_at(segs, core, vaddr)) img.rings.push_back(std::move(*r));
    }
  }
  if (found != 0)
    img.notes.push_back(std::to_string(found) + " further eyecatchers were not examined");
  std::sort(img.rings.begin(), img.rings.end(),
            [](const CoreRing& a, const CoreRing& b) { return a.vaddr < b.vaddr; });
  return img;
}

std::optional<std::uint64_t> private_buffer_address(const CoreImage& image, Bytes obj,
                                                    const std::string& path) {
  Elf64_Ehdr eh{};
  const std::vector<Elf64_Phdr> phdrs = program_headers(obj, ET_DYN, path.c_str(), eh);
  // Checks the whole section header table once, so the header reads in the loop below cannot fail.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) ||
      !inside(obj, eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr)))
    return std::nullopt;
  std::optional<std::uint64_t> value;
  for (std::uint16_t i = 0; i < eh.e_shnum && !value; ++i) {
    Elf64_Shdr sh{};
    read_at(obj, eh.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr), sh);
    // Only the full symbol table is searched, not the dynamic one, so an object stripped of it
    // yields nullopt. The sh_link test makes the string table's header readable.
    if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= eh.e_shnum)
      continue;
    Elf64_Shdr strs{};
    read_at(obj, eh.e_shoff + std::uint64_t{sh.sh_link} * sizeof(Elf64_Shdr), strs);
    if (!inside(obj, sh.sh_offset, sh.sh_size) || !inside(obj, strs.sh_offset, strs.sh_size))
      continue;
    for (std::uint64_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym sym{};
      read_at(obj, sh.sh_offset + k * sizeof(Elf64_Sym), sym);
      if (sym.st_name >= strs.sh_size) continue;
      const auto* name = reinterpret_cast<const char*>(obj.data() + strs.sh_offset + sym.st_name);
      // The length is limited to the rest of the string table, since its last name may lack a NUL.
      if (std::string_view(name, ::strnlen(name, strs.sh_size - sym.st_name)) == kPrivateSymbol) {
        value = sym.st_value;
        break;
      }
    }
  }
  if (!value) return std::nullopt;
  // A fixed-address program is loaded where it was linked, so the symbol's value is already the
  // address.
  if (eh.e_type == ET_EXEC) return value;

  // A position-independent object: its load address is where the core maps
  // its first page.
  std::uint64_t lowest = UINT64_MAX;
  for (const Elf64_Phdr& ph : phdrs)
    if (ph.p_type == PT_LOAD) lowest = std::min(lowest, ph.p_vaddr & ~std::uint64_t{0xFFF});
  if (lowest == UINT64_MAX) return std::nullopt;
  const auto base_name = [](std::string_view p) {
    const auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
  };
  for (const CoreMapping& m : image.files) {
    if (m.offset != 0) continue;
    // The base name is enough, so a copy of the object kept in another directory still matches the
    // path in the core.
    if (m.path != path && base_name(m.path) != base_name(path)) continue;
    // With a mapping at 0x7f0000000000, a lowest page of 0x1000 and a symbol value of 0x5040, the
    // buffer lies at 0x7f0000004040.
    return m.start - lowest + *value;
  }
  return std::nullopt;
}

}  // namespace qtool

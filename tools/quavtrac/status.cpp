// quavtrac status: the segment as the system sees it, every counter and flag
// of the header, how full each ring is, and the criteria with their tables.
#include <pwd.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "lease.hpp"
#include "region.hpp"
#include "segment.hpp"
#include "sys.hpp"
#include "tool.hpp"

namespace qtool {

namespace hdr = quavtrac::hdr;
namespace crit = quavtrac::crit;
using json = nlohmann::ordered_json;

namespace {

// Every figure is first gathered into one ordered JSON document, and both output forms are made
// from that document, so they agree. run_status opens the segment, and each of the section
// builders fills one part; print_text reads the finished document and not the segment. A segment
// that is not Sound gets only its "segment" section and ends the command with kExitDamaged. The
// header fields and the main buffer are taken in one hold of the buffer lock, while the walk of
// the copy, the semaphore queries and the printing come after its release.
constexpr const char* kClassLetters = "TFDL";
// Set by run_status before the first section is built, since time_json reads it for each time it
// formats.
bool g_utc = false;

// Bytes of the segment shown as text: printable ASCII as it is, others \xNN.
std::string escaped(const unsigned char* p, std::size_t n) {
  // The string is made escaped_capacity(n) long so that escape_bytes can write in place, then cut
  // to the length that call returns.
  std::string s(quavtrac::escaped_capacity(n), '\0');
  s.resize(quavtrac::escape_bytes(p, n, s.data(), s.size()));
  return s;
}

// Gives null instead of a made-up time when either step has no result: epoch_us for a pair it
// cannot convert, or iso8601 for a value it cannot format.
json time_json(std::int64_t sec, std::int64_t usec) {
  const auto us = epoch_us(sec, usec);
  const auto iso = us ? iso8601(*us, g_utc) : std::nullopt;
  return iso ? json(*iso) : json(nullptr);
}

// A semaphore set: the identifier in the header, the one its key names now,
// and its value.
json semaphore_json(int header_id, key_t key) {
  json j;
  j["id"] = header_id;
  // Zero for the count and the flags asks for an existing set only, so looking at the status
  // creates nothing; a negative result means that none was obtained.
  const int by_key = quavtrac::sys::sem_get(static_cast<std::uint32_t>(key), 0, 0);
  j["key_id"] = by_key;
  // Only a set that its key names is queried: the header's value may name
  // another user's set.
  const int value =
      header_id >= 0 && header_id == by_key ? quavtrac::sys::sem_value(header_id) : -1;
  // Null stands both for a set that was not queried and for a query that failed. A value of 0 is a
  // real reading and stays a number.
  j["value"] = value >= 0 ? json(value) : json(nullptr);
  return j;
}

// Apart from the health, these values come from the system's record of the segment and not from
// its contents, so the section can be filled for a damaged segment too.
json segment_json(const Segment& s) {
  json j;
  char key[16];
  std::snprintf(key, sizeof key, "0x%08X", static_cast<unsigned>(XTR_SHM_KEY));
  char mode[8];
  // The mask leaves twelve bits, at most four octal digits, which fit the buffer with their
  // terminator: permissions rw for the owner alone give "0600".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(s.ds.shm_perm.mode & 07777));
  j["key"] = key;
  j["id"] = s.id;
  j["size"] = s.ds.shm_segsz;
  j["owner_uid"] = s.ds.shm_perm.uid;
  // getpwuid returns null for a uid without an account; the owner is then null, and owner_uid
  // still tells who it is. Its result lies in storage that later calls may overwrite, so the name
  // is copied at once.
  const passwd* pw = ::getpwuid(s.ds.shm_perm.uid);
  j["owner"] = pw ? json(pw->pw_name) : json(nullptr);
  j["mode"] = mode;
  j["creator_pid"] = s.ds.shm_cpid;
  j["attached"] = s.ds.shm_nattch;
  j["created"] = time_json(s.ds.shm_ctime, 0);
  // The system keeps this time in whole seconds. The cast comes before the multiplication so that
  // the product is formed in 64 bits: 1,700,000,000 s become 1,700,000,000,000,000 microseconds.
  j["created_ts_us"] = static_cast<std::int64_t>(s.ds.shm_ctime) * 1'000'000;
  j["health"] = health_text(s);
  j["creation_complete"] = s.health == Health::Sound;
  return j;
}

// Takes the copy as non-const because entries() may repair it during the walk. With `main`, the
// count of unread entries is added, as only the main buffer has a read mark.
json ring_json(RingCopy& copy, bool main) {
  // Saved before the walk, so that the report shows the positions as they were copied, not as a
  // repair may leave them.
  const std::uint32_t begin = copy.begin;
  const std::uint32_t end = copy.end;
  const std::uint32_t mark = copy.read_mark;
  const std::vector<EntryView> all = copy.entries();
  std::uint64_t bytes = 0;
  // Adds up the entries' own lengths, because end minus begin fails once the ring has wrapped:
  // with begin 800 and end 200 the difference would be negative.
  for (const EntryView& e : all) bytes += e.length;
  json j;
  j["ring"] = ring_label(copy.name);
  j["capacity"] = copy.cap;
  j["begin"] = begin;
  j["end"] = end;
  j["entries"] = all.size();
  j["bytes"] = bytes;
  // A capacity of 0 would divide by zero, so it reports 0.0. Otherwise 250 bytes in a ring of 1000
  // give 25.0.
  j["percent"] = copy.cap ? static_cast<double>(bytes) * 100.0 / copy.cap : 0.0;
  // Uses the bounds as the walk left them, since they belong to the entries in `all`, together
  // with the mark saved before it.
  if (main) j["unread"] = entries_from_mark(all, copy.begin, copy.end, mark).size();
  // front() and back() need at least one entry. An empty ring leaves out all four keys, and
  // print_text tests for "oldest" before it prints the times.
  if (!all.empty()) {
    j["oldest"] = time_json(all.front().sec(), all.front().usec());
    j["newest"] = time_json(all.back().sec(), all.back().usec());
    const auto oldest_us = epoch_us(all.front().sec(), all.front().usec());
    const auto newest_us = epoch_us(all.back().sec(), all.back().usec());
    j["oldest_ts_us"] = oldest_us ? json(*oldest_us) : json(nullptr);
    j["newest_ts_us"] = newest_us ? json(*newest_us) : json(nullptr);
  }
  return j;
}

json criteria_json(const xtr_hdr* h) {
  const auto* base = reinterpret_cast<const unsigned char*>(h);
  json lines = json::array();
  for (std::size_t i = 0; i < quavtrac::kCriteriaLines; ++i) {
    const unsigned char* line = base + hdr::kCriteria + i * crit::kSize;
    json l;
    l["line"] = i;
    // A blank first character of the prefix marks a free line; the criteria commands use the same
    // test to find one.
    l["in_use"] = line[crit::kPrefix] != ' ';
    // These bytes come from the segment and may hold anything; escaping makes them plain ASCII, so
    // invalid UTF-8 cannot get into the JSON.
    l["prefix"] = escaped(line + crit::kPrefix, quavtrac::kTagChars);
    l["flags"] = escaped(line + crit::kClassFlag, quavtrac::kClassCount);
    l["pid"] = crit::Pid::get(line);
    l["tid"] = crit::Tid::get(line);
    // The length is not part of the line: it is read from a separate table with one byte for each
    // line.
    l["prefix_len"] = base[hdr::kPrefixLen + i];
    lines.push_back(l);
  }
  json j;
  j["lines"] = lines;
  json all = json::object(), none = json::object(), lists = json::object();
  for (std::size_t c = 0; c < quavtrac::kClassCount; ++c) {
    // The class number is the index into the letters and into all the tables below: 0 is T and 3
    // is L.
    const std::string letter(1, kClassLetters[c]);
    all[letter] = base[hdr::kTraceAll + c];
    none[letter] = base[hdr::kNoCriteria + c];
    // Each list starts with its count, followed by the values: the bytes 2, 0, 3 give [0,3]. A
    // damaged count of 200 still stops after ten.
    const unsigned char* list = base + hdr::kClassList + c * sizeof(xtr_class_list);
    json idx = json::array();
    // The count comes from the segment: at most the ten places of the list.
    for (unsigned k = 0; k < list[0] && k < quavtrac::kCriteriaLines; ++k)
      idx.push_back(list[1 + k]);
    lists[letter] = idx;
  }
  j["trace_all"] = all;
  j["no_criteria"] = none;
  j["class_list"] = lists;
  return j;
}

// Called with the buffer lock held, so it should stay a plain read of fields. The text form prints
// whatever keys it finds here, so a field added here appears in both forms; names up to 16
// characters keep its columns aligned.
json header_json(const xtr_hdr* h) {
  json j;
  j["new_entries"] = hdr::NewEntries::get(h);
  j["overrun_count"] = hdr::OverrunCount::get(h);
  j["read_mark"] = hdr::ReadMark::get(h);
  j["begin"] = hdr::Begin::get(h);
  j["end"] = hdr::End::get(h);
  j["notify_requested"] = hdr::NotifyRequested::get(h);
  j["notify_reserved"] = hdr::NotifyReserved::get(h);
  j["event_waiter"] = hdr::EventWaiter::get(h);
  j["throttle"] = hdr::Throttle::get(h);
  j["trace_mem_calls"] = hdr::TraceMemCalls::get(h);
  j["criteria_present"] = hdr::CriteriaPresent::get(h);
  j["preset_limit1"] = hdr::PresetLimit1::get(h);
  j["preset_limit2"] = hdr::PresetLimit2::get(h);
  return j;
}

// The drain: the holder of the lease, alive or stale, and whether the
// consumer flags agree with it.
json drain_json(const xtr_hdr* h) {
  // The state is chosen in order: a live holder first, then a lease still held, then one that
  // exists but cannot be read. "none" covers both no lease at all and a readable one that nobody
  // holds.
  const LeaseState l = lease_state();
  json j;
  // "held": the last pid has ended, so the holder is not known; the lease
  // stays held until its value is 0 (see lease.hpp).
  j["state"] = l.alive ? "running" : l.held ? "held" : l.exists && !l.readable ? "unknown" : "none";
  // A pid is shown only while the lease is held or its holder lives; a number left over from an
  // earlier drain would mislead.
  j["pid"] = l.held || l.alive ? json(l.pid) : json(nullptr);
  // The "unknown" state requires that the lease exists, so print_text can rely on these two keys
  // there.
  if (l.exists) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", l.mode);
    j["lease_owner_uid"] = l.owner;
    j["lease_mode"] = mode;
  }
  const bool waiter = h != nullptr && hdr::EventWaiter::get(h) != 0;
  j["flags_left_set"] = waiter && !l.alive;
  return j;
}

// ---- the text form ---------------------------------------------------------------

std::string plain(const json& v) {
  // A string is returned without the quotes that dump() would add; numbers and lists use their
  // JSON form, such as 42 or [0,3].
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "-";
  return v.dump();
}

void heading(const char* title, bool decorate) {
  if (decorate)
    std::printf("\x1b[1m%s\x1b[0m\n", title);
  else
    std::printf("%s\n", title);
}

// The document is const here, and operator[] on a const object must not be given a missing key.
// Keys that may be absent are therefore tested with contains() first.
void print_text(const json& st, bool decorate) {
  const json& seg = st["segment"];
  heading("segment", decorate);
  // The strings that plain() returns are temporaries; they live until the end of the whole printf
  // call, so their c_str() pointers are good for it.
  std::printf("  key %s, id %s, %s bytes\n", plain(seg["key"]).c_str(), plain(seg["id"]).c_str(),
              plain(seg["size"]).c_str());
  std::printf("  owner %s (uid %s), mode %s, created by pid %s\n", plain(seg["owner"]).c_str(),
              plain(seg["owner_uid"]).c_str(), plain(seg["mode"]).c_str(),
              plain(seg["creator_pid"]).c_str());
  std::printf("  attached by %s processes, created %s\n", plain(seg["attached"]).c_str(),
              plain(seg["created"]).c_str());
  std::printf("  creation %s\n",
              seg["creation_complete"].get<bool>() ? "complete" : plain(seg["health"]).c_str());
  // "header" is filled only for a Sound segment, along with all the sections below, so this one
  // test covers them.
  if (!st.contains("header")) return;

  heading("semaphores", decorate);
  for (const char* name : {"lock", "event"}) {
    const json& s = st["semaphores"][name];
    // When the two ids differ, the set in the header was not queried, so its value shows as "-"
    // next to the remark.
    std::printf("  %-6s id %s, value %s%s\n", name, plain(s["id"]).c_str(),
                plain(s["value"]).c_str(),
                s["id"] == s["key_id"] ? "" : " (the key names another set)");
  }

  heading("drain", decorate);
  const json& d = st["drain"];
  if (d["state"] == "running")
    std::printf("  running, pid %s\n", plain(d["pid"]).c_str());
  else if (d["state"] == "held")
    std::printf(
        "  lease held, but pid %s, the last to operate it, has ended: the holder is not known, "
        "and no drain takes the lease over\n",
        plain(d["pid"]).c_str());
  else if (d["state"] == "unknown")
    std::printf("  the lease exists, but this user may not read it (uid %s, mode %s)\n",
                plain(d["lease_owner_uid"]).c_str(), plain(d["lease_mode"]).c_str());
  else
    std::printf("  none\n");
  if (d["flags_left_set"].get<bool>())
    std::printf(
        "  eventWaiter is set but no drain is running: a consumer ended without "
        "withdrawing it\n");

  heading("header", decorate);
  // The ordered JSON type keeps the keys in the order header_json added them, not sorted by name.
  for (const auto& [k, v] : st["header"].items())
    std::printf("  %-16s %s\n", k.c_str(), plain(v).c_str());

  heading("rings", decorate);
  for (const json& r : st["rings"]) {
    std::printf("  %-12s %7s of %7s bytes (%5.1f%%), %s entries", plain(r["ring"]).c_str(),
                plain(r["bytes"]).c_str(), plain(r["capacity"]).c_str(), r["percent"].get<double>(),
                plain(r["entries"]).c_str());
    if (r.contains("unread")) std::printf(", %s unread", plain(r["unread"]).c_str());
    std::printf("\n");
    if (r.contains("oldest"))
      std::printf("  %-12s oldest %s, newest %s\n", "", plain(r["oldest"]).c_str(),
                  plain(r["newest"]).c_str());
  }

  heading("criteria", decorate);
  std::printf("  line prefix    flags   pid        tid        prefix_len\n");
  for (const json& l : st["criteria"]["lines"]) {
    // A free line may still hold old ids or flags, which would mean nothing to the reader, so only
    // its number is shown.
    if (!l["in_use"].get<bool>()) {
      std::printf("  %-4s (not in use)\n", plain(l["line"]).c_str());
      continue;
    }
    std::printf("  %-4s \"%s\" \"%s\"  %-10s %-10s %s\n", plain(l["line"]).c_str(),
                plain(l["prefix"]).c_str(), plain(l["flags"]).c_str(), plain(l["pid"]).c_str(),
                plain(l["tid"]).c_str(), plain(l["prefix_len"]).c_str());
  }
  const json& c = st["criteria"];
  std::printf("  classes          T   F   D   L\n");
  for (const char* table : {"trace_all", "no_criteria"}) {
    std::printf("  %-15s", table);
    for (const char* k : {"T", "F", "D", "L"}) std::printf(" %3s", plain(c[table][k]).c_str());
    std::printf("\n");
  }
  std::printf("  class_list     ");
  for (const char* k : {"T", "F", "D", "L"})
    std::printf(" %s:%s", k, plain(c["class_list"][k]).c_str());
  std::printf("\n");
}

}  // namespace

int run_status(const StatusOptions& o) {
  g_utc = o.utc;
  const Segment s = open_segment(true);
  json st;
  st["segment"] = segment_json(s);
  // The sections below follow offsets and positions inside the segment, so they are built only
  // when its health is Sound.
  if (s.health == Health::Sound) {
    json rings = json::array();
    {
      // One hold of the lock for the header and the main buffer, so that the
      // counters and the ring agree with each other.
      RingCopy main;
      {
        // The guard lives to the end of the inner block, while `main` is declared outside it: the
        // copy outlives the lock, and the walk in ring_json keeps no writer waiting.
        BufferLockGuard lock;
        st["header"] = header_json(s.h);
        main.take(quavtrac::main_ring(s.h), RingName::Main);
      }
      rings.push_back(ring_json(main, true));
    }
    // snapshot_ring takes the lock itself, so it is called after the guard above is gone. Each
    // component buffer is thus copied at its own moment, and without `clear` it keeps its entries.
    for (int id : {XTR_COMPONENT_BUFFER_FIRST, XTR_COMPONENT_BUFFER_LAST}) {
      RingCopy comp = snapshot_ring(s.h, id);
      rings.push_back(ring_json(comp, false));
    }
    // The lock set has the same key as the segment; System V keeps separate key spaces for shared
    // memory and semaphores, so the two do not clash.
    st["semaphores"]["lock"] =
        semaphore_json(hdr::LockSemId::get(s.h), static_cast<key_t>(XTR_SHM_KEY));
    st["semaphores"]["event"] =
        semaphore_json(hdr::EventSemId::get(s.h), static_cast<key_t>(XTR_EVENT_SEM_KEY));
    st["drain"] = drain_json(s.h);
    st["rings"] = rings;
    st["criteria"] = criteria_json(s.h);
  }
  if (o.json)
    std::fputs(json_line(st).c_str(), stdout);
  else
    print_text(st, use_colour(o.colour, STDOUT_FILENO));
  if (s.health != Health::Sound) {
    // Writes out the buffered report first, so that the message follows it when both streams go to
    // the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "quavtrac: the trace segment is damaged: %s\n", health_text(s).c_str());
    return kExitDamaged;
  }
  return kExitOk;
}

}  // namespace qtool

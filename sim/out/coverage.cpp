// Line coverage of the chip image: block counts and the DWARF line table.
//
// The DWARF library (elfutils' libdw, with libelf and its compression
// libraries) is opened when a report is written, not linked: a run without
// --coverage does not load it, nor resolve its symbols at start.
#include "sim/out/coverage.h"

#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace sim::coverage {
namespace {

constexpr std::uint32_t kFlashBytes = 512 * 1024;
constexpr std::size_t kSlots = kFlashBytes / 2;  // one per halfword
// Limits how far countTurns() can look back: at most 63 blocks before the newest one.
constexpr std::size_t kRecent = 64;              // blocks remembered
// Caps the range taken from a line row, which runs to the next row's address, so a distant next
// row cannot make write() scan a huge span for one line.
constexpr std::uint64_t kMaxRange = 4096;        // bytes of one line row

// Both vectors stay empty until enable() sizes them to kSlots. Since countBlock() and
// instructionCounts() index them without checking, enable() has to come first.
struct Counts {
  std::vector<std::uint64_t> runs;   // executions of the block starting here
  std::vector<std::uint16_t> sizes;  // its size in bytes
  std::array<std::uint32_t, kRecent> recent{};
  // Total of blocks recorded, not a ring position; it is reduced modulo kRecent at each use, so
  // countTurns() can also tell how many entries exist.
  std::size_t next = 0;
  bool on = false;
};

Counts& counts() {
  // Allocated and not deleted, so the counts remain usable while other static objects are being
  // destroyed at exit.
  static Counts* instance = new Counts;
  return *instance;
}

// ---- The DWARF library, opened on first use

constexpr const char kDwarfLibrary[] = "libdw.so.1";

// Each function of the library the report reads, with the library's own
// signature.
struct Dw {
  // decltype does not evaluate its operand, so naming the functions here takes only their types
  // and leaves no symbol for the linker to resolve.
  decltype(&dwarf_begin) begin = nullptr;
  decltype(&dwarf_end) end = nullptr;
  decltype(&dwarf_errmsg) errmsg = nullptr;
  decltype(&dwarf_nextcu) nextcu = nullptr;
  decltype(&dwarf_offdie) offdie = nullptr;
  decltype(&dwarf_attr) attr = nullptr;
  decltype(&dwarf_formstring) formstring = nullptr;
  decltype(&dwarf_getsrclines) getsrclines = nullptr;
  decltype(&dwarf_onesrcline) onesrcline = nullptr;
  decltype(&dwarf_lineendsequence) lineendsequence = nullptr;
  decltype(&dwarf_lineaddr) lineaddr = nullptr;
  decltype(&dwarf_lineno) lineno = nullptr;
  decltype(&dwarf_linesrc) linesrc = nullptr;
  decltype(&dwarf_getfuncs) getfuncs = nullptr;
  decltype(&dwarf_lowpc) lowpc = nullptr;
  decltype(&dwarf_diename) diename = nullptr;
  decltype(&dwarf_decl_file) decl_file = nullptr;
  decltype(&dwarf_decl_line) decl_line = nullptr;
  std::string why;  // why the library is not usable; empty when it is
};

// Only the first missing function is recorded in `why`; later lookups still run, and a function
// not found leaves a null pointer. Callers must therefore test `why` before using the table.
template <typename F>
void lookUp(void* handle, const char* name, F* out, std::string* why) {
  void* p = dlsym(handle, name);
  if (p == nullptr && why->empty()) {
    *why = std::string(kDwarfLibrary) + " has no function " + name;
  }
  static_assert(sizeof *out == sizeof p, "a function pointer fits a pointer");
  // Copies the pointer's bits, because standard C++ does not guarantee a cast from an object
  // pointer to a function pointer.
  std::memcpy(out, &p, sizeof p);
}

Dw openDw() {
  Dw dw;
  // RTLD_NOW makes unresolved symbols fail here, where the reason can be reported, rather than at
  // a later call. The handle stays open because the table's pointers lead into the library.
  void* handle = dlopen(kDwarfLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    dw.why = std::string("the DWARF library ") + kDwarfLibrary +
             " cannot be loaded (" +
             (reason != nullptr ? reason : "not found") +
             "); it comes with Debian's package libdw1";
    return dw;
  }
  lookUp(handle, "dwarf_begin", &dw.begin, &dw.why);
  lookUp(handle, "dwarf_end", &dw.end, &dw.why);
  lookUp(handle, "dwarf_errmsg", &dw.errmsg, &dw.why);
  lookUp(handle, "dwarf_nextcu", &dw.nextcu, &dw.why);
  lookUp(handle, "dwarf_offdie", &dw.offdie, &dw.why);
  lookUp(handle, "dwarf_attr", &dw.attr, &dw.why);
  lookUp(handle, "dwarf_formstring", &dw.formstring, &dw.why);
  lookUp(handle, "dwarf_getsrclines", &dw.getsrclines, &dw.why);
  lookUp(handle, "dwarf_onesrcline", &dw.onesrcline, &dw.why);
  lookUp(handle, "dwarf_lineendsequence", &dw.lineendsequence, &dw.why);
  lookUp(handle, "dwarf_lineaddr", &dw.lineaddr, &dw.why);
  lookUp(handle, "dwarf_lineno", &dw.lineno, &dw.why);
  lookUp(handle, "dwarf_linesrc", &dw.linesrc, &dw.why);
  lookUp(handle, "dwarf_getfuncs", &dw.getfuncs, &dw.why);
  lookUp(handle, "dwarf_lowpc", &dw.lowpc, &dw.why);
  lookUp(handle, "dwarf_diename", &dw.diename, &dw.why);
  lookUp(handle, "dwarf_decl_file", &dw.decl_file, &dw.why);
  lookUp(handle, "dwarf_decl_line", &dw.decl_line, &dw.why);
  return dw;
}

const Dw& dwarfLibrary() {
  // Initialised once, so a failed load is remembered too and not tried again.
  static const Dw dw = openDw();
  return dw;
}

// ---- The report

struct Function {
  // 0 means no declaration line has been stored yet; onFunction() relies on it.
  int line = 0;
  std::uint64_t hits = 0;
};
struct File {
  std::map<int, std::uint64_t> lines;
  std::map<std::string, Function> functions;
};

// Every halfword of flash with the executions of the instructions on it.
std::vector<std::uint64_t> instructionCounts() {
  const Counts& c = counts();
  std::vector<std::uint64_t> out(kSlots, 0);
  for (std::size_t s = 0; s < kSlots; ++s) {
    if (c.runs[s] == 0) continue;
    // An odd size rounds up to whole halfwords. Overlapping blocks add up: a block at slot 10 of 8
    // bytes run 3 times and one at slot 12 of 4 bytes run twice give 3 for slots 10 and 11, and 5
    // for slots 12 and 13.
    const std::size_t end = std::min(kSlots, s + (c.sizes[s] + 1u) / 2u);
    for (std::size_t h = s; h < end; ++h) out[h] += c.runs[s];
  }
  return out;
}

// Accepts only absolute paths outside /usr/ that exist as regular files when the report is
// written. The answer is cached per path, since write() asks again for row after row of the same
// source.
bool wanted(const std::string& path, std::map<std::string, bool>* cache) {
  auto it = cache->find(path);
  if (it != cache->end()) return it->second;
  struct stat st {};
  const bool ok = !path.empty() && path[0] == '/' &&
                  path.compare(0, 5, "/usr/") != 0 &&
                  ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  (*cache)[path] = ok;
  return ok;
}

// A null source becomes an empty path, and a relative one without a compilation directory stays
// relative; wanted() rejects both.
std::string absolute(const char* src, const char* compDir) {
  if (src == nullptr) return "";
  std::string s = src;
  if (!s.empty() && s[0] != '/' && compDir != nullptr) {
    s = std::string(compDir) + "/" + s;
  }
  return s;
}

// Carries write()'s local objects through the library's void* argument; it owns none of them.
struct FuncWalk {
  const std::vector<std::uint64_t>* hits;
  std::map<std::string, File>* files;
  std::map<std::string, bool>* cache;
  const char* compDir;
};

int onFunction(Dwarf_Die* die, void* arg) {
  auto* walk = static_cast<FuncWalk*>(arg);
  const Dw& dw = dwarfLibrary();
  Dwarf_Addr low = 0;
  // Entries without a start address, such as mere declarations, have no code to count. Returning
  // DWARF_CB_OK continues the walk.
  if (dw.lowpc(die, &low) != 0) return DWARF_CB_OK;
  const char* name = dw.diename(die);
  const char* file = dw.decl_file(die);
  int line = 0;
  if (name == nullptr || file == nullptr || dw.decl_line(die, &line) != 0) {
    return DWARF_CB_OK;
  }
  const std::string path = absolute(file, walk->compDir);
  if (!wanted(path, walk->cache)) return DWARF_CB_OK;
  // Clears bit 0 before halving, so 0x1235 and 0x1234 both give slot 0x91A. The count at the first
  // halfword serves as the function's hits.
  const std::uint64_t slot = (low & ~1ull) / 2;
  const std::uint64_t hits = slot < kSlots ? (*walk->hits)[slot] : 0;
  Function& f = (*walk->files)[path].functions[name];
  // Functions of the same name in one source file, for instance from several units, share an
  // entry: the lowest line is kept and the hits are summed.
  if (f.line == 0 || line < f.line) f.line = line;
  f.hits += hits;
  return DWARF_CB_OK;
}

}  // namespace

void enable() {
  Counts& c = counts();
  c.runs.assign(kSlots, 0);
  c.sizes.assign(kSlots, 0);
  c.on = true;
}

bool enabled() { return counts().on; }

void countBlock(std::uint32_t address, std::uint32_t size) {
  Counts& c = counts();
  // Recorded before the range check, so blocks outside flash also take their place in the sequence
  // countTurns() walks.
  c.recent[c.next++ % kRecent] = address;
  if (address >= kFlashBytes) return;
  const std::size_t s = address >> 1;
  ++c.runs[s];
  const auto z =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(size, 0xFFFF));
  // Keeps the largest size seen for this start address; instructionCounts() applies the whole run
  // count to that size.
  if (z > c.sizes[s]) c.sizes[s] = z;
}

void countTurns(std::uint32_t head, std::uint64_t turns) {
  Counts& c = counts();
  // The newest block is the head coming round again; the turn is every
  // block back to the head's previous run.
  if (c.next < 2) return;
  const std::size_t newest = c.next - 1;
  // Starts behind the newest entry, so the head is counted once per turn. With 0x100, 0x120, 0x100
  // recorded, head 0x100 and 5 turns, 0x120 and then 0x100 gain 5 each and the walk ends.
  for (std::size_t back = 1; back < kRecent && back <= newest; ++back) {
    const std::uint32_t a = c.recent[(newest - back) % kRecent];
    if (a < kFlashBytes) c.runs[a >> 1] += turns;
    if (a == head) return;
  }
}

bool write(const std::string& image, const std::string& path,
           std::string* error) {
  const Dw& dw = dwarfLibrary();
  if (!dw.why.empty()) {
    *error = dw.why;
    return false;
  }
  const std::vector<std::uint64_t> hits = instructionCounts();
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = image + ": " + std::strerror(errno);
    return false;
  }
  Dwarf* dbg = dw.begin(fd, DWARF_C_READ);
  if (dbg == nullptr) {
    ::close(fd);
    *error = image + ": no DWARF debugging information (" + dw.errmsg(-1) + ")";
    return false;
  }
  std::map<std::string, File> files;
  std::map<std::string, bool> cache;
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  std::size_t headerSize = 0;
  // Nonzero means either no more units or an error; both end the loop.
  while (dw.nextcu(dbg, offset, &next, &headerSize, nullptr, nullptr,
                   nullptr) == 0) {
    Dwarf_Die cu;
    if (dw.offdie(dbg, offset + headerSize, &cu) != nullptr) {
      Dwarf_Attribute attr;
      const char* compDir = dw.formstring(dw.attr(&cu, DW_AT_comp_dir, &attr));
      Dwarf_Lines* lines = nullptr;
      std::size_t n = 0;
      if (dw.getsrclines(&cu, &lines, &n) == 0) {
        // A row's code ends where the next row begins, so the last row is only used as an end.
        // Writing i + 1 < n also copes with n being 0.
        for (std::size_t i = 0; i + 1 < n; ++i) {
          Dwarf_Line* row = dw.onesrcline(lines, i);
          Dwarf_Line* after = dw.onesrcline(lines, i + 1);
          bool endSequence = false;
          Dwarf_Addr from = 0;
          Dwarf_Addr to = 0;
          int line = 0;
          if (row == nullptr || after == nullptr ||
              dw.lineendsequence(row, &endSequence) != 0 || endSequence ||
              dw.lineaddr(row, &from) != 0 || dw.lineaddr(after, &to) != 0 ||
              dw.lineno(row, &line) != 0 || line <= 0) {
            continue;
          }
          const std::string src =
              absolute(dw.linesrc(row, nullptr, nullptr), compDir);
          if (!wanted(src, &cache)) continue;
          std::uint64_t most = 0;
          to = std::min<Dwarf_Addr>(to, from + kMaxRange);
          for (Dwarf_Addr a = from & ~1ull; a < to; a += 2) {
            const std::uint64_t slot = a / 2;
            if (slot < kSlots) most = std::max(most, hits[slot]);
          }
          // Takes the maximum over a line's rows, not the sum, so a line split into rows run 7 and
          // 3 times reports 7. The lookup creates the entry even at 0, which is how lines that did
          // not run reach the report.
          std::uint64_t& h = files[src].lines[line];
          h = std::max(h, most);
        }
      }
      FuncWalk walk{&hits, &files, &cache, compDir};
      dw.getfuncs(&cu, onFunction, &walk, 0);
    }
    offset = next;
  }
  // Strings owned by the library go away here; `files` holds its own copies.
  dw.end(dbg);
  ::close(fd);

  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fputs("TN:\n", out);
  for (const auto& [name, file] : files) {
    std::fprintf(out, "SF:%s\n", name.c_str());
    std::size_t covered = 0;
    for (const auto& [fn, f] : file.functions) {
      std::fprintf(out, "FN:%d,%s\n", f.line, fn.c_str());
    }
    for (const auto& [fn, f] : file.functions) {
      std::fprintf(out, "FNDA:%llu,%s\n",
                   static_cast<unsigned long long>(f.hits), fn.c_str());
      if (f.hits != 0) ++covered;
    }
    std::fprintf(out, "FNF:%zu\nFNH:%zu\n", file.functions.size(), covered);
    covered = 0;
    for (const auto& [line, h] : file.lines) {
      std::fprintf(out, "DA:%d,%llu\n", line,
                   static_cast<unsigned long long>(h));
      if (h != 0) ++covered;
    }
    std::fprintf(out, "LF:%zu\nLH:%zu\nend_of_record\n", file.lines.size(),
                 covered);
  }
  // Read before fclose(), after which the stream is gone. fclose() is checked as well because it
  // writes out the last buffered data.
  const bool failed = std::ferror(out) != 0;
  if (std::fclose(out) != 0 || failed) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace sim::coverage

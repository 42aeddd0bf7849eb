// Line coverage of the chip image: block counts and the DWARF line table.
#include "sim/out/coverage.h"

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
constexpr std::size_t kRecent = 64;              // blocks remembered
constexpr std::uint64_t kMaxRange = 4096;        // bytes of one line row

struct Counts {
  std::vector<std::uint64_t> runs;   // executions of the block starting here
  std::vector<std::uint16_t> sizes;  // its size in bytes
  std::array<std::uint32_t, kRecent> recent{};
  std::size_t next = 0;
  bool on = false;
};

Counts& counts() {
  static Counts* instance = new Counts;
  return *instance;
}

struct Function {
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
    const std::size_t end = std::min(kSlots, s + (c.sizes[s] + 1u) / 2u);
    for (std::size_t h = s; h < end; ++h) out[h] += c.runs[s];
  }
  return out;
}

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

std::string absolute(const char* src, const char* compDir) {
  if (src == nullptr) return "";
  std::string s = src;
  if (!s.empty() && s[0] != '/' && compDir != nullptr) {
    s = std::string(compDir) + "/" + s;
  }
  return s;
}

struct FuncWalk {
  const std::vector<std::uint64_t>* hits;
  std::map<std::string, File>* files;
  std::map<std::string, bool>* cache;
  const char* compDir;
};

int onFunction(Dwarf_Die* die, void* arg) {
  auto* walk = static_cast<FuncWalk*>(arg);
  Dwarf_Addr low = 0;
  if (dwarf_lowpc(die, &low) != 0) return DWARF_CB_OK;
  const char* name = dwarf_diename(die);
  const char* file = dwarf_decl_file(die);
  int line = 0;
  if (name == nullptr || file == nullptr || dwarf_decl_line(die, &line) != 0) {
    return DWARF_CB_OK;
  }
  const std::string path = absolute(file, walk->compDir);
  if (!wanted(path, walk->cache)) return DWARF_CB_OK;
  const std::uint64_t slot = (low & ~1ull) / 2;
  const std::uint64_t hits = slot < kSlots ? (*walk->hits)[slot] : 0;
  Function& f = (*walk->files)[path].functions[name];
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
  c.recent[c.next++ % kRecent] = address;
  if (address >= kFlashBytes) return;
  const std::size_t s = address >> 1;
  ++c.runs[s];
  const auto z =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(size, 0xFFFF));
  if (z > c.sizes[s]) c.sizes[s] = z;
}

void countTurns(std::uint32_t head, std::uint64_t turns) {
  Counts& c = counts();
  // The newest block is the head coming round again; the turn is every
  // block back to the head's previous run.
  if (c.next < 2) return;
  const std::size_t newest = c.next - 1;
  for (std::size_t back = 1; back < kRecent && back <= newest; ++back) {
    const std::uint32_t a = c.recent[(newest - back) % kRecent];
    if (a < kFlashBytes) c.runs[a >> 1] += turns;
    if (a == head) return;
  }
}

bool write(const std::string& image, const std::string& path,
           std::string* error) {
  const std::vector<std::uint64_t> hits = instructionCounts();
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = image + ": " + std::strerror(errno);
    return false;
  }
  Dwarf* dw = dwarf_begin(fd, DWARF_C_READ);
  if (dw == nullptr) {
    ::close(fd);
    *error =
        image + ": no DWARF debugging information (" + dwarf_errmsg(-1) + ")";
    return false;
  }
  std::map<std::string, File> files;
  std::map<std::string, bool> cache;
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  std::size_t headerSize = 0;
  while (dwarf_nextcu(dw, offset, &next, &headerSize, nullptr, nullptr,
                      nullptr) == 0) {
    Dwarf_Die cu;
    if (dwarf_offdie(dw, offset + headerSize, &cu) != nullptr) {
      Dwarf_Attribute attr;
      const char* compDir =
          dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attr));
      Dwarf_Lines* lines = nullptr;
      std::size_t n = 0;
      if (dwarf_getsrclines(&cu, &lines, &n) == 0) {
        for (std::size_t i = 0; i + 1 < n; ++i) {
          Dwarf_Line* row = dwarf_onesrcline(lines, i);
          Dwarf_Line* after = dwarf_onesrcline(lines, i + 1);
          bool endSequence = false;
          Dwarf_Addr from = 0;
          Dwarf_Addr to = 0;
          int line = 0;
          if (row == nullptr || after == nullptr ||
              dwarf_lineendsequence(row, &endSequence) != 0 || endSequence ||
              dwarf_lineaddr(row, &from) != 0 ||
              dwarf_lineaddr(after, &to) != 0 ||
              dwarf_lineno(row, &line) != 0 || line <= 0) {
            continue;
          }
          const std::string src =
              absolute(dwarf_linesrc(row, nullptr, nullptr), compDir);
          if (!wanted(src, &cache)) continue;
          std::uint64_t most = 0;
          to = std::min<Dwarf_Addr>(to, from + kMaxRange);
          for (Dwarf_Addr a = from & ~1ull; a < to; a += 2) {
            const std::uint64_t slot = a / 2;
            if (slot < kSlots) most = std::max(most, hits[slot]);
          }
          std::uint64_t& h = files[src].lines[line];
          h = std::max(h, most);
        }
      }
      FuncWalk walk{&hits, &files, &cache, compDir};
      dwarf_getfuncs(&cu, onFunction, &walk, 0);
    }
    offset = next;
  }
  dwarf_end(dw);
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
  const bool failed = std::ferror(out) != 0;
  if (std::fclose(out) != 0 || failed) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace sim::coverage

/*
 * Turns a code address into a function name by reading ELF symbol tables from the module files on
 * disk. SymbolName asks the dynamic loader which loaded module covers the address, then finds or
 * builds that module's sorted symbol index in a process-wide cache. The lookup is a binary search
 * over run-time addresses, and the name it finds lies inside the mapped file until it is demangled
 * into a string of its own. One mutex is held while an index is built and searched, so concurrent
 * callers take turns.
 */
#include "kube/log/symbolizer.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/core/demangle.hpp>

#include "kube/core/thread_annotations.h"

namespace kube::log {

namespace {

// Covers the half-open range from start up to but not including end. The name stays in the mapped
// file, so an entry is only usable together with strings_ of the same module.
struct Symbol {
  std::uintptr_t start;  // run-time address
  std::uintptr_t end;
  std::uint32_t name_offset;  // into the string table
};

// A module's function symbols, sorted by address, over its mapped file.
class ModuleSymbols {
 public:
  ModuleSymbols(const std::string& path, std::uintptr_t load_bias) { load(path, load_bias); }
  ModuleSymbols(const ModuleSymbols&) = delete;
  ModuleSymbols& operator=(const ModuleSymbols&) = delete;
  ~ModuleSymbols() {
    // Views returned by find point into this mapping and must not outlive the object.
    if (map_ != nullptr) ::munmap(map_, size_);
  }

  // upper_bound gives the first symbol starting after the address, so the one before it is the
  // only candidate. With symbols at 0x1000-0x1040 and 0x1080-0x10c0, address 0x1050 steps back to
  // the first, lies past its end and yields nullopt.
  std::optional<std::string_view> find(std::uintptr_t address) const {
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](std::uintptr_t a, const Symbol& s) { return a < s.start; });
    if (it == symbols_.begin()) return std::nullopt;
    --it;
    if (address >= it->end) return std::nullopt;
    return std::string_view(strings_ + it->name_offset);
  }

 private:
  void load(const std::string& path, std::uintptr_t load_bias) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // index reads the ELF header without a bounds check of its own, so shorter files are turned
    // away here.
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      size_ = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      // MAP_FAILED is not a null pointer; storing null instead lets the later tests and the
      // destructor rely on one check.
      map_ = map == MAP_FAILED ? nullptr : map;
    }
    ::close(fd);
    // On failure the object stays usable but empty: find then returns nullopt for every address.
    if (map_ != nullptr && !index(load_bias)) {
      ::munmap(map_, size_);
      map_ = nullptr;
      symbols_.clear();
    }
  }

  // Every offset read from the file is checked against its size: a module may be
  // replaced on disk while the process runs.
  bool index(std::uintptr_t load_bias) {
    const auto* base = static_cast<const unsigned char*>(map_);
    // Subtracting instead of adding keeps a huge offset or length from wrapping around. With size_
    // 100, offset 90 and length 20, the test 20 <= 10 fails.
    auto fits = [&](std::uint64_t offset, std::uint64_t length) { return offset <= size_ && length <= size_ - offset; };
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_shentsize != sizeof(Elf64_Shdr) ||
        !fits(header->e_shoff, std::uint64_t{header->e_shnum} * sizeof(Elf64_Shdr))) {
      return false;
    }
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + header->e_shoff);
    // The full table when present, else the dynamic one.
    const Elf64_Shdr* table = nullptr;
    for (std::uint16_t i = 0; i < header->e_shnum; ++i) {
      if (sections[i].sh_type == SHT_SYMTAB) table = &sections[i];
    }
    for (std::uint16_t i = 0; table == nullptr && i < header->e_shnum; ++i) {
      if (sections[i].sh_type == SHT_DYNSYM) table = &sections[i];
    }
    if (table == nullptr || table->sh_link >= header->e_shnum || table->sh_entsize != sizeof(Elf64_Sym) ||
        !fits(table->sh_offset, table->sh_size)) {
      return false;
    }
    const Elf64_Shdr& string_section = sections[table->sh_link];
    // The table must end in a NUL because find builds its view by scanning for the terminator;
    // with this check the scan stops inside the table.
    if (!fits(string_section.sh_offset, string_section.sh_size) || string_section.sh_size == 0 ||
        base[string_section.sh_offset + string_section.sh_size - 1] != '\0') {
      return false;
    }
    strings_ = reinterpret_cast<const char*>(base + string_section.sh_offset);
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(base + table->sh_offset);
    std::size_t count = table->sh_size / sizeof(Elf64_Sym);
    for (std::size_t i = 0; i < count; ++i) {
      const Elf64_Sym& sym = symbols[i];
      // Imported functions have value zero here, and a symbol of size zero would contain no
      // address.
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_size == 0 ||
          sym.st_name >= string_section.sh_size) {
        continue;
      }
      // Symbol values are relative to the load bias: bias 0x7f0000000000 and value 0x1139 give
      // 0x7f0000001139. Adding it once here lets find compare raw addresses.
      std::uintptr_t start = load_bias + sym.st_value;
      symbols_.push_back(Symbol{start, start + sym.st_size, sym.st_name});
    }
    std::sort(symbols_.begin(), symbols_.end(), [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
    // A table without usable functions counts as a failure, so load drops the mapping.
    return !symbols_.empty();
  }

  void* map_ = nullptr;
  std::size_t size_ = 0;
  const char* strings_ = nullptr;
  std::vector<Symbol> symbols_;
};

struct ModuleOf {
  std::uintptr_t address = 0;
  bool found = false;
  std::uintptr_t load_bias = 0;
  std::string path;
};

// Callback for dl_iterate_phdr, which stops at the first non-zero return: 1 ends the walk at the
// matching module, 0 moves on to the next.
int findModule(dl_phdr_info* info, std::size_t, void* data) {
  auto* query = static_cast<ModuleOf*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (query->address >= start && query->address < start + segment.p_memsz) {
      query->found = true;
      query->load_bias = info->dlpi_addr;
      // The main program has no name here; its file is reachable whatever the working
      // directory has become.
      query->path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : "/proc/self/exe";
      return 1;
    }
  }
  return 0;
}

struct ModuleCache {
  Mutex mu;
  std::map<std::pair<std::string, std::uintptr_t>, std::unique_ptr<ModuleSymbols>> modules KUBE_GUARDED_BY(mu);
};

ModuleCache& moduleCache() {
  static ModuleCache cache;
  return cache;
}

}  // namespace

std::optional<std::string> SymbolName(const void* address) {
  ModuleOf query;
  query.address = reinterpret_cast<std::uintptr_t>(address);
  ::dl_iterate_phdr(findModule, &query);
  if (!query.found) return std::nullopt;
  auto& cache = moduleCache();
  MutexLock lock(cache.mu);
  // The load bias is part of the key because the index holds run-time addresses. A module whose
  // load failed keeps its empty entry, so its file is not opened again on later calls.
  auto& slot = cache.modules[{query.path, query.load_bias}];
  if (!slot) slot = std::make_unique<ModuleSymbols>(query.path, query.load_bias);
  auto mangled = slot->find(query.address);
  if (!mangled) return std::nullopt;
  // demangle returns its input when it is not a mangled name, so C functions keep their plain
  // names.
  return boost::core::demangle(std::string(*mangled).c_str());
}

}  // namespace kube::log

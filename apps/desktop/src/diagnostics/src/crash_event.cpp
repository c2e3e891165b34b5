/*
 * Collects native crash data and renders it: walks the current call stack, names its addresses,
 * lists the loaded modules and turns a finished event into JSON. A stack starts as bare addresses
 * from capture_current_stack(); symbolize_stack() then fills in module and function through
 * dladdr1() and, where that gives no name, through the symbol table that FileSymbols reads from
 * the module's ELF file. Captured frames are stored oldest call first, and format_stack_text()
 * walks them backwards so that its text starts at the innermost call. Nothing is cached between
 * calls.
 */
#include "voxmerin/diagnostics/crash_event.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>

namespace voxmerin {
namespace {

// Addresses go out as hex text, so 4198400 becomes "0x401000"; as a JSON number, a large 64-bit
// value could lose its low digits in a reader that uses doubles.
std::string hex_addr(std::uint64_t a) { return fmt::format("0x{:x}", a); }

json::Value trace_to_json(const StackTrace& trace) {
  json::Array frames;
  for (const StackFrame& f : trace.frames) {
    json::Value v = json::Object{};
    if (f.function) v.set("function", *f.function);
    if (f.package) v.set("package", *f.package);
    if (f.filename) v.set("filename", *f.filename);
    if (f.abs_path) v.set("abs_path", *f.abs_path);
    if (f.lineno) v.set("lineno", static_cast<std::uint64_t>(*f.lineno));
    if (f.colno) v.set("colno", static_cast<std::uint64_t>(*f.colno));
    if (f.instruction_addr) v.set("instruction_addr", hex_addr(*f.instruction_addr));
    auto lines = [](const std::vector<std::string>& l) {
      json::Array a;
      for (const auto& s : l) a.emplace_back(s);
      return a;
    };
    if (!f.pre_context.empty()) v.set("pre_context", lines(f.pre_context));
    if (f.context_line) v.set("context_line", *f.context_line);
    if (!f.post_context.empty()) v.set("post_context", lines(f.post_context));
    if (f.vars) v.set("vars", *f.vars);
    frames.push_back(std::move(v));
  }
  json::Value out = json::Object{};
  out.set("frames", std::move(frames));
  return out;
}

}  // namespace

std::string_view report_level_name(ReportLevel level) {
  switch (level) {
    case ReportLevel::debug: return "debug";
    case ReportLevel::info: return "info";
    case ReportLevel::warning: return "warning";
    case ReportLevel::error: return "error";
    case ReportLevel::fatal: return "fatal";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "error";
}

json::Value crash_event_to_json(const CrashEvent& e) {
  json::Value v = json::Object{};
  std::string id = e.event_id.to_string();
  // The report carries the id without dashes, while the capture functions hand their callers the
  // to_string() form.
  std::erase(id, '-');
  v.set("event_id", id);
  v.set("timestamp", e.timestamp);
  v.set("platform", "native");
  v.set("level", report_level_name(e.level));
  if (e.message) v.set("message", *e.message);
  if (e.logger) v.set("logger", *e.logger);
  if (!e.release.empty()) v.set("release", e.release);
  if (!e.environment.empty()) v.set("environment", e.environment);
  if (!e.tags.empty()) {
    json::Object tags;
    for (const auto& [k, value] : e.tags) tags.emplace(k, value);
    v.set("tags", std::move(tags));
  }
  if (e.user_id) v.set("user", json::Object{{"id", *e.user_id}});
  if (e.request) v.set("request", *e.request);
  if (e.server_name) v.set("server_name", *e.server_name);
  if (e.culprit) v.set("culprit", *e.culprit);
  if (e.transaction) v.set("transaction", *e.transaction);
  if (!e.contexts.empty()) v.set("contexts", e.contexts);
  if (!e.extra.empty()) v.set("extra", e.extra);
  if (!e.breadcrumbs.empty()) v.set("breadcrumbs", json::Object{{"values", json::Array(e.breadcrumbs)}});
  // Tests for presence, not content: an empty list is still written as [], and that is what
  // prepare_crash_event() sets.
  if (e.fingerprint) {
    json::Array f;
    for (const auto& s : *e.fingerprint) f.emplace_back(s);
    v.set("fingerprint", std::move(f));
  }
  if (!e.modules.empty()) v.set("modules", e.modules);
  if (!e.exceptions.empty()) {
    json::Array values;
    for (const ExceptionRecord& x : e.exceptions) {
      json::Value r = json::Object{};
      r.set("type", x.type);
      r.set("value", x.value);
      if (x.module) r.set("module", *x.module);
      if (x.mechanism) r.set("mechanism", *x.mechanism);
      if (x.stacktrace) r.set("stacktrace", trace_to_json(*x.stacktrace));
      if (x.raw_stacktrace) r.set("raw_stacktrace", trace_to_json(*x.raw_stacktrace));
      values.push_back(std::move(r));
    }
    v.set("exception", json::Object{{"values", std::move(values)}});
  }
  if (e.stacktrace) v.set("stacktrace", trace_to_json(*e.stacktrace));
  if (!e.threads.empty()) {
    json::Array values;
    for (const ThreadRecord& t : e.threads) {
      json::Value r = json::Object{};
      if (t.id) r.set("id", *t.id);
      if (t.name) r.set("name", *t.name);
      r.set("current", t.current);
      r.set("crashed", t.crashed);
      if (t.stacktrace) r.set("stacktrace", trace_to_json(*t.stacktrace));
      if (t.raw_stacktrace) r.set("raw_stacktrace", trace_to_json(*t.raw_stacktrace));
      values.push_back(std::move(r));
    }
    v.set("threads", json::Object{{"values", std::move(values)}});
  }
  if (!e.debug_images.empty()) {
    json::Array images;
    for (const DebugImage& m : e.debug_images) {
      json::Value r = json::Object{};
      r.set("type", "elf");
      if (m.name) r.set("name", *m.name);
      if (m.code_file) r.set("code_file", *m.code_file);
      if (m.debug_file) r.set("debug_file", *m.debug_file);
      r.set("image_addr", hex_addr(m.image_addr));
      r.set("image_size", m.image_size);
      images.push_back(std::move(r));
    }
    v.set("debug_meta", json::Object{{"images", std::move(images)}});
  }
  return v;
}

// backtrace() puts this function's own frame at index 0, so stopping at skip + 1 drops it and
// `skip` callers. With n = 10 and skip = 1 the loop runs from 9 down to 2 and keeps 8 frames. At
// 256 entries the outermost calls of a deeper stack are missing, and a skip that reaches past the
// end gives an empty trace.
StackTrace capture_current_stack(std::size_t skip) {
  void* addrs[256];
  const int n = ::backtrace(addrs, 256);
  StackTrace trace;
  // Innermost first from backtrace(); the report lists the oldest call first.
  for (int i = n - 1; i >= static_cast<int>(skip) + 1; --i) {
    StackFrame f;
    f.instruction_addr = reinterpret_cast<std::uintptr_t>(addrs[i]);
    trace.frames.push_back(std::move(f));
  }
  return trace;
}

namespace {

// A module's full symbol table (.symtab), read from its file: it names the
// functions that the dynamic symbol table leaves out (the program exports
// none of its own). Empty when the file has none (a stripped library).
class FileSymbols {
 public:
  // A failure at any step leaves the symbol count at zero, so function_at() then finds nothing and
  // callers need no separate check.
  explicit FileSymbols(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      // The mapping stays valid after the descriptor is closed below; the destructor releases it.
      void* mapped = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(mapped);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
    if (data_) find_tables();
  }
  ~FileSymbols() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  // The object owns its mapping, and a copy would unmap the same region a second time.
  FileSymbols(const FileSymbols&) = delete;
  FileSymbols& operator=(const FileSymbols&) = delete;

  // The function whose code holds `address` (in the file's own addresses).
  const char* function_at(std::uint64_t address) const {
    for (std::size_t i = 0; i < symbol_count_; ++i) {
      Elf64_Sym sym;
      // Copied out rather than read through a cast pointer, since the offset comes from the file
      // and may not be aligned for the struct.
      std::memcpy(&sym, data_ + symbols_ + i * sizeof(Elf64_Sym), sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_name >= names_size_) continue;
      // The first comparison keeps the subtraction from wrapping. A symbol at 0x1000 with size
      // 0x20 covers 0x1000 to 0x101f; one with size 0 counts as one byte long and matches 0x1000
      // alone.
      if (address >= sym.st_value && address - sym.st_value < std::max<std::uint64_t>(sym.st_size, 1)) {
        const char* name = reinterpret_cast<const char*>(data_ + names_ + sym.st_name);
        // The name must end inside the string table, or reading it as a C string could run past
        // the table. An unterminated or empty name is passed over and the search goes on.
        if (std::memchr(name, '\0', names_size_ - sym.st_name) && *name) return name;
      }
    }
    return nullptr;
  }

 private:
  // Subtracts instead of adding, so large values from the file can't wrap round. With size_ 100,
  // offset 90 and length 20, the test is 20 <= 10 and fails.
  bool within(std::uint64_t offset, std::uint64_t length) const { return offset <= size_ && length <= size_ - offset; }

  void find_tables() {
    Elf64_Ehdr header;
    if (!within(0, sizeof header)) return;
    std::memcpy(&header, data_, sizeof header);
    // section() below strides by sizeof(Elf64_Shdr) without checks of its own; the entry size and
    // the extent of the whole header table, tested here, keep it in bounds for each index under
    // e_shnum.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr) ||
        !within(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr))) {
      return;
    }
    const auto section = [&](std::size_t i) {
      Elf64_Shdr s;
      std::memcpy(&s, data_ + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof s);
      return s;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
      const Elf64_Shdr table = section(i);
      // For a symbol table, sh_link is the index of the section that holds its names, so it needs
      // a range check before it is used as one.
      if (table.sh_type != SHT_SYMTAB || table.sh_link >= header.e_shnum) continue;
      const Elf64_Shdr names = section(table.sh_link);
      if (!within(table.sh_offset, table.sh_size) || !within(names.sh_offset, names.sh_size)) return;
      symbols_ = table.sh_offset;
      // Division drops a partial entry at the end: with 24-byte symbols, a 50-byte table yields 2.
      symbol_count_ = table.sh_size / sizeof(Elf64_Sym);
      names_ = names.sh_offset;
      names_size_ = names.sh_size;
      return;
    }
  }

  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t symbols_ = 0, symbol_count_ = 0, names_ = 0, names_size_ = 0;
};

}  // namespace

void symbolize_stack(StackTrace& trace) {
  // Keyed by module and filled on demand, so several frames in one module share a single mapping
  // of its file for the length of this call.
  std::map<const link_map*, std::unique_ptr<FileSymbols>> files;
  for (StackFrame& f : trace.frames) {
    // A frame that already has a function name is left as it is, so running this twice on a trace
    // does not redo named frames.
    if (!f.instruction_addr || f.function) continue;
    Dl_info info{};
    link_map* module = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(*f.instruction_addr), &info, reinterpret_cast<void**>(&module),
                  RTLD_DL_LINKMAP) == 0) {
      continue;
    }
    if (info.dli_fname) f.package = info.dli_fname;
    const char* name = info.dli_sname;
    if (!name && module) {
      auto& symbols = files[module];
      // The program itself has an empty name in the list of loaded modules.
      if (!symbols) symbols = std::make_unique<FileSymbols>(*module->l_name ? module->l_name : "/proc/self/exe");
      // l_addr is the distance between the file's addresses and where the module was loaded. At
      // 0x7f0000000000, the address 0x7f0000001234 is looked up as 0x1234.
      name = symbols->function_at(*f.instruction_addr - module->l_addr);
    }
    if (name) {
      int status = 0;
      // __cxa_demangle() allocates its result with malloc(), hence std::free as the deleter. A
      // name it can't demangle, such as that of a plain C function, is used as it stands.
      std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
      f.function = status == 0 && demangled ? demangled.get() : name;
    }
  }
}

// Number 0 is the innermost call, giving lines like "#0 0x401000 name (module)". A missing address
// prints as 0x0, and no newline follows the last line.
std::string format_stack_text(const StackTrace& trace) {
  std::string out;
  std::size_t n = 0;
  for (auto it = trace.frames.rbegin(); it != trace.frames.rend(); ++it, ++n) {
    if (!out.empty()) out.push_back('\n');
    out += fmt::format("#{} {} {}", n, hex_addr(it->instruction_addr.value_or(0)), it->function.value_or("<unknown>"));
    if (it->package) out += fmt::format(" ({})", *it->package);
  }
  return out;
}

std::vector<DebugImage> loaded_modules() {
  std::vector<DebugImage> images;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* out = static_cast<std::vector<DebugImage>*>(data);
        DebugImage image;
        std::uint64_t low = UINT64_MAX, high = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          // The image runs from the lowest start to the highest end of the loadable segments, gaps
          // included: 0x1000-0x2000 and 0x4000-0x5000 give address 0x1000 and size 0x4000.
          low = std::min<std::uint64_t>(low, info->dlpi_addr + ph.p_vaddr);
          high = std::max<std::uint64_t>(high, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        // No loadable segment was seen, so `low` is still UINT64_MAX and the module is left out.
        // Returning 0 tells dl_iterate_phdr() to go on to the next one.
        if (high == 0) return 0;
        image.image_addr = low;
        image.image_size = high - low;
        std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.empty()) {
          std::error_code ec;
          // The main program is listed without a name, so its path comes from the link. With the
          // error_code overload a failed read leaves the name empty instead of throwing through
          // the C iteration function.
          name = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        }
        image.code_file = name;
        image.debug_file = name;
        out->push_back(std::move(image));
        return 0;
      },
      &images);
  return images;
}

}  // namespace voxmerin

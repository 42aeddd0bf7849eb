// The emulator library (Debian's libunicorn2), opened on the first call made
// into it: only a run of a chip image (--image) pays for loading it. A run
// of the built-in firmware never touches it, and starts without resolving
// the library's tens of thousands of symbols.
//
// Every uc_* function the emulated Cortex-M3 calls is defined here with the
// library's own signature and forwards to the library's function, found
// with dlsym once. When the library cannot be loaded, each call fails with
// UC_ERR_HANDLE and uc_strerror says why, so the CPU's own error path
// reports it ("cannot set up the emulated CPU: ...").
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

constexpr const char kLibrary[] = "libunicorn.so.2";

struct Library {
  void* handle = nullptr;
  char why[320] = {};
};

Library open() {
  Library lib;
  lib.handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) {
    const char* reason = dlerror();
    std::snprintf(lib.why, sizeof lib.why,
                  "the emulator library %s cannot be loaded (%s); it comes "
                  "with Debian's package libunicorn2",
                  kLibrary, reason != nullptr ? reason : "not found");
  }
  return lib;
}

Library& library() {
  static Library lib = open();
  return lib;
}

// The library's function `name`, or nullptr when the library (or the
// function) is missing. Looked up once per function.
template <typename F>
F find(const char* name) {
  Library& lib = library();
  if (lib.handle == nullptr) return nullptr;
  void* p = dlsym(lib.handle, name);
  if (p == nullptr) {
    std::snprintf(lib.why, sizeof lib.why, "%s has no function %s", kLibrary,
                  name);
  }
  F f;
  static_assert(sizeof f == sizeof p, "a function pointer fits a pointer");
  __builtin_memcpy(&f, &p, sizeof f);
  return f;
}

// The library's function of the same name as the calling definition.
#define VELTOR_UC_FUNCTION(name)                           \
  static const auto real = find<decltype(&(name))>(#name); \
  if (real == nullptr) return UC_ERR_HANDLE

}  // namespace

extern "C" {

uc_err uc_open(uc_arch arch, uc_mode mode, uc_engine** uc) {
  VELTOR_UC_FUNCTION(uc_open);
  return real(arch, mode, uc);
}

uc_err uc_close(uc_engine* uc) {
  VELTOR_UC_FUNCTION(uc_close);
  return real(uc);
}

const char* uc_strerror(uc_err code) {
  static const auto real = find<decltype(&uc_strerror)>("uc_strerror");
  if (real == nullptr) return library().why;
  // A call refused here because the library is missing.
  if (code == UC_ERR_HANDLE && library().why[0] != '\0') return library().why;
  return real(code);
}

uc_err uc_ctl(uc_engine* uc, uc_control_type control, ...) {
  VELTOR_UC_FUNCTION(uc_ctl);
  // The arguments of the controls the emulated CPU uses, passed on with
  // the types the library reads them with.
  const int type = static_cast<int>(control & 0xFFFF);
  const int count = static_cast<int>((control >> 26) & 0xF);
  const bool write = ((control >> 30) & 3) == UC_CTL_IO_WRITE;
  std::va_list args;
  // The library's own signature puts an enum before the arguments; every
  // ABI this runs on passes it as an int, as the library reads it.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
  va_start(args, control);  // NOLINT(clang-diagnostic-varargs)
#ifdef __clang__
#pragma clang diagnostic pop
#endif
  uc_err err = UC_ERR_ARG;
  if (write && type == UC_CTL_CPU_MODEL && count == 1) {
    const int model = va_arg(args, int);
    err = real(uc, control, model);
  } else if (write && type == UC_CTL_TB_REMOVE_CACHE && count == 2) {
    const std::uint64_t begin = va_arg(args, std::uint64_t);
    const std::uint64_t end = va_arg(args, std::uint64_t);
    err = real(uc, control, begin, end);
  } else if (write && type == UC_CTL_UC_USE_EXITS && count == 1) {
    const int on = va_arg(args, int);
    err = real(uc, control, on);
  } else if (write && type == UC_CTL_UC_EXITS && count == 2) {
    std::uint64_t* exits = va_arg(args, std::uint64_t*);
    const std::size_t n = va_arg(args, std::size_t);
    err = real(uc, control, exits, n);
  } else if (type == UC_CTL_TB_REQUEST_CACHE && count == 2) {
    const std::uint64_t address = va_arg(args, std::uint64_t);
    uc_tb* tb = va_arg(args, uc_tb*);
    err = real(uc, control, address, tb);
  } else if (count == 0) {
    err = real(uc, control);
  }
  // Another control needs its own case above, with its arguments' types.
  va_end(args);
  return err;
}

uc_err uc_reg_write(uc_engine* uc, int regid, const void* value) {
  VELTOR_UC_FUNCTION(uc_reg_write);
  return real(uc, regid, value);
}

uc_err uc_reg_read(uc_engine* uc, int regid, void* value) {
  VELTOR_UC_FUNCTION(uc_reg_read);
  return real(uc, regid, value);
}

uc_err uc_reg_write_batch(uc_engine* uc, int* regs, void* const* vals,
                          int count) {
  VELTOR_UC_FUNCTION(uc_reg_write_batch);
  return real(uc, regs, vals, count);
}

uc_err uc_reg_read_batch(uc_engine* uc, int* regs, void** vals, int count) {
  VELTOR_UC_FUNCTION(uc_reg_read_batch);
  return real(uc, regs, vals, count);
}

uc_err uc_mem_write(uc_engine* uc, uint64_t address, const void* bytes,
                    size_t size) {
  VELTOR_UC_FUNCTION(uc_mem_write);
  return real(uc, address, bytes, size);
}

uc_err uc_mem_read(uc_engine* uc, uint64_t address, void* bytes, size_t size) {
  VELTOR_UC_FUNCTION(uc_mem_read);
  return real(uc, address, bytes, size);
}

uc_err uc_emu_start(uc_engine* uc, uint64_t begin, uint64_t until,
                    uint64_t timeout, size_t count) {
  VELTOR_UC_FUNCTION(uc_emu_start);
  return real(uc, begin, until, timeout, count);
}

uc_err uc_emu_stop(uc_engine* uc) {
  VELTOR_UC_FUNCTION(uc_emu_stop);
  return real(uc);
}

uc_err uc_hook_add(uc_engine* uc, uc_hook* hh, int type, void* callback,
                   void* user_data, uint64_t begin, uint64_t end, ...) {
  VELTOR_UC_FUNCTION(uc_hook_add);
  // Two kinds of hook take more: an instruction's number, or an opcode and
  // its flags.
  std::va_list args;
  va_start(args, end);
  uc_err err;
  if (type == UC_HOOK_INSN) {
    const int insn = va_arg(args, int);
    err = real(uc, hh, type, callback, user_data, begin, end, insn);
  } else if (type == UC_HOOK_TCG_OPCODE) {
    const int opcode = va_arg(args, int);
    const int flags = va_arg(args, int);
    err = real(uc, hh, type, callback, user_data, begin, end, opcode, flags);
  } else {
    err = real(uc, hh, type, callback, user_data, begin, end);
  }
  va_end(args);
  return err;
}

uc_err uc_hook_del(uc_engine* uc, uc_hook hh) {
  VELTOR_UC_FUNCTION(uc_hook_del);
  return real(uc, hh);
}

uc_err uc_mem_map(uc_engine* uc, uint64_t address, size_t size,
                  uint32_t perms) {
  VELTOR_UC_FUNCTION(uc_mem_map);
  return real(uc, address, size, perms);
}

uc_err uc_mem_map_ptr(uc_engine* uc, uint64_t address, size_t size,
                      uint32_t perms, void* ptr) {
  VELTOR_UC_FUNCTION(uc_mem_map_ptr);
  return real(uc, address, size, perms, ptr);
}

uc_err uc_mmio_map(uc_engine* uc, uint64_t address, size_t size,
                   uc_cb_mmio_read_t read_cb, void* user_data_read,
                   uc_cb_mmio_write_t write_cb, void* user_data_write) {
  VELTOR_UC_FUNCTION(uc_mmio_map);
  return real(uc, address, size, read_cb, user_data_read, write_cb,
              user_data_write);
}

uc_err uc_mem_unmap(uc_engine* uc, uint64_t address, size_t size) {
  VELTOR_UC_FUNCTION(uc_mem_unmap);
  return real(uc, address, size);
}

uc_err uc_mem_protect(uc_engine* uc, uint64_t address, size_t size,
                      uint32_t perms) {
  VELTOR_UC_FUNCTION(uc_mem_protect);
  return real(uc, address, size, perms);
}

}  // extern "C"

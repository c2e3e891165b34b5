/*
 * Turns a panic into a PanicError exception after showing it to the process-wide hook, and turns a
 * caught exception back into text. The hook pointer is atomic, so panicking threads read it
 * without a lock, and replaced hooks are kept, so a pointer read earlier stays valid.
 */
#include "voxmerin/diagnostics/panic.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace voxmerin {
namespace {

std::atomic<const PanicHook*> g_hook{nullptr};
thread_local bool t_in_hook = false;

[[noreturn]] void run_hook_and_throw(PanicInfo info) {
  const PanicHook* hook = g_hook.load(std::memory_order_acquire);
  // A panic inside the hook goes straight to its boundary.
  if (hook != nullptr && *hook && !t_in_hook) {
    t_in_hook = true;
    // Whatever the hook throws is dropped here, so the caller still receives the PanicError of its
    // own panic.
    try {
      (*hook)(info);
    } catch (...) {
    }
    t_in_hook = false;
  }
  throw PanicError(std::move(info));
}

}  // namespace

// The base class is initialised before info_, so the payload is read before info is moved from.
PanicError::PanicError(PanicInfo info)
    : std::runtime_error(info.payload.value_or("non-string panic payload")), info_(std::move(info)) {}

const PanicHook* set_panic_hook(PanicHook hook) {
  // Every hook lives as long as the process: a later hook may call it, and
  // a panicking thread may still be running it.
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<PanicHook>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::make_unique<PanicHook>(std::move(hook)));
  return g_hook.exchange(kept->back().get(), std::memory_order_acq_rel);
}

const PanicHook* current_panic_hook() { return g_hook.load(std::memory_order_acquire); }

void panic(std::string message, std::source_location where) {
  run_hook_and_throw(PanicInfo{std::move(message), where});
}

void panic_without_text(std::source_location where) { run_hook_and_throw(PanicInfo{std::nullopt, where}); }

std::string panic_payload_text(const std::exception_ptr& payload) {
  constexpr const char* kOther = "non-string panic payload";
  // Rethrowing a null exception_ptr is undefined behaviour, so it is answered first.
  if (!payload) return kOther;
  try {
    std::rethrow_exception(payload);
  } catch (const PanicError& e) {
    // PanicError derives from std::runtime_error, so its handler has to precede the std::exception
    // one.
    return e.info().payload.value_or(kOther);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : kOther;
  } catch (...) {
    return kOther;
  }
}

}  // namespace voxmerin

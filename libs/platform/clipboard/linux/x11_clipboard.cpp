// The clipboard worker's view of the X11 CLIPBOARD selection.
//
// "Open" has no counterpart on X11 (there is no clipboard lock), so it only
// checks the connection. "Empty" takes ownership; written formats are served
// from memory while we own the selection. Reads of our own content come from
// memory; reads of another owner's content are conversions, during which
// requests to us are still answered. Whether the content is still ours is
// asked of the server each time: another client may have taken the
// selection a moment ago, before its SelectionClear was handled.

#include <X11/Xatom.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "voxmerin/platform/clipboard_system.hpp"
#include "x11_selection.hpp"

namespace voxmerin::platform {
namespace {

// Bounds each single wait inside convert(), not the whole read: in an incremental transfer every
// chunk gets a fresh 1000 ms.
constexpr auto kConversionTimeout = std::chrono::milliseconds(1000);

// Owns the eventfd that wake() writes to and wait() polls. It is held by shared_ptr, so the
// descriptor stays open until the last holder of waker() lets go, even if the clipboard system is
// gone by then.
class EventFdWaker final : public ClipboardWaker {
 public:
  explicit EventFdWaker(int fd) : fd_(fd) {}
  ~EventFdWaker() override { ::close(fd_); }
  Result<void, ClipboardSystemError> wake() override {
    // An eventfd adds up what is written: three wakes before the next wait() leave a count of 3,
    // which one read clears, so they end one wait and not three.
    std::uint64_t one = 1;
    if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return Ok{};
    // Copied at once, because strerror() may itself change errno.
    int code = errno;
    return Err(ClipboardSystemError{std::strerror(code), code});
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Refusal, timeout and a lost connection all map to the status unavailable and differ only in
// their text; callers that must tell them apart have to look at the ConversionFailure instead, as
// read_text() does.
ClipboardReadError read_error(ConversionFailure failure) {
  switch (failure) {
    case ConversionFailure::refused:
      return {ClipboardReadStatus::unavailable, {"the clipboard owner refused the conversion", {}}};
    case ConversionFailure::timed_out:
      return {ClipboardReadStatus::unavailable, {"the clipboard owner did not answer in time", {}}};
    case ConversionFailure::too_large: return {ClipboardReadStatus::too_large, {"the data exceeds the budget", {}}};
    case ConversionFailure::allocation: return {ClipboardReadStatus::allocation, {"out of memory", {}}};
    case ConversionFailure::broken: break;
  }
  return {ClipboardReadStatus::unavailable, {"the X connection was lost", {}}};
}

class X11ClipboardSystem final : public ClipboardSystem {
 public:
  X11ClipboardSystem(std::unique_ptr<X11Selection> selection, std::shared_ptr<EventFdWaker> waker)
      : selection_(std::move(selection)), waker_(std::move(waker)) {
    plain_utf8_ = selection_->atom("text/plain;charset=utf-8");
    text_ = selection_->atom("TEXT");
    // Targets that name a request or a transfer mechanism, not data: owners
    // such as xsel list INCR and DELETE beside their formats.
    for (const char* name : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION",
                             "INSERT_PROPERTY", "INCR"}) {
      meta_.push_back(selection_->atom(name));
    }
  }

  ~X11ClipboardSystem() override {
    // X11 content dies with its owner: what we put or restored moves to the keeper.
    if (selection_->owned() && !selection_->served().empty() && !selection_->broken()) {
      // Runs in the destructor's body, while selection_ still has its connection and window: the
      // keeper compares the current owner with that window before it takes over.
      keep_clipboard_content(*selection_);
    }
  }

  const Clock& clock() const override { return system_clock(); }
  std::shared_ptr<ClipboardWaker> waker() override { return waker_; }

  ClipboardWait wait(std::optional<MonotonicTime> until) override {
    MonotonicTime deadline = until.value_or(std::chrono::steady_clock::now() + std::chrono::hours(24));
    for (;;) {
      // Requests of other applications are answered during this wait. The last argument also ends
      // it when the state of the paste target changes.
      PumpEnd end = selection_->pump_until(deadline, waker_->fd(), true);
      // Tested before the end reason, since pump_until() reports a lost connection as an ordinary
      // deadline.
      if (selection_->broken()) return ClipboardWait::closed;
      if (end == PumpEnd::woken) {
        // Reading resets the eventfd to zero. Without it the descriptor would stay readable and
        // the next wait() would return at once.
        std::uint64_t count = 0;
        (void)::read(waker_->fd(), &count, sizeof count);
        return ClipboardWait::woken;
      }
      if (end == PumpEnd::paste_target) return ClipboardWait::paste_target;
      if (until) return ClipboardWait::timed_out;
    }
  }

  // Passes no wake descriptor, so a wake() during this time does not cut it short; it stays
  // counted in the eventfd and ends the next wait().
  void serve_for(std::chrono::nanoseconds duration) override {
    selection_->pump_until(std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<MonotonicTime::duration>(duration));
  }

  void follow_paste_target() override { selection_->follow_paste_target(); }
  std::optional<MonotonicTime> paste_target_settled() override { return selection_->paste_target_settled(); }
  bool paste_target_took_text() override { return selection_->paste_target_took_text(); }

  Result<void, ClipboardSystemError> open() override {
    if (selection_->broken()) return Err(ClipboardSystemError{"the X connection was lost", {}});
    return Ok{};
  }
  void close() override {}

  Result<void, ClipboardSystemError> empty() override {
    // Success also clears what was served before, so the writes that follow start from an empty
    // list. On failure the old content stays as it was.
    auto taken = selection_->take_ownership();
    if (!taken) return Err(ClipboardSystemError{taken.error(), {}});
    return Ok{};
  }

  Result<std::vector<std::uint32_t>, ClipboardSystemError> formats() override {
    std::vector<std::uint32_t> list;
    if (selection_->still_owned()) {
      for (const auto& t : selection_->served()) list.push_back(static_cast<std::uint32_t>(t.target));
      return list;
    }
    // No owner means an empty clipboard, which is a result and not an error. Asking for TARGETS
    // would only be refused.
    if (selection_->current_owner() == 0) return list;
    auto targets = selection_->convert(selection_->targets_atom(), 1 << 20, kConversionTimeout);
    if (!targets) return Err(ClipboardSystemError{read_error(targets.error()).error.text, {}});
    // TARGETS is a list of atoms, which travel as 32-bit items; with any other item size the bytes
    // cannot be read as atoms.
    if (targets->item_bits != 32) return Err(ClipboardSystemError{"the clipboard owner listed no targets", {}});
    // The reply holds 4 bytes per atom whatever the size of a long: 12 bytes give three atoms, at
    // offsets 0, 4 and 8.
    for (std::size_t i = 0; i + 4 <= targets->bytes.size(); i += 4) {
      std::uint32_t atom = 0;
      std::memcpy(&atom, &targets->bytes[i], 4);
      // Zero is no atom, and some owners may name a target twice. The first occurrence keeps its
      // place, so the owner's order is preserved.
      if (atom != 0 && std::find(list.begin(), list.end(), atom) == list.end()) list.push_back(atom);
    }
    return list;
  }

  ClipboardFormatStorage storage(std::uint32_t format, const std::vector<std::uint32_t>& all) override {
    if (std::find(meta_.begin(), meta_.end(), format) != meta_.end()) return ClipboardFormatStorage::skip;
    if (is_handle_type(format)) {
      // Server-side handles cannot be kept; an image also offered as bytes makes them redundant.
      bool has_image_bytes = std::any_of(all.begin(), all.end(), [&](std::uint32_t other) {
        auto name = format_name(other);
        // rfind with position 0 tests the prefix only: "image/png" matches, "x-image/png" does
        // not. Predefined atoms have no name here and so never count as image bytes.
        return name && name->rfind("image/", 0) == 0;
      });
      return has_image_bytes ? ClipboardFormatStorage::skip : ClipboardFormatStorage::handle;
    }
    return ClipboardFormatStorage::memory;
  }

  Result<ClipboardData, ClipboardReadError> read(std::uint32_t format, std::uint64_t budget) override {
    // Our own content is copied from memory without a conversion; the budget bounds only what
    // another owner sends.
    if (selection_->still_owned()) {
      for (const auto& t : selection_->served()) {
        if (t.target == format) return *t.data;
      }
      return Err(ClipboardReadError{ClipboardReadStatus::unavailable, {"the format is not on the clipboard", {}}});
    }
    auto reply = selection_->convert(format, budget, kConversionTimeout);
    if (!reply) return Err(read_error(reply.error()));
    // Judged by the type of the reply, not by the format asked for, since an owner is free to
    // answer any target with a type of its choice.
    if (is_handle_type(static_cast<std::uint32_t>(reply->type))) {
      return Err(ClipboardReadError{ClipboardReadStatus::unsupported_storage, {"the data is a server handle", {}}});
    }
    // An empty conversion is a valid answer on X11: the format is kept, empty.
    return ClipboardData{static_cast<std::uint32_t>(reply->type), reply->item_bits, std::move(reply->bytes)};
  }

  Result<void, ClipboardSystemError> write(std::uint32_t format, const ClipboardData& data) override {
    // Needs a successful empty() before it. Once the selection is lost, serving more would fill a
    // list that nobody asks us for.
    if (!selection_->still_owned()) {
      return Err(ClipboardSystemError{"another application took the clipboard meanwhile", {}});
    }
    selection_->serve(format, std::make_shared<const ClipboardData>(data));
    return Ok{};
  }

  std::uint32_t text_format() const override { return static_cast<std::uint32_t>(selection_->utf8_atom()); }

  // An empty optional means there is no text to be had; an error means that the read failed and
  // there may be some.
  Result<std::optional<ClipboardData>, ClipboardReadError> read_text(std::uint64_t budget) override {
    if (selection_->still_owned()) {
      for (const auto& t : selection_->served()) {
        if (t.target == selection_->utf8_atom()) return std::optional<ClipboardData>(*t.data);
      }
      return std::optional<ClipboardData>();
    }
    if (selection_->current_owner() == 0) return std::optional<ClipboardData>();
    for (Atom target : {selection_->utf8_atom(), plain_utf8_}) {
      auto reply = selection_->convert(target, budget, kConversionTimeout);
      if (reply) {
        return std::optional<ClipboardData>(
            ClipboardData{static_cast<std::uint32_t>(reply->type), reply->item_bits, std::move(reply->bytes)});
      }
      // Only a refusal leads to the second target. After a timeout the owner is taken as not
      // answering, so a silent one costs one timeout and not two.
      if (reply.error() != ConversionFailure::refused) return Err(read_error(reply.error()));
    }
    return std::optional<ClipboardData>();
  }

  Result<void, ClipboardSystemError> write_text(std::string_view utf8) override {
    if (!selection_->still_owned()) {
      return Err(ClipboardSystemError{"another application took the clipboard meanwhile", {}});
    }
    // One buffer is shared by the three targets. Its type is UTF8_STRING, and write_target()
    // replies with the type of the data, so a request for TEXT is also answered as UTF8_STRING.
    auto data = std::make_shared<const ClipboardData>(ClipboardData{
        static_cast<std::uint32_t>(selection_->utf8_atom()), 8, std::vector<std::uint8_t>(utf8.begin(), utf8.end())});
    selection_->serve(selection_->utf8_atom(), data);
    selection_->serve(plain_utf8_, data);
    selection_->serve(text_, data);
    return Ok{};
  }

  std::optional<std::string> format_name(std::uint32_t format) override {
    if (format <= XA_LAST_PREDEFINED) return std::nullopt;  // predefined atoms are not registered names
    X11ErrorTrap trap(selection_->display());
    // An atom the server does not know gives a BadAtom error and a null name, hence the trap above
    // and the check below.
    char* name = XGetAtomName(selection_->display(), static_cast<Atom>(format));
    if (!name) return std::nullopt;
    std::string text(name);
    XFree(name);
    return text;
  }

 private:
  // Values of these types are ids of resources inside the X server. Copying the id does not copy
  // the resource, which can vanish with the client that made it.
  static bool is_handle_type(std::uint32_t atom) {
    return atom == XA_PIXMAP || atom == XA_BITMAP || atom == XA_DRAWABLE || atom == XA_WINDOW || atom == XA_COLORMAP;
  }

  std::unique_ptr<X11Selection> selection_;
  std::shared_ptr<EventFdWaker> waker_;
  Atom plain_utf8_ = 0, text_ = 0;
  std::vector<Atom> meta_;
};

}  // namespace

ClipboardSystemFactory x11_clipboard_factory() {
  // Each call opens its own eventfd and X connection, so every clipboard system made here is
  // independent of the others.
  return []() -> Result<std::unique_ptr<ClipboardSystem>, ClipboardSystemError> {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      int code = errno;
      return Err(ClipboardSystemError{std::strerror(code), code});
    }
    // From here on the waker owns the descriptor, so the early return below closes it too.
    auto waker = std::make_shared<EventFdWaker>(fd);
    std::string error;
    auto selection = X11Selection::open(error);
    if (!selection) return Err(ClipboardSystemError{error, {}});
    return std::unique_ptr<ClipboardSystem>(new X11ClipboardSystem(std::move(selection), std::move(waker)));
  };
}

}  // namespace voxmerin::platform

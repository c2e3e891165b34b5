/*
 * Serves X selections from a single background thread. start() opens the connection, claims the
 * manager selection and launches run(), which hands each SelectionRequest to answer(); that either
 * fills saved_ through save() and convert() or replies out of saved_. Because save() runs inside
 * answer(), convert() has to pump the same event queue itself while it waits. From the launch
 * until the destructor's join only that thread uses the connection, and other threads see just the
 * atomics. Call start() at most once: assigning to a std::thread that is still running ends the
 * process.
 */
#pragma once

// A small clipboard manager for the tests, as desktops run one: it owns the
// CLIPBOARD_MANAGER selection and answers SAVE_TARGETS. Asked to save, it
// converts CLIPBOARD to each target named in the requestor's property (or
// to what TARGETS lists), answers the requestor, then takes CLIPBOARD and
// serves the saved data itself, so that it outlives the program that owned
// it. Runs on a thread of its own with its own X connection; transfers of
// more than a few hundred KiB (INCR) are not taken.
//
//   ClipboardManagerFixture manager;
//   ASSERT_TRUE(manager.start());
//   ... the program exits ...
//   EXPECT_EQ(manager.save_requests(), 1);

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voxmerin::testing {

class ClipboardManagerFixture {
 public:
  ClipboardManagerFixture() = default;
  ~ClipboardManagerFixture() {
    // Joinable only after a successful start(). The flag is set before the byte is written, so the
    // thread that poll() wakes already sees it; the join comes before XCloseDisplay() because
    // run() uses the connection to its end.
    if (thread_.joinable()) {
      stop_ = true;
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    if (display_) XCloseDisplay(display_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  ClipboardManagerFixture(const ClipboardManagerFixture&) = delete;
  ClipboardManagerFixture& operator=(const ClipboardManagerFixture&) = delete;

  // Takes CLIPBOARD_MANAGER and starts serving; false when it could not.
  bool start() {
    display_ = XOpenDisplay(nullptr);
    // After a failure here or below, whatever was already opened stays in the members and the
    // destructor closes it.
    if (!display_ || ::pipe(wake_) != 0) return false;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    manager_ = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    save_targets_ = XInternAtom(display_, "SAVE_TARGETS", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    incr_ = XInternAtom(display_, "INCR", False);
    property_ = XInternAtom(display_, "TEST_MANAGER_DATA", False);
    XSetSelectionOwner(display_, manager_, window_, CurrentTime);
    // The setter has no reply, so ownership is confirmed by asking the server.
    if (XGetSelectionOwner(display_, manager_) != window_) return false;
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
    return true;
  }

  int save_requests() const { return save_requests_; }

 private:
  struct Data {
    Atom type = 0;
    int format = 8;
    std::vector<unsigned char> bytes;  // as Xlib hands them (longs for format 32)
  };

  void run() {
    const int fd = ConnectionNumber(display_);
    while (!stop_) {
      // XPending() moves arrived events into Xlib's own queue, where they no longer make the
      // socket readable. Emptying the queue before poll() keeps an event from sitting there until
      // the timeout.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      (void)::poll(fds, 2, 100);
    }
  }

  void reply(const XSelectionRequestEvent& request, Atom property) {
    XSelectionEvent notify{};
    notify.type = SelectionNotify;
    notify.display = display_;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    // None tells the requestor that the conversion was refused; any other value names the property
    // that holds the data.
    notify.property = property;
    notify.time = request.time;
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
    XFlush(display_);
  }

  void answer(const XSelectionRequestEvent& request) {
    if (request.selection == manager_ && request.target == save_targets_) {
      // Counted before the outcome is known, so failed saves count too.
      ++save_requests_;
      const bool saved = save(request);
      reply(request, saved ? request.property : None);
      // Taken only after a save that holds something, and after the reply is sent. The next
      // XPending() in run() flushes this request to the server.
      if (saved) XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
      return;
    }
    if (request.selection == clipboard_) {
      std::lock_guard lock(mutex_);
      if (request.target == targets_) {
        // TARGETS names itself first, then each saved target. Xlib takes format 32 items as longs,
        // whatever the size of long.
        std::vector<long> atoms{static_cast<long>(targets_)};
        for (const auto& [target, data] : saved_) atoms.push_back(static_cast<long>(target));
        XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        reply(request, request.property);
        return;
      }
      if (auto it = saved_.find(request.target); it != saved_.end()) {
        const Data& data = it->second;
        // XChangeProperty() counts items, not bytes: with 8-byte longs, 16 bytes of format 32 are
        // 2 items, while 22 bytes of format 8 are 22.
        const int items = static_cast<int>(data.bytes.size() / (data.format == 32 ? sizeof(long) : data.format / 8));
        XChangeProperty(display_, request.requestor, request.property, data.type, data.format, PropModeReplace,
                        data.bytes.data(), items);
        reply(request, request.property);
        return;
      }
    }
    // Targets that were not saved and other uses of the manager selection end here, refused rather
    // than left to time out.
    reply(request, None);
  }

  // The targets of the requestor's property, or else of TARGETS, each
  // converted from CLIPBOARD.
  bool save(const XSelectionRequestEvent& request) {
    std::vector<Atom> wanted;
    Data listed;
    if (request.property != None && read_property(request.requestor, request.property, false, listed) &&
        listed.type == XA_ATOM) {
      wanted = atoms_of(listed);
    } else if (convert(targets_, listed)) {
      wanted = atoms_of(listed);
    }
    std::map<Atom, Data> saved;
    for (Atom target : wanted) {
      // answer() builds the TARGETS list itself from the keys of saved_.
      if (target == targets_) continue;
      Data data;
      // A target that the owner refuses is left out; one converted target is enough for the save
      // to succeed.
      if (convert(target, data)) saved[target] = std::move(data);
    }
    std::lock_guard lock(mutex_);
    saved_ = std::move(saved);
    return !saved_.empty();
  }

  static std::vector<Atom> atoms_of(const Data& data) {
    std::vector<Atom> atoms(data.bytes.size() / sizeof(long));
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      long value = 0;
      // Copied bytewise, since the byte buffer holds no long objects to point at.
      std::memcpy(&value, data.bytes.data() + i * sizeof(long), sizeof(long));
      atoms[i] = static_cast<Atom>(value);
    }
    return atoms;
  }

  bool convert(Atom target, Data& out) {
    // Clears what an earlier conversion left, so that old data cannot pass for the new answer.
    XDeleteProperty(display_, window_, property_);
    XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
    XFlush(display_);
    // Each target gets its own 2 seconds, so a silent owner costs that much per target.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionNotify && event.xselection.requestor == window_) {
          // A reply of type INCR announces data in pieces, and counts as a failed conversion.
          return event.xselection.property != None && read_property(window_, property_, true, out) && out.type != incr_;
        }
        if (event.type == SelectionRequest) reply(event.xselectionrequest, None);  // busy saving
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      (void)::poll(&fd, 1, 20);
    }
    return false;
  }

  bool read_property(Window window, Atom property, bool remove, Data& out) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units: 1 << 20 of them reads up to 4 MiB.
    if (XGetWindowProperty(display_, window, property, 0, 1 << 20, remove ? True : False, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success) {
      return false;
    }
    out.type = type;
    // A missing property comes back with format 0; 8 keeps the item size from being zero here and
    // in answer().
    out.format = format ? format : 8;
    const std::size_t unit = out.format == 32 ? sizeof(long) : static_cast<std::size_t>(out.format / 8);
    out.bytes.assign(data, data + items * unit);
    if (data) XFree(data);
    return type != None;
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  Atom manager_ = 0, clipboard_ = 0, save_targets_ = 0, targets_ = 0, incr_ = 0, property_ = 0;
  // -1 marks an end that was never opened, which the destructor skips.
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> save_requests_ = 0;
  std::mutex mutex_;
  std::map<Atom, Data> saved_;
};

}  // namespace voxmerin::testing

/*
 * Speaks the X11 selection protocol over one connection and one window, as owner and as requestor.
 * After open(), take_ownership() claims CLIPBOARD and serve() fills the list that answer_request()
 * replies from. Events are handled only inside calls that pump them, such as pump_until(),
 * still_owned() and convert(), so the caller has to keep calling. Large replies become transfers
 * that continue_transfer() advances, one chunk per property deletion. Alongside, target_ follows
 * the application being pasted into: a ping sent after our answers shows when it has handled them.
 */
#include "x11_selection.hpp"

#include <X11/Xatom.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace voxmerin::platform {
namespace {

// A transfer whose requestor takes no chunk for longer than this is dropped by pump_until(), so a
// client that vanished midway does not hold its data forever.
constexpr auto kTransferIdleLimit = std::chrono::seconds(5);

MonotonicTime now() { return std::chrono::steady_clock::now(); }

// Xlib hands 32-bit property items as longs and 16-bit ones as shorts.
std::vector<std::uint8_t> pack_items(const unsigned char* data, unsigned long items, int bits) {
  std::vector<std::uint8_t> bytes;
  if (bits == 8) {
    bytes.assign(data, data + items);
  } else if (bits == 16) {
    bytes.resize(items * 2);
    const auto* shorts = reinterpret_cast<const short*>(data);
    for (unsigned long i = 0; i < items; ++i) {
      auto v = static_cast<std::uint16_t>(shorts[i]);
      std::memcpy(&bytes[i * 2], &v, 2);
    }
  } else {
    bytes.resize(items * 4);
    const auto* longs = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < items; ++i) {
      // Where long has 8 bytes, two atoms arrive as 16 bytes and are stored as 8. The fixed 4-byte
      // form is what formats() and change_property() count on.
      auto v = static_cast<std::uint32_t>(longs[i]);
      std::memcpy(&bytes[i * 4], &v, 4);
    }
  }
  return bytes;
}

void change_property(Display* display, Window window, Atom property, Atom type, int bits, const std::uint8_t* bytes,
                     std::size_t size, int mode) {
  if (bits == 32) {
    // The reverse of pack_items(): each 4 stored bytes widen to a long, as Xlib expects for 32-bit
    // items. The count passed on is in items, so 12 bytes are sent as 3.
    std::vector<long> longs(size / 4);
    for (std::size_t i = 0; i < longs.size(); ++i) {
      std::uint32_t v = 0;
      std::memcpy(&v, bytes + i * 4, 4);
      longs[i] = static_cast<long>(v);
    }
    XChangeProperty(display, window, property, type, 32, mode, reinterpret_cast<const unsigned char*>(longs.data()),
                    static_cast<int>(longs.size()));
  } else if (bits == 16) {
    std::vector<short> shorts(size / 2);
    for (std::size_t i = 0; i < shorts.size(); ++i) {
      std::uint16_t v = 0;
      std::memcpy(&v, bytes + i * 2, 2);
      shorts[i] = static_cast<short>(v);
    }
    XChangeProperty(display, window, property, type, 16, mode, reinterpret_cast<const unsigned char*>(shorts.data()),
                    static_cast<int>(shorts.size()));
  } else {
    XChangeProperty(display, window, property, type, 8, mode, bytes, static_cast<int>(size));
  }
}

}  // namespace

// A large reply under way, identified by requestor and property together. It shares the data, so
// the bytes outlive a served_ list that is cleared or replaced before the requestor has fetched
// them all.
struct X11Selection::Transfer {
  Window requestor = 0;
  Atom property = 0;
  std::shared_ptr<const ClipboardData> data;
  // Bytes already written; it moves in whole items, so an item is never split between two chunks.
  std::size_t offset = 0;
  bool finished = false;  // the closing empty chunk was written
  MonotonicTime last_activity;
};

// Returns null with `error` set on failure. The half-built object is then destroyed, which is why
// the destructor checks both the display and the window.
std::unique_ptr<X11Selection> X11Selection::open(std::string& error) {
  std::unique_ptr<X11Selection> selection(new X11Selection());
  selection->display_ = open_x11_display(error);
  if (!selection->display_) return nullptr;
  Display* d = selection->display_.get();
  selection->errors_.emplace(d);
  XSetWindowAttributes attributes{};
  // server_time() and the chunk waits of convert() rely on PropertyNotify events from our own
  // window; without this mask they would run into their timeouts.
  attributes.event_mask = PropertyChangeMask;
  selection->window_ =
      XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attributes);
  if (!selection->window_) {
    error = "cannot create the clipboard owner window";
    return nullptr;
  }
  XStoreName(d, selection->window_, "Voxmerin Clipboard Owner");
  selection->clipboard_ = XInternAtom(d, "CLIPBOARD", False);
  selection->targets_ = XInternAtom(d, "TARGETS", False);
  selection->multiple_ = XInternAtom(d, "MULTIPLE", False);
  selection->timestamp_ = XInternAtom(d, "TIMESTAMP", False);
  selection->incr_ = XInternAtom(d, "INCR", False);
  selection->utf8_ = XInternAtom(d, "UTF8_STRING", False);
  selection->atom_pair_ = XInternAtom(d, "ATOM_PAIR", False);
  selection->integer_ = XA_INTEGER;
  selection->property_ = XInternAtom(d, "VOXMERIN_CLIPBOARD", False);
  selection->stamp_ = XInternAtom(d, "VOXMERIN_TIMESTAMP", False);
  selection->ping_atoms_ = x11_ping_atoms(d);
  // Zero means the server lacks the extension for big requests, so the ordinary limit applies.
  // Both limits count units of 4 bytes.
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  // Leaves 256 bytes for the request around the data and caps a chunk at 256 KiB. A limit of 65535
  // units gives 65535 * 4 - 256 = 261884 bytes; a larger one ends at the cap of 262144.
  selection->chunk_bytes_ = static_cast<std::size_t>(std::min<long>(max_request * 4 - 256, 256 * 1024));
  // Waits until the server has processed the requests above, so that a connection lost meanwhile
  // shows in the check below.
  XSync(d, False);
  if (selection->broken()) {
    error = "the X connection was lost";
    return nullptr;
  }
  return selection;
}

X11Selection::~X11Selection() {
  if (display_ && window_) XDestroyWindow(display_.get(), window_);
}

Atom X11Selection::atom(const char* name) { return XInternAtom(display_.get(), name, False); }

Window X11Selection::current_owner() { return XGetSelectionOwner(display_.get(), clipboard_); }

Time X11Selection::server_time() {
  // A zero-length append to our own window gives a PropertyNotify with the server's time.
  XChangeProperty(display_.get(), window_, stamp_, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
  XFlush(display_.get());
  // Remains CurrentTime if no event comes within the second; XSetSelectionOwner() accepts that
  // value as well.
  Time time = CurrentTime;
  wait_for_event(now() + std::chrono::seconds(1), [&](const XEvent& e) {
    if (e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == stamp_) {
      time = e.xproperty.time;
      return true;
    }
    return false;
  });
  return time;
}

Result<void, std::string> X11Selection::take_ownership() {
  if (broken()) return Err(std::string("the X connection was lost"));
  Time time = server_time();
  XSetSelectionOwner(display_.get(), clipboard_, window_, time);
  // XSetSelectionOwner() reports no result, and the server ignores a request whose time is older
  // than the last change of owner. Only asking back tells whether we got it.
  if (current_owner() != window_) return Err(std::string("the X server did not give us the clipboard"));
  owned_ = true;
  // Kept to answer TIMESTAMP and to turn down requests dated before we became the owner.
  own_time_ = time;
  served_.clear();
  stop_following_paste_target();
  return Ok{};
}

// ---- the application asked to paste ----

void X11Selection::follow_paste_target() {
  Display* d = display_.get();
  stop_following_paste_target();
  target_.following = true;
  target_.settled = now();
  paste_target_took_text_ = false;
  X11ErrorTrap trap(d);
  const Window focus = x11_focus_window(d);
  // Without a usable focus window the client stays unset: from_paste_target() then accepts every
  // requestor, and no ping is sent.
  if (focus != None && focus != DefaultRootWindow(d)) {
    target_.client = x11_client_of(d, focus);
    // Dictations mostly go to one window after another: the window that
    // takes its pings is looked up again only for another focus.
    if (focus != pinged_focus_) {
      pinged_receiver_ = x11_ping_receiver(d, ping_atoms_, focus);
      // If the lookup met an error, the focus is not remembered, so the next paste looks the
      // receiver up again instead of reusing a doubtful one.
      pinged_focus_ = trap.failed() ? None : focus;
    }
    target_.ping_window = pinged_receiver_;
  }
  // The paste keys went out before: the answer comes once the target has
  // handled them, and so after any request they made it send.
  round_trip_to_paste_target();
}

// Gives no value while a ping is unanswered or a transfer to the target is running. Otherwise it
// gives the time at which the target last caught up, or at which following stopped.
std::optional<MonotonicTime> X11Selection::paste_target_settled() const {
  if (!target_.following) return target_.settled;
  if (target_.ping_outstanding) return std::nullopt;
  for (const auto& t : transfers_) {
    if (!target_.client || x11_client_of(display_.get(), t->requestor) == *target_.client) return std::nullopt;
  }
  return target_.settled;
}

bool X11Selection::from_paste_target(Window requestor) {
  return target_.following && (!target_.client || x11_client_of(display_.get(), requestor) == *target_.client);
}

void X11Selection::round_trip_to_paste_target() {
  Display* d = display_.get();
  // Set on every path, so that a pump_until() waiting for a change returns and its caller asks
  // paste_target_settled() again.
  target_changed_ = true;
  target_.ping_outstanding = false;
  if (target_.ping_window != None) {
    listen_for_ping_answers(true);
    // A new token per ping: a late answer to an earlier one does not match and cannot settle the
    // target too soon.
    target_.token = next_x11_ping_token();
    // No round trip here: this thread goes back to answering requests at
    // once; a window gone meanwhile shows as an error for the ping, seen
    // with the events (ping_refused()).
    target_.ping_first = NextRequest(d);
    send_x11_ping(d, ping_atoms_, target_.ping_window, target_.token);
    target_.ping_end = NextRequest(d);
    XFlush(d);
    target_.ping_outstanding = !broken();
    if (!target_.ping_outstanding) target_.ping_window = None;
  }
  // Nothing to wait for, because there is no window to ping or the connection is lost, so the
  // target counts as caught up at once.
  if (!target_.ping_outstanding) {
    listen_for_ping_answers(false);
    paste_target_caught_up();
  }
}

void X11Selection::ping_refused() {
  if (!target_.ping_outstanding || errors_->error_code_between(target_.ping_first, target_.ping_end) == 0) return;
  target_.ping_window = None;  // gone: no more pings
  // Forgets the cached receiver as well, so the next paste into the same focus window looks for a
  // new one.
  pinged_focus_ = None;
  target_.ping_outstanding = false;
  listen_for_ping_answers(false);
  paste_target_caught_up();
}

void X11Selection::paste_target_caught_up() {
  target_.settled = now();
  target_changed_ = true;
  // It has had the text and handled our answers: it has taken it. What it
  // asks for later (a second look at the clipboard) no longer delays the
  // restore.
  if (target_.took_data) {
    paste_target_took_text_ = true;
    stop_following_paste_target();
  }
}

void X11Selection::stop_following_paste_target() {
  if (target_.following) {
    target_changed_ = true;
    target_.settled = now();
  }
  // Everything about the target is reset except this time, which paste_target_settled() still
  // returns when nothing is followed.
  const MonotonicTime settled = target_.settled;
  target_ = PasteTarget{};
  target_.settled = settled;
  listen_for_ping_answers(false);
}

void X11Selection::listen_for_ping_answers(bool listen) {
  // Ping answers go to the root window, for the clients listening to its substructure.
  if (listen == root_listened_ || broken()) return;
  // The mask also brings events about all top-level windows coming, moving and going, so it is
  // selected only while an answer is awaited.
  XSelectInput(display_.get(), DefaultRootWindow(display_.get()), listen ? SubstructureNotifyMask : NoEventMask);
  root_listened_ = listen;
}

// Adds a target or replaces its data. Transfers already running keep the data they began with.
// Ownership is not checked here; callers do that first.
void X11Selection::serve(Atom target, std::shared_ptr<const ClipboardData> data) {
  auto it = std::find_if(served_.begin(), served_.end(), [&](const ServedTarget& t) { return t.target == target; });
  if (it != served_.end()) {
    it->data = std::move(data);
  } else {
    served_.push_back({target, std::move(data)});
  }
}

void X11Selection::drain_events() {
  Display* d = display_.get();
  // XPending() sends what is buffered and reads what has arrived without blocking, so this loop
  // ends as soon as the queue is empty.
  while (!broken() && XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    handle(event);
  }
  ping_refused();
}

// Handles pending events first, then asks the server, which may already name another owner before
// its SelectionClear reaches us. On a lost connection the last known state is returned.
bool X11Selection::still_owned() {
  drain_events();
  if (!owned_ || broken()) return owned_;
  if (current_owner() != window_) {
    owned_ = false;
    served_.clear();
  }
  return owned_;
}

PumpEnd X11Selection::pump_until(MonotonicTime deadline, int wake_fd, bool until_target_change) {
  auto target_changed = [&] {
    if (!until_target_change || !target_changed_) return false;
    // Cleared when reported, so each change ends one wait. A change that happens while nobody
    // waits for it stays set and ends the next such wait at once.
    target_changed_ = false;
    return true;
  };
  for (;;) {
    drain_events();
    auto dropped = [](const std::unique_ptr<Transfer>& t) { return now() - t->last_activity > kTransferIdleLimit; };
    // Dropping a transfer may be what lets paste_target_settled() give a time, so it counts as a
    // change.
    if (std::erase_if(transfers_, dropped) > 0) target_changed_ = true;
    pollfd fds[2] = {{connection_fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Whole milliseconds, rounded down: with 0.9 ms left this is 0 and the wait ends.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()).count();
    if (target_changed()) return PumpEnd::paste_target;
    if (left <= 0 || broken()) {
      if (wake_fd >= 0) {
        // A last look without waiting: a wake-up that is already there is reported even if the
        // deadline has passed, so it takes precedence over the deadline.
        poll(&fds[1], 1, 0);
        if (fds[1].revents & POLLIN) return PumpEnd::woken;
      }
      return PumpEnd::deadline;
    }
    // Slices of at most 20 ms, so that idle transfers are dropped in time.
    int slice = static_cast<int>(std::min<long long>(left, 20));
    poll(fds, wake_fd >= 0 ? 2 : 1, slice);
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) {
      // What arrived together with the wake-up (another client taking the
      // clipboard, say) is handled before the caller acts on its state.
      drain_events();
      return PumpEnd::woken;
    }
  }
}

// An event that `wanted` accepts is consumed here and does not reach handle(); the others do, in
// order. This is how requests to us are answered while we wait for someone else's reply.
bool X11Selection::wait_for_event(MonotonicTime deadline, const std::function<bool(const XEvent&)>& wanted) {
  Display* d = display_.get();
  XFlush(d);
  for (;;) {
    while (!broken() && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (wanted(event)) return true;
      handle(event);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()).count();
    if (left <= 0 || broken()) return false;
    pollfd fd{connection_fd(), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::min<long long>(left, 20)));
  }
}

void X11Selection::handle(XEvent& event) {
  switch (event.type) {
    case SelectionRequest: answer_request(event.xselectionrequest); break;
    case SelectionClear:
      // Running transfers are left alone: a requestor that began fetching our data may finish
      // although the selection has moved on.
      if (event.xselectionclear.selection == clipboard_ && event.xselectionclear.window == window_) {
        owned_ = false;
        served_.clear();
        stop_following_paste_target();  // what it takes now is not ours
      }
      break;
    case ClientMessage:
      if (target_.ping_outstanding && is_x11_ping_answer(event, ping_atoms_, DefaultRootWindow(display_.get()),
                                                         target_.ping_window, target_.token)) {
        target_.ping_outstanding = false;
        listen_for_ping_answers(false);
        paste_target_caught_up();
      }
      break;
    case PropertyNotify:
      // A deletion on a foreign window means that a requestor has taken a chunk. Those on our own
      // window come from convert() and are no concern of a transfer.
      if (event.xproperty.state == PropertyDelete && event.xproperty.window != window_) {
        continue_transfer(event.xproperty.window, event.xproperty.atom);
      }
      break;
    default: break;
  }
}

// Writes one target into the requestor's property. False means that nothing was written, and the
// caller reports the refusal.
bool X11Selection::write_target(Window requestor, Atom property, Atom target) {
  Display* d = display_.get();
  if (target == targets_) {
    // The targets answered by the code itself come first, then the served ones, so three served
    // targets make a list of six atoms.
    std::vector<long> atoms = {static_cast<long>(targets_), static_cast<long>(timestamp_),
                               static_cast<long>(multiple_)};
    for (const auto& t : served_) atoms.push_back(static_cast<long>(t.target));
    XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    return true;
  }
  if (target == timestamp_) {
    long time = static_cast<long>(own_time_);
    XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&time), 1);
    return true;
  }
  auto it = std::find_if(served_.begin(), served_.end(), [&](const ServedTarget& t) { return t.target == target; });
  if (it == served_.end()) return false;
  // Set only for real content, not for TARGETS or TIMESTAMP, since it later decides that the
  // application took the text.
  if (from_paste_target(requestor)) target_.took_data = true;
  const ClipboardData& data = *it->data;
  Atom type = data.type ? static_cast<Atom>(data.type) : target;
  if (data.bytes.size() > chunk_bytes_) {
    // Large data goes in chunks: announce INCR, then one chunk per deletion.
    XSelectInput(d, requestor, PropertyChangeMask);
    // Under INCR the property holds the size of the data, not the data. The requestor deletes it
    // to ask for the first chunk.
    long size = static_cast<long>(data.bytes.size());
    XChangeProperty(d, requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                    1);
    auto transfer = std::make_unique<Transfer>();
    transfer->requestor = requestor;
    transfer->property = property;
    transfer->data = it->data;
    transfer->last_activity = now();
    // A repeated request for the same property replaces the earlier transfer. Otherwise
    // continue_transfer() would find the old one first and carry on from its offset.
    std::erase_if(transfers_, [&](const std::unique_ptr<Transfer>& t) {
      return t->requestor == requestor && t->property == property;
    });
    transfers_.push_back(std::move(transfer));
    return true;
  }
  change_property(d, requestor, property, type, data.item_bits, data.bytes.data(), data.bytes.size(), PropModeReplace);
  return true;
}

void X11Selection::continue_transfer(Window requestor, Atom property) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const std::unique_ptr<Transfer>& t) {
    return t->requestor == requestor && t->property == property;
  });
  if (it == transfers_.end()) return;
  Transfer& t = **it;
  Display* d = display_.get();
  X11ErrorTrap trap(d);
  // The empty chunk has been deleted too, so the requestor has seen the end. Only now is the
  // transfer over and a ping sent, which answer_request() had put off.
  if (t.finished) {
    XSelectInput(d, requestor, NoEventMask);
    transfers_.erase(it);
    XFlush(d);
    if (from_paste_target(requestor)) round_trip_to_paste_target();
    return;
  }
  const ClipboardData& data = *t.data;
  Atom type = data.type ? static_cast<Atom>(data.type) : property;
  std::size_t unit = static_cast<std::size_t>(std::max(data.item_bits / 8, 1));
  // Rounds the chunk down to whole items. With chunk_bytes_ at 262144, 600000 bytes of 8-bit data
  // go as 262144, 262144 and 75712, followed by an empty chunk that marks the end.
  std::size_t chunk = std::min(chunk_bytes_ / unit * unit, data.bytes.size() - t.offset);
  change_property(d, requestor, property, type, data.item_bits, data.bytes.data() + t.offset, chunk, PropModeReplace);
  t.offset += chunk;
  if (chunk == 0) t.finished = true;
  // Restarts the idle limit, so it is the pause between chunks that is bounded and not the length
  // of the transfer.
  t.last_activity = now();
  XFlush(d);
}

void X11Selection::answer_request(const XSelectionRequestEvent& request) {
  Display* d = display_.get();
  X11ErrorTrap trap(d);  // the requestor's window may be gone
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  // Older clients may leave the property unset; the convention is then to use the target's atom as
  // the property.
  Atom property = request.property != 0 ? request.property : request.target;
  bool ok = false;
  // A request dated before our ownership was meant for the previous owner and is refused;
  // CurrentTime carries no date and is accepted.
  if (request.selection == clipboard_ && owned_ && (request.time == CurrentTime || request.time >= own_time_)) {
    if (request.target == multiple_) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, request.requestor, property, 0, 1 << 20, False, atom_pair_, &type, &format, &items,
                             &after, &data) == Success &&
          data && format == 32) {
        auto* pairs = reinterpret_cast<long*>(data);
        // Items come in pairs of target and property. An odd one at the end is ignored: with 5
        // items, only the pairs at 0 and 2 are handled.
        for (unsigned long i = 0; i + 1 < items; i += 2) {
          if (!write_target(request.requestor, static_cast<Atom>(pairs[i + 1]), static_cast<Atom>(pairs[i]))) {
            pairs[i + 1] = 0;
          }
        }
        // Written back with a zero property in each pair that failed, which tells the requestor
        // what it did not get. The request as a whole still succeeds.
        XChangeProperty(d, request.requestor, property, atom_pair_, 32, PropModeReplace, data, static_cast<int>(items));
        ok = true;
      }
      if (data) XFree(data);
    } else {
      ok = write_target(request.requestor, property, request.target);
    }
  }
  // Property 0 is how a refusal is told. The reply is sent in either case, so the requestor need
  // not wait for its own timeout.
  reply.property = ok ? property : 0;
  XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
  // A request of the paste target (its TARGETS too, which it follows with
  // the text's request), answered: the round trip after our answer tells
  // when it has taken it. A transfer to it still running ends with one.
  if (request.selection == clipboard_ && from_paste_target(request.requestor)) {
    auto to_requestor = [&](const std::unique_ptr<Transfer>& t) { return t->requestor == request.requestor; };
    const bool transferring = std::any_of(transfers_.begin(), transfers_.end(), to_requestor);
    if (transferring) {
      target_.ping_outstanding = false;  // an earlier answer no longer says it is done
      target_changed_ = true;
    } else {
      round_trip_to_paste_target();
    }
  }
}

ClipboardHandOver X11Selection::save_to_clipboard_manager(MonotonicTime deadline) {
  Display* d = display_.get();
  if (!still_owned() || served_.empty()) return ClipboardHandOver::not_owned;
  const Atom manager = atom("CLIPBOARD_MANAGER");
  if (XGetSelectionOwner(d, manager) == None) return ClipboardHandOver::no_manager;
  const Atom targets_property = atom("VOXMERIN_SAVE_TARGETS");
  // The property names the targets we want saved; the manager reads it from our window and then
  // requests each one like any other client.
  std::vector<long> targets;
  for (const auto& t : served_) targets.push_back(static_cast<long>(t.target));
  XChangeProperty(d, window_, targets_property, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
  XConvertSelection(d, manager, atom("SAVE_TARGETS"), targets_property, window_, CurrentTime);
  // The manager asks for our targets meanwhile: wait_for_event serves them.
  Atom answered = None;
  const bool got = wait_for_event(deadline, [&](const XEvent& e) {
    if (e.type != SelectionNotify || e.xselection.requestor != window_ || e.xselection.selection != manager)
      return false;
    answered = e.xselection.property;
    return true;
  });
  // Removed whatever the outcome, as the list has served its purpose once the wait is over.
  XDeleteProperty(d, window_, targets_property);
  XFlush(d);
  if (!got) return ClipboardHandOver::timed_out;
  return answered == None ? ClipboardHandOver::refused : ClipboardHandOver::saved;
}

// Asks the current owner for one target and collects the reply, whole or in chunks. More than
// `budget` bytes gives too_large, and `timeout` applies to each wait.
Result<ConversionReply, ConversionFailure> X11Selection::convert(Atom target, std::uint64_t budget,
                                                                 std::chrono::milliseconds timeout) {
  Display* d = display_.get();
  if (broken()) return Err(ConversionFailure::broken);
  // Clears what an earlier conversion may have left, so that the data read below belongs to this
  // one.
  XDeleteProperty(d, window_, property_);
  XConvertSelection(d, clipboard_, target, property_, window_, CurrentTime);
  Atom answered = 0;
  bool got = wait_for_event(now() + timeout, [&](const XEvent& e) {
    if (e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == clipboard_) {
      answered = e.xselection.property;
      return true;
    }
    return false;
  });
  if (!got) return Err(broken() ? ConversionFailure::broken : ConversionFailure::timed_out);
  if (answered == 0) return Err(ConversionFailure::refused);

  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads zero bytes and deletes nothing: it yields only the type and, in `after`, the full size,
  // so both can be checked before any data is fetched.
  if (XGetWindowProperty(d, window_, property_, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
      Success) {
    return Err(ConversionFailure::refused);
  }
  if (data) XFree(data);
  if (type == 0) return Err(ConversionFailure::refused);

  ConversionReply reply;
  if (type == incr_) {
    // Incremental transfer: each deletion of the property asks for the next chunk.
    data = nullptr;
    // Reading with delete set removes the INCR announcement, which tells the owner to write the
    // first chunk.
    XGetWindowProperty(d, window_, property_, 0, 1, True, incr_, &type, &format, &items, &after, &data);
    std::uint64_t announced = (data && items > 0) ? static_cast<std::uint64_t>(*reinterpret_cast<long*>(data)) : 0;
    if (data) XFree(data);
    // Stops early when the announced size is already over. The announcement may be too low or
    // absent, so the real total is checked again for each chunk.
    if (announced > budget) return Err(ConversionFailure::too_large);
    XFlush(d);
    bool first = true;
    for (;;) {
      // Waits for a new value only; our own deletions raise PropertyNotify as well and must not
      // pass for a chunk.
      bool chunk_ready = wait_for_event(now() + timeout, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!chunk_ready) return Err(broken() ? ConversionFailure::broken : ConversionFailure::timed_out);
      data = nullptr;
      if (XGetWindowProperty(d, window_, property_, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &items,
                             &after, &data) != Success) {
        return Err(ConversionFailure::refused);
      }
      XFlush(d);
      // An empty chunk is the owner's end mark. Reading it has deleted it, which completes the
      // exchange.
      if (items == 0) {
        if (data) XFree(data);
        break;
      }
      auto chunk = pack_items(data, items, format);
      XFree(data);
      // Type and item size are taken from the first chunk with data, since until then the property
      // had the type INCR.
      if (first) {
        reply.type = type;
        reply.item_bits = format;
        first = false;
      }
      // With a budget of 1000000 and chunks of 262144 bytes, three make 786432 and pass; the
      // fourth would make 1048576 and ends the read before it is stored.
      if (reply.bytes.size() + chunk.size() > budget) return Err(ConversionFailure::too_large);
      try {
        reply.bytes.insert(reply.bytes.end(), chunk.begin(), chunk.end());
      } catch (const std::bad_alloc&) {
        return Err(ConversionFailure::allocation);
      }
    }
    return reply;
  }

  // Nothing was read above, so `after` is the whole size. The property is deleted because the data
  // will not be fetched.
  if (after > budget) {
    XDeleteProperty(d, window_, property_);
    return Err(ConversionFailure::too_large);
  }
  data = nullptr;
  // The length counts units of 4 bytes, rounded up: 10 bytes ask for 3 units. Deleting on read
  // tells the owner that we have the data.
  if (XGetWindowProperty(d, window_, property_, 0, static_cast<long>((after + 3) / 4), True, AnyPropertyType, &type,
                         &format, &items, &after, &data) != Success) {
    return Err(ConversionFailure::refused);
  }
  reply.type = type;
  reply.item_bits = format ? format : 8;
  try {
    reply.bytes = data ? pack_items(data, items, reply.item_bits) : std::vector<std::uint8_t>();
  } catch (const std::bad_alloc&) {
    if (data) XFree(data);
    return Err(ConversionFailure::allocation);
  }
  if (data) XFree(data);
  return reply;
}

}  // namespace voxmerin::platform

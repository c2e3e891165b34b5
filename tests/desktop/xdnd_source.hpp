#pragma once

// A drag source speaking XDND (version 5) to one window, the way a file
// manager drags files onto it: enter with the type "text/uri-list",
// positions, then a drop or a leave, answering the target's requests for the
// data from an unmapped window of its own that owns the XdndSelection.
//
//   XdndSource source(display);
//   auto outcome = source.drop(target, x_root, y_root, "file:///tmp/a.wav\r\n");
//   EXPECT_TRUE(outcome.finished && outcome.accepted);

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

namespace voxmerin::testing {

class XdndSource {
 public:
  explicit XdndSource(Display* display) : display_(display) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    for (auto [atom, name] : {std::pair{&aware_, "XdndAware"},
                              {&enter_, "XdndEnter"},
                              {&position_, "XdndPosition"},
                              {&status_, "XdndStatus"},
                              {&leave_, "XdndLeave"},
                              {&drop_, "XdndDrop"},
                              {&finished_, "XdndFinished"},
                              {&selection_, "XdndSelection"},
                              {&copy_, "XdndActionCopy"},
                              {&uri_list_, "text/uri-list"},
                              {&targets_, "TARGETS"}}) {
      *atom = XInternAtom(display_, name, False);
    }
  }
  ~XdndSource() { XDestroyWindow(display_, window_); }
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  struct Outcome {
    bool status_seen = false;  // the target answered a position
    bool accepted = false;     // it said it would take the drop
    bool data_sent = false;    // it asked for the URI list and got it
    bool finished = false;     // it reported the drop finished (after a drop)
  };

  // The window advertises XDND.
  bool aware(Window target) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(display_, target, aware_, 0, 1, False, XA_ATOM, &type, &format, &items,
                                          &after, &data) == Success &&
                       data && items == 1;
    if (data) XFree(data);
    return found;
  }

  // Drags `uris` onto `target` at the root point (x, y), moves it by a few
  // pixels, then drops it (or leaves without a drop).
  Outcome drag(Window target, int x, int y, const std::string& uris, bool drop = true) {
    uris_ = uris;
    Outcome out;
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    send(target, enter_, {static_cast<long>(window_), 5L << 24, static_cast<long>(uri_list_), 0, 0});
    for (int step = 0; step < 3; ++step) {
      send(target, position_,
           {static_cast<long>(window_), 0, ((x + step * 4L) << 16) | (y + step * 4L), CurrentTime,
            static_cast<long>(copy_)});
      pump(out, [&] { return out.status_seen; });
      out.status_seen = step == 2 ? out.status_seen : false;
    }
    if (drop) {
      send(target, drop_, {static_cast<long>(window_), 0, CurrentTime, 0, 0});
      pump(out, [&] { return out.finished; });
    } else {
      send(target, leave_, {static_cast<long>(window_), 0, 0, 0, 0});
      pump(
          out, [] { return false; }, std::chrono::milliseconds(300));
    }
    return out;
  }

 private:
  void send(Window target, Atom type, std::array<long, 5> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[static_cast<std::size_t>(i)];
    XSendEvent(display_, target, False, NoEventMask, &event);
    XFlush(display_);
  }

  // Handles the target's messages and data requests until `done` or the time is up.
  template <class Done>
  void pump(Outcome& out, Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      if (!XPending(display_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == status_) {
        out.status_seen = true;
        out.accepted = event.xclient.data.l[1] & 1;
      } else if (event.type == ClientMessage && event.xclient.message_type == finished_) {
        out.finished = true;
      } else if (event.type == SelectionRequest) {
        answer(event.xselectionrequest, out);
      }
    }
  }

  void answer(const XSelectionRequestEvent& request, Outcome& out) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    if (request.target == uri_list_) {
      XChangeProperty(display_, request.requestor, request.property, uri_list_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uris_.data()), static_cast<int>(uris_.size()));
      reply.xselection.property = request.property;
      out.data_sent = true;
    } else if (request.target == targets_) {
      const Atom offered[] = {targets_, uri_list_};
      XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
      reply.xselection.property = request.property;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  Display* display_;
  Window window_;
  Atom aware_, enter_, position_, status_, leave_, drop_, finished_, selection_, copy_, uri_list_, targets_;
  std::string uris_;
};

}  // namespace voxmerin::testing

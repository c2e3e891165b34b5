#include "shell_fixture.hpp"

#include <voxmerin/shell/command_args.hpp>
#include <voxmerin/shell/control_socket.hpp>
#include <voxmerin/testing/temp_folder.hpp>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <cstring>
#include <set>
#include <thread>

namespace voxmerin::testing {
namespace {

// "echo" answers its arguments, "fail" rejects with an error record, "ping"
// emits "test-event" with its arguments, "stream" sends three messages into
// the channel passed as {"channel": …} and ends it, "wait" answers its
// argument, a number of milliseconds, once that time has passed.
class BridgeTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (!shell) return;
    shell->set_invoke_handler([this](Invocation& call) {
      calls.push_back(call.command + "@" + call.window);
      if (call.command == "echo" || call.command == "widget_set_error_mode") {
        call.responder.resolve(call.args_json);
      } else if (call.command == "fail") {
        call.responder.reject(
            R"({"code":"x_failed","eventId":null,"kind":"expected","message":"Не вышло","recovery":null})");
      } else if (call.command == "wait") {
        auto responder = std::make_shared<Responder>(std::move(call.responder));
        shell->spawn_blocking([responder, ms = std::atoi(call.args_json.c_str()), args = call.args_json] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          responder->resolve(args);
        });
      } else if (call.command == "ping") {
        shell->emit("test-event", call.args_json);
        call.responder.resolve("null");
      } else if (call.command == "stream") {
        auto args = CommandArgs::from(call);
        auto channel_arg = args ? args->channel(*shell, "channel") : Result<Channel, std::string>(Err(args.error()));
        if (!channel_arg) {
          call.responder.reject_text(channel_arg.error());
          return true;
        }
        Channel channel = channel_arg.value();
        // Sent from another thread, as the level feeds do.
        shell->spawn_blocking([channel]() mutable {
          for (int i = 0; i < 3; ++i) channel.send(std::to_string(i * 10));
          channel.end();
          channel.send("99");  // after the end: dropped
        });
        call.responder.resolve("true");
      } else {
        return false;
      }
      return true;
    });
  }

  // Runs the main loop for `time` and answers whether the view still shows the
  // document in which the test set `window.marker` to 7.
  bool still_on_marked_page(const std::string& label, std::chrono::milliseconds time) {
    pump_for(time);
    return page(label, "return window.marker === 7") == "true";
  }

  std::vector<std::string> calls;  // written on the IPC thread, read after replies
};

TEST_F(BridgeTest, PageInvokesACommandAndGetsItsReplyOrItsError) {
  open("main");
  EXPECT_EQ(page("main", "return __VOXMERIN_SHELL__.label"), R"("main")");
  // Object keys may come back in another order; values are compared by key.
  EXPECT_EQ(page("main", R"(const r = await testBridge.invoke('echo', {text: 'привет', n: [1, 2.5, null]});
                            return [Object.keys(r).length, r.text, r.n])"),
            R"([2,"привет",[1,2.5,null]])");
  EXPECT_EQ(page("main", "return await testBridge.invoke('echo')"), "null");
  EXPECT_EQ(page("main",
                 "try { await testBridge.invoke('fail', {}); return 'resolved'; } "
                 "catch (e) { return [e.code, e.kind, e.message, e.recovery, e.eventId]; }"),
            R"(["x_failed","expected","Не вышло",null,null])");
  EXPECT_EQ(page("main", "try { await testBridge.invoke('desktop_get_Home'); } catch (e) { return e; }"),
            R"("Command desktop_get_Home not found")");
  EXPECT_EQ(calls.front(), "echo@main");
}

TEST_F(BridgeTest, TheTokenWrapperOutlivesGarbageCollection) {
  // A page that looks the handler up for every message and keeps no
  // reference to it, as the front end's bridge does.
  open("main", "/bare");
  const std::string post_echo =
      "const r = await window.webkit.messageHandlers.voxmerin.postMessage({kind: 'invoke', cmd: 'echo', args: {n: 1}});"
      "return r.ok ? r.value.n : r.error;";
  EXPECT_EQ(page("main", post_echo), "1");
  EXPECT_EQ(page("main", R"(
      for (let round = 0; round < 40; ++round) {
        let junk = new Array(1000000).fill(round);
        junk = null;
      }
      return 'done';)"),
            R"("done")");
  EXPECT_EQ(page("main", post_echo), "1");
}

TEST_F(BridgeTest, CommandsOutsideTheWindowsCapabilitySetAreRefused) {
  open("widget", "widget");
  EXPECT_EQ(page("widget", "return await testBridge.invoke('widget_set_error_mode', {enabled: true})"),
            R"({"enabled":true})");
  EXPECT_EQ(page("widget", "try { await testBridge.invoke('echo', {}); return 'ran'; } catch (e) { return e; }"),
            R"("command echo not allowed on window `widget`")");
  EXPECT_EQ(page("widget",
                 "try { await testBridge.shell('window.start_dragging'); return 'ran'; } "
                 "catch (e) { return e; }"),
            R"("window.start_dragging not allowed on window `widget`")");
  EXPECT_EQ(calls, std::vector<std::string>{"widget_set_error_mode@widget"});
}

TEST_F(BridgeTest, EventsReachTheListeningWindowsOnly) {
  open("main");
  open("widget", "widget");
  const std::string listen =
      "window.got = []; window.stop = await testBridge.listen('test-event', (e) => got.push(e.payload)); "
      "return true";
  ASSERT_EQ(page("main", listen), "true");
  ASSERT_EQ(page("widget", listen), "true");
  ASSERT_EQ(page("main", "return await testBridge.invoke('ping', {n: 1})"), "null");
  ASSERT_TRUE(pump_until([&] { return page("widget", "return got.length") == "1"; }));
  EXPECT_EQ(page("main", "return got"), R"([{"n":1}])");

  EXPECT_TRUE(shell->emit_to("widget", "test-event", R"("only widget")"));
  ASSERT_TRUE(pump_until([&] { return page("widget", "return got.length") == "2"; }));
  EXPECT_EQ(page("widget", "return got[1]"), R"("only widget")");
  EXPECT_EQ(page("main", "return got.length"), "1");

  EXPECT_FALSE(shell->emit("bad name');alert(1);('", "null"));
  ASSERT_EQ(page("main", "await stop(); return true"), "true");
  EXPECT_TRUE(shell->emit("test-event", "2"));
  ASSERT_TRUE(pump_until([&] { return page("widget", "return got.length") == "3"; }));
  EXPECT_EQ(page("main", "return got.length"), "1");
}

TEST_F(BridgeTest, ChannelMessagesArriveInOrderAndTheChannelEnds) {
  open("main");
  ASSERT_EQ(page("main",
                 "window.msgs = []; window.ch = new testBridge.Channel((m) => msgs.push(m)); "
                 "return await testBridge.invoke('stream', {channel: ch})"),
            "true");
  ASSERT_TRUE(pump_until([&] { return page("main", "return msgs.length") == "3"; }));
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(page("main", "return msgs"), "[0,10,20]");
  EXPECT_EQ(page("main", "try { await testBridge.invoke('stream', {channel: 'nope'}); } catch (e) { return e; }"),
            R"("invalid args `channel` for command `stream`: `nope` is not a channel reference")");
  // Out-of-order delivery is held back until the gap is filled.
  EXPECT_EQ(page("main",
                 "const c = new testBridge.Channel((m) => msgs.push(m)); "
                 "__VOXMERIN_IPC__.channelMessage(c.id, 1, 'b'); const before = msgs.length; "
                 "__VOXMERIN_IPC__.channelMessage(c.id, 0, 'a'); return [before, msgs.slice(-2)]"),
            R"([3,["a","b"]])");
}

TEST_F(BridgeTest, AViewNeverLeavesOurOwnPages) {
  open("main");
  const auto uri = [&] { return std::string(webkit_web_view_get_uri(shell->web_view("main"))); };
  // The page's own tries: a new address, a form, new windows.
  for (const std::string script : {
           "location.href = 'https://foreign.invalid/'",
           "const f = document.createElement('form'); f.method = 'post'; f.action = 'https://foreign.invalid/'; "
           "document.body.append(f); f.submit()",
           "location.href = 'data:text/html,<p>x</p>'",
           "location.href = 'about:blank'",
           "location.replace('about:srcdoc')",
           "const a = document.createElement('a'); a.href = 'https://foreign.invalid/'; a.target = '_blank'; "
           "document.body.append(a); a.click()",
       }) {
    ASSERT_EQ(page("main", "window.marker = 7; " + script + "; return true"), "true") << script;
    EXPECT_TRUE(still_on_marked_page("main", std::chrono::milliseconds(300))) << script;
    EXPECT_EQ(uri(), "voxmerin://localhost/") << script;
  }
  EXPECT_EQ(page("main", "return [window.open('https://foreign.invalid/'), window.open('/widget')]"), "[null,null]");
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(shell->window_labels(), std::vector<std::string>{"main"});
  // The shell's own loads are held to the same rule.
  ASSERT_TRUE(shell->run_on_main(
      [&] { webkit_web_view_load_html(shell->web_view("main"), "<p>foreign</p>", "https://foreign.invalid/"); }));
  EXPECT_TRUE(still_on_marked_page("main", std::chrono::milliseconds(300)));
  // Our own pages stay reachable, and the bridge works there.
  ASSERT_EQ(page("main", "location.href = '/widget'; return true"), "true");
  ASSERT_TRUE(pump_until([&] { return uri() == "voxmerin://localhost/widget"; }));
  ASSERT_TRUE(pump_until([&] { return page("main", "return document.body.dataset.started") == R"("1")"; }));
  EXPECT_EQ(page("main", "return await testBridge.invoke('echo', {n: 1})"), R"({"n":1})");
}

// The second line of defence: even with the navigation rule out of the way, a
// page of another origin gets nothing through, also while the view is already
// loading one of our pages and the old page's scripts still run.
TEST_F(BridgeTest, APageOfAnotherOriginNeverReachesTheBridgeEvenWhileOursLoads) {
  open("main");
  WebKitWebView* view = shell->web_view("main");
  // A script sent while a navigation is under way may never come back: ask again.
  const auto quick = [&](const std::string& body) {
    return run_in_page(view, body, std::chrono::seconds(1)).value_or("timeout");
  };
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  // (GLib blocks by signal id only together with the handler's data.)
  ASSERT_GT(g_signal_handlers_block_matched(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA), decide, 0,
                                            nullptr, nullptr, nullptr),
            0u);
  // Every shape of message, as fast as the page can, and once more while it unloads.
  const std::string foreign = R"(<html><body><script>
    const h = window.webkit.messageHandlers.voxmerin;
    const call = { kind: 'invoke', cmd: 'echo', args: {} };
    const flood = () => {
      for (let i = 0; i < 10; ++i) {
        for (const m of [call, { token: '', message: call }, { token: 'x', message: call }, { message: call }]) {
          h.postMessage(m).then((r) => { if (r && r.ok) window.through = (window.through || 0) + 1; }, () => {});
        }
      }
    };
    setInterval(flood, 0);
    addEventListener('pagehide', flood);
    addEventListener('beforeunload', flood);
    document.body.dataset.flooding = '1';
  </script></body></html>)";
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(
        shell->run_on_main([&] { webkit_web_view_load_html(view, foreign.c_str(), "https://foreign.invalid/"); }));
    ASSERT_TRUE(pump_until([&] { return quick("return document.body && document.body.dataset.flooding") == R"("1")"; }))
        << "round " << round;
    EXPECT_EQ(page("main", "return typeof window.__VOXMERIN_SHELL__"), R"("undefined")");
    EXPECT_EQ(page("main",
                   "const r = await window.webkit.messageHandlers.voxmerin.postMessage("
                   "{kind: 'invoke', cmd: 'echo', args: {}}); return [r.ok, r.error, window.through || 0]"),
              R"([false,"the command bridge is not available to this page",0])");
    pump_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(shell->run_on_main([&] { webkit_web_view_load_uri(view, "voxmerin://localhost/"); }));
    ASSERT_TRUE(pump_until([&] { return quick("return document.body && document.body.dataset.started") == R"("1")"; }))
        << "round " << round;
  }
  pump_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(calls.empty()) << calls.size() << " calls got through";
  // Our page, loaded after all that, talks as before.
  EXPECT_EQ(page("main", "return await testBridge.invoke('echo', {n: 2})"), R"({"n":2})");
}

TEST_F(BridgeTest, PagesAreServedWithTheirPolicy) {
  open("main");
  // The inline start-up script ran through its hash; a script added later has
  // neither hash nor nonce and is blocked.
  EXPECT_EQ(page("main", "return window.testPageScriptLoaded === true"), "true");
  EXPECT_EQ(page("main",
                 "const s = document.createElement('script'); s.textContent = 'window.injected = 1'; "
                 "document.head.appendChild(s); return window.injected === undefined"),
            "true");
  // The style nonce leaves 'unsafe-inline' without effect: inline style
  // attributes (in markup or through setAttribute) and <style> elements
  // without the nonce are not applied; styles set through the CSS object model
  // (element.style, cssText) are.
  EXPECT_EQ(page("main", "return getComputedStyle(document.getElementById('styled')).color"),
            R"x("rgb(244, 244, 245)")x");
  EXPECT_EQ(page("main",
                 "const s = document.createElement('style'); s.textContent = "
                 "'#styled { outline-color: rgb(4, 5, 6) }'; document.head.appendChild(s); "
                 "return getComputedStyle(document.getElementById('styled')).outlineColor === 'rgb(4, 5, 6)'"),
            "false");
  EXPECT_EQ(page("main",
                 "document.getElementById('styled').style.backgroundColor = 'rgb(7, 8, 9)'; "
                 "return getComputedStyle(document.getElementById('styled')).backgroundColor"),
            R"x("rgb(7, 8, 9)")x");
  EXPECT_EQ(page("main",
                 "const d = document.getElementById('styled'); "
                 "d.setAttribute('style', 'border-top-color: rgb(9, 9, 9)'); "
                 "d.style.cssText = 'border-left-color: rgb(8, 8, 8)'; const c = getComputedStyle(d); "
                 "return [c.borderTopColor === 'rgb(9, 9, 9)', c.borderLeftColor === 'rgb(8, 8, 8)']"),
            "[false,true]");
  EXPECT_EQ(page("main", "return (await fetch('/_app/version.json')).text()"), R"("{\"version\":\"1790956920355\"}")");
  EXPECT_EQ(page("main", "const r = await fetch('/widget/'); return [r.status, (await r.text()).includes('widget')]"),
            "[200,true]");
}

TEST_F(BridgeTest, DialogsRunThroughTheSeamAndOnlyForMain) {
  auto scripted = std::make_unique<ScriptedDialogs>();
  ScriptedDialogs* dialogs = scripted.get();
  dialogs->push({1, std::nullopt});
  dialogs->push({std::nullopt, std::vector<std::string>{"/tmp/a.wav", "/tmp/b.mp4"}});
  shell->set_dialogs(std::move(scripted));
  open("main");
  open("notification", "notification");
  EXPECT_EQ(page("main",
                 "return await testBridge.shell('dialog.message', "
                 "{title: 'Voxmerin', message: 'Удалить?', kind: 'warning', buttons: ['Нет', 'Да']})"),
            "1");
  EXPECT_EQ(page("main",
                 "return await testBridge.shell('dialog.open', {multiple: true, "
                 "filters: [{name: 'Аудио и видео', extensions: ['wav', 'mp4']}]})"),
            R"(["/tmp/a.wav","/tmp/b.mp4"])");
  EXPECT_EQ(page("main", "return await testBridge.shell('dialog.save', {})"), "null");
  EXPECT_EQ(page("notification", "try { await testBridge.shell('dialog.message', {}); } catch (e) { return e; }"),
            R"("dialog.message not allowed on window `notification`")");
  ASSERT_EQ(dialogs->messages().size(), 1u);
  EXPECT_EQ(dialogs->messages()[0].message, "Удалить?");
  EXPECT_EQ(dialogs->messages()[0].buttons, (std::vector<std::string>{"Нет", "Да"}));
  EXPECT_EQ(dialogs->messages()[0].kind, MessageKind::warning);
  ASSERT_EQ(dialogs->file_requests().size(), 2u);
  EXPECT_EQ(dialogs->file_requests()[0].filters[0].patterns, (std::vector<std::string>{"*.wav", "*.mp4"}));
}

TEST_F(BridgeTest, WindowsAreManagedByLabel) {
  open("main");
  WindowConfig again;
  again.label = "main";
  EXPECT_FALSE(shell->create_window(again));
  EXPECT_FALSE(shell->show("nobody"));
  ASSERT_TRUE(shell->show("main"));
  ASSERT_TRUE(shell->set_size("main", 500, 400));
  ASSERT_TRUE(shell->set_position("main", 40, 60));
  ASSERT_TRUE(pump_until([&] {
    auto g = shell->geometry("main");
    return g && g->width == 500 && g->height == 400 && shell->is_visible("main").value_or(false);
  }));
  const WindowState state = shell->window_state("main").value();
  EXPECT_TRUE(state.visible);
  EXPECT_FALSE(state.maximized);
  EXPECT_NE(shell->native_handle("main").value(), 0u);
  EXPECT_GT(shell->current_monitor("main").value().geometry.width, 0);
  EXPECT_FALSE(shell->window_state("nobody"));
  ASSERT_TRUE(shell->hide("main"));
  ASSERT_TRUE(pump_until([&] { return !shell->is_visible("main").value_or(true); }));

  // Close requests go to the window event handler, which may keep the window.
  std::vector<std::string> seen;
  shell->set_window_event_handler([&](const std::string& label, WindowEventKind kind) {
    if (kind == WindowEventKind::close_requested) seen.push_back("close:" + label);
    if (kind == WindowEventKind::destroyed) seen.push_back("destroyed:" + label);
    return kind == WindowEventKind::close_requested && seen.size() == 1;
  });
  ASSERT_EQ(page("main",
                 "window.closeRequests = 0; await testBridge.listen('voxmerin://close-requested', "
                 "() => closeRequests++); return true"),
            "true");
  ASSERT_EQ(page("main", "await testBridge.shell('window.close'); return true"), "true");
  ASSERT_TRUE(pump_until([&] { return !seen.empty(); }));
  EXPECT_TRUE(shell->has_window("main"));
  ASSERT_TRUE(pump_until([&] { return page("main", "return closeRequests") == "1"; }));
  // This time the window goes, and the page's script with it.
  ASSERT_TRUE(shell->eval("main", "testBridge.shell('window.close')"));
  ASSERT_TRUE(pump_until([&] { return !shell->has_window("main"); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"close:main", "close:main", "destroyed:main"}));

  auto monitor = shell->primary_monitor();
  ASSERT_TRUE(monitor) << monitor.error();
  EXPECT_GT(monitor->geometry.width, 0);
}

TEST_F(BridgeTest, ATransparentWindowGetsAnAlphaVisual) {
  WindowConfig config;
  config.label = "widget";
  config.url = "widget";
  config.transparent = true;
  config.decorations = false;
  config.always_on_top = true;
  config.skip_taskbar = true;
  ASSERT_TRUE(shell->create_window(config));
  GtkWidget* window = shell->native_window("widget");
  GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
  if (rgba) {
    EXPECT_EQ(gtk_widget_get_visual(window), rgba);
  }
  EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(window)));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(window)));
  GdkRGBA background;
  webkit_web_view_get_background_color(shell->web_view("widget"), &background);
  EXPECT_EQ(background.alpha, 0.0);
}

// The size of the X window itself, as the X server has it.
std::pair<int, int> real_size(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  int x = 0, y = 0, width = 0, height = 0;
  if (gdk) gdk_window_get_geometry(gdk, &x, &y, &width, &height);
  return {width, height};
}

// The widget (332 × 108, 332 × 180 in its error form) and the notices
// (392 × 128 to 392 × 392) are windows that are not resizable.
TEST_F(BridgeTest, AWindowThatIsNotResizableIsExactlyAsLargeAsAsked) {
  WindowConfig config;
  config.label = "widget";
  config.url = "widget";
  config.width = 332;
  config.height = 108;
  config.resizable = false;
  config.decorations = false;
  config.transparent = true;
  config.focusable = false;
  ASSERT_TRUE(shell->create_window(config));
  GtkWidget* window = shell->native_window("widget");
  ASSERT_TRUE(pump_until([&] { return real_size(window) == std::pair(332, 108); }))
      << real_size(window).first << "x" << real_size(window).second;
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
  for (const auto& [width, height] : {std::pair(332, 180), {392, 128}, {392, 176}, {392, 392}, {392, 129}}) {
    ASSERT_TRUE(shell->set_size("widget", width, height));
    // The shell's own answer follows once GTK has seen the change.
    const auto shell_size = [&] {
      auto g = shell->geometry("widget");
      return g ? std::pair(g->width, g->height) : std::pair(0, 0);
    };
    EXPECT_TRUE(
        pump_until([&] { return real_size(window) == std::pair(width, height) && shell_size() == real_size(window); },
                   std::chrono::seconds(5)))
        << width << "x" << height << " came out " << real_size(window).first << "x" << real_size(window).second;
  }
}

// The icon sizes in a window's _NET_WM_ICON property, and the ARGB pixel at
// the centre of the first image.
std::pair<std::vector<long>, unsigned long> icon_sizes(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return {};
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_ICON"), gdk_atom_intern_static_string("CARDINAL"),
                        0, G_MAXLONG, FALSE, &type, &format, &length, &data)) {
    return {};
  }
  // Format 32 comes as C longs: width, height, then width × height pixels, per image.
  const long* values = reinterpret_cast<const long*>(data);
  const size_t count = static_cast<size_t>(length) / sizeof(long);
  std::vector<long> sizes;
  unsigned long centre = 0;
  for (size_t i = 0; i + 2 <= count;) {
    const long w = values[i], h = values[i + 1];
    if (sizes.empty() && w > 0 && h > 0) centre = static_cast<unsigned long>(values[i + 2 + (h / 2) * w + w / 2]);
    sizes.push_back(w);
    i += 2 + static_cast<size_t>(w * h);
  }
  g_free(data);
  return {sizes, centre};
}

TEST_F(BridgeTest, WindowsShowTheProgramIcon) {
  const auto icons = program_icon_files(std::filesystem::path(VOXMERIN_BINARY_DIR) / "bin");
  ASSERT_EQ(icons.size(), 3u) << "the build puts the program's icons into bin/icons";
  AppContext context = desktop_app_context(voxmerin_shell_test_asset_table);
  context.windows.clear();
  context.window_icons = icons;
  shell.reset();
  shell = Shell::create(context).value();
  open("main", "/", true);
  std::pair<std::vector<long>, unsigned long> seen;
  ASSERT_TRUE(pump_until([&] { return !(seen = icon_sizes(shell->native_window("main"))).first.empty(); }));
  std::sort(seen.first.begin(), seen.first.end());
  EXPECT_EQ(seen.first, (std::vector<long>{32, 128, 256}));
  // The middle of the three bars is the icon's mint green, fully opaque.
  if (seen.first.size() == 3) {
    const unsigned long argb = seen.second & 0xffffffffu;
    EXPECT_EQ(argb >> 24, 0xffu);
    EXPECT_GT((argb >> 8) & 0xff, 0xc0u) << std::hex << argb;
  }
  EXPECT_TRUE(program_icon_files(std::filesystem::path(VOXMERIN_BINARY_DIR) / "tests").empty());
}

TEST_F(BridgeTest, WorkPostedFromOtherThreadsRunsOnTheMainThread) {
  std::atomic<bool> on_main{false}, waited{false};
  std::thread other([&] { waited = shell->run_on_main([&] { on_main = shell->on_main_thread(); }); });
  ASSERT_TRUE(pump_until([&] { return waited.load(); }));
  other.join();
  EXPECT_TRUE(on_main);
  std::atomic<int> order{0};
  int first = 0, second = 0;
  shell->post([&] { first = ++order; });
  shell->post([&] { second = ++order; });
  ASSERT_TRUE(pump_until([&] { return second != 0; }));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

// The program's objects go before its shell: work still queued for the main
// thread when the shell goes is dropped, not run by the shell's teardown.
TEST_F(BridgeTest, WorkStillQueuedWhenTheShellGoesDoesNotRun) {
  bool ran = false;
  shell->post([&] { ran = true; });
  shell.reset();
  pump_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran);
}

// A client of a Unix stream socket; reads give up after 5 seconds.
int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request line and reads one answer line.
std::string ask_line(int fd, const std::string& line) {
  const std::string data = line + "\n";
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  std::string answer;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
  return answer;
}

// Everything the peer sends until it ends the connection (or 5 s pass).
std::string read_to_end(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return n == 0 ? all : all + "<no end>";
}

// `count` requests "echo" whose argument is a string of `size` letters.
std::string echo_lines(int count, std::size_t size) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += R"({"cmd":"echo","args":")" + std::string(size, 'z') + "\"}\n";
  return lines;
}

TEST_F(BridgeTest, ControlSocketAnswersThroughTheSameDispatch) {
  TempFolder folder("voxmerin-control");
  const std::string path = (folder / "control.sock").string();
  auto control = ControlSocket::start(*shell, path);
  ASSERT_TRUE(control) << control.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int fd = connect_unix(path);
  ASSERT_GE(fd, 0);
  auto ask = [&](const std::string& line) { return ask_line(fd, line); };
  EXPECT_EQ(ask(R"({"window":"main","cmd":"echo","args":{"x":[1,"два"]}})"), R"({"ok":true,"value":{"x":[1,"два"]}})");
  EXPECT_EQ(ask(R"({"window":"main","cmd":"nope"})"), R"({"ok":false,"error":"Command nope not found"})");
  EXPECT_EQ(ask(R"({"window":"widget","cmd":"echo","args":{}})"),
            R"({"ok":false,"error":"command echo not allowed on window `widget`"})");
  EXPECT_TRUE(ask("{not json").starts_with(R"({"ok":false,"error":"invalid request: )"));
  ::close(fd);
  control->reset();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(BridgeTest, TheControlSocketBoundsEachRequestLineInSizeAndTime) {
  TempFolder folder("voxmerin-control");
  const std::string path = (folder / "control.sock").string();
  auto control = ControlSocket::start(*shell, path, ControlSocketLimits{1024, std::chrono::milliseconds(300)});
  ASSERT_TRUE(control) << control.error();
  // A client may wait between its requests as long as it likes.
  const int patient = connect_unix(path);
  ASSERT_GE(patient, 0);
  EXPECT_EQ(ask_line(patient, R"({"cmd":"echo","args":1})"), R"({"ok":true,"value":1})");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ask_line(patient, R"({"cmd":"echo","args":2})"), R"({"ok":true,"value":2})");

  struct Case {
    std::string sent;
    std::string answer;
  } cases[] = {
      {std::string(2000, 'x'), "invalid request: the line is longer than 1024 bytes"},
      {R"({"cmd":"echo","args":")" + std::string(1100, 'y') + "\"}\n",
       "invalid request: the line is longer than 1024 bytes"},
      {R"({"cmd":"echo","ar)", "invalid request: the line did not end in time"},
      {"{\"cmd\":\"echo\",\"args\":3}\n{\"cmd\":", "invalid request: the line did not end in time"},
  };
  for (const auto& c : cases) {
    const int fd = connect_unix(path);
    ASSERT_GE(fd, 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(fd, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    const std::string got = read_to_end(fd);
    EXPECT_TRUE(got.ends_with(R"({"ok":false,"error":")" + c.answer + "\"}\n")) << got;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    ::close(fd);
  }
  // The complete line before the unfinished one was answered; the rest never ran.
  EXPECT_EQ(calls, (std::vector<std::string>{"echo@main", "echo@main", "echo@main"}));

  // A client that sends requests but takes none of the answers is cut off
  // once they have found no room for the time limit.
  const int deaf = connect_unix(path);
  ASSERT_GE(deaf, 0);
  const std::string many = echo_lines(600, 900);
  ASSERT_EQ(::send(deaf, many.data(), many.size(), MSG_NOSIGNAL), static_cast<ssize_t>(many.size()));
  pollfd hung_up{deaf, 0, 0};
  ASSERT_EQ(::poll(&hung_up, 1, 5000), 1) << "still connected";
  EXPECT_TRUE(hung_up.revents & POLLHUP);
  const std::string got = read_to_end(deaf);
  EXPECT_LT(std::count(got.begin(), got.end(), '\n'), 600) << got.size();
  ::close(deaf);
  ::close(patient);
}

TEST_F(BridgeTest, AClientThatStopsReadingHoldsUpNoOtherClient) {
  TempFolder folder("voxmerin-control");
  const std::string path = (folder / "control.sock").string();
  auto control = ControlSocket::start(*shell, path);  // a stalled client is cut off after 10 s
  ASSERT_TRUE(control) << control.error();
  const int deaf = connect_unix(path), patient = connect_unix(path);
  ASSERT_GE(deaf, 0);
  ASSERT_GE(patient, 0);
  // Far more answers than the deaf client's socket holds, all asked before
  // the patient client's call.
  const std::string answer = R"({"ok":true,"value":")" + std::string(900, 'z') + "\"}\n";
  const std::string many = echo_lines(600, 900);
  ASSERT_EQ(::send(deaf, many.data(), many.size(), MSG_NOSIGNAL), static_cast<ssize_t>(many.size()));
  // Answered at once (the read gives up after 5 s), long before the deaf
  // client would be cut off.
  EXPECT_EQ(ask_line(patient, R"({"cmd":"echo","args":4})"), R"({"ok":true,"value":4})");
  // The deaf client was served all along: it gets every answer once it reads.
  std::string got;
  char buf[65536];
  while (got.size() < 600 * answer.size()) {
    const ssize_t n = ::read(deaf, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.size(), 600 * answer.size());
  EXPECT_TRUE(got.starts_with(answer) && got.ends_with(answer));
  EXPECT_EQ(ask_line(deaf, R"({"cmd":"echo","args":5})"), R"({"ok":true,"value":5})");
  ::close(deaf);
  ::close(patient);
}

// One connection for one request: its answer line, "" when none came.
std::string ask_once(const std::string& path, const std::string& line) {
  const int fd = connect_unix(path);
  if (fd < 0) return "";
  const std::string data = line + "\n";
  (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  std::string answer;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
  ::close(fd);
  return answer;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(BridgeTest, TheControlSocketGivesEachConnectionBackAndRefusesPastItsLimit) {
  TempFolder folder("voxmerin-control");
  const std::string path = (folder / "control.sock").string();
  const std::string echo = R"({"cmd":"echo","args":1})", answer = R"({"ok":true,"value":1})";
  {
    auto control = ControlSocket::start(*shell, path);
    ASSERT_TRUE(control) << control.error();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(ask_once(path, echo), answer);
    const std::size_t settled = open_descriptors();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ask_once(path, echo), answer) << "connection " << i;
    // Other threads of the process open a few of their own meanwhile.
    EXPECT_LE(open_descriptors(), settled + 10);
  }

  // Two clients stay; a third is refused in so many words.
  auto control = ControlSocket::start(*shell, path, ControlSocketLimits{1024, std::chrono::seconds(10), 2});
  ASSERT_TRUE(control) << control.error();
  const int first = connect_unix(path), second = connect_unix(path);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(ask_line(first, echo), answer);
  EXPECT_EQ(ask_line(second, echo), answer);
  const int third = connect_unix(path);
  ASSERT_GE(third, 0);
  EXPECT_EQ(read_to_end(third), R"({"ok":false,"error":"control socket busy: 2 connections are open"})"
                                "\n");
  ::close(third);
  // Once one of them has gone, there is room again.
  ::close(first);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string got;
  while ((got = ask_once(path, echo)) != answer && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(got, answer);
  ::close(second);
}

TEST_F(BridgeTest, TheControlSocketClosesConnectionsIdlePastItsLimit) {
  TempFolder folder("voxmerin-control");
  const std::string path = (folder / "control.sock").string();
  const std::string echo = R"({"cmd":"echo","args":1})", answer = R"({"ok":true,"value":1})";
  auto control = ControlSocket::start(*shell, path,
                                      ControlSocketLimits{1024, std::chrono::seconds(10), 2, std::chrono::seconds(1)});
  ASSERT_TRUE(control) << control.error();
  // Both slots taken: by a client that asked once and went quiet, and by one
  // that waits for an answer longer in coming than the idle limit.
  const int quiet = connect_unix(path), waiting = connect_unix(path);
  ASSERT_GE(quiet, 0);
  ASSERT_GE(waiting, 0);
  EXPECT_EQ(ask_line(quiet, echo), answer);
  const std::string slow = R"({"cmd":"wait","args":2500})"
                           "\n";
  ASSERT_EQ(::send(waiting, slow.data(), slow.size(), MSG_NOSIGNAL), static_cast<ssize_t>(slow.size()));
  EXPECT_EQ(read_to_end(quiet), "") << "the quiet connection stays";
  EXPECT_EQ(ask_once(path, echo), answer) << "its slot is free again";
  std::string line;
  char c;
  while (::read(waiting, &c, 1) == 1 && c != '\n') line += c;
  EXPECT_EQ(line, R"({"ok":true,"value":2500})");
  EXPECT_EQ(read_to_end(waiting), "") << "once answered it is idle, and goes too";
  ::close(quiet);
  ::close(waiting);
}

TEST_F(BridgeTest, TheControlSocketWaitsOutAShortageOfDescriptors) {
  TempFolder folder("voxmerin-control");
  const std::string path = (folder / "control.sock").string();
  auto control = ControlSocket::start(*shell, path);
  ASSERT_TRUE(control) << control.error();
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // The limit comes down to the three standard descriptors and whatever is
  // free below it is taken: then no thread of this process gets a descriptor,
  // however many the others give back meanwhile.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit low = limit;
  low.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(client)) >= 0;) taken.push_back(fd);
  const int shortage = errno;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string request = R"({"cmd":"echo","args":5})"
                              "\n";
  (void)::send(client, request.data(), request.size(), MSG_NOSIGNAL);
  // No descriptor for the connection: it waits in the queue, unanswered.
  pollfd waiting{client, POLLIN, 0};
  const int early = ::poll(&waiting, 1, 300);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  for (int fd : taken) ::close(fd);
  EXPECT_EQ(shortage, EMFILE);
  ASSERT_TRUE(connected);
  EXPECT_EQ(early, 0) << "answered without a descriptor";
  // Descriptors free again: the socket accepts and answers.
  timeval patience{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string answer;
  char c;
  while (::read(client, &c, 1) == 1 && c != '\n') answer += c;
  EXPECT_EQ(answer, R"({"ok":true,"value":5})");
  ::close(client);
}

TEST_F(BridgeTest, TheControlSocketLooksIntoTheWindowItNamesAndNoPageCanAskIt) {
  open("main", "/", true);
  open("widget", "widget");
  TempFolder folder("voxmerin-control");
  const std::string path = (folder / "control.sock").string();
  auto control = ControlSocket::start(*shell, path);
  ASSERT_TRUE(control) << control.error();
  const std::string png = (folder / "main.png").string();

  struct Case {
    std::string request;
    std::string answer;  // exact, or the start of it when it ends with "…"
  } cases[] = {
      {R"({"window":"main","cmd":"test_evaluate","args":{"script":"return {sum: 1 + 1, label: __VOXMERIN_SHELL__.label}"}})",
       R"({"ok":true,"value":{"sum":2,"label":"main"}})"},
      {R"({"window":"widget","cmd":"test_evaluate","args":{"script":"await null; return __VOXMERIN_SHELL__.label"}})",
       R"({"ok":true,"value":"widget"})"},
      {R"({"window":"main","cmd":"test_evaluate","args":{"script":"document.body.dataset.probe = 'x'"}})",
       R"({"ok":true,"value":null})"},
      {R"x({"window":"main","cmd":"test_evaluate","args":{"script":"throw new Error('сломано')"}})x",
       R"({"ok":false,"error":"…)"},
      {R"({"window":"main","cmd":"test_evaluate","args":{}})",
       R"({"ok":false,"error":"invalid args `script` for command `test_evaluate`: command test_evaluate missing required key script"})"},
      {R"({"window":"settings","cmd":"test_page_text"})", R"({"ok":false,"error":"no window `settings`"})"},
      {R"({"window":"widget","cmd":"test_screenshot","args":{"path":"/nowhere.png"}})",
       R"({"ok":false,"error":"the window `widget` is not shown"})"},
      {R"({"window":"main","cmd":"test_screenshot","args":{"path":")" + png + R"("}})",
       R"({"ok":true,"value":{"width":640,"height":480}})"},
  };
  for (const auto& c : cases) {
    // The answers need the main loop, which this thread runs.
    std::string answer;
    std::atomic<bool> done{false};
    std::thread client([&] {
      const int fd = connect_unix(path);
      answer = fd < 0 ? "no connection" : ask_line(fd, c.request);
      if (fd >= 0) ::close(fd);
      done = true;
    });
    pump_until([&] { return done.load(); });
    client.join();
    if (c.answer.ends_with("…")) {
      EXPECT_TRUE(answer.starts_with(c.answer.substr(0, c.answer.size() - std::string("…").size()))) << answer;
      EXPECT_NE(answer.find("сломано"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, c.answer) << c.request;
    }
  }
  EXPECT_EQ(page("main", "return document.body.dataset.probe"), R"("x")");
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(shot), 640);
  g_object_unref(shot);

  // The page text: the content area's text (the body here), then the title.
  std::string text;
  std::atomic<bool> read{false};
  std::thread reader([&] {
    const int fd = connect_unix(path);
    text = ask_line(fd, R"({"window":"main","cmd":"test_page_text"})");
    ::close(fd);
    read = true;
  });
  pump_until([&] { return read.load(); });
  reader.join();
  EXPECT_TRUE(text.starts_with(R"({"ok":true,"value":"Voxmerin shell test)")) << text;
  EXPECT_TRUE(text.ends_with(R"(\nShell test page"})")) << text;

  // A page reaches none of them.
  EXPECT_EQ(
      page("main", "try { await testBridge.invoke('test_evaluate', {script: 'return 1'}); } catch (e) { return e; }"),
      R"("Command test_evaluate not found")");
}

TEST_F(BridgeTest, GtkMessageDialogShowsTheRequestAndReturnsThePressedButton) {
  open("main");
  std::atomic<bool> answered{false};
  std::optional<int> pressed;
  MessageDialogRequest request;
  request.title = "Voxmerin: ошибка запуска";
  request.message = "Не удалось запустить";
  request.details = "report text";
  request.kind = MessageKind::error;
  request.buttons = {"Скопировать", "Закрыть"};
  request.parent = "main";
  std::thread asker([&] {
    pressed = shell->dialogs().message(request);
    answered = true;
  });
  // The dialog runs its own loop on the main thread; a timer inside that loop
  // finds it among the toplevels, reads it and presses its second button.
  struct Seen {
    std::string title, text;
    bool transient_for_main = false;
    GtkWindow* main = nullptr;
  } seen;
  seen.main = GTK_WINDOW(shell->native_window("main"));
  const guint finder = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* seen = static_cast<Seen*>(data);
        GtkWidget* dialog = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* it = all; it; it = it->next) {
          if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
            dialog = GTK_WIDGET(it->data);
          }
        }
        g_list_free(all);
        if (!dialog) return G_SOURCE_CONTINUE;
        seen->title = gtk_window_get_title(GTK_WINDOW(dialog));
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        seen->text = text ? text : "";
        g_free(text);
        seen->transient_for_main = gtk_window_get_transient_for(GTK_WINDOW(dialog)) == seen->main;
        gtk_dialog_response(GTK_DIALOG(dialog), 1);
        return G_SOURCE_REMOVE;
      },
      &seen);
  const bool done = pump_until([&] { return answered.load(); });
  if (!done) g_source_remove(finder);
  ASSERT_TRUE(done);
  asker.join();
  EXPECT_EQ(seen.title, "Voxmerin: ошибка запуска");
  EXPECT_EQ(seen.text, "Не удалось запустить");
  EXPECT_TRUE(seen.transient_for_main);
  EXPECT_EQ(pressed, 1);
}
// Counts pixels close to a colour in an RGB(A) pixbuf.
size_t count_colour(GdkPixbuf* pixbuf, int r, int g, int b) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  size_t count = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (std::abs(p[0] - r) < 12 && std::abs(p[1] - g) < 12 && std::abs(p[2] - b) < 12) ++count;
    }
  }
  return count;
}

TEST_F(BridgeTest, AVisibleWindowShowsThePage) {
  open("main", "/", true);
  GdkPixbuf* shot = nullptr;
  // Painting may trail the page's start by a few frames.
  ASSERT_TRUE(pump_until([&] {
    if (shot) g_object_unref(shot);
    GdkWindow* window = gtk_widget_get_window(shell->native_window("main"));
    shot = window ? gdk_pixbuf_get_from_window(window, 0, 0, 640, 480) : nullptr;
    return shot && count_colour(shot, 0xe1, 0x1d, 0x48) > 5000;
  })) << "the page never appeared on screen";
  const std::string file = std::string(VOXMERIN_BINARY_DIR) + "/tests/shell-window-screenshot.png";
  EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
  // The banner, the background and the three stripes are all there.
  EXPECT_GT(count_colour(shot, 0x34, 0xd3, 0x99), 5000u);
  EXPECT_GT(count_colour(shot, 0x0b, 0x3d, 0x2e), 5000u);
  EXPECT_GT(count_colour(shot, 0x25, 0x63, 0xeb), 5000u);
  EXPECT_GT(count_colour(shot, 0xfa, 0xcc, 0x15), 5000u);
  g_object_unref(shot);
}

}  // namespace
}  // namespace voxmerin::testing

// Key output into a real GTK text view (the X11 tests' window) on the X
// display of $DISPLAY (run under the test harness). Each figure is the time
// until the receiver holds the whole text, and a run counts only when the
// text arrived exactly:
//  - typing 1,000 Cyrillic characters: the alphabet cycled (the most
//    distinct characters) and Russian prose; with a fresh key output per run,
//    so every run lends its key codes anew;
//  - the same while the receiver blocks once for 400 ms;
//  - the same with few key codes (a receiver synchronised by pings between
//    many chunks);
//  - `xdotool type`, the tool a user would otherwise pick, side by side;
//  - a paste over the clipboard of xsel or xclip (the snapshot of another
//    program's clipboard, the temporary text, Ctrl+V); the previous
//    clipboard must come back.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "test_window_client.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/key_output/key_output.hpp"

namespace {

using namespace voxmerin;
using Clock = std::chrono::steady_clock;

// The first `characters` characters of `pattern` repeated.
std::string repeated(std::u16string_view pattern, std::size_t characters) {
  std::u16string text;
  while (text.size() < characters) text += pattern;
  text.resize(characters);
  return utf16_to_utf8(text);
}

const std::string& alphabet_text() {
  static const std::string text = repeated(u"абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", 1000);
  return text;
}

const std::string& prose_text() {
  static const std::string text = repeated(
      u"Вчера вечером мы долго говорили о том, как лучше организовать работу отдела. "
      u"Решили, что каждую пятницу будем подводить итоги недели и обсуждать планы. ",
      1000);
  return text;
}

bool window_ready(benchmark::State& state, testing::TestWindow& window) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY is not set: run under scripts/harness");
    return false;
  }
  ignore_sigpipe();
  if (!window.start()) {
    state.SkipWithError("the GTK test window did not come up");
    return false;
  }
  return true;
}

// Types `text` into the window, timing until the window holds all of it
// (waiting at most `limit` once the typing call has returned). Counters: the
// runs in which the text arrived exactly, and the characters that arrived and
// that arrived in their place, per run.
template <class TypeText>
void type_into_window(benchmark::State& state, const std::string& text, int stall_ms, std::chrono::seconds limit,
                      TypeText type_text) {
  testing::TestWindow window;
  if (!window_ready(state, window)) return;
  const std::u16string wanted = utf8_to_utf16(text);
  int exact = 0, runs = 0;
  double arrived = 0, in_place = 0;
  for (auto _ : state) {
    window.command("set ");
    if (stall_ms > 0) window.command("stall 100 " + std::to_string(stall_ms));
    const auto start = Clock::now();
    if (!type_text(text)) {
      state.SkipWithError("typing failed");
      break;
    }
    const std::string got = window.wait_for_characters(wanted.size(), limit);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ++runs;
    exact += got == text ? 1 : 0;
    const std::u16string received = utf8_to_utf16(got);
    arrived += static_cast<double>(received.size());
    for (std::size_t i = 0; i < received.size() && i < wanted.size(); ++i) in_place += received[i] == wanted[i] ? 1 : 0;
  }
  state.counters["exact_runs"] = exact;
  state.counters["runs"] = runs;
  state.counters["chars_arrived"] = runs ? arrived / runs : 0;
  state.counters["chars_in_place"] = runs ? in_place / runs : 0;
}

void type_with_key_output(benchmark::State& state, const std::string& text, int stall_ms, std::size_t codes = 256) {
  type_into_window(state, text, stall_ms, std::chrono::seconds(30), [&](const std::string& t) {
    platform::X11InjectorOptions options;
    options.max_typing_codes = codes;
    auto platform = default_key_output_platform(nullptr);
    platform.injector = platform::make_x11_keyboard_injector(options);
    // A fresh key output per run: its codes are lent anew, and given back
    // when it is dropped (once the receiver has caught up).
    auto handle = new_key_output_handle(new_reporting_key_output([](KeyOutputError) {}, std::move(platform)));
    return handle->backend->type_text(t).ok();
  });
}

void BM_TypeAlphabet1000(benchmark::State& state) { type_with_key_output(state, alphabet_text(), 0); }
BENCHMARK(BM_TypeAlphabet1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_TypeProse1000(benchmark::State& state) { type_with_key_output(state, prose_text(), 0); }
BENCHMARK(BM_TypeProse1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_TypeAlphabet1000ReceiverStalls400ms(benchmark::State& state) {
  type_with_key_output(state, alphabet_text(), 400);
}
BENCHMARK(BM_TypeAlphabet1000ReceiverStalls400ms)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_TypeProse1000ReceiverStalls400ms(benchmark::State& state) { type_with_key_output(state, prose_text(), 400); }
BENCHMARK(BM_TypeProse1000ReceiverStalls400ms)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Only the spare codes of a bare keymap (no multimedia keys to borrow).
void BM_TypeAlphabet1000With19CodesReceiverStalls400ms(benchmark::State& state) {
  type_with_key_output(state, alphabet_text(), 400, 19);
}
BENCHMARK(BM_TypeAlphabet1000With19CodesReceiverStalls400ms)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

void xdotool_type(benchmark::State& state, const std::string& text) {
  // Its default pause between keys (12 ms): without one it loses most of the text.
  type_into_window(state, text, 0, std::chrono::seconds(2), [](const std::string& t) {
    SpawnOptions options;
    options.program = "xdotool";
    options.args = {"type", "--", t};
    auto child = ChildProcess::spawn(options);
    if (!child) return false;
    auto ended = child->wait_until(Clock::now() + std::chrono::seconds(60));
    return ended && *ended && (*ended)->success();
  });
}

void BM_XdotoolTypeAlphabet1000(benchmark::State& state) { xdotool_type(state, alphabet_text()); }
BENCHMARK(BM_XdotoolTypeAlphabet1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_XdotoolTypeProse1000(benchmark::State& state) { xdotool_type(state, prose_text()); }
BENCHMARK(BM_XdotoolTypeProse1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Arg 0: xsel owns the clipboard (it lists INCR among its targets); 1: xclip.
void BM_PasteOverClipboardOf(benchmark::State& state) {
  testing::TestWindow window;
  if (!window_ready(state, window)) return;
  const bool xsel = state.range(0) == 0;
  state.SetLabel(xsel ? "xsel" : "xclip");
  auto handle =
      new_key_output_handle(new_reporting_key_output([](KeyOutputError) {}, default_key_output_platform(nullptr)));
  const std::string target = xsel ? "STRING" : "UTF8_STRING";
  const std::string text = repeated(u"Привет, мир! ", 200);
  int restored = 0, run = 0;
  for (auto _ : state) {
    // A content of its own per run: the previous run's, which the key output
    // put back and still serves, must not pass for the tool's, or the paste
    // starts before the tool has taken the clipboard and loses it to the
    // tool halfway.
    const std::string previous = "прежнее содержимое буфера обмена " + std::to_string(++run);
    SpawnOptions options;
    options.program = xsel ? "xsel" : "xclip";
    options.args = xsel ? std::vector<std::string>{"--nodetach", "--clipboard", "--input"}
                        : std::vector<std::string>{"-quiet", "-selection", "clipboard", "-in"};
    options.stdin_mode = StdioMode::pipe;
    options.stdout_mode = options.stderr_mode = StdioMode::null;
    auto owner = ChildProcess::spawn(options);
    if (!owner) {
      state.SkipWithError(owner.error().c_str());
      break;
    }
    (void)write_all(owner->stdin_pipe().get(), previous);
    owner->stdin_pipe().reset();
    if (!window.eventually([&] { return window.clipboard(target) == previous; })) {
      state.SkipWithError("the clipboard tool did not take the clipboard");
      break;
    }
    window.command("focus");
    const auto start = Clock::now();
    auto pasted = handle->backend->paste_text(text, std::chrono::milliseconds(1), {}, {});
    const auto elapsed = Clock::now() - start;
    if (!pasted) {
      state.SkipWithError(key_output_error_display(pasted.error()).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    // The tool ends once it has lost the clipboard to the paste; then the
    // restored content must be there.
    (void)owner->wait_until(Clock::now() + std::chrono::seconds(3));
    restored +=
        window.eventually([&] { return window.clipboard(target) == previous; }, std::chrono::seconds(3)) ? 1 : 0;
  }
  state.counters["restored_runs"] = restored;
}
BENCHMARK(BM_PasteOverClipboardOf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

// Key output on the X display of $DISPLAY (run under the test harness):
//  - typing 1,000 Cyrillic characters: every letter of the alphabet in turn
//    (the most distinct characters, so the most keymap chunks), and Russian
//    prose; the whole operation, the keymap restore wait included;
//  - the paste path (prepare, Ctrl+V, hand-over of the restore), with the
//    fixed settle wait of the preparation taken out.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "voxmerin/common/utf.hpp"
#include "voxmerin/key_output/clipboard_routines.hpp"
#include "voxmerin/key_output/key_output.hpp"

namespace {

using namespace voxmerin;

// The first `characters` characters of `pattern` repeated.
std::string repeated(std::u16string_view pattern, std::size_t characters) {
  std::u16string text;
  while (text.size() < characters) text += pattern;
  text.resize(characters);
  return utf16_to_utf8(text);
}

std::shared_ptr<KeyOutputHandle> x11_handle(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY is not set: run under scripts/harness");
    return nullptr;
  }
  return new_key_output_handle(new_reporting_key_output([](KeyOutputError) {}, default_key_output_platform(nullptr)));
}

void type_repeatedly(benchmark::State& state, const std::string& text) {
  auto handle = x11_handle(state);
  if (!handle) return;
  for (auto _ : state) {
    auto typed = handle->backend->type_text(text);
    if (!typed) state.SkipWithError(key_output_error_display(typed.error()).c_str());
  }
}

void BM_TypeCyrillicAlphabet1000(benchmark::State& state) {
  type_repeatedly(state, repeated(u"абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", 1000));
}
BENCHMARK(BM_TypeCyrillicAlphabet1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TypeRussianProse1000(benchmark::State& state) {
  type_repeatedly(state, repeated(u"Вчера вечером мы долго говорили о том, как лучше организовать работу отдела. "
                                  u"Решили, что каждую пятницу будем подводить итоги недели и обсуждать планы. ",
                                  1000));
}
BENCHMARK(BM_TypeRussianProse1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PastePathWithoutDelays(benchmark::State& state) {
  auto handle = x11_handle(state);
  if (!handle) return;
  const std::string text = repeated(u"Привет, мир! ", 200);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto pasted = handle->backend->paste_text(text, std::chrono::milliseconds(1));
    auto elapsed = std::chrono::steady_clock::now() - start - clipboard_limits::kPasteSettleWait;
    if (!pasted) state.SkipWithError(key_output_error_display(pasted.error()).c_str());
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_PastePathWithoutDelays)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

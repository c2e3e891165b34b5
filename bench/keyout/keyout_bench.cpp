// Key output on the X display of $DISPLAY (run under the test harness):
//  - typing 1,000 Cyrillic characters (whole operation, keymap restore wait included);
//  - the paste path (prepare, Ctrl+V, hand-over of the restore), with the fixed
//    settle wait of the preparation taken out.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "voxmerin/key_output/clipboard_routines.hpp"
#include "voxmerin/key_output/key_output.hpp"

namespace {

using namespace voxmerin;

std::string cyrillic_text(std::size_t characters) {
  std::u32string letters = U"абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ";
  std::string text;
  for (std::size_t i = 0; i < characters; ++i) {
    char32_t c = letters[(i * 7) % letters.size()];
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  return text;
}

std::shared_ptr<KeyOutputHandle> x11_handle() {
  return new_key_output_handle(new_reporting_key_output([](KeyOutputError) {}, default_key_output_platform(nullptr)));
}

void BM_TypeCyrillic1000(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY is not set: run under scripts/harness");
    return;
  }
  auto handle = x11_handle();
  const std::string text = cyrillic_text(1000);
  for (auto _ : state) {
    auto typed = handle->backend->type_text(text);
    if (!typed) state.SkipWithError(key_output_error_display(typed.error()).c_str());
  }
}
BENCHMARK(BM_TypeCyrillic1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Dictation-like text: 1,000 characters of Russian prose (letters of both
// cases, spaces and punctuation, skewed as in real text).
void BM_TypeRussianProse1000(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY is not set: run under scripts/harness");
    return;
  }
  auto handle = x11_handle();
  const std::u16string prose =
      u"Вчера вечером мы долго говорили о том, как лучше организовать работу отдела. "
      u"Решили, что каждую пятницу будем подводить итоги недели и обсуждать планы. ";
  std::u16string text;
  while (text.size() < 1000) text += prose;
  text.resize(1000);
  std::string utf8;
  for (char16_t c : text) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  for (auto _ : state) {
    auto typed = handle->backend->type_text(utf8);
    if (!typed) state.SkipWithError(key_output_error_display(typed.error()).c_str());
  }
}
BENCHMARK(BM_TypeRussianProse1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PastePathWithoutDelays(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY is not set: run under scripts/harness");
    return;
  }
  auto handle = x11_handle();
  const std::string text = cyrillic_text(200);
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

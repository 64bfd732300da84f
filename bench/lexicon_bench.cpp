// SPDX-License-Identifier: MIT
// Cost of the pronunciation lexicons: loading one of 10,000 entries (what
// start-up adds) and the replacement in a 100-word message (what each
// request adds), plain and SSML, against the same call without lexicons.
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/lexicon/lexicon.h"
#include "testing/service.h"

namespace {

namespace fs = std::filesystem;
using namespace tts::lexicon;

constexpr int kEntries = 10000;
constexpr int kWords = 100;

// Made-up place names: one, two or three words, many of them starting with
// the same word ("Saint ...", "Bad ..."), as real station lists do.
std::string Name(std::mt19937& rng) {
  static const char* const kSyllables[] = {"ka", "ber", "lin", "sto", "wen", "dorf", "ach", "mo",  "ri",
                                           "tal", "burg", "en", "zel", "hau", "sen", "gen", "ro", "ma"};
  static const char* const kPrefixes[] = {"Saint", "Bad", "New", "Port", "Upper", "Lower", "North", "South"};
  auto word = [&] {
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) w += kSyllables[rng() % std::size(kSyllables)];
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  };
  switch (rng() % 10) {
    case 0: case 1: case 2: return std::string(kPrefixes[rng() % std::size(kPrefixes)]) + " " + word();
    case 3: return word() + " " + word() + " Central";
    default: return word();
  }
}

struct Fixture {
  tts::testing::TempDir dir;
  fs::path path = dir.path() / "names.pls";
  std::vector<std::string> names;
  Replacer replacer;
  std::string plain, ssml;

  Fixture() {
    std::mt19937 rng(18);
    std::string pls =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<lexicon version=\"1.0\" "
        "xmlns=\"http://www.w3.org/2005/01/pronunciation-lexicon\" alphabet=\"x-espeak\" xml:lang=\"en\">\n";
    while (static_cast<int>(names.size()) < kEntries) {
      const std::string name = Name(rng);
      names.push_back(name);
      pls += "  <lexeme>\n    <grapheme>" + name + "</grapheme>\n    <alias>" + name + " spoken</alias>\n  </lexeme>\n";
    }
    pls += "</lexicon>\n";
    tts::testing::WriteFile(path, pls);
    Init();
    auto lexicon = ReadLexicon(path.string());
    replacer = Replacer::Build({*lexicon}, {"x-espeak"}, nullptr);

    // 100 words: everyday words, words that start graphemes but go on
    // differently ("Saint Nothing"), and five names of the lexicon.
    static const char* const kWordsOf[] = {"the", "train", "to",    "Saint", "is",  "now", "arriving", "at",
                                           "platform", "four", "New", "please", "mind", "the", "gap", "Bad"};
    int names_put = 0;
    for (int i = 0; i < kWords;) {
      if (i % 20 == 10 && names_put < 5) {
        const std::string& name = names[rng() % names.size()];
        plain += name + " ";
        i += static_cast<int>(std::count(name.begin(), name.end(), ' ')) + 1;
        ++names_put;
      } else {
        plain += std::string(kWordsOf[rng() % std::size(kWordsOf)]) + (i % 12 == 11 ? ". " : " ");
        ++i;
      }
    }
    ssml = "<speak version=\"1.1\">" + plain.substr(0, plain.size() / 2) + "<break time=\"500ms\"/><prosody rate=\"slow\">" +
           plain.substr(plain.size() / 2) + "</prosody></speak>";
  }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

// Start-up: reading the file and building the table.
void BM_LoadLexicon10000(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    auto lexicon = ReadLexicon(f.path.string());
    Replacer r = Replacer::Build({*lexicon}, {"x-espeak"}, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadLexicon10000)->Unit(benchmark::kMillisecond);

// Its parts: reading the file, and building the table.
void BM_ReadLexicon10000(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) benchmark::DoNotOptimize(ReadLexicon(f.path.string()));
}
BENCHMARK(BM_ReadLexicon10000)->Unit(benchmark::kMillisecond);

void BM_BuildReplacer10000(benchmark::State& state) {
  Fixture& f = Get();
  const std::vector<Lexicon> lexicons = {*ReadLexicon(f.path.string())};
  for (auto _ : state) benchmark::DoNotOptimize(Replacer::Build(lexicons, {"x-espeak"}, nullptr));
}
BENCHMARK(BM_BuildReplacer10000)->Unit(benchmark::kMillisecond);

// Per request: the text for the engine, with 10,000 entries (arg 1) or
// none (arg 0), for a plain and an SSML message of 100 words.
void BM_SpeechTextPlain100Words(benchmark::State& state) {
  Fixture& f = Get();
  const Replacer none;
  const Replacer& r = state.range(0) ? f.replacer : none;
  for (auto _ : state) benchmark::DoNotOptimize(SpeechText(f.plain, r));
  state.counters["matches"] = static_cast<double>(f.replacer.Find(f.plain).size());
}
BENCHMARK(BM_SpeechTextPlain100Words)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SpeechTextSsml100Words(benchmark::State& state) {
  Fixture& f = Get();
  const Replacer none;
  const Replacer& r = state.range(0) ? f.replacer : none;
  for (auto _ : state) benchmark::DoNotOptimize(SpeechText(f.ssml, r));
}
BENCHMARK(BM_SpeechTextSsml100Words)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The search alone, in a message without any of the names.
void BM_FindNoMatch100Words(benchmark::State& state) {
  Fixture& f = Get();
  std::string text;
  for (int i = 0; i < kWords; ++i) text += i % 3 ? "platform " : "Saint ";
  for (auto _ : state) benchmark::DoNotOptimize(f.replacer.Find(text));
}
BENCHMARK(BM_FindNoMatch100Words)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

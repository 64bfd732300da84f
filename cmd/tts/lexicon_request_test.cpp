// SPDX-License-Identifier: MIT
// Lexicons and SSML on the real binary: what reaches the engine (the test
// engine records the text it is given), what clients and the log see, a
// broken lexicon at start-up, the audio cache after a lexicon edit, and
// SSML pauses measured on the bundled engine's audio.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/audio_request_fixture.h"
#include "testing/service.h"
#include "testing/wav_reader.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using audiotest::Audio;
using audiotest::AudioRequestTest;
using testing::HttpResponse;
using testing::ReadFile;

constexpr const char* kPlsHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<lexicon version=\"1.0\" xmlns=\"http://www.w3.org/2005/01/pronunciation-lexicon\"\n"
    "         alphabet=\"x-espeak\" xml:lang=\"en\">\n";

std::string Lexeme(const std::vector<std::string>& graphemes, const std::string& pronunciation) {
  std::string text = "  <lexeme>\n";
  for (const auto& g : graphemes) text += "    <grapheme>" + g + "</grapheme>\n";
  return text + "    " + pronunciation + "\n  </lexeme>\n";
}

// Lets a test compare what a client sent with what the engine was given, which the test engine
// writes to text_. The usual order is to write the lexicon files, call UseLexicons, then
// StartRecording, then Spoken.
class LexiconRequestTest : public AudioRequestTest {
 protected:
  // root_ belongs to the base class, so it exists before text_ is built from it.
  LexiconRequestTest() : text_(root_.path() / "engine-text") {}

  // A voice on the test engine with the given lexicon line ("" for none).
  void UseLexicons(const std::string& lexicon_line) {
    // The lexicon line is appended to the keys of the voice, so it must bring its own four spaces
    // of indentation and its line break.
    voices_yaml_ = "voices:\n  - type: english\n    dictionary: en\n    engine: " +
                   testing::EngineDir("test").string() + "\n" + lexicon_line;
  }
  void StartRecording(std::map<std::string, std::string> env = {}, const std::string& extra_config = "") {
    // env is a copy, so the recording path joins the variables a test passes without changing the
    // test's own map.
    env["TTS_TEST_ENGINE_TEXT"] = text_.string();
    Start(std::move(env), extra_config);
  }
  // The text the engine was given for message.
  std::string Spoken(const std::string& message) {
    // Removed first, so that a request which does not reach the engine cannot be judged by the
    // text of the one before it.
    fs::remove(text_);
    const HttpResponse r = Post(Audio{.type = "download", .message = message});
    EXPECT_EQ(r.status, 200) << message;
    return ReadFile(text_);
  }
  fs::path Write(const std::string& name, const std::string& content) {
    const fs::path path = root_.path() / name;
    testing::WriteFile(path, content);
    return path;
  }

  fs::path text_;
};

TEST_F(LexiconRequestTest, AliasesReplaceWholeWordsLongestFirst) {
  const fs::path stations = Write(
      "stations.pls", std::string(kPlsHead) + Lexeme({"Bern"}, "<alias>Bärn</alias>") +
                          Lexeme({"Bern Wankdorf"}, "<alias>Wankdorf station</alias>") +
                          Lexeme({"Zürich HB", "Zurich HB", "ZH"}, "<alias>Zurich main station</alias>") +
                          "</lexicon>\n");
  const fs::path codes = Write("codes.pls", std::string(kPlsHead) + Lexeme({"B12"}, "<alias>B 1 2</alias>") +
                                                Lexeme({"Bern"}, "<alias>not this one</alias>") + "</lexicon>\n");
  // The order of the list matters: both files have an entry for "Bern", and the one from the first
  // file is used.
  UseLexicons("    lexicon: [" + stations.string() + ", " + codes.string() + "]\n");
  StartRecording();
  // Seven graphemes are written but six are counted: "Bern", "Bern Wankdorf", the three spellings
  // of Zurich main station and "B12". The second file's "Bern" is a duplicate and adds nothing.
  EXPECT_TRUE(service_->Stdout().find("Lexicons " + stations.string() + ", " + codes.string() + ": 6 graphemes") !=
              std::string::npos)
      << service_->Stdout();

  struct Case {
    // "Bern Wankdorf" goes to the longer entry although "Bern" matches as well. Two blanks in the
    // message still match the single one in "Zurich HB". "Berner", "B123" and "ZHAW" merely begin
    // with a grapheme and stay.
    std::string message, spoken;
  } cases[] = {
      {"Train to Bern from Gate B12.", "Train to Bärn from Gate B 1 2."},
      {"Bern Wankdorf, then Bern", "Wankdorf station, then Bärn"},
      {"Zürich HB or Zurich  HB or ZH", "Zurich main station or Zurich main station or Zurich main station"},
      {"Berner Bernadette B123 ZHAW", "Berner Bernadette B123 ZHAW"},
      {"Platform 4 <now> & then", "Platform 4 <now> & then"},
  };
  for (const Case& c : cases) EXPECT_EQ(Spoken(c.message), c.spoken) << c.message;

  // The log and the counters keep the client's message; a debug line shows
  // what the engine was given.
  const std::string out = service_->Stdout();
  EXPECT_NE(out.find("Received call of type download (Train to Bern from Gate B12.)"), std::string::npos);
  EXPECT_NE(out.find("Text for the engine: Train to Bärn from Gate B 1 2."), std::string::npos);
  EXPECT_EQ(out.find("Text for the engine: Berner"), std::string::npos) << "nothing replaced, nothing shown";
  EXPECT_TRUE(ScratchEmpty());
}

// Only the text between tags is replaced: "Bern" becomes "Bärn" there, but the same word in an
// alias attribute stays. A message is SSML only with a real speak element, so the last one, which
// opens with a speaker tag, is treated as plain text and not refused.
TEST_F(LexiconRequestTest, SsmlIsCheckedAndReplacedInTextOnly) {
  const fs::path names = Write("names.pls", std::string(kPlsHead) + Lexeme({"AT&amp;T"}, "<alias>A T &amp; T</alias>") +
                                                Lexeme({"Bern"}, "<alias>Bärn</alias>") + "</lexicon>\n");
  UseLexicons("    lexicon: " + names.string() + "\n");
  StartRecording();
  // The "&" of the replacement has to reach the engine as an entity again, or the SSML would no
  // longer be well-formed.
  EXPECT_EQ(Spoken("<speak>Bern <break time=\"1s\"/><sub alias=\"Bern\">BE</sub> AT&amp;T</speak>"),
            "<speak>Bärn <break time=\"1s\"/><sub alias=\"Bern\">BE</sub> A T &amp; T</speak>");
  // With nothing to replace, the message must come through unchanged.
  EXPECT_EQ(Spoken("<speak>Olten <break time=\"1s\"/></speak>"), "<speak>Olten <break time=\"1s\"/></speak>");

  // Malformed SSML: 400, a bad call, neither a scratch file nor the engine.
  for (const std::string message : {"<speak>Bern", "<speak>a</speak><speak>b</speak>", "  <speak><break></speak>",
                                    "<speak>fish &chips</speak>"}) {
    const HttpResponse r = Post(Audio{.type = "download", .message = message});
    EXPECT_EQ(r.status, 400) << message;
    EXPECT_EQ(r.body, "") << message;
  }
  // The two valid messages above account for one run each; the four refused ones add none.
  EXPECT_EQ(EngineWrites(), 2);
  EXPECT_TRUE(ScratchEmpty());
  // The client gets only the status and an empty body, so the log is where the reason and its line
  // can be found.
  EXPECT_NE(service_->Stdout().find("SSML is not well-formed: line 1: "), std::string::npos);
  // Plain text with "<" and "&" is plain text.
  EXPECT_EQ(Spoken("<speaker> & Bern <b>"), "<speaker> & Bärn <b>");
}

TEST_F(LexiconRequestTest, PhonemesGoWhereTheEngineTakesThem) {
  // "Thun" has only phonemes, in the file's default x-espeak; "Biel" has only phonemes in ipa;
  // "Chur" has ipa phonemes and an alias to fall back on.
  const fs::path names =
      Write("names.pls", std::string(kPlsHead) + Lexeme({"Thun"}, "<phoneme>t'u:n</phoneme>") +
                             Lexeme({"Biel"}, "<phoneme alphabet=\"ipa\">biːl</phoneme>") +
                             Lexeme({"Chur"}, "<phoneme alphabet=\"ipa\">kuːr</phoneme><alias>Koor</alias>") +
                             "</lexicon>\n");
  UseLexicons("    lexicon: " + names.string() + "\n");

  // An engine that takes x-espeak: the message becomes SSML.
  StartRecording({{"TTS_TEST_ENGINE_PHONEMES", "x-espeak"}});
  // Phonemes can be given only inside SSML, so the one for "Thun" has the whole plain message
  // wrapped and its "&" escaped. "Biel" stays as written and "Chur" gets its alias, since this
  // engine does not take ipa.
  EXPECT_EQ(Spoken("Thun & Biel, Chur"),
            "<speak><phoneme alphabet=\"x-espeak\" ph=\"t'u:n\">Thun</phoneme> &amp; Biel, Koor</speak>");
  const std::string warning = "lexicon " + names.string() +
                              " line 8: \\\"Biel\\\" left out: it has only phonemes in the alphabet \\\"ipa\\\", "
                              "and the engine takes \\\"x-espeak\\\"";
  EXPECT_NE(service_->Stdout().find(warning), std::string::npos) << service_->Stdout();

  // An engine that takes none: each phoneme-only entry is named at start-up.
  service_.reset();
  StartRecording();
  // No phoneme is usable now, so nothing calls for SSML: the message stays plain and its "&" bare.
  EXPECT_EQ(Spoken("Thun & Biel, Chur"), "Thun & Biel, Koor");
  const std::string out = service_->Stdout();
  for (const std::string entry : {"line 4: \\\"Thun\\\" left out", "line 8: \\\"Biel\\\" left out"}) {
    EXPECT_NE(out.find(entry), std::string::npos) << entry << "\n" << out;
  }
  // "Chur" still works through its alias, so it must not be reported as left out.
  EXPECT_EQ(out.find("\\\"Chur\\\" left out"), std::string::npos);
}

TEST_F(LexiconRequestTest, BrokenLexiconStopsStartUp) {
  const std::string missing = (root_.path() / "missing.pls").string();
  const fs::path bad_xml = Write("bad.pls", std::string(kPlsHead) + "  <lexeme>\n    <grapheme>a</grapheme>\n" +
                                                "    <alias>b</lexeme>\n</lexicon>\n");
  const fs::path no_grapheme =
      Write("empty.pls", std::string(kPlsHead) + "\n  <lexeme>\n    <alias>b</alias>\n  </lexeme>\n</lexicon>\n");
  // Listed ahead of the broken bad.pls below: one broken lexicon stops the start even when another
  // is in order.
  const fs::path good = Write("good.pls", std::string(kPlsHead) + Lexeme({"a"}, "<alias>b</alias>") + "</lexicon>\n");
  // Content that would vanish or come from elsewhere.
  const fs::path entity = Write("entity.pls", "<?xml version=\"1.0\"?>\n<!DOCTYPE lexicon [\n<!ENTITY st \"Saint\">\n]>\n" +
                                                  std::string(kPlsHead).substr(39) + Lexeme({"St"}, "<alias>&st;</alias>") +
                                                  "</lexicon>\n");
  const fs::path xinclude = Write(
      "xinclude.pls", "<lexicon xmlns:xi=\"http://www.w3.org/2001/XInclude\">\n" +
                          Lexeme({"host"}, "<alias><xi:include href=\"/etc/hostname\" parse=\"text\"/></alias>") +
                          "</lexicon>\n");
  const fs::path empty_alias = Write("empty-alias.pls", std::string(kPlsHead) + Lexeme({"Bern"}, "<alias/>") + "</lexicon>\n");
  std::string long_grapheme;
  // Makes one grapheme of 5000 words, far above the 100 that the error names as the limit.
  for (int i = 0; i < 5000; ++i) long_grapheme += "w ";
  const fs::path long_one = Write("long.pls", std::string(kPlsHead) + Lexeme({long_grapheme}, "<alias>b</alias>") + "</lexicon>\n");
  struct Case {
    std::string lexicon_line, error;
  } cases[] = {
      {"    lexicon: " + missing + "\n", "lexicon " + missing + ": open " + missing + ": no such file or directory"},
      {"    lexicon: [" + good.string() + ", " + bad_xml.string() + "]\n",
       "lexicon " + bad_xml.string() + " line 6: Opening and ending tag mismatch: alias line 6 and lexeme"},
      {"    lexicon:\n      - " + no_grapheme.string() + "\n",
       "lexicon " + no_grapheme.string() + " line 5: <lexeme> has no <grapheme>"},
      {"    lexicon: " + entity.string() + "\n", "lexicon " + entity.string() + " line 3: <!ENTITY st> (entities are not read)"},
      {"    lexicon: " + xinclude.string() + "\n",
       "lexicon " + xinclude.string() + " line 4: <include> of XInclude (other files are not read)"},
      {"    lexicon: " + empty_alias.string() + "\n", "lexicon " + empty_alias.string() + " line 6: <alias> is empty"},
      {"    lexicon: " + long_one.string() + "\n",
       "lexicon " + long_one.string() + " line 5: <grapheme> is longer than 100 words"},
  };
  for (const Case& c : cases) {
    UseLexicons(c.lexicon_line);
    testing::ServiceOptions options;
    options.config_yaml = testing::ConfigYaml(testing::FreePort());
    options.voices_yaml = voices_yaml_;
    // Built here and not through the fixture's Start, because this process is meant to end on its
    // own; Wait gives its exit status.
    testing::Service service(std::move(options));
    EXPECT_EQ(service.Wait(), 1) << c.lexicon_line;
    // Both streams are searched, so the check does not depend on which of them carries the error.
    const std::string out = service.Stdout() + service.Stderr();
    EXPECT_NE(out.find(c.error), std::string::npos) << c.error << "\n" << out;
  }
}

// The number of engine runs tells a cached answer from a new one: a hit leaves EngineWrites as it
// was.
TEST_F(LexiconRequestTest, EditingALexiconMissesTheCache) {
  // All restarts share this directory; with a fresh one each start would miss, whatever the
  // lexicon.
  const std::string cache = "cache:\n  directory: " + (root_.path() / "cache").string() + "\n";
  const fs::path names = Write("names.pls", std::string(kPlsHead) + Lexeme({"Bern"}, "<alias>Bärn</alias>") + "</lexicon>\n");
  UseLexicons("    lexicon: " + names.string() + "\n");
  // The same request is sent throughout, so a miss after an edit can only come from the lexicon.
  const Audio audio{.type = "download", .message = "Next stop Bern"};

  StartRecording({}, cache);
  ASSERT_EQ(Post(audio).status, 200);
  ASSERT_EQ(Post(audio).status, 200);
  EXPECT_EQ(EngineWrites(), 1);
  // A restart with the same lexicon keeps the entry, also when the file was
  // written anew with the same content: the key holds the content's digest.
  service_.reset();
  fs::remove(names);
  Write("names.pls", std::string(kPlsHead) + Lexeme({"Bern"}, "<alias>Bärn</alias>") + "</lexicon>\n");
  StartRecording({}, cache);
  ASSERT_EQ(Post(audio).status, 200);
  EXPECT_EQ(EngineWrites(), 1);
  // Any edit is a new key, also one that leaves this message's text as it was.
  struct Edit {
    // The first edit adds "Thun", which the message does not contain: the spoken text stays "Next
    // stop Bärn", and still a new run is wanted. The second changes the alias that is in use.
    std::string lexemes, spoken;
  } edits[] = {
      {Lexeme({"Bern"}, "<alias>Bärn</alias>") + Lexeme({"Thun"}, "<alias>Toon</alias>"), "Next stop Bärn"},
      {Lexeme({"Bern"}, "<alias>Berne</alias>"), "Next stop Berne"},
  };
  // Starts from the one run made so far. Each edit must add exactly one, which gives 2 and then 3.
  int writes = 1;
  for (const Edit& e : edits) {
    service_.reset();
    Write("names.pls", std::string(kPlsHead) + e.lexemes + "</lexicon>\n");
    StartRecording({}, cache);
    // Without this, a wrong hit would leave the older recording in place, and for the first edit
    // that text would even be the expected one.
    fs::remove(text_);
    ASSERT_EQ(Post(audio).status, 200);
    EXPECT_EQ(EngineWrites(), ++writes) << e.spoken;
    EXPECT_EQ(ReadFile(text_), e.spoken);
  }
}

// The bundled engine: a break makes the audio longer by its time.
TEST_F(LexiconRequestTest, SsmlBreaksLengthenTheAudio) {
  // This test measures sound, so it replaces the test engine with the bundled one and starts
  // without a recording path.
  voices_yaml_ = testing::VoicesYaml(testing::EngineDir("speech"));
  Start();
  auto seconds = [&](const std::string& message) {
    const HttpResponse r = Post(Audio{.type = "download", .message = message});
    EXPECT_EQ(r.status, 200) << message;
    const fs::path wav = root_.path() / "answer.wav";
    testing::WriteFile(wav, r.body);
    const auto f = testing::ReadWav(wav);
    EXPECT_TRUE(f) << message;
    // An unreadable file has already failed the check above; 0.0 merely gives the lambda a value
    // to return.
    return f ? f->Seconds() : 0.0;
  };
  // Between words: after a full stop or a comma the break stands in for
  // the pause espeak-ng makes there.
  const double plain = seconds("<speak>Platform four doors closing.</speak>");
  // Stops the test if the plain sentence gave hardly any audio, as the differences taken from it
  // below would then mean nothing.
  ASSERT_GT(plain, 1.0);
  struct Case {
    std::string time;
    double seconds;
  } cases[] = {{"2s", 2.0}, {"1500ms", 1.5}, {"0.5s", 0.5}};
  for (const Case& c : cases) {
    const double with_break =
        seconds("<speak>Platform four <break time=\"" + c.time + "\"/>doors closing.</speak>");
    // Only the difference is judged, so the length of the spoken words drops out. For "0.5s" the
    // audio may grow by 0.35 to 0.65 seconds; the rows also cover both units, seconds and
    // milliseconds.
    EXPECT_NEAR(with_break - plain, c.seconds, 0.15) << c.time;
  }
  // A plain message that merely looks like markup is not SSML.
  EXPECT_GT(seconds("Platform four <break time=\"2s\"/>doors closing."), plain + 0.5);
}

}  // namespace
}  // namespace tts

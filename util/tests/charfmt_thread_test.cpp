// Character formats used from several threads at once: the registries are built once and a
// table is read once, however many threads need it first.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "chartables.h"
#include "qstest.h"

namespace {

constexpr int kThreads = 8;

// Runs body on kThreads threads released together.
template <typename Body>
void run_together(Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&go, &body] {
      while (!go.load()) std::this_thread::yield();
      body();
    });
  }
  go = true;
  for (auto &t : threads) t.join();
}

class CharFmtThreadTest : public qstest::QsTest {};

TEST_F(CharFmtThreadTest, RegistriesAndTablesAreMadeOnceUnderConcurrentFirstUse) {
  ASSERT_EQ(TutInitThreads(), T_TRUE);
  std::atomic<int> wrong{0};
  run_together([&wrong] {
    for (int i = 0; i < 100; ++i) {
      if (TutCharFormatLookup("ibm500") != 500 || TutCharFormatDriverLookup(437, 37) == nullptr ||
          TutGetCharFormat() != 437)
        ++wrong;
    }
  });
  EXPECT_EQ(wrong.load(), 0);

  // The warning about the entry past 255 shows how often the table was read.
  qstest::CharTableHome home(path("qshome"));
  home.install({25004});
  auto entries = qstest::iconv_table(437);
  entries.push_back({0x141, 'x'});
  qstest::write_char_table(home.path("cp00437.bin"), "CP00437\n", entries);
  std::string text;
  for (int b = 1; b < 128; ++b) text.push_back(static_cast<char>(b));
  text += "\x82\x9C";
  qstest::OutputCapture out;
  run_together([&] {
    for (int i = 0; i < 50; ++i) {
      T_STR result = nullptr;
      if (!TutConvertStr(text.c_str(), 437, &result, 25004)) {
        ++wrong;
        continue;
      }
      if (std::string(result) != text.substr(0, 127) + "\xE9\xA3") ++wrong;
      T_FREE(result, "OutBuf");
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  std::string all = out.text();
  size_t count = 0;
  for (size_t at = all.find("skipped entries"); at != std::string::npos; at = all.find("skipped entries", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << all;
}

}  // namespace

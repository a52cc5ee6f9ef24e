// The command interpreter used from several threads at once: the registry is built once, and
// aliases, history and feedback stay consistent.
#include <atomic>
#include <string>
#include <vector>

#include "qstest.h"

namespace {

class CommandThreadTest : public qstest::QsTest {};

std::atomic<int> g_runs{0};
void parse_count(T_LEXER) { ++g_runs; }

struct Work {
  int id;
  std::atomic<bool> *go;
};

T_PTR worker(T_PTR arg) {
  auto *w = static_cast<Work *>(arg);
  while (!w->go->load()) {
  }
  std::string alias = "a" + std::to_string(w->id);
  for (int i = 0; i < 200; ++i) {
    TutCommandParseStr(("alias " + alias + " count; " + alias + "; unalias " + alias).c_str());
    TutCommandParseTypedStr("count; alias shared count; shared");
    TutCommandRecordString("count");
  }
  return nullptr;
}

int discard(const char *, va_list) { return 0; }

TEST_F(CommandThreadTest, ManyThreadsRunCommands) {
  ASSERT_TRUE(TutInitThreads());
  TutSetOutputFunc(discard);
  std::atomic<bool> go{false};
  std::vector<Work> work;
  for (int i = 0; i < 4; ++i) work.push_back({i, &go});
  std::vector<T_THREAD> threads;
  for (auto &w : work) threads.push_back(TutThreadCreate(worker, &w));
  // The first use of the registry races with the workers' first commands.
  go = true;
  ASSERT_NE(TutCommandCreate("count", parse_count), nullptr);
  for (T_THREAD t : threads) EXPECT_TRUE(TutThreadWait(t, nullptr));
  TutSetOutputFunc(vprintf);
  // Each worker's alias ran once per round; "count" and "shared" ran in every round once the
  // command existed.
  EXPECT_GT(g_runs.load(), 0);
  EXPECT_LE(g_runs.load(), 4 * 200 * 3);
  qstest::OutputCapture out;
  TutCommandParseStr("alias a0; alias shared");
  EXPECT_EQ(out.text(), "alias: <a0> not found\ncount\n");
}

}  // namespace

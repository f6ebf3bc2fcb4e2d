// The print ledger on its own: what survives a restart and a kill, a torn last record, damaged
// files set aside, and the bounds of age and size.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/agent/ledger/ledger.h"
#include "tests/agent/agent_process.h"

namespace orvanta::agent::ledger {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using namespace std::chrono_literals;

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'800'000'000));

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

std::string Header(std::int64_t unsureUntil = 0) {
  return "orvanta-agent ledger 1 unsure-until=" + std::to_string(unsureUntil) + "\n";
}

std::vector<std::string> SetAsideFiles(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    if (e.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

TEST(Ledger, RecordsSurviveAReopenAndAKill) {
  TempDir dir;
  const std::string path = dir.Path() + "/agent.ledger";
  {
    auto opened = Ledger::Open(path, kNow);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->SetAside.empty());
    Ledger& l = opened->Book;
    EXPECT_TRUE(l.Complete(kNow));  // a new ledger knows it printed nothing
    EXPECT_FALSE(l.Find("t-1", kNow));
    ASSERT_TRUE(l.Note("t-1", 0, Mark::kPartial, kNow));
    ASSERT_TRUE(l.Note("t-1", 0, Mark::kPrinted, kNow + 1s));  // the latest record wins
    ASSERT_TRUE(l.Note("t 2%\n\xc3\xa9", 3, Mark::kPrinted, kNow));  // IDs with blanks, escapes, UTF-8
    ASSERT_TRUE(l.Note("t-3", 1, Mark::kPartial, kNow));
  }
  // A record is synced once Note returns: a child killed right after it loses nothing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto opened = Ledger::Open(path, kNow);
    if (opened && opened->Book.Note("t-killed", 0, Mark::kPrinted, kNow)) ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not get to its kill";

  auto opened = Ledger::Open(path, kNow + 2s);
  ASSERT_TRUE(opened) << opened.error();
  Ledger& l = opened->Book;
  EXPECT_EQ(l.Size(), 4u);
  struct Case {
    const char* id;
    std::uint32_t round;
    Mark state;
  } cases[] = {{"t-1", 0, Mark::kPrinted}, {"t 2%\n\xc3\xa9", 3, Mark::kPrinted}, {"t-3", 1, Mark::kPartial},
               {"t-killed", 0, Mark::kPrinted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = l.Find(c.id, kNow + 2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Round, c.round);
    EXPECT_EQ(r->State, c.state);
  }
  EXPECT_FALSE(l.Find("t-2", kNow));
  EXPECT_TRUE(SetAsideFiles(dir).empty());
}

// A process killed while appending leaves a last line without its line feed: that record was never
// acknowledged, so it is dropped quietly, and the file is whole again for the records after it.
TEST(Ledger, ATornLastRecordIsDroppedWithoutSettingTheFileAside) {
  TempDir dir;
  const std::string path = dir.Path() + "/agent.ledger";
  {
    auto opened = Ledger::Open(path, kNow);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->Book.Note("t-1", 0, Mark::kPrinted, kNow));
  }
  Append(path, "1800000000 0 p t-to");
  {
    auto opened = Ledger::Open(path, kNow);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->SetAside.empty());
    EXPECT_TRUE(opened->Book.Find("t-1", kNow));
    EXPECT_FALSE(opened->Book.Find("t-to", kNow));
    ASSERT_TRUE(opened->Book.Note("t-2", 0, Mark::kPrinted, kNow));
  }
  auto opened = Ledger::Open(path, kNow);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->SetAside.empty());
  EXPECT_EQ(opened->Book.Size(), 2u);
  EXPECT_TRUE(opened->Book.Find("t-2", kNow));
}

TEST(Ledger, ADamagedFileIsSetAsideAndANewOneStartedThatCannotVouchForThePast) {
  struct Case {
    const char* name;
    std::string content;
    const char* why;
  } cases[] = {
      {"no header", "1800000000 0 p t-1\n", "line 1: not a ledger header"},
      {"another file", std::string("\x7f" "ELF\x02\x01\x01\n\x00\x00", 10), "line 1: not a ledger header"},
      {"a bad line in the middle", Header() + "1800000000 0 p t-1\nhello\n1800000000 0 p t-2\n", "line 3: bad time"},
      {"a bad mark", Header() + "1800000000 0 x t-1\n", "line 2: bad mark"},
      {"a bad escape", Header() + "1800000000 0 p t%G1\n", "line 2: bad task id"},
      {"a missing id", Header() + "1800000000 0 p \n", "line 2: bad task id"},
      {"a negative round", Header() + "1800000000 -1 p t-1\n", "line 2: bad replay round"},
      {"a line too long to be a record", Header() + std::string(100'000, 'a') + "\n", "line 2: too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Write("agent.ledger", c.content);
    auto opened = Ledger::Open(path, kNow);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_THAT(opened->SetAside, StartsWith("ledger " + path + " is damaged (" + c.why + "): set aside as " + path +
                                             ".damaged-20270115T080000Z, starting a new one"));
    // The damaged file is kept as it was, for a look by hand.
    auto aside = SetAsideFiles(dir);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(Slurp(aside[0]), c.content);
    Ledger& l = opened->Book;
    EXPECT_EQ(l.Size(), 0u);
    EXPECT_FALSE(l.Find("t-1", kNow));
    // What the lost records said is unknown for as long as they would have been kept.
    EXPECT_FALSE(l.Complete(kNow));
    EXPECT_FALSE(l.Complete(kNow + Ledger::kKeep - 1s));
    EXPECT_TRUE(l.Complete(kNow + Ledger::kKeep));
    ASSERT_TRUE(l.Note("t-9", 0, Mark::kPrinted, kNow));
    // The new file is sound, and still cannot vouch for the past after a restart.
    auto again = Ledger::Open(path, kNow + 1s);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->SetAside.empty());
    EXPECT_TRUE(again->Book.Find("t-9", kNow + 1s));
    EXPECT_FALSE(again->Book.Complete(kNow + 1s));
  }
}

TEST(Ledger, AFileThatCannotBeOpenedIsAnErrorNotACrash) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.Path() + "/a-folder").c_str(), 0700), 0);
  for (const std::string& path : {dir.Path() + "/a-folder", dir.Path() + "/missing-folder/agent.ledger"}) {
    SCOPED_TRACE(path);
    auto opened = Ledger::Open(path, kNow);
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error(), HasSubstr(path));
  }
}

TEST(Ledger, RecordsOlderThanAWeekOrBeyondTheLimitAreDropped) {
  TempDir dir;
  const std::int64_t now = 1'800'000'000;
  std::string content = Header();
  // Oldest first: two expired records, then one more than the limit of fresh ones.
  content += std::to_string(now - 8 * 86400) + " 0 p expired-1\n";
  content += std::to_string(now - 7 * 86400 - 1) + " 0 p expired-2\n";
  const std::size_t fresh = Ledger::kMaxRecords + 1;
  for (std::size_t i = 0; i < fresh; ++i) {
    content += std::to_string(now - 86400 + static_cast<std::int64_t>(i / 1000)) + " 0 p task-" + std::to_string(i) + "\n";
  }
  const std::string path = dir.Write("agent.ledger", content);
  auto opened = Ledger::Open(path, kNow);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->SetAside.empty());
  Ledger& l = opened->Book;
  EXPECT_LE(l.Size(), Ledger::kMaxRecords);
  EXPECT_GE(l.Size(), Ledger::kMaxRecords - Ledger::kMaxRecords / 50);
  EXPECT_FALSE(l.Find("expired-1", kNow));
  EXPECT_FALSE(l.Find("expired-2", kNow));
  EXPECT_FALSE(l.Find("task-0", kNow));  // the oldest of the fresh ones went
  EXPECT_TRUE(l.Find("task-" + std::to_string(fresh - 1), kNow));
  // The file was rewritten to what is held.
  auto again = Ledger::Open(path, kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Book.Size(), l.Size());
  EXPECT_LT(Slurp(path).size(), content.size());

  // A record that ages past a week while the ledger is open no longer counts.
  ASSERT_TRUE(l.Note("aging", 0, Mark::kPrinted, kNow));
  EXPECT_TRUE(l.Find("aging", kNow + Ledger::kKeep));
  EXPECT_FALSE(l.Find("aging", kNow + Ledger::kKeep + 1s));
}

TEST(Ledger, TheDefaultFileIsNamedAfterTheAgent) {
  EXPECT_EQ(DefaultPath("front"), "orvanta-agent-front.ledger");
  EXPECT_EQ(DefaultPath("bar/2"), "orvanta-agent-bar_2.ledger");
}

}  // namespace
}  // namespace orvanta::agent::ledger

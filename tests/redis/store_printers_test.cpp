// The store's connection and its printer registry.

#include "tests/redis/store_fixture.h"

namespace orvanta::redis {
namespace {

// New only reads the URL and does not connect: a malformed one fails here, while an unreachable
// server goes unnoticed until the first command.
TEST_F(StoreTest, NewRejectsABadURLAndSendsNothing) {
  auto bad = Client::New(io_.get_executor(), "http://[::1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("parse redis url: ")) << bad.error().Message();
  // The parser's error is kept as the cause, and the message is a prefix followed by the cause's
  // own text.
  ASSERT_NE(bad.error().Cause(), nullptr);
  EXPECT_EQ(bad.error().Message(), "parse redis url: " + bad.error().Cause()->Message());

  // Nothing listens on port 1: only the first command finds out.
  auto unreachable = Client::New(io_.get_executor(), "redis://127.0.0.1:1/0");
  ASSERT_TRUE(unreachable.has_value());
  EXPECT_FALSE(Run((*unreachable)->Ping(ctx_)).has_value());
  (*unreachable)->Close();

  EXPECT_TRUE(Run(client_->Ping(ctx_)).has_value());
}

// A backup is kept by a registration that names none (the order database's poller registers its
// printers on every row), and removed by one that names "".
TEST_F(StoreTest, ARegistrationSetsKeepsOrRemovesTheBackup) {
  // Gives "?" when the listing fails or does not hold exactly one printer, so that such a result
  // is not mistaken for "", which stands for no backup.
  auto backupOf = [&] {
    auto printers = Run(client_->ListPrinters(ctx_, "1", "101"));
    return printers && printers->size() == 1 ? (*printers)[0].BackupPrinterID : std::string("?");
  };
  ASSERT_TRUE(Run(client_->RegisterPrinter(ctx_, {"1", "101", "7", "Kitchen", "general", "bar"})).has_value());
  EXPECT_EQ(backupOf(), "bar");
  // Printers with a backup are also members of a set, as restaurant, branch and printer joined by
  // tabs. The set must change together with the printer's hash.
  EXPECT_EQ(Int({"SISMEMBER", backupPrintersKey(), "1\t101\t7"}), 1);
  // std::nullopt leaves the backup alone although the role changes in the same call; only the
  // empty text two lines below removes it.
  ASSERT_TRUE(Run(client_->RegisterPrinter(ctx_, {"1", "101", "7", "Kitchen", "external", std::nullopt})).has_value());
  EXPECT_EQ(backupOf(), "bar");
  ASSERT_TRUE(Run(client_->RegisterPrinter(ctx_, {"1", "101", "7", "Kitchen", "general", ""})).has_value());
  EXPECT_EQ(backupOf(), "");
  // Removing the backup takes the member out of the set too; otherwise the set would go on naming
  // a printer without one.
  EXPECT_EQ(Int({"SISMEMBER", backupPrintersKey(), "1\t101\t7"}), 0);
}

TEST_F(StoreTest, RegisteringAgainOverwritesThePrinter) {
  ASSERT_TRUE(Run(client_->RegisterPrinter(ctx_, {"1", "101", "7", "Kitchen", "general", std::nullopt})).has_value());
  const std::string firstTime = Hash(printerKey("1", "101", "7"))["updated_at_utc"];
  // Without this pause both registrations could carry the same time, and the check that it moved
  // on would fail by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(Run(client_->RegisterPrinter(ctx_, {"1", "101", "7", "Bar", "external", std::nullopt})).has_value());

  // The branch's printers are a set, so registering the same id again adds no second member.
  EXPECT_EQ(Int({"SCARD", printersSetKey("1", "101")}), 1);
  auto printers = Run(client_->ListPrinters(ctx_, "1", "101"));
  ASSERT_TRUE(printers.has_value());
  ASSERT_EQ(printers->size(), 1u);
  const types::Printer& p = (*printers)[0];
  EXPECT_EQ(p.RestaurantID, "1");
  EXPECT_EQ(p.BranchID, "101");
  EXPECT_EQ(p.PrinterID, "7");
  EXPECT_EQ(p.Name, "Bar");
  EXPECT_EQ(p.Role, "external");
  const std::string secondTime = Hash(printerKey("1", "101", "7"))["updated_at_utc"];
  EXPECT_NE(secondTime, firstTime);
  EXPECT_TRUE(secondTime.ends_with("Z"));
  EXPECT_EQ(platform::FormatRFC3339(p.UpdatedAtUTC), secondTime);
}

TEST_F(StoreTest, RegistrationStoresEmptyTextsAndKeepsBranchesApart) {
  ASSERT_TRUE(Run(client_->RegisterPrinter(ctx_, {"1", "101", "7", "", "", std::nullopt})).has_value());
  ASSERT_TRUE(Run(client_->RegisterPrinter(ctx_, {"1", "102", "7", "Other", "general", std::nullopt})).has_value());
  Fields stored = Hash(printerKey("1", "101", "7"));
  // Empty texts are written like others and not left out, so the hash has its six fields even with
  // no name and no role.
  EXPECT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored["name"], "");
  EXPECT_EQ(stored["role"], "");
  auto b101 = Run(client_->ListPrinters(ctx_, "1", "101"));
  // Both branches have a printer "7"; each listing must find its own.
  auto b102 = Run(client_->ListPrinters(ctx_, "1", "102"));
  ASSERT_EQ(b101->size(), 1u);
  ASSERT_EQ(b102->size(), 1u);
  EXPECT_EQ((*b101)[0].Name, "");
  EXPECT_EQ((*b102)[0].Name, "Other");
}

TEST_F(StoreTest, ListingSkipsMissingHashesAndEmptyBranches) {
  auto none = Run(client_->ListPrinters(ctx_, "1", "999"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(Run(client_->RegisterPrinter(ctx_, {"1", "101", "7", "Kitchen", "general", std::nullopt})).has_value());
  // A member of the set with no hash behind it. The listing passes over it instead of failing or
  // giving a printer with empty fields.
  Raw({"SADD", printersSetKey("1", "101"), "ghost"});
  auto printers = Run(client_->ListPrinters(ctx_, "1", "101"));
  ASSERT_TRUE(printers.has_value());
  ASSERT_EQ(printers->size(), 1u);
  EXPECT_EQ((*printers)[0].PrinterID, "7");

  // Only the set's failure is reported.
  Raw({"SET", printersSetKey("1", "102"), "x"});
  EXPECT_FALSE(Run(client_->ListPrinters(ctx_, "1", "102")).has_value());
}

TEST_F(StoreTest, AColonInsideAnIDMeetsAnotherBranchsKeys) {
  // Restaurant "a:b" with branch "c" and restaurant "a" with branch "b:c" share their keys; the listed
  // fields come from the hash, not from the arguments.
  ASSERT_TRUE(Run(client_->RegisterPrinter(ctx_, {"a:b", "c", "p", "Colon", "general", std::nullopt})).has_value());
  // Joined with colons, both pairs come to "a:b:c", so this listing finds the printer registered
  // under the other pair.
  auto printers = Run(client_->ListPrinters(ctx_, "a", "b:c"));
  ASSERT_TRUE(printers.has_value());
  ASSERT_EQ(printers->size(), 1u);
  EXPECT_EQ((*printers)[0].RestaurantID, "a:b");
  EXPECT_EQ((*printers)[0].BranchID, "c");
}

TEST_F(StoreTest, RegistrationReportsAFailureInsideTheTransaction) {
  Raw({"SET", printersSetKey("1", "101"), "not a set"});
  // A transaction as a whole succeeds even when one of its commands fails, so the store has to
  // look at the reply of each command to notice the WRONGTYPE.
  auto st = Run(client_->RegisterPrinter(ctx_, {"1", "101", "7", "Kitchen", "general", std::nullopt}));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("WRONGTYPE")) << st.error().Message();
  // The other command of the transaction is not undone.
  EXPECT_EQ(Hash(printerKey("1", "101", "7"))["name"], "Kitchen");
}

// The paused server does not answer, so only the 100ms deadline can end the call, and the caller
// must get the context's error and not one about the connection.
TEST_F(StoreTest, OperationsGiveTheContextsError) {
  testing::RedisServer::Shared().Pause();
  auto deadline = platform::WithTimeout(ctx_, std::chrono::milliseconds(100));
  auto st = Run(client_->RegisterPrinter(deadline, {"1", "101", "7", "Kitchen", "general", std::nullopt}));
  // Resumed before the first assertion: an ASSERT that fails leaves the test at once, and the
  // shared server would stay paused.
  testing::RedisServer::Shared().Resume();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(platform::kDeadlineExceeded)) << st.error().Message();
}

}  // namespace
}  // namespace orvanta::redis

// The conditions that need no other program, and how they are printed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/message_loop.h"
#include "kestle/http/testing/scripted_transport.h"
#include "pelmorctl/account.h"
#include "pelmorctl/cloud_checks.h"
#include "pelmorctl/file_access.h"
#include "pelmorctl/local_checks.h"
#include "pelmorctl/report.h"

namespace pelmorctl {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

std::string AdviseToGiveTo(const std::string& user, const std::string& path) {
  return "run 'chown " + user + " " + path + " && chmod 0400 " + path + "'";
}

class LocalChecksTest : public testing::Test {
 protected:
  LocalChecksTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ctl.XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
  }
  ~LocalChecksTest() override { std::filesystem::remove_all(folder_); }

  [[nodiscard]] std::string Put(const std::string& text) const {
    std::ofstream(folder_ + "/file") << text;
    return folder_ + "/file";
  }

  [[nodiscard]] std::string PutWithMode(mode_t mode) const {
    std::string path = Put("PELMOR_CLIENT_SECRET=hunter2\n");
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  std::string folder_;
  const Account us_{geteuid(), {}, "us", "us"};
  const Account other_{geteuid() + 1, {}, "other, the daemon's user", "other"};
};

TEST_F(LocalChecksTest, AReleaseFileMustExistAndBeWellFormed) {
  EXPECT_TRUE(CheckReleaseFile(Put("A=1\n"), us_).passed);
  EXPECT_THAT(CheckReleaseFile(Put("A=1\nno pair\n"), us_).finding,
              EndsWith("file:2: not KEY=VALUE"));
  EXPECT_THAT(CheckReleaseFile(folder_ + "/absent", us_).finding,
              EndsWith("absent: there is no such file"));
  EXPECT_THAT(CheckReleaseFile(folder_, us_).finding, HasSubstr("not a regular file"));
}

TEST_F(LocalChecksTest, AFileThatTheDaemonWouldNotReadIsNotRead) {
  const std::string pipe = folder_ + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string large = Put(std::string(base::kMaxFileBytes + 1, '#'));
  const struct {
    std::string path;
    const char* why;
  } kCases[] = {{pipe, "it is not a regular file"},
                {"/dev/zero", "it is not a regular file"},
                {large, "it is larger than 1048576 bytes"}};
  for (const auto& test : kCases) {
    EXPECT_EQ(CheckReleaseFile(test.path, us_).finding, test.path + ": " + test.why);
    EXPECT_EQ(CheckRefreshToken(test.path, us_, "").finding,
              "unknown: " + test.path + ": " + test.why);
    const ConfigFile file = ReadConfigFile(test.path);
    ASSERT_FALSE(file.text);
    EXPECT_EQ(file.text.reason(), test.why);
  }
}

TEST_F(LocalChecksTest, ARefreshTokenMustExistAndNotBeEmpty) {
  EXPECT_TRUE(CheckRefreshToken(Put("token"), us_, "").passed);
  EXPECT_THAT(CheckRefreshToken(Put(""), us_, "").finding, HasSubstr("is empty"));
  const Condition absent = CheckRefreshToken(folder_ + "/absent", us_, "get one");
  EXPECT_THAT(absent.finding, HasSubstr("no refresh token"));
  EXPECT_EQ(absent.advice, "get one");
  EXPECT_THAT(CheckRefreshToken(folder_, us_, "").finding, HasSubstr("unknown: "));
  for (const Condition& condition :
       {CheckRefreshToken(Put("token"), us_, ""), CheckRefreshToken(Put("to\nken"), us_, "")})
    EXPECT_EQ(condition.finding.find("to\nken"), std::string::npos);
}

TEST_F(LocalChecksTest, TheStartTimeFolderMustBeWritable) {
  EXPECT_EQ(CheckStartTimeFolder(folder_, us_).finding, folder_ + " is writable (checked for us)");
  EXPECT_TRUE(CheckStartTimeFolder(folder_, us_).passed);
  EXPECT_THAT(CheckStartTimeFolder(folder_ + "/absent", us_).finding,
              HasSubstr("there is no such folder (checked for us)"));
  EXPECT_THAT(CheckStartTimeFolder(Put(""), us_).finding, HasSubstr("it is not a folder"));
}

TEST_F(LocalChecksTest, AnotherUsersRightsFollowFromTheModes) {
  chmod(folder_.c_str(), 0777);
  EXPECT_TRUE(CheckStartTimeFolder(folder_, other_).passed);
  chmod(folder_.c_str(), 0755);
  const Condition failed = CheckStartTimeFolder(folder_, other_);
  EXPECT_FALSE(failed.passed);
  EXPECT_THAT(failed.finding, HasSubstr("the owner and mode of " + folder_ + " forbid it"));
  std::filesystem::create_directory(folder_ + "/below");
  chmod((folder_ + "/below").c_str(), 0777);
  chmod(folder_.c_str(), 0700);
  EXPECT_THAT(CheckStartTimeFolder(folder_ + "/below", other_).finding,
              HasSubstr("the owner and mode of " + folder_ + " forbid it"));
}

TEST_F(LocalChecksTest, AFileThatTheDaemonCannotReadIsReportedWithTheRemedy) {
  chmod(folder_.c_str(), 0755);
  const std::string path = PutWithMode(0600);
  const FileAccess secret = JudgeAccess(path, Content::kSecret, other_);
  EXPECT_EQ(secret.refusal, "the daemon can't read it: the owner and mode of " + path +
                                " forbid it (checked for other, the daemon's user)");
  EXPECT_EQ(secret.remedy, AdviseToGiveTo("other", path));
  EXPECT_EQ(secret.exposure, "");
  EXPECT_EQ(JudgeAccess(path, Content::kPublic, other_).remedy, "run 'chmod a+r " + path + "'");
  EXPECT_EQ(JudgeAccess(path, Content::kSecret, us_).refusal, "");
}

TEST_F(LocalChecksTest, TheFoldersAboveTheTargetOfALinkAreChecked) {
  chmod(folder_.c_str(), 0755);
  std::filesystem::create_directory(folder_ + "/below");
  std::filesystem::rename(PutWithMode(0444), folder_ + "/below/file");
  std::filesystem::create_symlink("below/file", folder_ + "/link");
  EXPECT_EQ(JudgeAccess(folder_ + "/link", Content::kPublic, other_).refusal, "");
  chmod((folder_ + "/below").c_str(), 0700);
  for (const char* const name : {"/link", "/below/file"}) {
    const FileAccess access = JudgeAccess(folder_ + name, Content::kSecret, other_);
    EXPECT_THAT(access.refusal, HasSubstr("the owner and mode of " + folder_ + "/below forbid it"))
        << name;
    EXPECT_EQ(access.remedy,
              "let other search the folder " + folder_ + "/below (chmod a+x, or chown)");
  }
}

TEST_F(LocalChecksTest, TheDaemonMayReadThroughItsGroups) {
  chmod(folder_.c_str(), 0755);
  const std::string path = PutWithMode(0440);
  struct stat file {};
  ASSERT_EQ(stat(path.c_str(), &file), 0);
  Account member = other_;
  member.groups = {file.st_gid};
  EXPECT_NE(JudgeAccess(path, Content::kSecret, other_).refusal, "");
  EXPECT_EQ(JudgeAccess(path, Content::kSecret, member).refusal, "");
}

TEST_F(LocalChecksTest, OnlyASecretIsExposedByOtherReaders) {
  chmod(folder_.c_str(), 0755);
  for (const mode_t mode : {0644, 0604, 0404}) {
    const std::string path = PutWithMode(mode);
    EXPECT_EQ(JudgeAccess(path, Content::kSecret, us_).exposure,
              "it contains a secret, and every local user can read it");
    EXPECT_EQ(JudgeAccess(path, Content::kSecret, us_).remedy, AdviseToGiveTo("us", path));
    EXPECT_EQ(JudgeAccess(path, Content::kPublic, us_).exposure, "");
  }
  for (const mode_t mode : {0600, 0400})
    EXPECT_EQ(JudgeAccess(PutWithMode(mode), Content::kSecret, us_).exposure, "");
  const std::string path = PutWithMode(0644);
  chmod(folder_.c_str(), 0700);
  EXPECT_EQ(JudgeAccess(path, Content::kSecret, us_).exposure, "")
      << "no other user can search the folder";
}

TEST_F(LocalChecksTest, AGroupOtherThanRootsExposesASecret) {
  constexpr gid_t kNamelessGroup = 54321;
  chmod(folder_.c_str(), 0755);
  const std::string path = PutWithMode(0440);
  if (getegid() == 0) {
    EXPECT_EQ(DescribeOtherReaders(path), "");
    if (chown(path.c_str(), geteuid(), kNamelessGroup) != 0)
      GTEST_SKIP() << "this root may not change the group of a file";
    EXPECT_EQ(DescribeOtherReaders(path), "every member of the group 54321");
  }
  EXPECT_THAT(DescribeOtherReaders(path), testing::StartsWith("every member of the group "));
  chmod(path.c_str(), 0400);
  EXPECT_EQ(DescribeOtherReaders(path), "");
}

TEST_F(LocalChecksTest, AConfigurationFileThatTheDaemonCannotReadIsNotRead) {
  chmod(folder_.c_str(), 0755);
  const std::string path = PutWithMode(0600);
  const ConfigFile refused = ReadConfigFile(path, other_);
  EXPECT_TRUE(refused.exists);
  ASSERT_FALSE(refused.text);
  EXPECT_THAT(refused.text.reason(), HasSubstr("the daemon can't read it: "));
  EXPECT_THAT(refused.text.reason(), EndsWith("; " + AdviseToGiveTo("other", path)));
  EXPECT_TRUE(ReadConfigFile(path, us_).text);
  EXPECT_TRUE(ReadConfigFile(path).text) << "it is not the daemon's own file";
  EXPECT_FALSE(ReadConfigFile(folder_ + "/absent", other_).exists);
  EXPECT_EQ(ReadConfigFile(folder_, other_).text.reason(), "it is not a regular file");
}

TEST_F(LocalChecksTest, AReleaseFileOrATokenThatTheDaemonCannotReadFails) {
  chmod(folder_.c_str(), 0755);
  const std::string path = PutWithMode(0600);
  const Condition release = CheckReleaseFile(path, other_);
  EXPECT_FALSE(release.passed);
  EXPECT_THAT(release.finding, HasSubstr("the daemon can't read it"));
  EXPECT_THAT(release.advice, testing::StartsWith("run 'chmod a+r " + path + "'; "));
  const Condition token = CheckRefreshToken(path, other_, "get one");
  EXPECT_FALSE(token.passed);
  EXPECT_THAT(token.finding, HasSubstr("the daemon can't read it"));
  EXPECT_THAT(token.advice, testing::StartsWith(AdviseToGiveTo("other", path)));
}

TEST_F(LocalChecksTest, ARefreshTokenThatOthersCanReadPassesWithAWarning) {
  chmod(folder_.c_str(), 0755);
  const Condition token = CheckRefreshToken(PutWithMode(0644), us_, "");
  EXPECT_TRUE(token.passed);
  EXPECT_THAT(token.finding, HasSubstr("there is a refresh token, but "));
  EXPECT_THAT(token.finding, HasSubstr("every local user can read it; run 'chown us "));
  EXPECT_EQ(CheckRefreshToken(PutWithMode(0600), us_, "").finding, "there is a refresh token");
}

TEST(Account, TheModeOfOwnerGroupOrOthersDecides) {
  struct stat file {};
  file.st_uid = 10;
  file.st_gid = 20;
  const struct {
    Account account;
    mode_t mode;
    bool allowed;
  } kCases[] = {
      {{10, {}, ""}, 0300, true},       {{10, {20}, ""}, 0077, false},
      {{11, {19, 20}, ""}, 0030, true}, {{11, {20}, ""}, 0703, false},
      {{11, {}, ""}, 0003, true},       {{11, {}, ""}, 0002, false},
      {{0, {}, ""}, 0000, true},
  };
  for (const auto& test : kCases) {
    file.st_mode = test.mode;
    EXPECT_EQ(ModeAllows(file, test.account, W_OK | X_OK), test.allowed) << test.mode;
  }
}

TEST(Account, IsTheUserOfTheRunningDaemon) {
  EXPECT_EQ(DaemonAccount(uid_t{0}).user, uid_t{0});
  EXPECT_EQ(DaemonAccount(uid_t{0}).description, "root, the daemon's user");
  EXPECT_EQ(DaemonAccount(uid_t{0}).name, "root");
  EXPECT_EQ(DaemonAccount(uid_t{54321}).name, "54321");
  EXPECT_EQ(DaemonAccount(uid_t{54321}).description, "user 54321, the daemon's user");
}

TEST(Configuration, PassesUnlessTheDaemonWouldStop) {
  ConfigReport report;
  EXPECT_EQ(CheckConfiguration(report).finding, "complete");
  report.faults = {{Severity::kWarning, "main", 3, "odd"}};
  EXPECT_TRUE(CheckConfiguration(report).passed);
  EXPECT_EQ(CheckConfiguration(report).finding, "complete, with 1 warning, the first: main:3: odd");
  EXPECT_FALSE(AllPassed(FailWarnings({CheckConfiguration(report)})));
  report.faults.push_back({Severity::kError, "main", 4, "wrong"});
  EXPECT_FALSE(CheckConfiguration(report).passed);
  EXPECT_EQ(CheckConfiguration(report).finding, "1 error, the first: main:4: wrong");
}

TEST(Configuration, FailsIfTheDaemonIgnoresTheOverrides) {
  ConfigReport report;
  report.ignored_file = "over";
  report.faults = {{Severity::kWarning, "main", 3, "odd"}, {Severity::kWarning, "over", 0, "lost"}};
  EXPECT_FALSE(CheckConfiguration(report).passed);
  EXPECT_EQ(CheckConfiguration(report).finding, "over: lost");
  EXPECT_THAT(CheckConfiguration(report).advice, HasSubstr("restart the daemon"));
}

TEST(Origin, IsTheOnlyPartOfAUrlThatIsShown) {
  EXPECT_EQ(OriginOf("https://a.example/v1/x"), "https://a.example");
  EXPECT_EQ(OriginOf("https://a.example:8443?key=1"), "https://a.example:8443");
  EXPECT_EQ(OriginOf("https://a.example"), "https://a.example");
  EXPECT_EQ(OriginOf("https://me:word@a.example/"), "a URL with credentials");
  EXPECT_EQ(OriginOf("word"), "a bad URL");
}

class ImmediateTransport : public kestle::http::ScriptedTransport {
 public:
  explicit ImmediateTransport(std::string failure) : failure_(std::move(failure)) {}
  kestle::http::RequestID Send(kestle::http::Request request,
                               const kestle::http::SuccessCallback& success,
                               const kestle::http::ErrorCallback& error) override {
    const auto id = ScriptedTransport::Send(std::move(request), success, error);
    base::MessageLoop::Current()->PostTask([this] {
      if (failure_.empty())
        Answer(404);
      else
        Fail(failure_);
    });
    return id;
  }

 private:
  const std::string failure_;
};

TEST(Reachable, PassesWithAnyResponse) {
  const base::MessageLoop loop;
  ImmediateTransport transport("");
  const Condition condition = CheckReachable("name", "https://a.example/x", &transport);
  EXPECT_TRUE(condition.passed);
  EXPECT_EQ(condition.finding, "https://a.example answers (HTTP 404)");
  const kestle::http::SentRequest request = transport.TakeRequest();
  EXPECT_EQ(request.url, "https://a.example/x");
  EXPECT_EQ(request.body, "");
  EXPECT_TRUE(request.headers.empty());
}

TEST(Reachable, AdviceDependsOnTheFailure) {
  const base::MessageLoop loop;
  const struct {
    const char* failure;
    const char* advice;
  } kCases[] = {
      {"SSL certificate problem: self signed", "certificate"},
      {"Could not resolve host: a.example", "name servers"},
      {"Failed to connect", "network"},
      {"refusing to send to http://a.example in clear: use https", "https URL"},
  };
  for (const auto& test : kCases) {
    ImmediateTransport transport(test.failure);
    const Condition condition = CheckReachable("name", "https://a.example/x", &transport);
    EXPECT_FALSE(condition.passed);
    EXPECT_EQ(condition.finding,
              std::string("https://a.example can't be reached: ") + test.failure);
    EXPECT_THAT(condition.advice, HasSubstr(test.advice));
  }
}

TEST(Report, ColourIsUsedOnTerminalsUnlessNoColorIsSet) {
  EXPECT_TRUE(WantsColour(true, nullptr));
  EXPECT_TRUE(WantsColour(true, ""));
  EXPECT_FALSE(WantsColour(true, "1"));
  EXPECT_FALSE(WantsColour(false, nullptr));
}

TEST(Report, AFailedConditionIsPrintedWithItsAdvice) {
  const std::vector<Condition> conditions = {Condition::Pass("bus", "it answers"),
                                             Condition::Fail("clock", "un\x1bset", "set it")};
  EXPECT_EQ(FormatConditions(conditions, /*colour=*/false),
            "pass  bus                 it answers\n"
            "FAIL  clock               un\\x1bset\n"
            "      -> set it\n");
  EXPECT_THAT(FormatConditions(conditions, /*colour=*/true), HasSubstr("\033[31mFAIL\033[0m"));
  EXPECT_FALSE(AllPassed(conditions));
  EXPECT_TRUE(AllPassed({conditions[0]}));
}

TEST(Report, AWarningFailsWithItsAdviceOnlyIfWarningsCount) {
  const std::vector<Condition> conditions = {Condition::Pass("bus", "it answers"),
                                             Condition::Warn("clock", "odd", "set it")};
  EXPECT_TRUE(AllPassed(conditions));
  EXPECT_EQ(FormatConditions(conditions, /*colour=*/false),
            "pass  bus                 it answers\n"
            "pass  clock               odd\n");
  EXPECT_THAT(FormatConditionsAsJson(conditions), Not(HasSubstr("set it")));
  EXPECT_FALSE(AllPassed(FailWarnings(conditions)));
  EXPECT_EQ(FormatConditions(FailWarnings(conditions), /*colour=*/false),
            "pass  bus                 it answers\n"
            "FAIL  clock               odd\n"
            "      -> set it\n");
}

TEST(Report, QuotedTextCannotControlATerminal) {
  // The last three are U+009B, which also starts an escape sequence, a letter, and half of one.
  const std::vector<Condition> conditions = {Condition::Pass("registration",
                                                             "as \x1b[1m\x7f \xc2\x9b"
                                                             "1m \xc3\x9b \xc2")};
  EXPECT_EQ(FormatConditions(conditions, /*colour=*/false),
            "pass  registration        as \\x1b[1m\\x7f \\xc2\\x9b1m \xc3\x9b \\xc2\n");
}

TEST(Report, QuotedTextInJsonCannotControlATerminal) {
  const std::string json =
      // NOLINTNEXTLINE(misc-misleading-bidirectional): what the advice must not do to a terminal.
      FormatConditionsAsJson({Condition::Fail("clock", "a\u009b1m", "b\u202ec")});
  EXPECT_THAT(json, HasSubstr(R"("finding":"a\\xc2\\x9b1m")"));
  EXPECT_THAT(json, HasSubstr(R"("advice":"b\\xe2\\x80\\xaec")"));
}

TEST(Report, JsonIsOneObject) {
  EXPECT_EQ(FormatConditionsAsJson({Condition::Pass("bus", "it \"answers\"")}),
            "{\"conditions\":[{\"advice\":\"\",\"finding\":\"it \\\"answers\\\"\",\"green\":true,"
            "\"name\":\"bus\"}],\"healthy\":true,\"version\":\"" PELMOR_VERSION "\"}\n");
}

}  // namespace
}  // namespace pelmorctl

// The upgrade exchanges of the client against the test manager, with a clock
// the test moves: the release, the signed metadata, the installer in chunks,
// its check and start, the watchdog, and every refusal taking its next step
// without starting anything.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "fake_agent.h"
#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "support/test_manager.h"
#include "support/test_pki.h"
#include "support/upgrade_signing.h"
#include "vexlo/foundation/common.h"

namespace {

namespace fs = std::filesystem;
using vexlo_test::TestManager;
using namespace std::chrono_literals;

// The manager and the client are both built with this key, and the path below is the start of the
// URLs that the client is expected to ask for.
constexpr const char* kKey = "manager-key-1";
constexpr const char* kAgentPath = "/api/v1/token1/00-15-5D-01-02-03";

// The version goes into the JSON as it is, without escaping, so it must hold no quotes or
// backslashes.
std::string upgradePing(const std::string& version) {
  return R"({"status":"success","data":{"actionRequired":"upgrade","nextPing":"00:05:00","version":")" +
         version + R"("}})";
}

// An installer of three chunks and a bit.
std::string makePayload() {
  // The size goes past 3 * 262144 + 1000 = 787432 bytes, which makes three full chunks and a short
  // fourth, index 3. Each line carries its own offset, so chunks that were swapped, repeated or
  // lost would change the contents and the digest.
  std::string payload = "#!/bin/sh\nexit 0\n";
  while (payload.size() < 3 * 262144 + 1000) {
    payload += "# " + std::to_string(payload.size()) + " padding of the installer\n";
  }
  return payload;
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// expected contents fails instead of throwing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Throws when the member is missing or is not a JSON string, which ties the client to sending its
// numbers as text.
std::string member(const TestManager::Request& request, const char* name) {
  return boost::json::value_to<std::string>(boost::json::parse(request.body).at(name));
}

// Runs the client against a manager in the same process. A test scripts the manager's replies,
// starts the client, waits for a log line or a report, and moves the clock when a queued request
// has to fall due. The replies are scripted ahead of the step that uses them, because the client
// acts on its own while the test waits.
class UpgradeTest : public testing::Test {
protected:
  UpgradeTest() { Vexlo::log::setLevels("9"); }
  // The client is stopped before its records are read. Many tests have stopped it already, and a
  // skipped one never started it, so stop() is called in those states too.
  ~UpgradeTest() override {
    agent_.stop();
    if (HasFailure()) {
      // The way the client went, for the reader of a failed run.
      for (const auto& record : log_.records()) {
        std::cerr << "log [" << record.channel << "] " << record.message << "\n";
      }
      for (const auto& request : manager_.requests()) {
        std::cerr << "request " << request.route << " " << request.path << "\n";
      }
    }
    Vexlo::log::resetLevelsForTest();
  }
  void SetUp() override {
    if (vexlo_test::upgradeSigningKey().empty()) {
      // Skipping in SetUp also keeps the body of the test from running.
      GTEST_SKIP() << "The build was given a publisher's key: there is no key "
                      "to sign with";
    }
    agent_.upgrade_path_ = upgrade_dir_.string();
    release_.static_name = "QV-WEC";
    release_.payload = payload_;
    // The digests are those of the untouched payload. A test that alters release_.payload later
    // therefore has a manager whose installer no longer fits its signed metadata.
    release_.metadata = vexlo_test::signedMetadata(digestLines(payload_));
  }

  // The metadata lines of an installer with these contents.
  static std::string digestLines(const std::string& payload, const std::string& name = "QV-WEC",
                                 const std::string& digests = "both") {
    std::string lines;
    if (digests == "both" || digests == "sha256") {
      lines += "SHA256 = " + Vexlo::sha256Hex(payload) + "\n";
    }
    // SHA512 comes after SHA256 on purpose: the client asks for the installer by the last payload
    // digest, and the paths expected by the tests depend on that order.
    if (digests == "both") {
      lines += "SHA512 = " + Vexlo::sha512Hex(payload) + "\n";
    }
    return vexlo_test::metadataLines(name, "Setup-5.9.0.exe", "5.9.0", lines);
  }

  std::size_t logCount(const std::string& text) const {
    const auto records = log_.records();
    // The text may stand anywhere in a message. Callers end a request type with a space so that
    // "requestType 3 " does not match a longer number.
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(),
                      [&](const auto& r) { return r.message.find(text) != std::string::npos; }));
  }
  static bool waitUntil(const std::function<bool()>& condition) {
    // The deadline runs on the real clock, apart from the one the test moves, since the client
    // needs real time for its network and disk work. On a timeout the result is false, so callers
    // should assert on it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool waitLog(const std::string& text, std::size_t count = 1) const {
    // Lines are counted from the start of the test and not from this call, so waiting for a second
    // occurrence needs a count of 2.
    return waitUntil([&] { return logCount(text) >= count; });
  }
  bool waitReport(const std::string& text) const {
    return waitUntil([&] {
      const auto reports = manager_.upgradeReports();
      // The whole report has to be equal. Tests whose report ends in a path or a system message
      // compare its beginning themselves.
      return std::find(reports.begin(), reports.end(), text) != reports.end();
    });
  }
  // Starts the client with the manager asking for 5.9.0 at the first ping.
  void startUpgrade() {
    // The release and the ping reply are set before the start, as the first ping may follow at
    // once.
    manager_.setRelease(release_);
    manager_.script("ping", {200, upgradePing("5.9.0")});
    agent_.start();
  }
  // The chunk indexes asked for the installer, in order ("meta" for the
  // metadata).
  std::vector<std::string> downloads() const {
    std::vector<std::string> indexes;
    // Metadata and installer come over the same route, so they are told apart by the chunk size
    // asked for: 131072 for the metadata, 262144 for the installer.
    for (const auto& request : manager_.requests("download")) {
      indexes.push_back(member(request, "chunkSize") == "131072" ? "meta"
                                                                 : member(request, "index"));
    }
    return indexes;
  }
  // Files of the upgrade directory any user may run.
  std::vector<fs::path> executables() const {
    std::vector<fs::path> found;
    // The path may be missing, or be a file in one of the tests, and the iterator would throw on
    // either.
    if (fs::is_directory(upgrade_dir_)) {
      for (const auto& entry : fs::directory_iterator(upgrade_dir_)) {
        if ((entry.status().permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                             fs::perms::others_exec)) != fs::perms::none) {
          found.push_back(entry.path());
        }
      }
    }
    return found;
  }

  // A refused download leaves nothing under the installer's name, nor a partial file.
  void expectNoDownloadLeft() const {
    EXPECT_FALSE(fs::exists(upgrade_dir_ / "Setup-5.9.0.exe"));
    EXPECT_FALSE(fs::exists(upgrade_dir_ / "Setup-5.9.0.exe.part"));
  }

  vexlo_test::LogCapture log_;
  // The manager and the clock come before the client, which needs the manager's port when it is
  // built. Members are destroyed in reverse order, so the client goes first.
  TestManager manager_{vexlo_test::peerCertificate("direct"), vexlo_test::peerKey("direct"), kKey};
  vexlo_test::ManualClock clock_;
  vexlo_test::FakeAgent agent_{clock_, manager_.port(), kKey};
  vexlo_test::TempDir dir_;
  fs::path upgrade_dir_ = dir_.path() / "upgrade";
  const std::string payload_ = makePayload();
  TestManager::UpgradeRelease release_;
};

TEST_F(UpgradeTest, AnUpgradeFetchesChecksAndStartsTheInstallerThenTheWatchdogReports) {
  startUpgrade();
  // Type 7 is the watchdog, queued once the installer has been started. Waiting for it means that
  // the exchange is over, and after the stop the lists below no longer change.
  ASSERT_TRUE(waitLog("scheduleNextRequest: requestType 7 ")) << manager_.upgradeReports().size();
  agent_.stop();

  const auto release = manager_.requests("release");
  ASSERT_EQ(release.size(), 1U);
  // The product is in lower case in this path, while the manifest and the metadata spell it
  // "QV-WEC" and are held to that spelling, as the refusal of a lower-case static name shows.
  EXPECT_EQ(release[0].path, std::string(kAgentPath) + "/release/qv-wec-Windows-/5.9.0");
  EXPECT_TRUE(release[0].body.empty());
  const auto downloads = manager_.requests("download");
  // The local list hides the method of the same name, hence the this->. The four indexes are the
  // three full chunks and the short rest.
  EXPECT_EQ(this->downloads(), (std::vector<std::string>{"meta", "0", "1", "2", "3"}));
  // The metadata by the first meta digest, the installer by the last payload
  // digest.
  EXPECT_EQ(downloads[0].path,
            std::string(kAgentPath) + "/download/" + Vexlo::sha256Hex(release_.metadata));
  EXPECT_EQ(downloads[1].path, std::string(kAgentPath) + "/download/" + Vexlo::sha512Hex(payload_));
  EXPECT_EQ(member(downloads[1], "chunkSize"), "262144");
  // The body is compared byte for byte, with its indentation and final line break. Both numbers
  // are sent as text.
  EXPECT_EQ(downloads[1].body, "{\n    \"index\": \"0\",\n    \"chunkSize\": \"262144\"\n}\n");
  EXPECT_EQ(manager_.requests("ping").size(),
            1U);  // none while the upgrade runs

  ASSERT_EQ(agent_.installer_starts_.size(), 1U);
  const Vexlo::InstallerStart& start = agent_.installer_starts_[0];
  EXPECT_EQ(start.argv, (std::vector<std::string>{(upgrade_dir_ / "Setup-5.9.0.exe").string(),
                                                  "/suppressmsgboxes", "/upgrade", "/verysilent"}));
  EXPECT_EQ(start.working_directory, upgrade_dir_);
  EXPECT_EQ(readFile(upgrade_dir_ / "Setup-5.9.0.exe"), payload_);
  EXPECT_EQ(readFile(upgrade_dir_ / "Setup-5.9.0-Meta.txt"), release_.metadata);
  EXPECT_FALSE(fs::exists(upgrade_dir_ / "Setup-5.9.0.exe.part"));
  // The installer is the one entry with an execute bit; the metadata file stored beside it must
  // have none.
  EXPECT_EQ(executables(), std::vector<fs::path>{upgrade_dir_ / "Setup-5.9.0.exe"});
  struct stat facts {};
  ASSERT_EQ(::stat((upgrade_dir_ / "Setup-5.9.0.exe").c_str(), &facts), 0);
  // Neither the installer nor its directory may be open to the group or others, who could
  // otherwise exchange the file before it runs.
  EXPECT_EQ(facts.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat(upgrade_dir_.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0700U);
}

TEST_F(UpgradeTest, TheWatchdogReportsAnInstallerThatDidNotEndTheAgent) {
  startUpgrade();
  ASSERT_TRUE(waitLog("scheduleNextRequest: requestType 7 "));
  EXPECT_TRUE(manager_.upgradeReports().empty());
  // The client is left running here, unlike after a successful upgrade. The two steps add up to
  // 600 seconds on the test's clock, by which time the watchdog has to report.
  clock_.advance(599s);
  clock_.advance(1s);
  ASSERT_TRUE(waitReport("The installer did not complete within the expected time"));
  // Pinging rests during an upgrade, so the second ping shows that the client has come back to its
  // normal round. The report must not have been sent twice by then.
  ASSERT_TRUE(manager_.waitFor("ping", 2));
  EXPECT_EQ(manager_.upgradeReports().size(), 1U);
}

// One refusal: how the manager's release differs, and the step that follows.
struct Refusal {
  const char* name;
  // Alters the release in place before the manager gets it. The payload passed along is the
  // original one, for building digests that fit it.
  std::function<void(TestManager::UpgradeRelease&, const std::string& payload)> change;
  std::string report;  // the failure report sent; empty: none, a reconnect after
                       // 30 s instead
  std::string log;     // a line that says why
  // True when the refusal comes only after the metadata was accepted and written. When false, the
  // test also demands that no installer chunk was asked for.
  bool metadata_stored;
};

// GoogleTest finds this function by argument lookup and prints the name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

std::vector<Refusal> refusals() {
  const auto sign = [](const std::string& lines) { return vexlo_test::signedMetadata(lines); };
  // The table is built when the tests are registered, before a fixture exists, so it makes its own
  // metadata lines. The digests are picked by the digits in the text: "512" gives one line, and an
  // empty text gives none.
  const auto lines = [](const std::string& payload, const std::string& digests) {
    std::string text;
    if (digests.find("256") != std::string::npos) {
      text += "SHA256 = " + Vexlo::sha256Hex(payload) + "\n";
    }
    if (digests.find("512") != std::string::npos) {
      text += "SHA512 = " + Vexlo::sha512Hex(payload) + "\n";
    }
    return vexlo_test::metadataLines("QV-WEC", "Setup-5.9.0.exe", "5.9.0", text);
  };
  return {
      {"FlippedPayloadByte",
       [](TestManager::UpgradeRelease& release, const std::string&) {
         // One bit changes and the length stays the same. Half of some 787000 bytes falls into the
         // second chunk, so the metadata and the first chunk are in order and only the digest of
         // the whole file shows the damage.
         release.payload[release.payload.size() / 2] ^= 0x01;
       },
       "Unable to find downloaded release, upgrade failed", "", true},
      {"MetadataOfAnotherKey",
       [lines](TestManager::UpgradeRelease& release, const std::string& payload) {
         // The lines are right for the payload and only the key differs, so the signature alone
         // decides. This leads to a reconnect and not to a failure report.
         release.metadata =
             vexlo_test::signedMetadata(lines(payload, "512"), vexlo_test::otherSigningKey());
       },
       "",
       "MetaFile: Invalid parameters supplied by server:Failed to verify "
       "input:",
       false},
      {"UnsignedDigestAppended",
       [sign, lines](TestManager::UpgradeRelease& release, const std::string& payload) {
         // The added digest is correct, but it stands after the signed part. Text that the
         // signature does not cover must not be used, even when it would fit.
         release.metadata =
             sign(lines(payload, "512")) + "SHA256 = " + Vexlo::sha256Hex(payload) + "\n";
       },
       "",
       "MetaFile: Invalid parameters supplied by server:Metadata holds lines "
       "after",
       false},
      {"StaticNameInLowerCase",
       [](TestManager::UpgradeRelease& release, const std::string&) {
         // The metadata keeps "QV-WEC", so the two differ in case alone and that is enough for a
         // mismatch.
         release.static_name = "qv-wec";
       },
       "Metafile content doesn't match requested upgrade release", "", false},
      {"OtherVersionInMetadata",
       [sign](TestManager::UpgradeRelease& release, const std::string& payload) {
         // The signature is valid, but for 5.9.1 while 5.9.0 was asked for. Metadata that was
         // signed for one release must not serve for another.
         release.metadata = sign(vexlo_test::metadataLines(
             "QV-WEC", "Setup-5.9.1.exe", "5.9.1", "SHA512 = " + Vexlo::sha512Hex(payload) + "\n"));
       },
       "Metafile content doesn't match requested upgrade release", "", false},
      {"NoPayloadDigest",
       [sign, lines](TestManager::UpgradeRelease& release, const std::string& payload) {
         // Signed metadata without a digest gives nothing to check the installer against, so the
         // upgrade ends before a chunk is fetched.
         release.metadata = sign(lines(payload, ""));
       },
       "Requested release contains no validation data", "", false},
      {"NoMetaDigest",
       [](TestManager::UpgradeRelease& release, const std::string&) {
         // An MD5 entry does not count as a digest, so the report is the same as for metadata that
         // holds none.
         release.meta_hashes = R"([{"MD5":"00"}])";
       },
       "Requested release contains no validation data", "", false},
      {"ManifestVersionTwo",
       [](TestManager::UpgradeRelease& release, const std::string&) {
         release.manifest_version = 2;
       },
       "Requested release not understood by this product", "", false},
      {"ExecutableNameOutsideTheDirectory",
       [sign](TestManager::UpgradeRelease& release, const std::string& payload) {
         // A rightly signed name is still held to the upgrade directory. The refusal is reported
         // as a failed write of the metadata file, and that file must not exist afterwards.
         release.metadata =
             sign(vexlo_test::metadataLines("QV-WEC", "../Setup-5.9.0.exe", "5.9.0",
                                            "SHA512 = " + Vexlo::sha512Hex(payload) + "\n"));
       },
       "MetaFile could not be written to disk on agent machine: ", "", false},
  };
}

class UpgradeRefusalTest : public UpgradeTest, public testing::WithParamInterface<Refusal> {};

TEST_P(UpgradeRefusalTest, StartsNothingAndTakesItsNextStep) {
  // SetUp has already filled in the good release, and startUpgrade hands it to the manager, so the
  // change has to happen between the two.
  GetParam().change(release_, payload_);
  startUpgrade();
  if (!GetParam().report.empty()) {
    ASSERT_TRUE(waitUntil([&] {
      const auto reports = manager_.upgradeReports();
      // rfind with position 0 matches only at the beginning, because some reports go on with a
      // path.
      return !reports.empty() && reports[0].rfind(GetParam().report, 0) == 0;
    })) << (manager_.upgradeReports().empty() ? "" : manager_.upgradeReports()[0]);
    // The manager took the report: pinging resumes.
    ASSERT_TRUE(manager_.waitFor("ping", 2));
  } else {
    ASSERT_TRUE(waitLog(GetParam().log));
    // Type 3 is the reconnect. It waits 30 seconds on the test's clock, so it cannot run before
    // the advance below.
    ASSERT_TRUE(waitLog("scheduleNextRequest: requestType 3 "));
    clock_.advance(30s);
    ASSERT_TRUE(manager_.waitFor("reconnect"));
    EXPECT_TRUE(manager_.upgradeReports().empty());
  }
  agent_.stop();
  EXPECT_TRUE(agent_.installer_starts_.empty());
  EXPECT_TRUE(executables().empty());
  expectNoDownloadLeft();
  EXPECT_EQ(fs::exists(upgrade_dir_ / "Setup-5.9.0-Meta.txt"), GetParam().metadata_stored);
  if (!GetParam().metadata_stored) {
    for (const std::string& download : downloads()) {
      EXPECT_EQ(download, "meta");  // no chunk of the installer was asked for
    }
  }
}

// The names in the table become part of the test names, so they have to be letters and digits and
// must not repeat.
INSTANTIATE_TEST_SUITE_P(Releases, UpgradeRefusalTest, testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpgradeTest, AnUpgradePathThatIsAFileStaysAndIsReported) {
  // A plain file takes the place of the directory. It must be neither removed nor overwritten to
  // make room.
  std::ofstream(upgrade_dir_) << "the user's file";
  startUpgrade();
  ASSERT_TRUE(waitReport("MetaFile could not be written to disk on agent machine: " +
                         (upgrade_dir_ / "Setup-5.9.0-Meta.txt").string()));
  agent_.stop();
  EXPECT_EQ(readFile(upgrade_dir_), "the user's file");
  // The metadata is fetched before the directory is needed, so one request is expected and no
  // installer chunk after it.
  EXPECT_EQ(downloads(), std::vector<std::string>{"meta"});
}

TEST_F(UpgradeTest, AnUpgradeFolderOthersMayWriteIsReportedForWhatItIs) {
  fs::create_directory(upgrade_dir_);
  // The mode is 0770, which lets the group exchange files in the folder.
  fs::permissions(upgrade_dir_, fs::perms::owner_all | fs::perms::group_all);
  startUpgrade();
  const std::string reason =
      "The upgrade directory may be written by another user: " + upgrade_dir_.string();
  ASSERT_TRUE(waitReport(reason));
  agent_.stop();
  bool logged = false;
  for (const auto& record : log_.records()) {
    // The general message about a failed write would hide the real reason, so it must not turn up
    // in the log, and the reason itself must be logged as an error.
    EXPECT_EQ(record.message.find("MetaFile could not be written"), std::string::npos);
    logged = logged || (record.severity == Vexlo::log::error &&
                        record.message.find(reason) != std::string::npos);
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(fs::is_empty(upgrade_dir_));
}

TEST_F(UpgradeTest, AChunkOtherThanTheOneAskedForIsRefused) {
  const std::string small = Vexlo::base64Encode("#!/bin/sh\n");
  const std::string oversize = Vexlo::base64Encode(std::string(262144 + 1, '#'));
  // Each reply is wrong in one point only. 65536 is there because it becomes 0 when cut to 16 bits
  // and would then pass for the chunk asked for, and the oversize chunk is longer than its stated
  // size by a single byte.
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"OtherIndex", R"({"chunk":")" + small + R"(","index":1,"chunkSize":262144})"},
      {"IndexPast16Bits", R"({"chunk":")" + small + R"(","index":65536,"chunkSize":262144})"},
      {"OtherSize", R"({"chunk":")" + small + R"(","index":0,"chunkSize":131072})"},
      {"LongerThanAChunk", R"({"chunk":")" + oversize + R"(","index":0,"chunkSize":262144})"},
  };
  // Each refusal is reported and acknowledged; the ping after it asks for the upgrade again.
  for (const auto& c : cases) {
    // Every round uses up one ping, one metadata reply and one bad chunk, in the order they were
    // scripted. No clock is moved between the rounds, since a report that the manager accepts is
    // followed by a ping.
    manager_.script("ping", {200, upgradePing("5.9.0")});
    manager_.script("download", {.pass = true});  // the metadata
    manager_.script("download", {200, R"({"status":"success","data":)" + c.data + "}"});
  }
  manager_.setRelease(release_);
  agent_.start();
  ASSERT_TRUE(waitUntil([&] { return manager_.upgradeReports().size() >= std::size(cases); }));
  agent_.stop();
  const auto reports = manager_.upgradeReports();
  // The reports arrive in the order of the cases, so the index links each one to its reply.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(reports[i].rfind("Download: UpdateProvider answered chunk ", 0), 0U) << reports[i];
  }
  EXPECT_TRUE(agent_.installer_starts_.empty());
  expectNoDownloadLeft();
}

TEST_F(UpgradeTest, AnInstallerLargerThanTheCapIsRefused) {
  // The cap is exactly two chunks, 524288 bytes. Chunks 0 and 1 just fit, and chunk 2 has to
  // arrive before the excess shows, which is why it is still among the downloads.
  agent_.setMaxInstallerBytes(2 * 262144);
  startUpgrade();
  ASSERT_TRUE(waitReport("Download: the installer is larger than the 524288 bytes accepted"));
  agent_.stop();
  EXPECT_EQ(downloads(), (std::vector<std::string>{"meta", "0", "1", "2"}));
  EXPECT_TRUE(agent_.installer_starts_.empty());
  expectNoDownloadLeft();
}

TEST_F(UpgradeTest, DamagedRepliesAreRefusedAndTheClientGoesOn) {
  struct Case {
    const char* name;
    const char* route;
    std::string body;
    // The request type queued after the failure: 1 after a damaged release reply, 3 after damaged
    // metadata.
    int retry_type;
    const char* log;
  } cases[] = {
      {"ReleaseVersionNoVersion", "release",
       R"({"status":"success","data":{"manifest-version":1,"release":{"version":"5.9.x","staticName":"QV-WEC","metaHash":[{"SHA256":"aa"}]}}})",
       1,
       "Release: Failed parsing response from UpdateProvider: Invalid "
       "Version:5.9.x"},
      {"ReleaseNotJson", "release", "not json", 1,
       "Release: Failed reading response from UpdateProvider: "},
      {"MetadataNotBase64", "download",
       R"({"status":"success","data":{"chunk":"*not base64*","index":0,"chunkSize":131072}})", 3,
       "MetaFile: Invalid parameters supplied by server:"},
  };
  // Counts the retries expected so far for each type. The log is cumulative, so the second case of
  // type 1 has to wait for a second line and not find the first one again.
  int queued[8] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.script("ping", {200, upgradePing("5.9.0")});
    manager_.script(c.route, {200, c.body});
    // This compares pointers, which works because c refers to an element of the same array. It is
    // true in the first round only, so the client is started once and goes on through the other
    // cases.
    if (c.name == cases[0].name) {
      manager_.setRelease(release_);
      agent_.start();
    } else {
      // After the previous case's retry: the way back is a ping, which asks
      // again.
      clock_.advance(30s);
    }
    ASSERT_TRUE(waitLog(c.log));
    ++queued[c.retry_type];
    ASSERT_TRUE(waitLog("scheduleNextRequest: requestType " + std::to_string(c.retry_type) + " ",
                        static_cast<std::size_t>(queued[c.retry_type])));
    EXPECT_TRUE(agent_.isRunning());
  }
  EXPECT_TRUE(manager_.upgradeReports().empty());
  EXPECT_TRUE(agent_.installer_starts_.empty());
}

TEST_F(UpgradeTest, AChunkThatIsNotBase64LeadsToAReconnect) {
  // The metadata passes, so the damaged reply meets the first installer chunk. "@@@@" has a valid
  // Base64 length but none of its characters.
  manager_.script("download", {.pass = true});
  manager_.script(
      "download",
      {200, R"({"status":"success","data":{"chunk":"@@@@","index":0,"chunkSize":262144}})"});
  startUpgrade();
  ASSERT_TRUE(waitLog("Download: Invalid parameters supplied by server"));
  ASSERT_TRUE(waitLog("scheduleNextRequest: requestType 3 "));
  clock_.advance(30s);
  ASSERT_TRUE(manager_.waitFor("reconnect"));
  // The ping after the reconnect shows that the client is back in its normal round.
  ASSERT_TRUE(manager_.waitFor("ping", 2));
  EXPECT_TRUE(agent_.isRunning());
}

// A chunk reply is taken up to its chunk in Base64 (escaped at worst) and a small frame; past that
// the transfer stops, naming the limit, and the client reconnects as after any cut download.
TEST_F(UpgradeTest, AChunkReplyPastItsLimitIsRefusedAndTheClientReconnects) {
  // The reply breaks off inside the chunk's text and is followed by 16 MiB of filler. The first
  // one does not announce its length, so the limit has to work on the bytes as they arrive.
  const std::string head = R"({"status":"success","data":{"chunk":")";
  manager_.script(
      "download",
      {.status = 200, .body = head, .filler = std::uint64_t{16} << 20, .announce_length = false});
  manager_.script("ping", {200, upgradePing("5.9.0")});
  manager_.script("download", {.pass = true});
  manager_.script("download", {.status = 200, .body = head, .filler = std::uint64_t{16} << 20});
  // The limits follow from the chunk sizes. 131072 bytes are 174764 characters in Base64, doubled
  // to 349528 for escaping, and 65536 for the frame make 415064. For 262144 bytes the same steps
  // give 349528, 699056 and 764592.
  startUpgrade();
  // The metadata's chunk of 131072 bytes, then an installer chunk of 262144.
  // The exchange is named with the limit; the provider was reached, so no failure to connect.
  ASSERT_TRUE(
      waitLog("MetaFile: The agent manager's reply was larger than the 415064 bytes accepted"));
  ASSERT_TRUE(waitLog("scheduleNextRequest: requestType 3 "));
  clock_.advance(30s);
  ASSERT_TRUE(
      waitLog("Manifest: The agent manager's reply was larger than the 764592 bytes accepted"));
  ASSERT_TRUE(waitLog("scheduleNextRequest: requestType 3 ", 2));
  agent_.stop();
  EXPECT_EQ(downloads(), (std::vector<std::string>{"meta", "meta", "0"}));
  EXPECT_TRUE(agent_.installer_starts_.empty());
  EXPECT_FALSE(log_.contains("Failed to connect to UpdateProvider"));
}

TEST_F(UpgradeTest, ADownloadCutInTheMiddleResumesAtTheSameChunk) {
  // The metadata and chunk 0 pass, and the connection is dropped on chunk 1.
  manager_.script("download", {.pass = true});
  manager_.script("download", {.pass = true});
  manager_.script("download", {.drop = true});
  // The ping after the reconnect asks for the same upgrade again.
  manager_.script("ping", {200, upgradePing("5.9.0")});
  startUpgrade();
  ASSERT_TRUE(waitLog("Manifest: Failed to connect to UpdateProvider: "));
  ASSERT_TRUE(waitLog("scheduleNextRequest: requestType 3 "));
  clock_.advance(30s);
  ASSERT_TRUE(waitLog("scheduleNextRequest: requestType 7 "));
  agent_.stop();
  // The metadata is fetched and checked anew after the reconnect, while chunk 0 is kept and the
  // installer goes on at chunk 1. The comparison of the file below shows that the two parts were
  // joined without a gap or an overlap.
  EXPECT_EQ(downloads(), (std::vector<std::string>{"meta", "0", "1", "meta", "1", "2", "3"}));
  ASSERT_EQ(agent_.installer_starts_.size(), 1U);
  EXPECT_EQ(readFile(upgrade_dir_ / "Setup-5.9.0.exe"), payload_);
}

// The manager may move on to another release while a download is cut: what was fetched of the
// first installer is no part of the second.
TEST_F(UpgradeTest, ADownloadCutAndThenAskedForAnotherReleaseFetchesThatOneFromChunkZero) {
  // The metadata and chunks 0 and 1 pass before the cut, so two chunks of the first installer are
  // already held when the release changes.
  manager_.script("download", {.pass = true});
  manager_.script("download", {.pass = true});
  manager_.script("download", {.pass = true});
  manager_.script("download", {.drop = true});
  startUpgrade();
  ASSERT_TRUE(waitLog("Manifest: Failed to connect to UpdateProvider: "));
  ASSERT_TRUE(waitLog("scheduleNextRequest: requestType 3 "));

  std::string other_payload = payload_;
  // The start of the script stays and the length is the same, so neither the size nor the first
  // bytes tell the two installers apart.
  std::reverse(other_payload.begin() + 20, other_payload.end());
  TestManager::UpgradeRelease other = release_;
  other.version = "5.9.1";
  other.payload = other_payload;
  other.metadata = vexlo_test::signedMetadata(vexlo_test::metadataLines(
      "QV-WEC", "Setup-5.9.1.exe", "5.9.1",
      "SHA256 = " + Vexlo::sha256Hex(other_payload) + "\n" +
          "SHA512 = " + Vexlo::sha512Hex(other_payload) + "\n"));
  // The client is waiting for its 30 seconds here, so the release can be exchanged without a
  // request coming in between.
  manager_.setRelease(other);
  manager_.script("ping", {200, upgradePing("5.9.1")});
  clock_.advance(30s);
  // The installer started (its watchdog queued) or the upgrade was reported failed.
  ASSERT_TRUE(waitUntil([&] {
    // Either outcome ends the wait, so a failed upgrade shows its report at once instead of
    // running into the timeout.
    return logCount("scheduleNextRequest: requestType 7 ") > 0 ||
           !manager_.upgradeReports().empty();
  }));
  agent_.stop();
  EXPECT_TRUE(manager_.upgradeReports().empty())
      << (manager_.upgradeReports().empty() ? "" : manager_.upgradeReports()[0]);
  EXPECT_EQ(downloads(),
            (std::vector<std::string>{"meta", "0", "1", "2", "meta", "0", "1", "2", "3"}));
  ASSERT_EQ(agent_.installer_starts_.size(), 1U);
  EXPECT_EQ(readFile(upgrade_dir_ / "Setup-5.9.1.exe"), other_payload);
  // This looks for the names of 5.9.0: the partial file of the abandoned release has to be gone as
  // well.
  expectNoDownloadLeft();
}

TEST_F(UpgradeTest, AfterAFailureReportTheNextDownloadStartsAtChunkZero) {
  manager_.script("download", {.pass = true});
  manager_.script("download", {.pass = true});
  // The HTTP status is good and the refusal is in the body. It counts as a failure to report, not
  // as a cut connection, and so the chunks fetched so far are given up.
  manager_.script("download", {200, R"({"status":"error"})"});
  // The ping that follows the acknowledged report asks for the upgrade again.
  manager_.script("ping", {200, upgradePing("5.9.0")});
  startUpgrade();
  ASSERT_TRUE(waitReport("Download failed, error received from UpdateProvider"));
  ASSERT_TRUE(waitLog("scheduleNextRequest: requestType 7 "));
  agent_.stop();
  // After the report the indexes begin at 0 again, unlike after a dropped connection, where the
  // download goes on at the missing chunk.
  EXPECT_EQ(downloads(), (std::vector<std::string>{"meta", "0", "1", "meta", "0", "1", "2", "3"}));
  EXPECT_EQ(readFile(upgrade_dir_ / "Setup-5.9.0.exe"), payload_);
}

// A download the disk cannot hold (here: a file size limit, as a full disk would) is reported,
// and what it wrote goes with it, not only when the next download of that name starts.
TEST_F(UpgradeTest, ADownloadThatCannotBeWrittenLeavesNoPartialFileBehind) {
  struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      rlimit limit = saved;
      // Only the soft limit is lowered, so the saved value can be set again without special
      // rights. The limit holds for the whole process while the object lives.
      limit.rlim_cur = bytes;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // Going past the limit raises SIGXFSZ, which would end the test process. With the signal
      // ignored the write fails with an error that the client can report.
      saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      // The handler is put back after the limit, so that no write can meet the low limit with the
      // old handler in place.
      std::signal(SIGXFSZ, saved_handler);
    }
    rlimit saved{};
    void (*saved_handler)(int) = nullptr;
  };
  // Two chunks end at 524288 and still fit, so the failure comes with a partial file already on
  // the disk. Chunk 2 is fetched but cannot be stored whole, and chunk 3 is not asked for.
  const FileSizeLimit limit(600000);  // the third chunk ends at 786432
  startUpgrade();
  ASSERT_TRUE(waitUntil([&] {
    const auto reports = manager_.upgradeReports();
    return !reports.empty() &&
           reports[0].rfind("Failed to write upgrade file to disk on agent machine:", 0) == 0;
  }));
  ASSERT_TRUE(manager_.waitFor("ping", 2));
  agent_.stop();
  EXPECT_EQ(downloads(), (std::vector<std::string>{"meta", "0", "1", "2"}));
  EXPECT_TRUE(agent_.installer_starts_.empty());
  expectNoDownloadLeft();
}

// Each upgrade leaves its installer of tens of megabytes (the agent may still be running when it
// fails, or an earlier agent was killed in the middle of a download): the next upgrade removes
// what its signed metadata names, so the folder does not grow with every release, and leaves
// whatever else is there.
TEST_F(UpgradeTest, AnUpgradeRemovesWhatEarlierUpgradesLeftAndNothingElse) {
  fs::create_directory(upgrade_dir_);
  // Without this the mode would depend on the umask, and a folder that others may write to is
  // refused.
  fs::permissions(upgrade_dir_, fs::perms::owner_all);
  const auto put = [&](const std::string& name, const std::string& content) {
    std::ofstream(upgrade_dir_ / name, std::ios::binary) << content;
  };
  const auto earlier = [&](const std::string& version) {
    // The digest does not belong to the files planted below. They have to be removed by the name
    // in the signed metadata, whether or not their contents fit it.
    const std::string digest = "SHA512 = " + Vexlo::sha512Hex(version) + "\n";
    put("Setup-" + version + "-Meta.txt",
        vexlo_test::signedMetadata(
            vexlo_test::metadataLines("QV-WEC", "Setup-" + version + ".exe", version, digest)));
  };
  earlier("5.8.0");  // started, and the agent ran on
  put("Setup-5.8.0.exe", payload_);
  earlier("5.8.5");  // its download cut short by the agent's end
  put("Setup-5.8.5.exe.part", payload_.substr(0, 2 * 262144));
  put("notes.txt", "the user's");
  // This metadata is unsigned and names the user's file. It must not lead to the removal of
  // notes.txt, and it is left in place itself.
  put("Other-Meta.txt", vexlo_test::metadataLines("QV-WEC", "notes.txt", "5.7.0", ""));
  startUpgrade();
  ASSERT_TRUE(waitLog("scheduleNextRequest: requestType 7 "));
  agent_.stop();
  ASSERT_EQ(agent_.installer_starts_.size(), 1U);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(upgrade_dir_)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  // The metadata files of the earlier upgrades are gone together with their installers. The list
  // is in byte order, which puts capitals before "notes.txt".
  EXPECT_EQ(left, (std::vector<std::string>{"Other-Meta.txt", "Setup-5.9.0-Meta.txt",
                                            "Setup-5.9.0.exe", "notes.txt"}));
}

TEST_F(UpgradeTest, AnInstallerThatCannotStartIsReported) {
  // The failure is set before the start because the client reaches the installer without a further
  // step of the test.
  agent_.start_failure_ = 5;  // access denied
  startUpgrade();
  ASSERT_TRUE(waitUntil([&] {
    const auto reports = manager_.upgradeReports();
    return !reports.empty() && reports[0].rfind("Failed to run the installer: ", 0) == 0;
  }));
  // With no installer running there is nothing to watch, so no watchdog may be queued.
  EXPECT_EQ(logCount("scheduleNextRequest: requestType 7 "), 0U);
}

}  // namespace

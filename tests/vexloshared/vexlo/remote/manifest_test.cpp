// The hash store and the release manifest over a real upgrade directory: which
// installer a signed release names, found by content.
#include "vexlo/remote/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "support/log_capture.h"
#include "support/temp_state_root.h"
#include "support/upgrade_signing.h"
#include "vexlo/foundation/common.h"
#include "vexlo/remote/release.h"

namespace {

namespace fs = std::filesystem;
using vexlo_test::metadataLines;
using vexlo_test::signedMetadata;

const std::string kInstaller = "#!/bin/sh\necho installing\n";

// Binary mode stops Windows from turning \n into \r\n, so the bytes on disk are the ones the tests
// hash and sign. The temporary stream closes at the end of the statement, before a store lists the
// directory.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A test fills its own temporary directory with installers and metadata, then asks refreshAndFind
// what a release resolves to. store_ is built from dir_ and so must stay declared after it.
class ManifestTest : public testing::Test {
protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running; TearDown still runs.
  void SetUp() override {
    if (vexlo_test::upgradeSigningKey().empty()) {
      GTEST_SKIP() << "The build was given a publisher's key: there is no key "
                      "to sign with";
    }
    Vexlo::log::setLevels("9");
  }
  void TearDown() override { Vexlo::log::resetLevelsForTest(); }

  // Metadata for the installer in `name`, listing `digests`.
  void addRelease(const std::string& file, const std::string& version, const std::string& digests) {
    // `digests` is pasted in as finished lines, so each must end in a newline; an empty string
    // lists none.
    writeFile(dir_.path() / file,
              signedMetadata(metadataLines("qv-wec", "Setup.bin", version, digests)));
  }
  // A new hash store and manifest per call make each lookup read the directory as it is now. The
  // metadata says qv-wec and the lookup QV-WEC, so this relies on the name being upper-cased when
  // read. Without a match the call throws std::runtime_error instead of returning null.
  std::shared_ptr<Vexlo::Release> refreshAndFind(const std::string& version) {
    Vexlo::HashStore hashes(&store_);
    Vexlo::Manifest manifest(hashes);
    manifest.refresh();
    return manifest.findRelease("QV-WEC", Vexlo::Version(version));
  }

  vexlo_test::LogCapture log_;
  vexlo_test::TempDir dir_;
  Vexlo::FileSystemStore store_{dir_.path()};
};

TEST_F(ManifestTest, AReleaseNamesItsInstallerByEveryDigestItLists) {
  writeFile(dir_.path() / "Setup.bin", kInstaller);
  writeFile(dir_.path() / "other.bin", "something else");
  const std::string sha256 = "SHA256 = " + Vexlo::sha256Hex(kInstaller) + "\n";
  const std::string sha512 = "SHA512 = " + Vexlo::sha512Hex(kInstaller) + "\n";
  struct Case {
    const char* version;
    std::string digests;
  } cases[] = {{"1.0.1", sha512}, {"1.0.2", sha256}, {"1.0.3", sha256 + sha512}};
  // All three files are written before the first lookup, so each lookup has to choose by version.
  for (const Case& c : cases) {
    addRelease(std::string("Setup-") + c.version + "-Meta.txt", c.version, c.digests);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const auto release = refreshAndFind(c.version);
    EXPECT_TRUE(release->payloadValid) << release->statusMsg;
    EXPECT_EQ(release->payloadPath, "Setup.bin");
    EXPECT_EQ(release->metaPath, std::string("Setup-") + c.version + "-Meta.txt");
    EXPECT_EQ(release->metaHashes.size(),
              2U);  // the metadata file's own digests
  }
}

// All listed digests must lead to one file. 2.0.3 finds a.bin by SHA-256 but nothing by SHA-512;
// 2.0.4 finds a.bin by one and b.bin by the other. Both are refused, and payloadPath stays empty
// although a digest did match.
TEST_F(ManifestTest, AReleaseWithoutItsInstallerIsFoundButNotValid) {
  writeFile(dir_.path() / "a.bin", "a");
  writeFile(dir_.path() / "b.bin", "b");
  struct Case {
    const char* version;
    std::string digests;
    const char* status;
  } cases[] = {
      {"2.0.1", "", "No hash found for payload verification"},
      {"2.0.2", "SHA512 = " + Vexlo::sha512Hex("gone") + "\n", "Executable not found for release"},
      {"2.0.3",
       "SHA256 = " + Vexlo::sha256Hex("a") + "\nSHA512 = " + Vexlo::sha512Hex("gone") + "\n",
       "Hash verification of payLoad failed"},
      {"2.0.4", "SHA256 = " + Vexlo::sha256Hex("a") + "\nSHA512 = " + Vexlo::sha512Hex("b") + "\n",
       "Hash inconsistency for binary for release"},
  };
  for (const Case& c : cases) {
    addRelease(std::string("r-") + c.version + "-Meta.txt", c.version, c.digests);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const auto release = refreshAndFind(c.version);
    EXPECT_FALSE(release->payloadValid);
    EXPECT_TRUE(release->payloadPath.empty());
    EXPECT_EQ(release->statusMsg, c.status);
  }
}

TEST_F(ManifestTest, OnlyMetadataFilesThatVerifyAreReleases) {
  writeFile(dir_.path() / "Setup.bin", kInstaller);
  addRelease("good-Meta.txt", "3.0.0", "SHA512 = " + Vexlo::sha512Hex(kInstaller) + "\n");
  writeFile(dir_.path() / "notes.txt", "just some notes\n");
  writeFile(dir_.path() / "NOTES.TXT", "never read\n");
  // A missing digest alone would still leave a release that can be found, as 2.0.1 above shows, so
  // it is the other key that keeps 3.0.1 out.
  writeFile(dir_.path() / "forged-Meta.txt",
            signedMetadata(metadataLines("qv-wec", "Setup.bin", "3.0.1", ""),
                           vexlo_test::otherSigningKey()));
  EXPECT_TRUE(refreshAndFind("3.0.0")->payloadValid);
  EXPECT_THROW(refreshAndFind("3.0.1"), std::runtime_error);
  EXPECT_TRUE(log_.contains("Error/invalid metafile, ignoring: \"notes.txt\""));
  EXPECT_TRUE(log_.contains("Error/invalid metafile, ignoring: \"forged-Meta.txt\""));
  EXPECT_FALSE(log_.contains("Metafile: \"NOTES.TXT\""));  // hashed, never read as metadata
}

TEST_F(ManifestTest, OfTwoIdenticalInstallersTheFirstListedIsTheOne) {
  writeFile(dir_.path() / "one.bin", kInstaller);
  writeFile(dir_.path() / "two.bin", kInstaller);
  addRelease("Setup-Meta.txt", "4.0.0", "SHA512 = " + Vexlo::sha512Hex(kInstaller) + "\n");
  // No listing order is assumed: the expected name comes from the store itself, not from the
  // alphabet.
  fs::path first;
  for (const fs::path& name : store_.list()) {
    if (name.extension() == ".bin") {
      first = name;
      break;
    }
  }
  EXPECT_EQ(refreshAndFind("4.0.0")->payloadPath, first);
}

TEST_F(ManifestTest, AnEmptyDirectoryHasNoRelease) {
  try {
    refreshAndFind("1.0");
    FAIL() << "a release was found";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Release Not Found");
  }
}

// The table is a snapshot: empty until the first update, and left alone by remove, which deletes
// the file while its digests go on answering until the next update. An unknown path yields an
// empty map, but an unknown digest makes getPath throw.
TEST(HashStoreTest, KeepsItsTableUntilTheNextUpdate) {
  vexlo_test::TempDir dir;
  writeFile(dir.path() / "a.bin", "a");
  Vexlo::FileSystemStore store(dir.path());
  Vexlo::HashStore hashes(&store);
  EXPECT_FALSE(hashes.hasHash(Vexlo::sha512Hex("a")));
  hashes.update();
  EXPECT_EQ(hashes.getPath(Vexlo::sha256Hex("a")), "a.bin");
  EXPECT_EQ(hashes.getHashes("a.bin"),
            (std::map<int, std::string>{{1, Vexlo::sha256Hex("a")}, {2, Vexlo::sha512Hex("a")}}));
  EXPECT_TRUE(hashes.getHashes("b.bin").empty());
  hashes.remove("a.bin");
  EXPECT_FALSE(fs::exists(dir.path() / "a.bin"));
  EXPECT_TRUE(hashes.hasHash(Vexlo::sha512Hex("a")));
  hashes.update();
  EXPECT_FALSE(hashes.hasHash(Vexlo::sha512Hex("a")));
  EXPECT_THROW(hashes.getPath(Vexlo::sha512Hex("a")), std::runtime_error);
}

}  // namespace

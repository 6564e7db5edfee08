// Release metadata: the verification code checked against the built-in key,
// what a metadata file yields, and the manager's description of a release.
#include "vexlo/remote/release.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "support/upgrade_signing.h"

namespace {

using vexlo_test::metadataLines;
using vexlo_test::signedMetadata;
using vexlo_test::verificationConstant;

// Hex digests of the right length, 32 and 64 bytes. They belong to no file, which does not matter
// here because reading metadata looks for no installer.
const std::string kSha256(64, 'a');
const std::string kSha512(128, 'b');

// An empty result means the text was accepted. Only std::runtime_error is turned into text; an
// exception of another kind leaves this function and fails the test that called it.
std::string errorOf(const std::string& text) {
  try {
    Vexlo::Release::fromMetaFile(text);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return {};
}

// Expects text with bare \n: "a\nb" becomes "a\r\nb", while a \r already there would be doubled.
std::string withCarriageReturns(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// Holds one set of unsigned lines that the tests sign, alter or leave unsigned. It opens with a
// comment line so that the tests can show that comments are signed content too.
class ReleaseMetadataTest : public testing::Test {
protected:
  void SetUp() override {
    if (vexlo_test::upgradeSigningKey().empty()) {
      GTEST_SKIP() << "The build was given a publisher's key: there is no key "
                      "to sign with";
    }
  }
  const std::string lines_ = "; made by the publisher\n" +
                             metadataLines("qv-wec-windows", "Setup-5.9.0.exe", "5.9.0-rc1",
                                           "SHA256 = " + kSha256 + "\nSHA512 = " + kSha512 + "\n");
};

// The signature is made once, over the \n form, and must also hold for the \r\n form, so line ends
// may not count in the verification. The static name comes out upper-cased, and the unique
// identifier is that name and the version with nothing between them.
TEST_F(ReleaseMetadataTest, ASignedFileVerifiesWithEitherLineEndAndYieldsItsRelease) {
  const std::string text = signedMetadata(lines_);
  for (const std::string& form : {text, withCarriageReturns(text)}) {
    const auto release = Vexlo::Release::fromMetaFile(form);
    EXPECT_EQ(release->productName, "Vexlo Event Collector");
    EXPECT_EQ(release->staticName, "QV-WEC-WINDOWS");
    EXPECT_EQ(release->executableName, "Setup-5.9.0.exe");
    EXPECT_EQ(release->version, Vexlo::Version("5.9.0-rc1"));
    EXPECT_EQ(release->buildDate, "2026-12-01");
    EXPECT_EQ(release->payloadHashes, (std::map<int, std::string>{{1, kSha256}, {2, kSha512}}));
    EXPECT_EQ(release->uniqueIdentifier(), "QV-WEC-WINDOWS5.9.0-rc1");
  }
  // Comments after the code line are outside the signature and harmless.
  EXPECT_EQ(errorOf(text + "# a note\n\n; another\n"), "");
}

// A case damages one thing and names the step that must notice it. Content changed under a good
// signature gives the mismatch text, while a signature by another key already fails to verify.
// Even a changed comment letter or an added blank line counts as changed content.
TEST_F(ReleaseMetadataTest, ChangedOrUnsignedContentIsRefused) {
  const std::string text = signedMetadata(lines_);
  // From the constant's name to the end, which is the whole verification line.
  const std::string code_line = text.substr(text.find(verificationConstant()));
  const std::string mismatch = "Verification Code does not match - Corrupt or invalid file";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // the start of the error text
  } cases[] = {
      {"ChangedComment", "; made by the publishes\n" + text.substr(text.find('\n') + 1), mismatch},
      {"ChangedValue",
       [&] {
         std::string changed = text;
         // The search text includes -rc1, so it skips the 5.9.0 in the executable's name and hits
         // the version, which becomes 6.9.0-rc1.
         changed[changed.find("5.9.0-rc1")] = '6';
         return changed;
       }(),
       mismatch},
      {"BlankLineAdded", "\n" + text, mismatch},
      {"KeyLineAfterTheCode", text + "NOTE = unsigned\n", "Metadata holds lines after"},
      {"SectionAfterTheCode", text + "[more]\nk = v\n", "Metadata holds lines after"},
      {"OtherKey", signedMetadata(lines_, vexlo_test::otherSigningKey()),
       "Failed to verify input:"},
      {"StandardSignature",
       lines_ + verificationConstant() + " = " +
           vexlo_test::standardSignature(lines_, vexlo_test::upgradeSigningKey()) + "\n",
       "Invalid Verfication-Code - Incorrect Size:"},
      {"EmptyCode", lines_ + verificationConstant() + " = \n", "Failed to verify input:"},
      {"CodeNotBase64", lines_ + verificationConstant() + " = abc*\n",
       "attempt to decode a value not in base64 char set"},
      {"CodeOfWrongLength", lines_ + verificationConstant() + " = abcde\n",
       ""},  // the decoder's own text
      {"NoCode", lines_, "No such node (" + verificationConstant() + ")"},
      {"NotIni", "just words\n" + code_line, "<unspecified file>(1): '=' character not found"},
      {"NoProductName",
       signedMetadata(metadataLines("S", "s.bin", "1.0", "")
                          .substr(std::string("PRODUCT_NAME = Vexlo Event Collector\n").size())),
       "No such node (PRODUCT_NAME)"},
      {"BadVersion", signedMetadata(metadataLines("S", "s.bin", "1.0.", "")),
       "Invalid Version:1.0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = errorOf(c.text);
    EXPECT_FALSE(error.empty());
    // rfind from position 0 asks whether the error starts with the expected text. An empty
    // expectation matches anything, so for CodeOfWrongLength the check above is the one that
    // counts.
    EXPECT_EQ(error.rfind(c.error, 0), 0U) << error;
  }
  // A version number beyond 64 bits is not a runtime error: callers tell the
  // two apart.
  EXPECT_THROW(Vexlo::Release::fromMetaFile(
                   signedMetadata(metadataLines("S", "s.bin", "99999999999999999999.0", ""))),
               boost::bad_lexical_cast);
}

// Digests are gathered over all the objects in metaHash. In FirstPerAlgorithmWins the first
// SHA256, "a", stays and the later "c" is dropped, the SHA512 of the second object is still taken,
// and MD5 is passed over without an error.
TEST(ReleaseTest, ReadsTheManagersDescription) {
  struct Case {
    const char* name;
    std::string json;
    std::map<int, std::string> meta_hashes;
  } cases[] = {
      {"Sha512",
       R"({"version":"5.9.0","staticName":"qv","metaHash":[{"SHA512":"b"}]})",
       {{2, "b"}}},
      {"FirstPerAlgorithmWins",
       R"({"version":"5.9","staticName":"qv","metaHash":[{"SHA256":"a","MD5":"m"},{"SHA256":"c","SHA512":"b"}]})",
       {{1, "a"}, {2, "b"}}},
      {"UnknownNamesOnly", R"({"version":"5.9","staticName":"qv","metaHash":[{"MD5":"m"}]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::property_tree::ptree tree;
    std::istringstream in(c.json);
    boost::property_tree::read_json(in, tree);
    const Vexlo::Release release = Vexlo::Release::fromTree(tree);
    EXPECT_EQ(release.staticName, "qv");  // as sent, not upper-cased
    EXPECT_EQ(release.metaHashes, c.meta_hashes);
    // Two of the cases send "5.9", so a missing last part has to compare equal to zero.
    EXPECT_EQ(release.version, Vexlo::Version("5.9.0"));
  }
  boost::property_tree::ptree missing;
  // A version alone is not enough: the missing fields must raise an error, not be left empty.
  missing.put("version", "5.9.0");
  EXPECT_THROW(Vexlo::Release::fromTree(missing), boost::property_tree::ptree_error);
}

TEST(ReleaseTest, DescribesItselfLineByLine) {
  Vexlo::Release release;
  release.productName = "P";
  release.staticName = "ABC";
  release.version = Vexlo::Version("1.2.3");
  // The path is printed in quotes with its backslash escaped, so the one backslash here appears as
  // two in the output.
  release.payloadPath = "sub/a\\b.bin";
  release.metaHashes = {{1, "m1"}};
  release.payloadHashes = {{1, "p1"}, {2, "p2"}};
  // Fields that were not set keep their label with nothing after it, and payloadValid prints as 0.
  // The hashes follow in key order, one to a line behind a tab.
  EXPECT_EQ(release.toString(),
            "Product Name:P\nStatic Name:ABC\nPayLoad Valid: 0\nPayLoad Path: "
            "\"sub/a\\\\b.bin\"\n"
            "Status Msg:\nVersion: 1.2.3\nOrig ExecName: \nUnique Identifier: "
            "ABC1.2.3\n"
            "BuildDate: \nmetaHash: \n\tm1\npayLoadHash: \n\tp1\n\tp2\n");
}

}  // namespace

/*
 * Reads release records from signed metadata text or from the manager's tree, and renders them for
 * logs. The metadata path parses the text, splits it into signed content and verification code,
 * verifies the signature, refuses uncovered key lines, and only then copies fields into a release.
 * Parsing alone proves nothing about the publisher, so no field may be used before those checks
 * have passed.
 */
#include "vexlo/remote/release.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "vexlo/foundation/common.h"
#include "vexlo/property_tree/ini_parser.h"
#include "vexlo/remote/signature_verifier.h"
#include "vexlo/remote/upgrade_key.h"

namespace Vexlo {
namespace {

using boost::property_tree::ptree;

std::string withoutCarriageReturns(const std::string& text) {
  std::string copy;
  copy.reserve(text.size());
  for (char c : text) {
    if (c != '\r') {
      copy += c;
    }
  }
  return copy;
}

ptree parseIni(const std::string& text) {
  ptree tree;
  std::istringstream in(text);
  property_tree::read_ini(in, tree);
  return tree;
}

// Lines after the one holding the verification code are outside the signature:
// only comment and blank lines may be there, or the keys read from the file
// would not all be the publisher's.
void refuseUnsignedLines(const std::string& stripped, std::string_view constant) {
  // Without the constant there is no code line to measure from; `splitSignedText` has by then
  // thrown for the missing key.
  const auto code_at = stripped.find(constant);
  if (code_at == std::string::npos) {
    return;
  }
  std::istringstream rest(stripped.substr(code_at));
  std::string line;
  std::getline(rest, line);  // the verification-code line itself
  while (std::getline(rest, line)) {
    // Carriage returns are already gone and getline removes the newline, so these four characters
    // are the blanks left to skip. "  ; note" passes, "  VERSION=2" is refused.
    const auto first = line.find_first_not_of(" \t\v\f");
    if (first != std::string::npos && line[first] != ';' && line[first] != '#') {
      throw std::runtime_error(
          "Metadata holds lines after its Verification "
          "Code that the code does not cover");
    }
  }
}

}  // namespace

// For the text "VERSION=1.2\nCODE=abc" and the constant "CODE", the content is "VERSION=1.2\n" and
// the code is "abc". The content keeps its last newline, which is part of what was signed.
std::pair<std::string, std::string> splitSignedText(const std::string& text, const ptree* tree,
                                                    std::string_view constant) {
  const std::string stripped = withoutCarriageReturns(text);
  const auto end = stripped.find(constant);
  std::string content = end == std::string::npos ? stripped : stripped.substr(0, end);
  // Owns the tree parsed here, so that `tree` can point at it until the value has been read.
  std::optional<ptree> parsed;
  if (tree == nullptr) {
    parsed = parseIni(text);
    tree = &*parsed;
  }
  // The key is looked up as a single name: the constant holds no path
  // separator.
  return {std::move(content), tree->get<std::string>(ptree::path_type(std::string(constant)))};
}

std::shared_ptr<Release> Release::fromMetaFile(const std::string& text) {
  const std::string_view constant = upgrade_key::kVerificationConstant;
  try {
    const ptree tree = parseIni(text);
    const SignatureVerifier verifier{std::string(upgrade_key::kPublicKeyPem)};
    const auto [content, code] = splitSignedText(text, &tree, constant);
    SignatureVerifier::verify(content, code, verifier, constant);
    // The signature covers only the text before the constant, yet `tree` was parsed from the whole
    // text. This check is what ties the keys read below to the verified part.
    refuseUnsignedLines(withoutCarriageReturns(text), constant);

    auto release = std::make_shared<Release>();
    release->productName = tree.get<std::string>("PRODUCT_NAME");
    release->staticName = tree.get<std::string>("PRODUCT_NAME_STATIC");
    // `Manifest::findRelease` compares static names exactly, so a name to be found among these
    // releases must be given in upper case.
    for (char& c : release->staticName) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    release->executableName = tree.get<std::string>("EXECUTABLE_NAME");
    release->version = Version(tree.get<std::string>("VERSION"));
    release->buildDate = tree.get<std::string>("BUILD_DATE");
    for (const HashAlgorithm& algorithm : hashAlgorithms()) {
      if (const auto digest = tree.get_optional<std::string>(std::string(algorithm.name))) {
        // The digest is kept as written, and the hash table compares text exactly, so it matches
        // only in the lower-case form that table uses. An algorithm the file does not name is left
        // out.
        release->payloadHashes.emplace(algorithm.number, *digest);
      }
    }
    return release;
  } catch (const boost::property_tree::ptree_error& error) {
    // Rethrown as a plain runtime_error carrying the same text, so callers need not know the
    // property tree's error types.
    throw std::runtime_error(error.what());
  }
}

Release Release::fromTree(const ptree& tree) {
  Release release;
  release.version = Version(tree.get<std::string>("version"));
  release.staticName = tree.get<std::string>("staticName");
  // JSON array elements appear in the tree as children with empty names, hence the ignored name
  // here and the second loop for the algorithm names.
  for (const auto& [unused, element] : tree.get_child("metaHash")) {
    for (const auto& [name, digest] : element) {
      if (const int number = hashAlgorithmNumber(name); number != 0) {
        // `emplace` leaves an existing entry alone, which is how the first digest per algorithm
        // wins.
        release.metaHashes.emplace(number, digest.data());
      }
    }
  }
  return release;
}

std::string Release::uniqueIdentifier() const { return staticName + version.toString(); }

std::string quotedPath(const std::filesystem::path& path) {
  std::string quoted = "\"";
  for (char c : path.string()) {
    if (c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  return quoted + "\"";
}

std::string Release::toString() const {
  std::ostringstream out;
  out << "Product Name:" << productName << "\n"
      << "Static Name:" << staticName << "\n"
      << "PayLoad Valid: " << (payloadValid ? 1 : 0) << "\n"
      << "PayLoad Path: " << quotedPath(payloadPath) << "\n"
      << "Status Msg:" << statusMsg << "\n"
      << "Version: " << version.toString() << "\n"
      << "Orig ExecName: " << executableName << "\n"
      << "Unique Identifier: " << uniqueIdentifier() << "\n"
      << "BuildDate: " << buildDate << "\n"
      << "metaHash: \n";
  for (const auto& [number, digest] : metaHashes) {
    out << "\t" << digest << "\n";
  }
  out << "payLoadHash: \n";
  for (const auto& [number, digest] : payloadHashes) {
    out << "\t" << digest << "\n";
  }
  return out.str();
}

}  // namespace Vexlo

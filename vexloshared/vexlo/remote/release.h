// vexlo/remote/release.h
//
// Release is the record of one upgrade release: filled from the agent manager's
// description of it (before the download) or from a verified metadata file
// (after it), and annotated by the manifest with the installer found for it. A
// release is named by its static name and version.
//
// A metadata file is an INI text of top-level keys, signed by the publisher:
// the verification code (the value of the key named by the verification
// constant) covers everything before the first occurrence of the constant,
// carriage returns removed. Key lines after the verification code would not be
// covered, so a file that has any is refused; comment and blank lines may
// follow it.
//
// Thread: a plain record; shared through shared pointers and not changed once
// annotated.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/property_tree/ptree_fwd.hpp>

#include "vexlo/foundation/version.h"

namespace Vexlo {

struct Release {
  std::string productName;
  std::string staticName;  // upper case when read from a metadata file
  Version version{0, 0, 0, ""};
  bool payloadValid = false;
  std::string statusMsg;
  std::string buildDate;
  std::string executableName;
  std::map<int, std::string> metaHashes;     // algorithm number -> digest text
  std::map<int, std::string> payloadHashes;  // algorithm number -> digest text
  std::filesystem::path metaPath;
  std::filesystem::path payloadPath;

  // From the manager's release object ("version", "staticName", "metaHash": a
  // list of objects mapping "SHA256"/"SHA512" to digests; the first digest per
  // algorithm counts, other names are ignored). Throws the tree's errors and
  // the version's.
  static Release fromTree(const boost::property_tree::ptree& tree);
  // Verifies the metadata text against the built-in key, then reads it. Throws
  // std::runtime_error (INI syntax, missing keys, signature, unsigned key
  // lines, version text) or boost::bad_lexical_cast (a version number beyond 64
  // bits); never returns a partial release.
  static std::shared_ptr<Release> fromMetaFile(const std::string& text);

  // The static name immediately followed by the version text.
  std::string uniqueIdentifier() const;
  // One line per field, for diagnostic logs.
  std::string toString() const;
};

// The signed content (the text without carriage returns, up to the first
// occurrence of `constant`) and the verification code (the value of the
// top-level key named `constant`, from `tree`, or from the text parsed here
// when no tree is given). Throws the tree's missing-node error when there is no
// such key.
std::pair<std::string, std::string> splitSignedText(const std::string& text,
                                                    const boost::property_tree::ptree* tree,
                                                    std::string_view constant);

// A path in double quotes with each backslash doubled, as the upgrade's log
// lines show paths.
std::string quotedPath(const std::filesystem::path& path);

}  // namespace Vexlo

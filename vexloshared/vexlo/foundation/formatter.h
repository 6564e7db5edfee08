// vexlo/foundation/formatter.h
//
// Formatters turn a property tree into text on a stream and back. `JSONFormatter` writes indented
// JSON in which every value is a string (a node whose children all have empty names becomes an
// array) and reads any JSON, keeping numbers, true, false and null as the texts of their tokens.
// `AgentJSONConfigFormatter` writes and reads the configuration document:
//   {"APIVersion": "2", "Header": <agent identity>, "Configuration": <settings tree>}
//
// Formatters keep no state beyond the configuration reference; a formatter may be used from any
// thread, one call at a time. Every failure throws FormatterException (the document reader also
// lets the tree library's path error through for a missing "APIVersion").
#pragma once

#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "vexlo/foundation/agent_configuration_view.h"

namespace Vexlo {

class FormatterException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Formatter {
public:
  virtual ~Formatter() = default;
  // Writes `tree` as text on `out`.
  virtual void write(const boost::property_tree::ptree& tree, std::ostream& out) const = 0;
  // Parses `in` into `tree`, which keeps its contents when parsing fails.
  virtual void read(boost::property_tree::ptree& tree, std::istream& in) const = 0;
};

class JSONFormatter : public Formatter {
public:
  // Throws FormatterException (after a warning on "---") for a tree JSON cannot represent: the
  // root, or a node with children, holding a value.
  void write(const boost::property_tree::ptree& tree, std::ostream& out) const override;
  // Throws FormatterException (after a warning on "---") naming the line of malformed JSON, and
  // for a document over 16 MiB or nested more than 64 objects or arrays deep (checked before
  // parsing, so no hostile document can exhaust the stack).
  void read(boost::property_tree::ptree& tree, std::istream& in) const override;
};

class AgentJSONConfigFormatter : public JSONFormatter {
public:
  // `configuration` must outlive the formatter.
  explicit AgentJSONConfigFormatter(AgentConfigurationView& configuration);

  // The document with a copy of `tree` as "Configuration", less the sections and values that the
  // configuration leaves out of exports. `tree` is not changed.
  void write(const boost::property_tree::ptree& tree, std::ostream& out) const override;
  // Replaces `tree` with the document's "Configuration", taken as it is; "Header" is ignored.
  // Throws FormatterException "Unsupported API version:<text>" unless "APIVersion" is exactly
  // "2", and "No configuration provided" without "Configuration"; a document without
  // "APIVersion" throws the tree library's ptree_bad_path.
  void read(boost::property_tree::ptree& tree, std::istream& in) const override;

  // The agent identity alone, as indented JSON.
  std::string getHeaderJson() const;

private:
  AgentConfigurationView& configuration_;
};

// Removes every top-level member named in `names` (all members of that name). A failure on one
// name is logged at trace and the others are still removed.
void eraseKeys(boost::property_tree::ptree& tree, const std::vector<std::string>& names);

// Removes each listed value from its section when both exist. A failure on one pair is logged at
// trace and the others are still removed.
void eraseSectionKeys(boost::property_tree::ptree& tree,
                      const std::vector<ConfigurationRecord>& records);

// Writes `tree` through `formatter` into `file`: a new or regular file is replaced whole (mode
// 0600) through a temporary file and a rename, so a reader sees the old file or the whole new one;
// a device or FIFO (/dev/null, a pipe) is written as it is; a link, a directory or a socket is
// refused. Throws FormatterException for the formatter's failures and for I/O errors and refusals
// (naming the path and the reason); `file` is then left as it was.
void writeFormattedFile(const Formatter& formatter, const boost::property_tree::ptree& tree,
                        const std::filesystem::path& file);

}  // namespace Vexlo

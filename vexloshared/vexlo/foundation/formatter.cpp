/*
 * Turns property trees into JSON text and back, and wraps the agent's settings in a versioned
 * document. Reading passes through a size limit and a nesting check before the tree library parses
 * the text into a local tree, which is swapped into the caller's only once everything has
 * succeeded. The configuration formatter builds on the plain JSON one: it adds or strips the outer
 * document and, when writing, drops excluded settings from a copy. Saving to a file formats the
 * whole text in memory first.
 */
#include "vexlo/foundation/formatter.h"

#include <cerrno>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <sstream>
#include <system_error>
#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "oslayer/common/whole_file.h"
#include "vexlo/foundation/log.h"

namespace Vexlo {

using boost::property_tree::ptree;

namespace {

constexpr const char* kApiVersion = "2";

// Documents come from the network and from files an operator imports. The tree library's parser
// recurses once per nesting level, so depth and size are bounded before it sees the text.
constexpr std::size_t kMaxJsonBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxJsonDepth = 64;

// Reads at most kMaxJsonBytes + 1 bytes of `in`; an over-long document throws.
std::string readBounded(std::istream& in) {
  std::string text;
  char buffer[64 * 1024];
  // The last chunk is usually short, which makes read() fail although it delivered bytes; gcount()
  // keeps that tail. A 70,000-byte document arrives as 65,536 and then 4,464 bytes, and the next
  // pass gets 0 and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Tested after each chunk, so a document of exactly 16,777,216 bytes passes and the text never
    // exceeds the limit by more than one buffer.
    if (text.size() > kMaxJsonBytes) {
      throw FormatterException("document larger than " + std::to_string(kMaxJsonBytes) + " bytes");
    }
  }
  return text;
}

// Throws when objects and arrays nest deeper than kMaxJsonDepth (brackets inside strings do not
// count). Malformed text is left to the parser, which names the line.
void checkNesting(const std::string& text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  std::size_t line = 1;
  for (const char c : text) {
    if (c == '\n') {
      ++line;
    }
    if (in_string) {
      // An escaped character cannot end the string: in "a\"[" the middle quote is skipped, so the
      // bracket after it is still text and not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // The 64th open level passes; the 65th throws.
      if (++depth > kMaxJsonDepth) {
        throw FormatterException("<unspecified file>(" + std::to_string(line) +
                                 "): nesting deeper than " + std::to_string(kMaxJsonDepth));
      }
    } else if ((c == '}' || c == ']') && depth > 0) {
      // Closers are not matched by kind. The test for a depth above 0 keeps a stray one from
      // wrapping the unsigned counter.
      --depth;
    }
  }
}

}  // namespace

void JSONFormatter::write(const ptree& tree, std::ostream& out) const {
  try {
    boost::property_tree::write_json(out, tree, true);
  } catch (const boost::property_tree::ptree_error& e) {
    VEXLO_LOG(log::general(), warning)
        << "JSONFormatter: write: Failed to write json: " << e.what();
    throw FormatterException(e.what());
  }
}

void JSONFormatter::read(ptree& tree, std::istream& in) const {
  ptree parsed;
  try {
    std::istringstream text(readBounded(in));
    checkNesting(text.str());
    boost::property_tree::read_json(text, parsed);
  } catch (const FormatterException& e) {
    VEXLO_LOG(log::general(), warning) << "JSONFormatter: read: Failed to read json: " << e.what();
    // The size and nesting errors already have the promised type, so they go on unchanged; the
    // parser's own are converted below.
    throw;
  } catch (const boost::property_tree::ptree_error& e) {
    VEXLO_LOG(log::general(), warning) << "JSONFormatter: read: Failed to read json: " << e.what();
    throw FormatterException(e.what());
  }
  tree.swap(parsed);
}

AgentJSONConfigFormatter::AgentJSONConfigFormatter(AgentConfigurationView& configuration)
    : configuration_(configuration) {}

void AgentJSONConfigFormatter::write(const ptree& tree, std::ostream& out) const {
  ptree header;
  configuration_.getAgentInfo(header);
  // The erasing helpers work in place, so they get a copy.
  ptree configuration = tree;
  eraseKeys(configuration, configuration_.getConfigurationList());
  eraseSectionKeys(configuration, configuration_.getConfigurationRecords());

  ptree document;
  document.push_back({"APIVersion", ptree(kApiVersion)});
  document.push_back({"Header", std::move(header)});
  document.push_back({"Configuration", std::move(configuration)});
  // The qualified name matters: a plain write() would call this override again and never end.
  JSONFormatter::write(document, out);
}

void AgentJSONConfigFormatter::read(ptree& tree, std::istream& in) const {
  ptree document;
  JSONFormatter::read(document, in);
  const auto version = document.get<std::string>("APIVersion");
  // Compared as text: the parser keeps a number's token, so both 2 and "2" pass, while 2.0 is
  // refused.
  if (version != kApiVersion) {
    throw FormatterException("Unsupported API version:" + version);
  }
  auto configuration = document.get_child_optional("Configuration");
  if (!configuration) {
    throw FormatterException("No configuration provided");
  }
  tree.swap(*configuration);
}

std::string AgentJSONConfigFormatter::getHeaderJson() const {
  ptree header;
  configuration_.getAgentInfo(header);
  std::ostringstream out;
  JSONFormatter::write(header, out);
  return out.str();
}

void eraseKeys(ptree& tree, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    try {
      if (tree.get_child_optional(name)) {
        tree.erase(name);
      }
    } catch (const std::exception& e) {
      VEXLO_LOG(log::general(), trace)
          << "AgentFormatter: " << name << " couldn't be removed. " << e.what();
    }
  }
}

void eraseSectionKeys(ptree& tree, const std::vector<ConfigurationRecord>& records) {
  for (const auto& [section, key] : records) {
    try {
      // The joined path is found only when section and key both exist, so get_child() below has a
      // section to return. For ("a", "b") it looks up "a.b", then removes "b" and leaves "a" in
      // place.
      if (tree.get_child_optional(section + "." + key)) {
        tree.get_child(section).erase(key);
      }
    } catch (const std::exception& e) {
      VEXLO_LOG(log::general(), trace)
          << "AgentFormatter: (" << section << ", " << key << ") couldn't be removed. " << e.what();
    }
  }
}

void writeFormattedFile(const Formatter& formatter, const ptree& tree,
                        const std::filesystem::path& file) {
  std::ostringstream text;
  // Runs before the file is touched, so a tree that cannot be formatted leaves the old file alone.
  formatter.write(tree, text);
  // The document holds the agent's keys: a link in the file's place is refused.
  if (const std::error_code error =
          oslayer::files::writeWholeFile(file, text.str(), oslayer::files::Links::Refuse)) {
    throw FormatterException("Cannot write " + file.string() + ": " + error.message());
  }
}

}  // namespace Vexlo

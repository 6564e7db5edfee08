/*
 * Builds a new tree from an INI stream, line by line, and hands it to the caller only after the
 * whole stream has been read. Two pointers into that tree carry the state between lines: the
 * section that takes new keys and the value still open for continuation. Syntax errors, duplicates
 * and read failures throw before the final swap.
 */
#include "vexlo/property_tree/ini_parser.h"

#include <istream>
#include <string>
#include <string_view>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Vexlo::property_tree {
namespace {

using boost::property_tree::ptree;
using boost::property_tree::ini_parser::ini_parser_error;

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

[[noreturn]] void fail(const std::string& message, unsigned long line) {
  throw ini_parser_error(message, "", line);
}

// The text between a leading and a trailing double quote, trimmed; `what` names the part in the
// error ("key" or "data").
std::string unquote(const std::string& text, const char* what, unsigned long line) {
  // The size test refuses a lone quote, which would otherwise count as both ends; a pair with
  // nothing between gives an empty string.
  if (text.size() < 2 || text.back() != '"') {
    fail(std::string("unmatched '\"' on ") + what + " ", line);
  }
  return trim(std::string_view(text).substr(1, text.size() - 2));
}

}  // namespace

void read_ini(std::istream& stream, ptree& tree) {
  ptree result;
  ptree* section = nullptr;    // null: keys go to the root
  ptree* continued = nullptr;  // the value a trailing backslash keeps open
  unsigned long line_number = 0;
  std::string raw;
  while (std::getline(stream, raw)) {
    ++line_number;
    const std::string line = trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') {
      continue;
    }
    // Blank and comment lines were skipped above and do not end an open value. Other lines are
    // taken as its text, even one that looks like a header or a key: "a = x\" and then "y" give x,
    // a newline and y.
    if (continued != nullptr) {
      std::string& value = continued->data();
      if (line.back() == '\\') {
        value += line.substr(0, line.size() - 1);
        value += '\n';
      } else {
        value += line;
        continued = nullptr;
      }
      continue;
    }
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string::npos) {
        fail("unmatched '['", line_number);
      }
      const std::string name = trim(std::string_view(line).substr(1, close - 1));
      // Tested before the empty predecessor is dropped, so "[a]" twice in a row fails although the
      // first holds nothing.
      if (result.find(name) != result.not_found()) {
        fail("duplicate section name", line_number);
      }
      // Sections without keys are not kept. Keys after a header go into its section, so that
      // section is still the last child here.
      if (section != nullptr && section->empty()) {
        result.pop_back();
      }
      section = &result.push_back(ptree::value_type(name, ptree()))->second;
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      fail("'=' character not found in line", line_number);
    }
    if (equals == 0) {
      fail("key expected", line_number);
    }
    std::string key = trim(std::string_view(line).substr(0, equals));
    std::string value = trim(std::string_view(line).substr(equals + 1));
    // The key has at least one character: the line is trimmed and does not start with '='.
    if (key.front() == '"') {
      key = unquote(key, "key", line_number);
    }
    ptree& container = section != nullptr ? *section : result;
    if (container.find(key) != container.not_found()) {
      fail("duplicate key name", line_number);
    }
    bool continues = false;
    if (!value.empty() && value.front() == '"') {
      value = unquote(value, "data", line_number);
    } else if (!value.empty() && value.back() == '\\') {
      value.back() = '\n';
      continues = true;
    }
    ptree& added = container.push_back(ptree::value_type(key, ptree(value)))->second;
    if (continues) {
      continued = &added;
    }
  }
  // Reaching the end sets both fail and eof; fail without eof means that reading stopped early.
  if (stream.bad() || (stream.fail() && !stream.eof())) {
    fail("read error", line_number);
  }
  if (section != nullptr && section->empty()) {
    result.pop_back();
  }
  tree.swap(result);
}

}  // namespace Vexlo::property_tree

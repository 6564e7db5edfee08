/*
 * Converts a catalogue of message files and publishers between JSON text and the Catalogue
 * structure. Reading is strict: small checking helpers throw a Bad that names the offending place,
 * and readCatalogue turns it into an error text and a false result. It fills a local catalogue and
 * hands it over only at the end, so a failed read leaves the caller's one as it was. Writing
 * produces the same member names, with ids as decimal keys, so that its output can be read back.
 */
#include "tools/vexloevt/catalogue_file.h"

#include <boost/json.hpp>

#include <charconv>
#include <cstdio>
#include <limits>

namespace vexloevt {
namespace {

namespace json = boost::json;

// Carries the message for the caller. It does not derive from std::exception, so it needs its own
// catch clause and must not leave readCatalogue.
struct Bad {
  std::string text;
};

// Returns a reference into the parsed document, so the root value must outlive its use. The same
// holds for asArray, while asString returns a copy.
const json::object& asObject(const json::value& value, const std::string& where) {
  if (!value.is_object()) {
    throw Bad{where + " must be an object"};
  }
  return value.as_object();
}

const json::array& asArray(const json::value& value, const std::string& where) {
  if (!value.is_array()) {
    throw Bad{where + " must be an array"};
  }
  return value.as_array();
}

std::string asString(const json::value& value, const std::string& where) {
  if (!value.is_string()) {
    throw Bad{where + " must be a string"};
  }
  return std::string(value.as_string());
}

// Turns a misspelt member into an error instead of silently dropping its value.
void onlyMembers(const json::object& object, std::initializer_list<std::string_view> allowed,
                 const std::string& where) {
  for (const auto& member : object) {
    if (std::find(allowed.begin(), allowed.end(), member.key()) == allowed.end()) {
      throw Bad{where + ": unknown member \"" + std::string(member.key()) + "\""};
    }
  }
}

// Accepts decimal, or hexadecimal after 0x: "0x10" gives 16. The max must fit 32 bits, as the
// result is cast to that width.
std::uint32_t number(std::string_view text, std::uint64_t max, const std::string& where) {
  int base = 10;
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  // Parsed in 64 bits so that a value just over the limit is seen as too large and not wrapped:
  // with a max of 65535, "65536" is refused.
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The end check refuses trailing characters. A bare "0x" is too short for the prefix rule, so it
  // is read as decimal, stops at the x and fails here.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > max) {
    throw Bad{where + ": \"" + std::string(text) + "\" is not a number up to " +
              std::to_string(max)};
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

bool readCatalogue(std::string_view text, Catalogue& catalogue, std::string& error) {
  try {
    json::parse_options options;
    // A valid catalogue nests only four levels deep, so this limit costs nothing and bounds the
    // parser's work on other input.
    options.max_depth = 16;
    std::error_code parse_error;
    const json::value root = json::parse(text, parse_error, {}, options);
    if (parse_error) {
      error = "not JSON: " + parse_error.message();
      return false;
    }
    const auto& top = asObject(root, "the file");
    onlyMembers(top, {"messageFiles", "publishers"}, "the file");
    Catalogue read;
    if (const auto* files = top.if_contains("messageFiles")) {
      std::size_t index = 0;
      for (const auto& item : asArray(*files, "messageFiles")) {
        // The position counts from 0 and is advanced here, so that every later error names the
        // right entry.
        const std::string where = "messageFiles[" + std::to_string(index++) + "]";
        const auto& object = asObject(item, where);
        onlyMembers(object, {"path", "locale", "messages"}, where);
        oslayer::eventlog::MessageFile file;
        const auto* path = object.if_contains("path");
        if (path == nullptr) {
          throw Bad{where + ": no path"};
        }
        file.path = asString(*path, where + ".path");
        if (const auto* locale = object.if_contains("locale")) {
          // Only JSON integers pass: 1033 is accepted, 1033.0 and "1033" are not. Without the
          // member the structure's default stays.
          if (!locale->is_int64() || locale->as_int64() < 0 || locale->as_int64() > 0xFFFF) {
            throw Bad{where + ".locale must be a language id (0 to 65535)"};
          }
          file.locale = static_cast<std::uint32_t>(locale->as_int64());
        }
        if (const auto* messages = object.if_contains("messages")) {
          for (const auto& message : asObject(*messages, where + ".messages")) {
            const std::string message_where = where + ".messages." + std::string(message.key());
            // Ids are object keys and hence text. "16" and "0x10" are different keys, so both are
            // kept, each with id 16.
            file.messages.push_back(
                {number(message.key(), std::numeric_limits<std::uint32_t>::max(), message_where),
                 asString(message.value(), message_where)});
          }
        }
        read.files.push_back(std::move(file));
      }
    }
    if (const auto* publishers = top.if_contains("publishers")) {
      std::size_t index = 0;
      for (const auto& item : asArray(*publishers, "publishers")) {
        const std::string where = "publishers[" + std::to_string(index++) + "]";
        const auto& object = asObject(item, where);
        onlyMembers(object, {"name", "guid", "messageFile", "parameterFile", "tasks"}, where);
        oslayer::eventlog::Publisher publisher;
        const auto* name = object.if_contains("name");
        // The name is the only required member; the others keep their defaults when absent.
        if (name == nullptr) {
          throw Bad{where + ": no name"};
        }
        publisher.name = asString(*name, where + ".name");
        if (const auto* guid = object.if_contains("guid")) {
          publisher.guid = asString(*guid, where + ".guid");
        }
        if (const auto* file = object.if_contains("messageFile")) {
          publisher.message_file = asString(*file, where + ".messageFile");
        }
        if (const auto* file = object.if_contains("parameterFile")) {
          publisher.parameter_file = asString(*file, where + ".parameterFile");
        }
        if (const auto* tasks = object.if_contains("tasks")) {
          for (const auto& task : asObject(*tasks, where + ".tasks")) {
            const std::string task_where = where + ".tasks." + std::string(task.key());
            publisher.tasks.push_back(
                {static_cast<std::uint16_t>(number(task.key(), 0xFFFF, task_where)),
                 asString(task.value(), task_where)});
          }
        }
        read.publishers.push_back(std::move(publisher));
      }
    }
    catalogue = std::move(read);
    return true;
  } catch (const Bad& bad) {
    error = bad.text;
    return false;
  } catch (const std::exception& failure) {
    // Covers library failures, such as running out of memory, so that they too are reported
    // through the result.
    error = failure.what();
    return false;
  }
}

// Writes every member, even empty ones. Ids that were read as hexadecimal come out in decimal.
std::string writeCatalogue(const Catalogue& catalogue) {
  json::array files;
  for (const auto& file : catalogue.files) {
    json::object messages;
    for (const auto& message : file.messages) {
      // Assignment by key keeps one text per id: of two messages with the same id, the later one
      // is written.
      messages[std::to_string(message.id)] = message.text;
    }
    files.push_back(json::object{
        {"path", file.path}, {"locale", file.locale}, {"messages", std::move(messages)}});
  }
  json::array publishers;
  for (const auto& publisher : catalogue.publishers) {
    json::object tasks;
    for (const auto& task : publisher.tasks) {
      tasks[std::to_string(task.task)] = task.name;
    }
    publishers.push_back(json::object{{"name", publisher.name},
                                      {"guid", publisher.guid},
                                      {"messageFile", publisher.message_file},
                                      {"parameterFile", publisher.parameter_file},
                                      {"tasks", std::move(tasks)}});
  }
  return json::serialize(json::object{{"messageFiles", std::move(files)},
                                      {"publishers", std::move(publishers)}}) +
         "\n";
}

}  // namespace vexloevt

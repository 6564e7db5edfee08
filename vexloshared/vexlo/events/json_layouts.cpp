// The two JSON lines: the native header or the RFC 5424 header followed by the event's property
// tree as compact JSON. Bodies are built once per event and layout and then reused; a checksum
// asked for by the destination becomes the last member of the innermost object closing at the
// first "}}}" of the body.
#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <ostream>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vexlo/events/event.h"
#include "vexlo/events/layout_text.h"

namespace Vexlo {
namespace {

using boost::property_tree::ptree;

// Throws the writer's json_parser_error for a tree JSON cannot represent.
std::string compactJson(const ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, false);
  std::string text = std::move(out).str();
  // The writer ends every document with a line end; the body is one line inside ours.
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  // The writer passes bytes above 127 through as they are, so the structure stays ASCII and only
  // string contents change here.
  return wellFormedUtf8(std::move(text));
}

}  // namespace

void Event::writeJsonV2Body(std::ostream& out) {
  if (jsonV2Text.empty()) {
    ptree tree = toPropertyTree();
    tree.add("Event.System.TimeCreated.SystemTime", getUtcIsoTime());
    if (!useUtc) {
      tree.add("Event.System.TimeCreated.LocalTime", getLocalIsoTime());
    }
    if (hasEventSourceId) {
      tree.add("Event.Data.EventSourceId", eventSourceId);
    }
    std::string text = compactJson(tree);
    std::replace(text.begin(), text.end(), '\t', ' ');
    jsonV2Text = std::move(text);
  }
  writeSingleLine(out, jsonV2Text);
}

void Event::writeJsonBody(std::ostream& out) {
  if (jsonText.empty()) {
    ptree tree = toPropertyTree();
    if (hasEventSourceId) {
      tree.add("Event.Data.EventSourceId", eventSourceId);
    }
    jsonText = compactJson(tree);
  }
  writeSingleLine(out, jsonText);
}

std::string Event::formatVexloV2(const OutputFormat& outputFormat) {
  const std::string delimiter = outputFormat.getDelimiter();
  std::ostringstream out;
  writeNativeHeader(out, delimiter);
  out << criticalities[kNativeCriticality] << delimiter;
  const auto bodyStart = static_cast<std::size_t>(out.tellp());
  writeJsonV2Body(out);
  return finishJsonLine(std::move(out).str(), bodyStart, outputFormat);
}

std::string Event::formatJson(const OutputFormat& outputFormat) {
  std::ostringstream out;
  writeSyslog5424Header(out, outputFormat);
  const auto bodyStart = static_cast<std::size_t>(out.tellp());
  writeJsonBody(out);
  return finishJsonLine(std::move(out).str(), bodyStart, outputFormat);
}

void Event::normaliseJsonTree(ptree& tree) {
  // Distinct keys in the order of their first child.
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::size_t> counts;
  for (const auto& child : tree) {
    if (counts[child.first]++ == 0) {
      keys.push_back(child.first);
    }
  }
  for (const std::string& key : keys) {
    if (key.empty()) {
      // Elements of an array gathered before: normalise each, never wrap the array again.
      for (auto& child : tree) {
        if (child.first.empty()) {
          normaliseJsonTree(child.second);
        }
      }
      continue;
    }
    std::vector<ptree*> same;
    for (auto& child : tree) {
      if (child.first == key) {
        same.push_back(&child.second);
      }
    }
    if (same.size() == 1) {
      normaliseJsonTree(*same.front());
      continue;
    }
    ptree array;
    if (!same.front()->empty()) {
      for (ptree* child : same) {
        if (!child->empty()) {
          normaliseJsonTree(*child);
        }
      }
      for (ptree* child : same) {
        array.push_back({"", *child});
      }
    } else {
      for (ptree* child : same) {
        array.push_back({"", ptree(child->data())});
      }
    }
    tree.erase(key);
    // The key as it stands: trees built by path never hold a "." in a key, and a literal name
    // (an event-data name such as "a.b") must stay one member whether it repeats or not.
    tree.push_back({key, array});
  }
}

}  // namespace Vexlo

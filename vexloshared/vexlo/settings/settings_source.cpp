/*
 * Gives settings sources a shared save path and two in-memory back ends, one holding a tree and
 * one holding text. An update reads the current tree, passes it to the caller's change function
 * and writes what comes back; the partial update falls back to the same full round.
 */
#include "vexlo/settings/settings_source.h"

#include <sstream>

#include "vexlo/foundation/formatter.h"

namespace Vexlo {

bool SettingsSource::write(const boost::property_tree::ptree&) { return false; }

bool SettingsSource::update(const TreeChange& change, std::int32_t mode) {
  boost::property_tree::ptree current;
  // An unavailable medium is no error: the change gets an empty tree and its result is written. A
  // failed read of an available one stops before the write, so stored values are not replaced by a
  // result built from nothing.
  if (isAvailable() && !read(current, mode)) {
    return false;
  }
  return write(change(current));
}

bool SettingsSource::updatePart(const TreeChange& change, std::int32_t mode, const UpdateScope&) {
  return update(change, mode);
}

SettingsSource::~SettingsSource() = default;

PTreeSource::PTreeSource(const boost::property_tree::ptree& tree, const std::string& name)
    : tree_(tree), name_(name) {}

bool PTreeSource::read(boost::property_tree::ptree& tree, std::int32_t) {
  tree = tree_;
  return true;
}

bool PTreeSource::write(const boost::property_tree::ptree& tree) {
  tree_ = tree;
  return true;
}

std::string PTreeSource::describe() const {
  std::string text = name_.empty() ? "PTreeSource" : "PTreeSource:" + name_;
  if (!isWritable()) {
    text += " (ReadOnly)";
  }
  return text;
}

BufferSource::BufferSource(Formatter& formatter)
    : buffer_(std::ios::in | std::ios::out), formatter_(formatter) {}

bool BufferSource::read(boost::property_tree::ptree& tree, std::int32_t) {
  // What the formatter reports is not the source's concern: a parse error throws.
  formatter_.read(tree, buffer_);
  return true;
}

bool BufferSource::write(const boost::property_tree::ptree& tree) {
  std::ostringstream text;
  formatter_.write(tree, text);
  setText(text.str());
  return true;
}

bool BufferSource::update(const TreeChange& change, std::int32_t mode) {
  setText(str());
  return SettingsSource::update(change, mode);
}

void BufferSource::setText(const std::string& text) {
  buffer_.str(text);
  // Replacing the text does not reset the stream's flags; after a read to the end, a leftover eof
  // or fail state would make the next read fail.
  buffer_.clear();
  buffer_.seekg(0);
  buffer_.seekp(0);
}

}  // namespace Vexlo

// vexlo/settings/settings_source.h
//
// A settings source is the back end of one layer of the settings store: it says whether it can be
// read and written, fills a settings tree from its medium, stores a tree back, and names itself for
// log lines and as the default layer name. A settings tree's root children are sections, their
// children keys, each key holding its value as text; a value's path is "<section>.<key>".
//
// Sources belong to whoever makes them; the store only refers to them. They hold no lock: the
// store calls them under its own mutex, other users from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <boost/property_tree/ptree.hpp>

namespace Vexlo {

class Formatter;  // vexlo/foundation/formatter.h

class SettingsSource {
public:
  // What made the last write or update fail, where the source can tell: the value (or, with an
  // empty key, the section) it could not store, and why. An empty section: not told.
  struct WriteFailure {
    std::string section;
    std::string key;
    std::string reason;
  };

  virtual bool isWritable() const { return writable; }
  virtual bool isAvailable() const = 0;
  // Fills `tree`; true when it was filled. `mode` 1 asks a registry source to leave out the
  // sections "Status" and "State"; other sources ignore it.
  virtual bool read(boost::property_tree::ptree& tree, std::int32_t mode) = 0;
  // Stores `tree`; the base cannot.
  virtual bool write(const boost::property_tree::ptree& tree);
  // Reads what the medium holds now (read with `mode`; nothing when the source is not available),
  // hands it to `change` and stores what that returns, so that a save can keep what others wrote
  // since the last read. The base reads and writes in two steps; a source with transactions does
  // both as one. False when the read or the write fails.
  using TreeChange =
      std::function<boost::property_tree::ptree(const boost::property_tree::ptree& current)>;
  virtual bool update(const TreeChange& change, std::int32_t mode);
  // The part of the medium an update reads and writes: whole sections (lists, which are merged
  // whole), and single values. What lies outside it stays as it is.
  struct UpdateScope {
    std::set<std::string> sections;
    std::set<std::pair<std::string, std::string>> values;  // (section, key)
  };
  // update for the part `scope` of the medium: `change` gets what the medium holds of that part
  // and returns what it should hold. The base reads and writes the whole medium (update).
  virtual bool updatePart(const TreeChange& change, std::int32_t mode, const UpdateScope& scope);
  virtual std::string describe() const = 0;
  virtual ~SettingsSource();
  // The store's flag that ends a read for a load early (see Settings::abandonLoads).
  void setLoadAbandonFlag(const std::atomic<bool>* flag) { loadAbandonFlag_ = flag; }
  const WriteFailure& lastWriteFailure() const { return writeFailure_; }

protected:
  // A read for a load may stop here, without its tree, once the store abandoned its loads.
  bool loadAbandoned() const { return loadAbandonFlag_ != nullptr && loadAbandonFlag_->load(); }
  // The flag itself, for a step of the read that checks it as it goes; null when none was set.
  const std::atomic<bool>* loadAbandonFlag() const { return loadAbandonFlag_; }

  SettingsSource() = default;
  explicit SettingsSource(bool is_writable) : writable(is_writable) {}
  SettingsSource(const SettingsSource&) = default;
  SettingsSource& operator=(const SettingsSource&) = default;

  bool writable = true;
  WriteFailure writeFailure_;  // set by write and update

private:
  const std::atomic<bool>* loadAbandonFlag_ = nullptr;
};

// A settings tree held in memory, with a name. Always writable.
class PTreeSource : public SettingsSource {
public:
  PTreeSource() = default;
  PTreeSource(const boost::property_tree::ptree& tree, const std::string& name);

  bool isAvailable() const override { return true; }
  // Replaces `tree` with a copy of the held tree.
  bool read(boost::property_tree::ptree& tree, std::int32_t mode) override;
  // Replaces the held tree with a copy of `tree`.
  bool write(const boost::property_tree::ptree& tree) override;
  // "PTreeSource:<name>" ("PTreeSource" without a name), then " (ReadOnly)" when not writable.
  std::string describe() const override;

  const boost::property_tree::ptree& tree() const { return tree_; }

private:
  boost::property_tree::ptree tree_;
  std::string name_;
};

// The tree source of the command line's settings handling: a PTreeSource of its own type.
class SettingsPTreeSource : public PTreeSource {
public:
  SettingsPTreeSource() = default;
};

// A text buffer rendered and parsed by a formatter (a settings document). Always writable.
// A read consumes the buffer: a second read without setText() or write() goes on where the
// first stopped.
class BufferSource : public SettingsSource {
public:
  // `formatter` is used, not owned, and must outlive the source.
  explicit BufferSource(Formatter& formatter);

  bool isAvailable() const override { return true; }
  // Parses the buffer into `tree` with the formatter; a formatter error passes to the caller.
  bool read(boost::property_tree::ptree& tree, std::int32_t mode) override;
  // Renders `tree` with the formatter and makes that text the whole buffer. A formatter error
  // passes to the caller and leaves the buffer as it was.
  bool write(const boost::property_tree::ptree& tree) override;
  // Reads the whole buffer again, whatever was read of it before.
  bool update(const TreeChange& change, std::int32_t mode) override;
  std::string describe() const override { return "BufferSource"; }

  // The whole buffer, whatever has been read of it.
  std::string str() const { return buffer_.str(); }
  // Replaces the buffer; the next read starts at its beginning.
  void setText(const std::string& text);

private:
  std::stringstream buffer_;
  Formatter& formatter_;
};

}  // namespace Vexlo

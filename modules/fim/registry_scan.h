// fim/registry_scan.h
//
// The registry kind of scanner. WinRegistryObserver walks the directive's base
// key depth first, a key's values before its subkeys, entering only the subkeys
// its RegistryFilter accepts (and none unless the walk is recursive), and hands
// every accepted value to a RegistryPathRecorder. RegistryScan, the recorder of
// one run, records each value the directive's exclusions do not name: its full
// path, type code, the length of its data text, the SHA-1 digest of its path
// and the SHA-512 digest of its data: of the UTF-16 text for strings and
// numbers, of the raw bytes for every other type (a text would drop an odd
// last byte).
//
// The walk only reads: every key is opened for reading, and a base key that
// does not exist is an empty walk, never created by the monitor that watches
// it.
//
// Thread: the walk runs on the scanner's run thread; the active flag may be
// cleared from any thread. The filter is read-only after construction and
// shared by every run.
#pragma once

#include <atomic>
#include <boost/regex_fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fim/scanner.h"
#include "vexlo/platform/win_registry.h"

namespace Vexlo {

// The type codes values are recorded with; any other registry type is recorded
// as Other.
enum class RegistryValueType : std::int32_t {
  Other = 0,
  Dword = 1,
  String = 2,
  Qword = 3,
  Binary = 4,
  MultiString = 5,
  ExpandString = 6,
};

// One value as the walk hands it over.
struct RegistryEntry {
  RegistryValueType type = RegistryValueType::Other;
  // Root key name, "\", the key path below the root, "\", the value name (one
  // "\" only for a value of the root key itself).
  std::u16string name;
  // The data as text: strings as they are, numbers in decimal, anything else as
  // its bytes taken two at a time as UTF-16 code units.
  std::u16string data;
  // The data as stored, for the types that are neither strings nor numbers, and for single
  // strings (whose text ends at their first zero character).
  std::string bytes;
};

// Strings and numbers are digested as their text, every other type as its bytes.
bool digestsText(RegistryValueType type);

class RegistryPathRecorder {
public:
  virtual ~RegistryPathRecorder() = default;
  // False stops the walk.
  virtual bool record(const RegistryEntry& entry) = 0;
  // The values (`subkeys` false) or the subkeys of the key whose values are named `value_prefix`
  // and their name could not be listed (`status` says why): what was last recorded of them is
  // kept. `listed` are the key's value names the walk did list and record. False stops the walk.
  // A recorder that keeps nothing from earlier walks has nothing to keep.
  virtual bool keepUnlisted(const std::u16string& /*value_prefix*/, bool /*subkeys*/,
                            const std::vector<std::u16string>& /*listed*/,
                            oslayer::Status /*status*/) {
    return true;
  }
};

// Which subkeys a walk enters and which values it records. Expressions are
// whole-text matches, case-sensitive, in the default (ECMAScript-like) syntax.
class RegistryFilter {
public:
  // Throws boost::regex_error when a text does not compile. An empty exclusions
  // text excludes nothing.
  RegistryFilter(const std::string& key_path_expression, const std::string& inclusions_expression,
                 const std::string& exclusions_expression);
  ~RegistryFilter();
  RegistryFilter(const RegistryFilter&) = delete;
  RegistryFilter& operator=(const RegistryFilter&) = delete;

  // A key path below the root key. False also when matching fails.
  bool acceptKey(const std::u16string& key_path) const;
  // A value name. False also when matching fails.
  bool acceptValue(const std::u16string& value_name) const;

private:
  struct Expressions;
  std::unique_ptr<Expressions> expressions_;
};

class WinRegistryObserver : public WinRegistry {
public:
  // `recursive` 1 lets the walk enter accepted subkeys. An empty base key path
  // is the root key.
  WinRegistryObserver(KeyHandle root_key, std::string base_key_path,
                      std::shared_ptr<RegistryFilter> filter, int recursive);
  ~WinRegistryObserver() override;

  // Walks the base key into `recorder`. True when the walk ran to its end (a
  // missing base key is an empty walk); false when the recorder refused a value
  // or the walk was deactivated in a value loop.
  bool scan(RegistryPathRecorder& recorder);

  void setActive(bool active) { active_ = active; }
  bool isActive() const { return active_; }

  const std::string& baseKeyPath() const { return base_key_path_; }
  const RegistryFilter& filter() const { return *filter_; }
  bool isRecursive() const { return recursive_ == 1; }

protected:
  // The key `path` below the root opened for reading, or null.
  KeyHandle openBaseKey(const std::u16string& path) const;
  bool walk(KeyHandle key, const std::u16string& root_name, const std::u16string& path,
            RegistryPathRecorder& recorder);
  // Fills the entry's type code and data; false when the data cannot be read.
  bool readValue(KeyHandle key, const std::u16string& value_name, RegistryEntry& entry) const;
  // A key's value names and subkey names, of every length the registry allows; false, with the
  // status that ended it, for a listing that failed.
  virtual bool listValueNames(KeyHandle key, std::vector<std::u16string>& names,
                              oslayer::Status& status) const;
  virtual bool listSubKeyNames(KeyHandle key, std::vector<std::u16string>& names,
                               oslayer::Status& status) const;

private:
  std::atomic<bool> active_{true};
  const int recursive_;
  const std::string base_key_path_;
  const std::shared_ptr<RegistryFilter> filter_;
};

}  // namespace Vexlo

namespace FIM {

// The directive's exclusions: one glob over full value names, case-sensitive. A text that makes
// no valid expression excludes nothing, and so does a name the matcher cannot decide on.
class RegistryExclusions {
public:
  explicit RegistryExclusions(const std::string& glob);
  ~RegistryExclusions();
  RegistryExclusions(const RegistryExclusions&) = delete;
  RegistryExclusions& operator=(const RegistryExclusions&) = delete;

  bool excludes(const std::u16string& name) const;

private:
  std::unique_ptr<boost::wregex> expression_;  // empty when nothing is excluded
};

class RegistryScan : public Scan,
                     public Vexlo::RegistryPathRecorder,
                     public std::enable_shared_from_this<RegistryScan> {
public:
  // `exclusions` is one glob over full value paths, case-sensitive; a text that
  // makes no valid expression excludes nothing.
  RegistryScan(std::shared_ptr<Store> store, const std::string& exclusions, Pause pause);
  ~RegistryScan() override;

  // Empties the pending batch and records one walk of the observer.
  bool execute(const std::shared_ptr<Vexlo::WinRegistryObserver>& observer);
  // True for a value that is left out; false when a batch could not be written.
  bool record(const Vexlo::RegistryEntry& entry) override;
  // Logs one WARNING naming the key and carries the rows last recorded below it (of the newest
  // complete scan still stored, else of the baseline), so that what could not be listed is not
  // reported deleted. False when the store could not tell them or took no batch.
  bool keepUnlisted(const std::u16string& value_prefix, bool subkeys,
                    const std::vector<std::u16string>& listed, oslayer::Status status) override;

private:
  RegistryExclusions exclusions_;
};

class RegistryScanner : public Scanner, public Vexlo::WinRegistryObserver {
public:
  // Throws boost::regex_error when the directive's expressions do not compile.
  RegistryScanner(std::shared_ptr<RegistryScanDirective> directive, std::shared_ptr<Store> store,
                  Scan::Pause pause = {});
  ~RegistryScanner() override;

  // Whether a walk would record the value named `name` (root key, key path and value name, as
  // UTF-8): below the base key, through subkeys the filter enters, a value whose own name it
  // accepts, not excluded. A value name may hold "\": where that makes a difference, the registry
  // tells which key holds the value, and a value no longer there is taken as named by what
  // follows the last "\".
  bool covers(const std::string& name) const override;
  bool keepsChange(const Change& change) const override;

protected:
  void run() override;
  void setWalkActive(bool active) override { setActive(active); }

private:
  // Which of `starts`, the places in `rest` (a value's path below the base key `base`) where its
  // own name may begin, is where it begins, as the registry holds it: 0 for a value of the base
  // key itself.
  std::size_t valueNameStart(const std::u16string& base, const std::u16string& rest,
                             const std::vector<std::size_t>& starts) const;

  const RegistryExclusions exclusions_;
};

}  // namespace FIM

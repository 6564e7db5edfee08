// fim/scan_directive.h
//
// A scan directive: one configured integrity scan of files (chosen by a directory filter and a
// file-name filter) or of registry keys (below a root key, chosen by a key-path filter), with
// what it leaves out, the digest algorithm it names, its schedule and the criticalities its
// change events carry. Each directive is one line of text in the settings ("FIM<n>" or
// "RIM<n>"); two forms are read (ten criticalities, or the older single one) and the current
// form is always written.
//
// A plain value: no lock of its own. The module configuration's mutex guards the list that holds
// directives; the driver and scanners share them by pointer and only read them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fim/schedule.h"
#include "oslayer/registry/registry.h"
#include "vexlo/settings/agent_entity.h"
#include "vexlo/settings/file_watch_directive.h"

namespace FIM {

class ScanDirective : public Vexlo::AgentEntity {
public:
  enum Algorithm : std::int32_t { SHA256 = 0, SHA512 = 1 };
  // Native, the three syslog forms, CEF, LEEF.
  using Criticality = std::array<std::int32_t, 6>;

  static constexpr int kFileType = 0;
  static constexpr int kRegistryType = 1;
  // A scanner refuses to start another run while the store holds this many scans.
  static constexpr int maxStoredScans = 50;

  ~ScanDirective() override = default;

  // The current text form.
  virtual std::string toString() const = 0;
  // Fills the directive from a text of either form; false, without a log line for file
  // directives, when the text is no valid directive or names an invalid schedule, with the
  // reason in `reason` when one is given. `syslog_default` stands in for syslog criticalities
  // the text does not hold validly.
  virtual bool assignMatch(const std::string& text, std::string syslog_default,
                           std::string* reason = nullptr) = 0;
  // Throws Vexlo::ValidationException when the text is no valid directive (the schedule is not
  // checked); changes nothing.
  virtual void parse(const std::string& text) = 0;
  // A copy (state 2) sharing the schedule.
  virtual std::shared_ptr<ScanDirective> clone() const = 0;
  // The fields that decide what the directive covers (where it starts, its filters and
  // exclusions), as one text: two directives with equal texts watch the same entries.
  virtual std::string coverage() const = 0;
  // Where its walks start: the base folder, or the root key and the base key.
  virtual std::string walkStart() const = 0;
  // A copy that covers what `coverage` (a text of coverage()) says; null when the text does not
  // read.
  std::shared_ptr<ScanDirective> withCoverage(const std::string& coverage) const;

  int getType() const { return type_; }
  std::int32_t getAlgorithm() const { return algorithm_; }
  void useDefaultAlgorithm() { algorithm_ = SHA512; }
  // "SHA256", "SHA512", or "Unknown" for any other number.
  static std::string algorithmName(std::int32_t algorithm);
  const Vexlo::SchedulePtr& getSchedule() const { return schedule_; }
  void setSchedule(Vexlo::SchedulePtr schedule) { schedule_ = std::move(schedule); }
  const Criticality& getCriticality() const { return criticality_; }
  void setCriticality(const Criticality& criticality) { criticality_ = criticality; }
  std::string getExclusions() const { return exclusions_; }

protected:
  explicit ScanDirective(int type);
  ScanDirective(const ScanDirective&) = default;

  // "type=..,alg=..,criticality=..,schedule=..": the fields both kinds write first.
  std::string commonText() const;
  // Tries `assign` with the current form, then the older one. False when neither takes the
  // text; `reason` then says why: the current form's refusal, or the older form's when the text
  // does not even have the current form's shape.
  static bool assignEitherForm(const std::function<bool(bool current_form)>& assign,
                               std::string* reason);
  // The fields both kinds read after their own: algorithm, criticality, state and uuid.
  void assignCommon(const std::string& algorithm, const std::string& criticality,
                    const std::string& syslog_default, const std::string& state,
                    const std::string& uuid);

  int type_;
  std::int32_t algorithm_ = SHA512;
  Vexlo::SchedulePtr schedule_;
  Criticality criticality_{0, 4, 4, 4, 0, 1};
  std::string exclusions_;
};

using ScanDirectivePtr = std::shared_ptr<ScanDirective>;

class FileScanDirective : public ScanDirective, public Vexlo::FileWatchDirective {
public:
  FileScanDirective();
  FileScanDirective(const FileScanDirective&) = default;

  std::string toString() const override;
  bool assignMatch(const std::string& text, std::string syslog_default,
                   std::string* reason = nullptr) override;
  void parse(const std::string& text) override;
  ScanDirectivePtr clone() const override;
  std::string coverage() const override;
  std::string walkStart() const override;

  // Stores the exclusions and sets the selection, always matching names case-insensitively.
  void setFilters(std::uint32_t features, const std::string& dir_filter,
                  const std::string& file_filter, const std::string& exclusions);

private:
  // One form: the current one (ten criticalities) or the older one. Throws what the checks and
  // the schedule throw.
  bool assign(const std::string& text, bool current_form, const std::string& syslog_default);
};

class RegistryScanDirective : public ScanDirective {
public:
  using KeyHandle = oslayer::registry::KeyHandle;

  // The walk descends into every subkey below the base key.
  static constexpr std::int32_t kRecursive = 0x10;
  // A component of the path filter holds a wildcard.
  static constexpr std::int32_t kWildcardComponent = 0x8;

  RegistryScanDirective();
  RegistryScanDirective(const RegistryScanDirective&) = default;

  std::string toString() const override;
  bool assignMatch(const std::string& text, std::string syslog_default,
                   std::string* reason = nullptr) override;
  void parse(const std::string& text) override;
  ScanDirectivePtr clone() const override;
  std::string coverage() const override;
  std::string walkStart() const override;

  // Stores the five and, for a path filter that is not empty, derives the base key and the
  // expressions (compile). An empty path filter is logged and derives nothing.
  void setFilters(KeyHandle root_key, std::int32_t features, const std::string& path_filter,
                  const std::string& inclusions, const std::string& exclusions);
  // The base key is the path up to the first component that holds a "*"; the path expression
  // covers the whole filter. Sets kWildcardComponent and kRecursive as the filter needs them.
  void compile();

  std::int32_t getFeatures() const { return features_; }
  KeyHandle getRootKey() const { return root_key_; }
  std::string getBaseKey() const { return base_key_; }
  std::string getPathFilter() const { return path_filter_; }
  std::string getInclusions() const { return inclusions_; }
  std::string getPathRegex() const { return path_regex_; }
  std::string getInclusionsRegex() const { return inclusions_regex_; }
  std::string getExclusionsRegex() const { return exclusions_regex_; }

private:
  // One form: the current one (ten criticalities) or the older one. Throws what the checks and
  // the schedule throw.
  bool assign(const std::string& text, bool current_form, const std::string& syslog_default);

  std::int32_t features_ = 0;
  KeyHandle root_key_ = oslayer::registry::HKEY_LOCAL_MACHINE;
  std::string base_key_;
  std::string path_filter_;
  std::string inclusions_;
  std::string path_regex_;
  std::string inclusions_regex_;
  std::string exclusions_regex_;
};

// The type number of a directive text. Throws Vexlo::ValidationException when the text has no
// type field or the type is not a number.
int scanDirectiveType(const std::string& text);

}  // namespace FIM

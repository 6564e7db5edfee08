// fim/integrity_event.h
//
// The events of the integrity modules: one FileEvent or RegistryEvent per
// change a finished scan found, with the source type "FIMLog", the directive's
// criticalities and a copy of the change. Each renders the change as fifteen
// fields (the current and the baseline state side by side), a one-line
// description ("CHANGE FILE, Modified: ..., Size 120 (+20) bytes") and a JSON
// tree; in LEEF each field is an attribute of its own, named as in the JSON
// tree. The envelopes of the output formats are the base event's.
//
// Thread: built on the driver thread; afterwards rendered by the delivery
// thread only.
#pragma once

#include <string>

#include "fim/scan_directive.h"
#include "fim/store.h"
#include "vexlo/events/event.h"

namespace FIM {

// "REG_DWORD" ... "REG_EXPAND_SZ" for the codes 1-6 the registry scan stores
// (the leading number of the text), "unknown" for any other text.
std::string registryTypeName(const std::string& type);

// The fifteen change fields joined by `separator`.
std::string fileChangeFields(const Change& change, const std::string& separator);
std::string registryChangeFields(const Change& change, const std::string& separator);

// The description texts. A file's time is shown in local time, with the offset in force at that
// time; std::runtime_error when it cannot be converted.
std::string fileEventText(const Change& change);
std::string registryEventText(const Change& change);

class FileEvent : public Vexlo::Event {
public:
  FileEvent(const Change& change, const ScanDirective::Criticality& criticality,
            const std::string& host);
  ~FileEvent() override;

  // The description text (what the module pages show of a change).
  std::string description() const;
  // The text an unsent event leaves in the cache file: date|time|path|description. A cached
  // event comes back as plain text, so the text must name the file or the change would arrive
  // without its object.
  std::string serialize() override;
  std::size_t memoryBytes() const override;
  boost::property_tree::ptree toPropertyTree() override;
  const std::string& getFileName() const { return change_.filename; }
  const Change& getChange() const { return change_; }

protected:
  void writeFields(std::ostream& out, const std::string& delimiter) override;
  void writeCefExtension(std::ostream& out) override;
  void writeLeefAttributes(std::ostream& out) override;

private:
  Change change_;
};

class RegistryEvent : public Vexlo::Event {
public:
  RegistryEvent(const Change& change, const ScanDirective::Criticality& criticality,
                const std::string& host);
  ~RegistryEvent() override;

  std::string description() const;
  // date|time|key name|description, for the same reason as a file event's.
  std::string serialize() override;
  std::size_t memoryBytes() const override;
  boost::property_tree::ptree toPropertyTree() override;
  // The key name in UTF-8.
  std::string getKeyName() const;
  const Change& getChange() const { return change_; }

protected:
  void writeFields(std::ostream& out, const std::string& delimiter) override;
  void writeCefExtension(std::ostream& out) override;
  void writeLeefAttributes(std::ostream& out) override;

private:
  Change change_;
};

}  // namespace FIM

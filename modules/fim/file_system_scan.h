// fim/file_system_scan.h
//
// The file kind of scanner. FileScanner walks the directive's base directory
// with the observer's filter (the directive's directory and file expressions,
// recursive when the directive says so, names compared without case); each
// run's FileSystemScan records every regular file the walk accepts and the
// directive's exclusions do not name: identity, attributes, size, times, owner
// and the SHA-512 digest of its content (fim/file_facts.h). Directories are
// entered, links to them are not; names are taken as bytes, UTF-8 or not.
//
// One entry the walk cannot examine (a loop of links, a file it may not read,
// one that vanished meanwhile) is skipped with an ERROR that names it, and its
// last recorded row is carried into the scan unchanged: the row of the newest
// complete scan still waiting for delivery, else of the baseline. A folder
// that cannot be listed carries the rows of its whole subtree. What the walk
// could not see is thus never reported changed or deleted, and the rest of the
// tree is still watched. A link whose file is gone is no such entry: it names
// no file, so it is reported deleted, with one WARNING.
//
// Thread: FileSystemScan lives on one run thread; FileScanner as Scanner says.
#pragma once

#include <boost/regex_fwd.hpp>
#include <memory>
#include <string>

#include "fim/file_facts.h"
#include "fim/scanner.h"
#include "logaudit/file_system_observer.h"

namespace FIM {

// The directive's exclusions: one glob over file names, matched without case. A text that makes
// no valid expression excludes nothing.
class FileExclusions {
public:
  explicit FileExclusions(const std::string& glob);
  ~FileExclusions();
  FileExclusions(const FileExclusions&) = delete;
  FileExclusions& operator=(const FileExclusions&) = delete;

  bool excludes(const std::string& name) const;

private:
  std::unique_ptr<boost::regex> expression_;  // empty when nothing is excluded
};

class FileSystemScan : public Scan, public std::enable_shared_from_this<FileSystemScan> {
public:
  // `exclusions` is one glob over file names, matched without case; a text that
  // makes no valid expression excludes nothing.
  FileSystemScan(std::shared_ptr<Store> store, const std::string& exclusions, Pause pause);
  ~FileSystemScan() override;

  // Empties the pending batch and records one walk of the observer's root with
  // its filter. False when the walk was stopped (the observer made inactive) or
  // the store refused a batch.
  bool execute(const std::shared_ptr<Vexlo::FileSystemObserver>& observer);

private:
  class Walk;

  FileExclusions exclusions_;
  FileFactsReader facts_;
};

class FileScanner : public Scanner, public Vexlo::FileSystemObserver {
public:
  // Throws boost::regex_error when the directive's expressions do not compile.
  FileScanner(std::shared_ptr<FileScanDirective> directive, std::shared_ptr<Store> store,
              Scan::Pause pause = {});
  ~FileScanner() override;

  // Whether a walk would record the file `path`: below the base folder, in folders the filter
  // enters, selected by the file filter and not excluded.
  bool covers(const std::string& path) const override;
  bool keepsChange(const Change& change) const override;

protected:
  void run() override;
  void setWalkActive(bool active) override { setActive(active); }

private:
  const FileExclusions exclusions_;
};

}  // namespace FIM

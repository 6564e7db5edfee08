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
// One entry the walk cannot examine (a loop of links, a dangling link, a file
// it may not read, one that vanished meanwhile) is skipped with an ERROR that
// names it, and its baseline row is carried into the scan unchanged; a folder
// that cannot be listed carries the rows of its whole subtree. What the walk
// could not see is thus never reported deleted, and the rest of the tree is
// still watched.
//
// Thread: FileSystemScan lives on one run thread; FileScanner as Scanner says.
#pragma once

#include <memory>
#include <string>

#include "fim/file_facts.h"
#include "fim/scanner.h"
#include "logaudit/file_system_observer.h"

namespace FIM {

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
  struct Exclusions;
  class Walk;

  std::unique_ptr<Exclusions> exclusions_;  // empty when nothing is excluded
  FileFactsReader facts_;
};

class FileScanner : public Scanner, public Vexlo::FileSystemObserver {
public:
  // Throws boost::regex_error when the directive's expressions do not compile.
  FileScanner(std::shared_ptr<FileScanDirective> directive, std::shared_ptr<Store> store,
              Scan::Pause pause = {});
  ~FileScanner() override;

protected:
  void run() override;
  void setWalkActive(bool active) override { setActive(active); }
};

}  // namespace FIM

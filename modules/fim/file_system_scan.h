// fim/file_system_scan.h
//
// The file kind of scanner. FileScanner walks the directive's base directory
// with a file-system observer (the directive's directory and file expressions,
// recursive when the directive says so, names compared without case); each
// run's FileSystemScan records every regular file the walk accepts and the
// directive's exclusions do not name: identity, attributes, size, times, owner
// and the SHA-512 digest of its content.
//
// A walk that could not see the whole tree (a folder it may not read, a link it
// cannot follow, an entry it cannot examine) is not a scan: its files would all
// look deleted. Such a run is discarded and the baseline stays as it was until
// a later run sees everything.
//
// Thread: FileSystemScan lives on one run thread; FileScanner as Scanner says.
#pragma once

#include <memory>
#include <string>

#include "fim/scanner.h"
#include "logaudit/file_system_entry.h"
#include "logaudit/file_system_observer.h"

namespace FIM {

class FileSystemScan : public Scan,
                       public Vexlo::FileSystemListener,
                       public Vexlo::PathRecorder,
                       public std::enable_shared_from_this<FileSystemScan> {
public:
  // `exclusions` is one glob over file names, matched without case; a text that
  // makes no valid expression excludes nothing.
  FileSystemScan(std::shared_ptr<Store> store, const std::string& exclusions, Pause pause);
  ~FileSystemScan() override;

  // Empties the pending batch and records one pass of the observer. True only
  // when the pass ran to its end over the whole tree.
  bool execute(const std::shared_ptr<Vexlo::FileSystemObserver>& observer);
  // True for every entry that is skipped; false (stopping the pass) when a
  // batch could not be written or the entry could not be examined.
  bool record(const Vexlo::FileSystemEntry& entry) override;

private:
  struct Exclusions;
  std::unique_ptr<Exclusions> exclusions_;  // empty when nothing is excluded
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

// One scan of a file tree as the file integrity module runs it, for
// scripts/bench-fim: the walk (with the module's pause after every entry), the
// comparison with the baseline in the store (none on the first run, so every
// file is new), one integrity event built and rendered per change, and the
// commit of the scan as the new baseline. Prints one line per change,
// "<action> <path>", so that the script can compare them with what it changed.
// Usage: fim_scan_bench <store file> <tree>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "fim/file_system_scan.h"
#include "fim/integrity_event.h"
#include "fim/scan_directive.h"
#include "fim/schedule.h"
#include "fim/store.h"
#include "vexlo/foundation/log.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fim_scan_bench <store file> <tree>\n";
    return 2;
  }
  // The store's schema and progress records would land among the changes.
  Vexlo::log::setLevel("", Vexlo::log::warning);
  try {
    const std::filesystem::path tree = std::filesystem::absolute(argv[2]);
    auto directive = std::make_shared<FIM::FileScanDirective>();
    directive->setFilters(0x10, (tree / "*").string(), "*", "");
    directive->setSchedule(FIM::makeSchedule("@midnight"));
    directive->setUuid("00000000-0000-4000-8000-000000000001");
    auto store = std::make_shared<FIM::FileStore>(argv[1]);
    auto scanner = std::make_shared<FIM::FileScanner>(directive, store);
    if (!scanner->canStartScan()) {
      std::cerr << "fim_scan_bench: the store refuses a new scan\n";
      return 1;
    }
    scanner->start();
    scanner->join();
    // Page after page, as the driver hands them over.
    FIM::ChangeSetPtr changes = scanner->getChanges();
    if (!changes) {
      std::cerr << "fim_scan_bench: the scan did not complete\n";
      return 1;
    }
    const std::int64_t scan_id = changes->scanId;
    std::uint64_t rendered = 0;
    std::uint64_t count = 0;
    for (;;) {
      for (const FIM::Change& change : changes->changes) {
        FIM::FileEvent event(change, changes->criticality, "bench");
        rendered += event.serialize().size();
        std::cout << change.action << ' ' << change.filename << '\n';
        ++count;
      }
      if (changes->isLast()) {
        break;
      }
      changes = scanner->getNextChanges(changes->cursor);
      if (!changes) {
        std::cerr << "fim_scan_bench: a page of changes could not be read\n";
        return 1;
      }
    }
    changes.reset();
    scanner->commitBaseline(scan_id);
    std::cerr << "fim_scan_bench: " << count << " changes, " << rendered
              << " bytes of event text\n";
  } catch (const std::exception& error) {
    std::cerr << "fim_scan_bench: " << error.what() << '\n';
    return 1;
  }
  return 0;
}

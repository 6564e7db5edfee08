// Scan directives of the integrity monitor as stored in the settings ("FIM<n>", "RIM<n>", also
// posted by its pages and imported from configuration documents), with their schedules: cron lines
// read by the cron parser and searched for the next run. Bad texts must be refused.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fim/cron.h"
#include "fim/scan_directive.h"
#include "fim/schedule.h"
#include "fuzz/fuzz_support.h"
#include "vexlo/settings/validators.h"

namespace {

void readDirective(FIM::ScanDirective& directive, const std::string& text) {
  if (directive.assignMatch(text, "3")) {
    (void)directive.toString();
    (void)directive.clone();
  }
  try {
    directive.parse(text);
  } catch (const Vexlo::ValidationException&) {
  }
}

void readCronLine(const std::string& line) {
  Vexlo::cron::format format;
  try {
    format.parse(line);
  } catch (const std::out_of_range&) {
    return;
  } catch (const boost::bad_lexical_cast&) {
    return;
  }
  (void)format.toText();
  // A line the parser took always has a next match.
  const boost::posix_time::ptime start(boost::gregorian::date(2024, 2, 28),
                                       boost::posix_time::hours(23));
  (void)format.nextMatch(start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo_fuzz::quietLogs();
  const std::string text(vexlo_fuzz::asText(data, size));

  try {
    (void)FIM::scanDirectiveType(text);
  } catch (const Vexlo::ValidationException&) {
  }
  FIM::FileScanDirective file_directive;
  readDirective(file_directive, text);
  FIM::RegistryScanDirective registry_directive;
  readDirective(registry_directive, text);

  readCronLine(text);
  try {
    const auto schedule = FIM::makeSchedule(text);
    (void)schedule->toText();
  } catch (const Vexlo::schedule_error&) {
  }
  return 0;
}

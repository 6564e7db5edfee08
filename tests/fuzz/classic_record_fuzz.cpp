// Classic event-log records as the classic reading API hands them out (the layout other readers
// of these logs parse), and the message templates of event sources expanded with a record's
// inserts. The first byte chooses: a record's bytes, or a template and its inserts separated by
// NULs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "oslayer/eventlog/classic_message.h"
#include "oslayer/eventlog/classic_record.h"
#include "oslayer/eventlog/message_text.h"

namespace eventlog = oslayer::eventlog;

namespace {

void expand(std::string_view message, const std::vector<std::string>& inserts) {
  (void)eventlog::expandMessage(message, inserts);
  std::string out;
  (void)eventlog::formatMessage(eventlog::FORMAT_MESSAGE_FROM_STRING |
                                    eventlog::FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                    eventlog::FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                eventlog::kNullMessageFile, 0, 0, out, 0, inserts, message);
  (void)eventlog::replaceParameterReferences(
      message, [](std::uint32_t number) -> std::optional<std::string> {
        if (number % 2 == 0) {
          return std::nullopt;
        }
        return "parameter %%" + std::to_string(number + 1) + "\r\n";
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo_fuzz::quietLogs();
  if (size == 0) {
    return 0;
  }
  if (data[0] % 2 == 0) {
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    eventlog::ClassicRecordHeader header;
    (void)eventlog::readClassicHeader(bytes, header);
    eventlog::ClassicRecordFields fields;
    if (eventlog::parseClassicRecord(bytes, fields, &header) == oslayer::ERROR_SUCCESS) {
      // A record read back must lay out again, and its strings are the inserts of its message.
      std::vector<std::uint8_t> rebuilt;
      (void)eventlog::buildClassicRecord(fields, rebuilt);
      expand("%1 %2 %3 %n%%4 %99", fields.strings);
    }
    return 0;
  }
  std::string_view rest = vexlo_fuzz::asText(data + 1, size - 1);
  auto [message, tail] = vexlo_fuzz::splitAtNul(rest);
  std::vector<std::string> inserts;
  while (!tail.empty()) {
    auto [insert, more] = vexlo_fuzz::splitAtNul(tail);
    inserts.emplace_back(insert);
    tail = more;
  }
  expand(message, inserts);
  return 0;
}

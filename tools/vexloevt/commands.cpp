/*
 * Turns one command line into calls on an EventStore and text for the user. runCommand is the way
 * in: run compares args[0] with the command names, Options checks what follows the positional
 * arguments, and the matching branch calls the store and returns an exit code. Records from
 * options, event XML or a decoded .evtx file all end in appendRecords, which hands them over in
 * one call and then reports ids and overwritten records. A malformed command line is thrown as
 * Usage, while a bad status or unreadable input goes through failed.
 */
#include "tools/vexloevt/commands.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include "oslayer/eventlog/classic_sources.h"
#include "oslayer/eventlog/event_xml.h"
#include "oslayer/security/sid.h"
#include "tools/vexloevt/catalogue_file.h"
#include "tools/vexloevt/evtx_reader.h"

namespace vexloevt {
namespace {

using oslayer::Status;
using oslayer::eventlog::EventRecord;
using oslayer::eventlog::EventStore;
using oslayer::eventlog::RecordIds;

// Printed as it stands after a usage error. The option names are enforced by the lists given to
// Options in run, so a new option has to be entered in both places.
constexpr std::string_view kUsage =
    "usage: vexloevt <command> ...\n"
    "  create-channel <name> [--channel-only]   a classic log (EventLog and WINEVT keys), or a\n"
    "                                           channel with a WINEVT key only\n"
    "  channels                                 list channels: name, kind, oldest, last, count\n"
    "  write <channel> --provider <name> --event-id <n> [--level <n>] [--task <n>]\n"
    "        [--opcode <n>] [--keywords <0x..>] [--qualifiers <n>] [--version <n>]\n"
    "        [--guid <{...}>] [--source <name>] [--computer <name>] [--user-sid <S-1-...>]\n"
    "        [--pid <n>] [--tid <n>] [--time <yyyy-mm-ddThh:mm:ss[.f]Z>]\n"
    "        [--data <Name>=<value>]... [--value <value>]...\n"
    "                                           write one record from options\n"
    "  write-xml <channel> <file|->             write one record from an event XML document\n"
    "  import-xml <channel> <file> [--keep-ids] import a file of event XML documents\n"
    "  import-evtx <channel> <file> [--renumber] [--all-channels]\n"
    "                                           import an .evtx file in record-id order (ids\n"
    "                                           kept unless --renumber; a file of several\n"
    "                                           channels only with --all-channels, new ids)\n"
    "  import-messages <file>                   import publisher messages (JSON)\n"
    "  list-messages                            print the publisher messages (JSON)\n"
    "  list <channel> [--xml] [--after <id>] [--max <n>]   print records\n"
    "  clear <channel>                          remove every record (ids are not reused)\n"
    "  register-source <log> <source> <message files> [--parameter-file <file>]\n"
    "        [--category-file <file>]           name the message files of a classic source\n"
    "                                           (\";\"-separated catalogue paths)\n";

// Thrown for a malformed command line and caught in runCommand, which adds kUsage and returns
// kExitUsage. It does not derive from std::exception, so it needs a handler of its own there.
struct Usage {
  std::string text;
};

// Reads the whole input into memory; "-" stands for standard input. Files are opened in binary
// mode so that their bytes reach the parsers unchanged.
bool readFile(const std::string& path, std::string& content, std::string& error) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) {
      error = path + ": cannot be read";
      return false;
    }
    in = &file;
  }
  std::ostringstream buffer;
  // Copying an empty input sets failbit on `buffer`, not on the input stream, so an empty file
  // comes back as empty content and it is left to the parser to judge it.
  buffer << in->rdbuf();
  if (in->bad()) {
    error = path + ": cannot be read";
    return false;
  }
  content = buffer.str();
  return true;
}

// T sets the accepted range: "256" is refused for a std::uint8_t but fine for a std::uint16_t. The
// callers here use unsigned types, for which from_chars also refuses a minus sign.
template <typename T>
T parseNumber(const std::string& option, const std::string& text) {
  std::string_view digits = text;
  int base = 10;
  // from_chars does not accept a "0x" prefix, so it is cut off here: "0x1F" is parsed as "1F" in
  // base 16 and gives 31. A bare "0x" is too short for this branch; in base 10 its parsing stops
  // at the x and the text is refused.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars succeeds on a valid beginning, so the end is compared as well: "12ab" would
  // otherwise pass as 12.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    throw Usage{option + ": '" + text + "' is not a number in range"};
  }
  return value;
}

// Options after the positional arguments: "--name value" pairs and flags.
class Options {
public:
  // `first` is the index just after the positional arguments. The whole command line is checked
  // here, so a branch of run that builds its Options before calling the store changes nothing when
  // an option is misspelt.
  Options(const std::vector<std::string>& args, std::size_t first,
          std::initializer_list<std::string_view> with_value,
          std::initializer_list<std::string_view> flags) {
    for (std::size_t i = first; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
        // A flag is stored with an empty value, so has() can look it up in the same way as an
        // option with a value.
        values_.emplace_back(arg, "");
      } else if (std::find(with_value.begin(), with_value.end(), arg) != with_value.end()) {
        if (i + 1 == args.size()) {
          throw Usage{arg + " needs a value"};
        }
        // The next argument is taken as the value whatever it looks like, so "--value --xml"
        // stores the text "--xml". The increment keeps the loop from reading it again as an
        // option.
        values_.emplace_back(arg, args[++i]);
      } else {
        throw Usage{"unknown option '" + arg + "'"};
      }
    }
  }

  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The search runs to the end, so the last of several equal options wins: "--level 2 --level 4"
  // yields 4. The pointer refers into values_ and is valid only as long as this object lives.
  const std::string* find(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [key, value] : values_) {
      if (key == name) {
        found = &value;
      }
    }
    return found;
  }
  // An absent option gives nullopt, which keeps "not given" apart from a given 0. The text is
  // parsed only when asked for, so a bad number throws Usage from here and not from the
  // constructor.
  template <typename T>
  std::optional<T> number(std::string_view name) const {
    const std::string* text = find(name);
    return text ? std::optional<T>(parseNumber<T>(std::string(name), *text)) : std::nullopt;
  }
  // Keeps repeats and command-line order, which --data and --value need; find() would return only
  // the last of them.
  const std::vector<std::pair<std::string, std::string>>& all() const { return values_; }

private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// `count` includes the command name: a command with two positional arguments asks for 3. Branches
// call this before they index into args. args[0] itself exists because runCommand turns away an
// empty list.
void needArgs(const std::vector<std::string>& args, std::size_t count) {
  if (args.size() < count) {
    throw Usage{"'" + args[0] + "' needs more arguments"};
  }
}

// Returns the exit code so that a caller can report and leave in one statement. An empty `detail`
// is left out along with its colon.
int failed(std::ostream& err, const std::string& what, Status status, const std::string& detail) {
  err << "vexloevt: " << what << ": " << describeStatus(status);
  if (!detail.empty()) {
    err << ": " << detail;
  }
  err << "\n";
  return kExitFailed;
}

// Shared end of the write and import commands. `records` is read again after the append for the
// ids in the report, so it must be the same vector that the store was given.
int appendRecords(EventStore& store, const std::string& channel, std::vector<EventRecord>& records,
                  RecordIds ids, std::ostream& out, std::ostream& err) {
  oslayer::eventlog::ChannelInfo before;
  // Taken before the append, because the number of overwritten records can only be worked out from
  // the counts on both sides of it. If the channel cannot be queried yet, that part of the report
  // is skipped.
  const bool known = store.channelInfo(channel, before) == oslayer::ERROR_SUCCESS;
  std::string detail;
  const Status status = store.append(channel, records, ids, &detail);
  if (status != oslayer::ERROR_SUCCESS) {
    return failed(err, "nothing written to '" + channel + "'", status, detail);
  }
  // front() and back() below need at least one record, so an empty import ends here, as a success.
  if (records.empty()) {
    out << "no records\n";
    return kExitOk;
  }
  out << records.size() << " record(s) written to " << channel << ", ids "
      << records.front().record_id << " to " << records.back().record_id << "\n";
  oslayer::eventlog::ChannelInfo after;
  if (known && store.channelInfo(channel, after) == oslayer::ERROR_SUCCESS) {
    // A full channel with retention 0 makes room by dropping its oldest records, which may be
    // some of the ones just written.
    const std::uint64_t dropped = before.record_count + records.size() - after.record_count;
    // Example: a full channel holds ids 1 to 5 and 8 records are written as 6 to 13. If 5 are
    // kept, dropped is 5 + 8 - 5 = 8 and the oldest id is 9, so `own` counts 6, 7 and 8: three of
    // the dropped records came from this command.
    if (dropped > 0) {
      std::uint64_t own = 0;
      for (const auto& record : records) {
        own += record.record_id < after.oldest_record_id ? 1 : 0;
      }
      out << "the channel was full: " << dropped << " oldest record(s) overwritten";
      if (own > 0) {
        out << ", " << own << " of them written by this command";
      }
      out << "; " << after.record_count << " record(s) kept, ids " << after.oldest_record_id
          << " to " << after.last_record_id << "\n";
    }
  }
  return kExitOk;
}

// The channels named by the records' own System/Channel, in order of first appearance.
std::vector<std::string> channelsOf(const std::vector<EventRecord>& records) {
  std::vector<std::string> names;
  for (const auto& record : records) {
    // Records that name no channel are passed over, so a file with one named channel and some
    // unnamed records still counts as a single channel. Names are compared exactly, including
    // case.
    if (!record.channel.empty() &&
        std::find(names.begin(), names.end(), record.channel) == names.end()) {
      names.push_back(record.channel);
    }
  }
  return names;
}

// Builds a record without touching the store, and throws Usage on a missing or malformed option.
// Numeric options that were not given stay unset in the record instead of becoming 0.
EventRecord recordFromOptions(const Options& options) {
  EventRecord record;
  const std::string* provider = options.find("--provider");
  const auto event_id = options.number<std::uint16_t>("--event-id");
  // `!event_id` tests whether the option was given, not its value, so event id 0 is accepted.
  if (provider == nullptr || provider->empty() || !event_id) {
    throw Usage{"write needs --provider and --event-id"};
  }
  record.provider_name = *provider;
  record.event_id = *event_id;
  record.level = options.number<std::uint8_t>("--level");
  record.task = options.number<std::uint16_t>("--task");
  record.opcode = options.number<std::uint8_t>("--opcode");
  record.keywords = options.number<std::uint64_t>("--keywords");
  record.qualifiers = options.number<std::uint16_t>("--qualifiers");
  record.version = options.number<std::uint8_t>("--version");
  record.process_id = options.number<std::uint32_t>("--pid");
  record.thread_id = options.number<std::uint32_t>("--tid");
  if (const auto* guid = options.find("--guid")) {
    record.provider_guid = *guid;
  }
  if (const auto* source = options.find("--source")) {
    record.event_source_name = *source;
  }
  if (const auto* computer = options.find("--computer")) {
    record.computer = *computer;
  } else {
    char name[256] = {};
    // One byte less than the buffer is offered, so the zero from the initialiser ends the name
    // even if gethostname fills the rest. If the call fails, the computer field keeps its default.
    if (::gethostname(name, sizeof(name) - 1) == 0) {
      record.computer = name;
    }
  }
  if (const auto* sid = options.find("--user-sid")) {
    // The parsed SID is used only as a check; the record keeps the text as it was typed.
    if (!oslayer::security::sidFromString(*sid)) {
      throw Usage{"--user-sid: '" + *sid + "' is not a SID"};
    }
    record.user_sid = *sid;
  }
  if (const auto* time = options.find("--time")) {
    const auto parsed = oslayer::eventlog::parseSystemTime(*time);
    if (!parsed) {
      throw Usage{"--time: '" + *time + "' is not a time"};
    }
    record.time_created = *parsed;
  }
  // One pass over both options keeps named and unnamed data in the order in which they were typed.
  for (const auto& [key, value] : options.all()) {
    if (key == "--data") {
      const auto equals = value.find('=');
      // The first "=" divides name from value, so "Query=a=b" gives the name Query and the value
      // "a=b". An empty value, as in "Query=", is allowed, but an empty name is not.
      if (equals == std::string::npos || equals == 0) {
        throw Usage{"--data: '" + value + "' is not <Name>=<value>"};
      }
      record.event_data.push_back({value.substr(0, equals), value.substr(equals + 1)});
    } else if (key == "--value") {
      record.event_data.push_back({std::nullopt, value});
    }
  }
  record.has_event_data = !record.event_data.empty();
  return record;
}

std::string kindText(oslayer::eventlog::ChannelKind kind) {
  return kind == oslayer::eventlog::ChannelKind::Classic ? "classic" : "channel";
}

// Expects a non-empty args. Each branch returns an exit code, and Usage passes through to
// runCommand. A new command that only reads must be entered in onlyReads too.
int run(EventStore& store, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err) {
  const std::string& command = args[0];
  if (command == "create-channel") {
    needArgs(args, 2);
    const Options options(args, 2, {}, {"--channel-only"});
    const auto kind = options.has("--channel-only") ? oslayer::eventlog::ChannelKind::Channel
                                                    : oslayer::eventlog::ChannelKind::Classic;
    const Status status = store.createChannel(args[1], kind);
    // An existing channel counts as success, so the command can be repeated. Its kind is not
    // compared with the one asked for, which is why the message names none.
    if (status == oslayer::ERROR_ALREADY_EXISTS) {
      out << "channel " << args[1] << " exists already\n";
      return kExitOk;
    }
    if (status != oslayer::ERROR_SUCCESS) {
      return failed(err, "cannot create channel '" + args[1] + "'", status, "");
    }
    out << "channel " << args[1] << " created (" << kindText(kind) << ")\n";
    return kExitOk;
  }
  if (command == "channels") {
    std::vector<oslayer::eventlog::ChannelInfo> channels;
    const Status status = store.listChannels(channels);
    if (status != oslayer::ERROR_SUCCESS) {
      return failed(err, "cannot list channels", status, "");
    }
    for (const auto& info : channels) {
      out << info.name << "\t" << kindText(info.kind) << "\t" << info.oldest_record_id << "\t"
          << info.last_record_id << "\t" << info.record_count << "\n";
    }
    return kExitOk;
  }
  if (command == "write") {
    needArgs(args, 2);
    const Options options(args, 2,
                          {"--provider", "--event-id", "--level", "--task", "--opcode",
                           "--keywords", "--qualifiers", "--version", "--guid", "--source",
                           "--computer", "--user-sid", "--pid", "--tid", "--time", "--data",
                           "--value"},
                          {});
    std::vector<EventRecord> records{recordFromOptions(options)};
    return appendRecords(store, args[1], records, RecordIds::Assign, out, err);
  }
  if (command == "write-xml" || command == "import-xml") {
    needArgs(args, 3);
    const Options options(args, 3, {}, {"--keep-ids"});
    std::string content;
    std::string error;
    if (!readFile(args[2], content, error)) {
      return failed(err, "nothing written", oslayer::ERROR_FILE_NOT_FOUND, error);
    }
    std::vector<EventRecord> records;
    // write-xml takes the content as exactly one event document, import-xml as a list of them.
    // Both finish parsing before the append, so an error in a late document leaves the channel as
    // it was.
    if (command == "write-xml") {
      EventRecord record;
      if (!oslayer::eventlog::readEventXml(content, record, error)) {
        return failed(err, "nothing written: " + args[2] + " is no event document",
                      oslayer::ERROR_INVALID_DATA, error);
      }
      records.push_back(std::move(record));
    } else if (!oslayer::eventlog::readEventXmlDocuments(content, records, error)) {
      return failed(err, "nothing written: " + args[2] + " is no list of event documents",
                    oslayer::ERROR_INVALID_DATA, error);
    }
    return appendRecords(store, args[1], records,
                         options.has("--keep-ids") ? RecordIds::Keep : RecordIds::Assign, out,
                         err);
  }
  if (command == "import-evtx") {
    needArgs(args, 3);
    const Options options(args, 3, {}, {"--renumber", "--all-channels"});
    EvtxContent content;
    std::string error;
    // The file is decoded completely before the store is called, so a record that cannot be
    // decoded stops the import before anything is written.
    if (!readEvtxFile(args[2], content, error)) {
      return failed(err, "nothing written", oslayer::ERROR_INVALID_DATA, error);
    }
    return importEvtxContent(store, args[1], args[2], content, options.has("--renumber"),
                             options.has("--all-channels"), out, err);
  }
  if (command == "import-messages") {
    needArgs(args, 2);
    const Options options(args, 2, {}, {});
    std::string content;
    std::string error;
    if (!readFile(args[1], content, error)) {
      return failed(err, "nothing imported", oslayer::ERROR_FILE_NOT_FOUND, error);
    }
    Catalogue catalogue;
    // The catalogue is read in full first, then files and publishers go to the store together in
    // one call.
    if (!readCatalogue(content, catalogue, error)) {
      return failed(err, "nothing imported: " + args[1], oslayer::ERROR_INVALID_DATA, error);
    }
    const Status status = store.importCatalogue(catalogue.files, catalogue.publishers, &error);
    if (status != oslayer::ERROR_SUCCESS) {
      return failed(err, "nothing imported", status, error);
    }
    out << catalogue.files.size() << " message file(s), " << catalogue.publishers.size()
        << " publisher(s) imported\n";
    return kExitOk;
  }
  if (command == "list-messages") {
    const Options options(args, 1, {}, {});
    Catalogue catalogue;
    Status status = store.listMessageFiles(catalogue.files);
    // Publishers are asked for only if the message files could be listed, so `status` holds the
    // first failure and no partial JSON is printed.
    if (status == oslayer::ERROR_SUCCESS) {
      status = store.listPublishers(catalogue.publishers);
    }
    if (status != oslayer::ERROR_SUCCESS) {
      return failed(err, "cannot list messages", status, "");
    }
    out << writeCatalogue(catalogue);
    return kExitOk;
  }
  if (command == "list") {
    needArgs(args, 2);
    const Options options(args, 2, {"--after", "--max"}, {"--xml"});
    // Without options the listing starts after id 0 and has no limit. With --max 0 the loop is not
    // entered.
    std::uint64_t after = options.number<std::uint64_t>("--after").value_or(0);
    std::uint64_t left = options.number<std::uint64_t>("--max").value_or(
        std::numeric_limits<std::uint64_t>::max());
    while (left > 0) {
      std::vector<EventRecord> records;
      // Reads pages of at most 1000 records so that a large channel is not held in memory at once:
      // --max 2500 asks for 1000, 1000 and 500.
      const Status status =
          store.readAfter(args[1], after, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1000)),
                          records);
      if (status != oslayer::ERROR_SUCCESS) {
        return failed(err, "cannot list '" + args[1] + "'", status, "");
      }
      // Only an empty page marks the end of the channel. A page shorter than asked for is followed
      // by one more call, unless --max has been reached.
      if (records.empty()) {
        break;
      }
      for (const auto& record : records) {
        if (options.has("--xml")) {
          out << record.xml << "\n";
        } else {
          out << record.record_id << "\t" << oslayer::eventlog::formatSystemTime(record.time_created)
              << "\t" << record.event_id << "\t" << record.provider_name << "\t"
              << record.computer << "\n";
        }
      }
      // The last id printed is where the next page starts. This relies on readAfter returning ids
      // above `after` in rising order; otherwise records would repeat or be skipped.
      after = records.back().record_id;
      left -= records.size();
    }
    return kExitOk;
  }
  if (command == "clear") {
    needArgs(args, 2);
    // Built only for its check: a surplus argument throws here, before the channel is cleared.
    const Options options(args, 2, {}, {});
    const Status status = store.clearChannel(args[1]);
    if (status != oslayer::ERROR_SUCCESS) {
      return failed(err, "cannot clear '" + args[1] + "'", status, "");
    }
    out << "channel " << args[1] << " cleared\n";
    return kExitOk;
  }
  if (command == "register-source") {
    needArgs(args, 4);
    const Options options(args, 4, {"--parameter-file", "--category-file"}, {});
    // Turns an option that was not given into an empty string, since registerEventSource takes all
    // five texts. This command works through that function and does not use `store`.
    const auto value = [&options](std::string_view name) {
      const std::string* found = options.find(name);
      return found != nullptr ? *found : std::string();
    };
    const Status status = oslayer::eventlog::registerEventSource(
        {args[1], args[2], args[3], value("--parameter-file"), value("--category-file")});
    if (status != oslayer::ERROR_SUCCESS) {
      return failed(err, "cannot register source '" + args[2] + "' of '" + args[1] + "'", status,
                    "");
    }
    out << "source " << args[2] << " of " << args[1] << " registered\n";
    return kExitOk;
  }
  throw Usage{"unknown command '" + command + "'"};
}

}  // namespace

// Sorts `content.records` in place, so the caller's content is reordered afterwards.
int importEvtxContent(EventStore& store, const std::string& channel, const std::string& file,
                      EvtxContent& content, bool renumber, bool all_channels, std::ostream& out,
                      std::ostream& err) {
  std::vector<EventRecord>& records = content.records;
  const std::vector<std::string> channels = channelsOf(records);
  if (channels.size() > 1 && !all_channels) {
    std::string names;
    for (const auto& name : channels) {
      names += (names.empty() ? "" : ", ") + name;
    }
    return failed(err, "nothing written", oslayer::ERROR_INVALID_DATA,
                  file + " holds records of " + std::to_string(channels.size()) + " channels (" +
                      names + "); --all-channels imports them all into '" + channel +
                      "' with new ids");
  }
  // A log that wrapped lies in the file with its newest chunk first; ids give the order in which
  // the records were written. Ids of different channels do not compare, so a mixed file goes by
  // the time each record was written.
  if (channels.size() > 1) {
    // The sort is stable, so records with the same written time keep their order from the file.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.time_written < b.time_written; });
  } else {
    // Example: a file holding ids 501 to 600 and then 401 to 500 is appended as 401 to 600. Rising
    // ids matter here because they are kept unless `renumber` is set.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.record_id < b.record_id; });
  }
  // Reported before the append, so the line appears even if the store then refuses the records.
  if (content.replaced_characters > 0) {
    out << content.replaced_characters
        << " control character(s) that XML does not allow replaced by U+FFFD\n";
  }
  // A mixed file gets new ids even without `renumber`, since two channels can use the same id for
  // different records.
  return appendRecords(store, channel, records,
                       renumber || channels.size() > 1 ? RecordIds::Assign : RecordIds::Keep, out,
                       err);
}

std::string describeStatus(Status status) {
  switch (status) {
    case oslayer::ERROR_SUCCESS:
      return "done";
    case oslayer::ERROR_FILE_NOT_FOUND:
      return "not found";
    case oslayer::ERROR_ACCESS_DENIED:
      return "access denied";
    case oslayer::ERROR_INVALID_DATA:
      return "invalid data";
    case oslayer::ERROR_INVALID_PARAMETER:
      return "invalid input";
    case oslayer::ERROR_EVT_CHANNEL_NOT_FOUND:
      return "no such channel";
    case oslayer::ERROR_LOG_FILE_FULL:
      return "the channel is full";
    case oslayer::ERROR_EVENTLOG_FILE_CORRUPT:
      return "the store is damaged";
    case oslayer::ERROR_DISK_FULL:
      return "the disk is full";
    // A status without a text of its own keeps its number, so 1234 reads "error 1234".
    default:
      return "error " + std::to_string(status);
  }
}

// The one place where exceptions become exit codes. Usage errors repeat the help text and return
// kExitUsage; other standard exceptions print only their message and return kExitFailed.
int runCommand(EventStore& store, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  try {
    return run(store, args, out, err);
  } catch (const Usage& usage) {
    err << "vexloevt: " << usage.text << "\n" << kUsage;
    return kExitUsage;
  } catch (const std::exception& failure) {
    err << "vexloevt: " << failure.what() << "\n";
    return kExitFailed;
  }
}

std::string_view usageText() { return kUsage; }

// Must agree with the branches of run: these three only call listing and reading functions of the
// store. An unknown or empty name gives false and so counts as a command that may write.
bool onlyReads(std::string_view command) {
  return command == "channels" || command == "list" || command == "list-messages";
}

}  // namespace vexloevt

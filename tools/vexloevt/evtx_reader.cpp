#include "tools/vexloevt/evtx_reader.h"

#include <libevtx.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>

#include "oslayer/eventlog/event_xml.h"

namespace vexloevt {
namespace {

std::string errorText(libevtx_error_t* error) {
  if (error == nullptr) {
    return "unknown error";
  }
  char text[512] = {};
  libevtx_error_sprint(error, text, sizeof(text));
  libevtx_error_free(&error);
  std::string result(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '.')) {
    result.pop_back();
  }
  return result;
}

struct FileCloser {
  void operator()(libevtx_file_t* file) const {
    libevtx_file_close(file, nullptr);
    libevtx_file_free(&file, nullptr);
  }
};

struct RecordFreer {
  void operator()(libevtx_record_t* record) const { libevtx_record_free(&record, nullptr); }
};

// XML 1.0 admits TAB, LF and CR below 0x20, and nothing else.
bool forbiddenInXml(std::uint32_t code_point) {
  return code_point < 0x20 && code_point != 0x09 && code_point != 0x0A && code_point != 0x0D;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The code point of a character reference "&#...;" starting at `at`; false when there is none.
bool characterReference(std::string_view xml, std::size_t at, std::uint32_t& code_point,
                        std::size_t& length) {
  if (xml.compare(at, 2, "&#") != 0) {
    return false;
  }
  std::size_t pos = at + 2;
  const bool hex = pos < xml.size() && xml[pos] == 'x';
  pos += hex ? 1 : 0;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (; pos < xml.size() && digits < 8; ++pos, ++digits) {
    const char c = xml[pos];
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  if (digits == 0 || pos >= xml.size() || xml[pos] != ';') {
    return false;
  }
  code_point = value;
  length = pos + 1 - at;
  return true;
}

}  // namespace

std::string readableEventXml(std::string_view xml, std::size_t& replaced) {
  std::string out;
  out.reserve(xml.size() + 16);
  for (std::size_t i = 0; i < xml.size(); ++i) {
    const auto byte = static_cast<unsigned char>(xml[i]);
    std::uint32_t code_point = 0;
    std::size_t length = 0;
    if (byte == '\r') {
      out += "&#xD;";
    } else if (forbiddenInXml(byte)) {
      out += kReplacement;
      ++replaced;
    } else if (byte == '&' && characterReference(xml, i, code_point, length) &&
               forbiddenInXml(code_point)) {
      out += kReplacement;
      ++replaced;
      i += length - 1;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

namespace {

using FileHandle = std::unique_ptr<libevtx_file_t, FileCloser>;

bool openEvtx(const std::string& name, FileHandle& file, std::string& error) {
  libevtx_error_t* failure = nullptr;
  libevtx_file_t* raw_file = nullptr;
  if (libevtx_file_initialize(&raw_file, &failure) != 1) {
    error = name + ": " + errorText(failure);
    return false;
  }
  if (libevtx_file_open(raw_file, name.c_str(), LIBEVTX_OPEN_READ, &failure) != 1) {
    libevtx_file_free(&raw_file, nullptr);
    error = name + ": cannot open: " + errorText(failure);
    return false;
  }
  file.reset(raw_file);
  return true;
}

// What one thread decoded: records [begin, end) of the file, in file order, or the first failure.
struct DecodedRun {
  int begin = 0;
  int end = 0;
  std::vector<oslayer::eventlog::EventRecord> records;
  std::size_t replaced = 0;
  std::string error;
};

// Most records fit a buffer of this size, so the XML is taken in one call; asking libevtx for
// the size first would render the record twice.
constexpr std::size_t kFirstXmlBuffer = 64 * 1024;

bool recordXml(libevtx_record_t* record, std::string& buffer, std::string_view& xml,
               std::string& error) {
  buffer.resize(std::max(buffer.size(), kFirstXmlBuffer));
  libevtx_error_t* failure = nullptr;
  if (libevtx_record_get_utf8_xml_string(record, reinterpret_cast<std::uint8_t*>(buffer.data()),
                                         buffer.size(), &failure) != 1) {
    libevtx_error_free(&failure);
    std::size_t size = 0;
    if (libevtx_record_get_utf8_xml_string_size(record, &size, &failure) != 1) {
      error = errorText(failure);
      return false;
    }
    if (size == 0 || size > oslayer::eventlog::kMaxEventXmlBytes * 4) {
      error = "its XML has an implausible size";
      return false;
    }
    buffer.resize(size);
    if (libevtx_record_get_utf8_xml_string(record, reinterpret_cast<std::uint8_t*>(buffer.data()),
                                           size, &failure) != 1) {
      error = errorText(failure);
      return false;
    }
  }
  xml = std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
  if (xml.empty()) {
    error = "its XML has an implausible size";
    return false;
  }
  return true;
}

void decodeRun(libevtx_file_t* file, const std::string& name, DecodedRun& run) {
  run.records.reserve(static_cast<std::size_t>(run.end - run.begin));
  std::string buffer;
  for (int index = run.begin; index < run.end; ++index) {
    const auto failAt = [&](const std::string& why) {
      run.error = name + ": record " + std::to_string(index + 1) + ": " + why;
    };
    libevtx_error_t* failure = nullptr;
    libevtx_record_t* raw_record = nullptr;
    if (libevtx_file_get_record_by_index(file, index, &raw_record, &failure) != 1) {
      return failAt(errorText(failure));
    }
    std::unique_ptr<libevtx_record_t, RecordFreer> record(raw_record);
    std::uint64_t identifier = 0;
    std::uint64_t written = 0;
    if (libevtx_record_get_identifier(record.get(), &identifier, &failure) != 1 ||
        libevtx_record_get_written_time(record.get(), &written, &failure) != 1) {
      return failAt(errorText(failure));
    }
    std::string_view xml;
    std::string why;
    if (!recordXml(record.get(), buffer, xml, why)) {
      return failAt(why);
    }
    oslayer::eventlog::EventRecord event;
    if (!oslayer::eventlog::readEventXml(readableEventXml(xml, run.replaced), event, why)) {
      return failAt(why);
    }
    // The id is the one the record shows (its XML); the header's number stands in without one.
    if (event.record_id == 0) {
      event.record_id = identifier;
    }
    event.time_written = written;
    run.records.push_back(std::move(event));
  }
}

// libevtx spends far more on decoding a record than the rest of an import does with it, so a
// large file is decoded by several threads, each over its own run of records through its own
// handle (a handle is not shared between threads; each keeps its own chunk cache).
constexpr int kRecordsPerThread = 1024;
constexpr unsigned kMaxDecodingThreads = 8;

// The cores this process may run on (a container or taskset may allow fewer than the machine has).
unsigned usableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

unsigned decodingThreads(int count, unsigned asked) {
  if (asked == 0) {
    asked = std::min(usableCores(), static_cast<unsigned>(count / kRecordsPerThread));
  }
  return std::clamp(std::min(asked, static_cast<unsigned>(std::max(count, 1))), 1U,
                    kMaxDecodingThreads);
}

}  // namespace

bool readEvtxFile(const std::filesystem::path& path, EvtxContent& content, std::string& error,
                  unsigned threads_asked) {
  const std::string name = path.string();
  FileHandle file;
  if (!openEvtx(name, file, error)) {
    return false;
  }
  libevtx_error_t* failure = nullptr;
  int recovered = 0;
  if (libevtx_file_get_number_of_recovered_records(file.get(), &recovered, &failure) != 1) {
    error = name + ": " + errorText(failure);
    return false;
  }
  int count = 0;
  if (libevtx_file_get_number_of_records(file.get(), &count, &failure) != 1 || count < 0) {
    error = name + ": " + errorText(failure);
    return false;
  }
  // Chunks that fail their checks are skipped by the library; a file with any is refused whole,
  // and the message says how much the reader could still have taken.
  const int corrupted = libevtx_file_is_corrupted(file.get(), &failure);
  if (corrupted != 0 || (count == 0 && recovered > 0)) {
    if (corrupted == -1) {
      error = name + ": " + errorText(failure);
      return false;
    }
    error = name + ": the file is damaged: " +
            (corrupted == 1 ? std::string("chunks or the file header fail their checksums")
                            : std::string("it holds no intact record, only remnants")) +
            "; " + std::to_string(count) + " record(s) readable, " + std::to_string(recovered) +
            " recoverable from free space";
    return false;
  }

  const unsigned threads = decodingThreads(count, threads_asked);
  std::vector<DecodedRun> runs(threads);
  for (unsigned i = 0; i < threads; ++i) {
    runs[i].begin = static_cast<int>(static_cast<std::int64_t>(count) * i / threads);
    runs[i].end = static_cast<int>(static_cast<std::int64_t>(count) * (i + 1) / threads);
  }
  const auto decodeHere = [&](DecodedRun& run) {
    try {
      decodeRun(file.get(), name, run);
    } catch (const std::exception& failure) {
      run.error = name + ": " + failure.what();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  std::vector<DecodedRun*> left_here;  // runs no thread could be started for
  for (unsigned i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back([&name, &run = runs[i]] {
        try {
          FileHandle own;
          if (openEvtx(name, own, run.error)) {
            decodeRun(own.get(), name, run);
          }
        } catch (const std::exception& failure) {
          run.error = name + ": " + failure.what();
        }
      });
    } catch (const std::system_error&) {
      left_here.push_back(&runs[i]);
    }
  }
  decodeHere(runs[0]);
  for (DecodedRun* run : left_here) {
    decodeHere(*run);
  }
  for (auto& helper : helpers) {
    helper.join();
  }

  // The first failure in file order is the one reported, as a reader going record by record
  // would have met it.
  std::vector<oslayer::eventlog::EventRecord> found;
  found.reserve(static_cast<std::size_t>(count));
  std::size_t replaced = 0;
  for (auto& run : runs) {
    if (!run.error.empty()) {
      error = run.error;
      return false;
    }
    replaced += run.replaced;
    std::move(run.records.begin(), run.records.end(), std::back_inserter(found));
    run.records = {};
  }
  content.records = std::move(found);
  content.replaced_characters += replaced;
  return true;
}

}  // namespace vexloevt

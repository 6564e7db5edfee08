#include "tools/vexloevt/evtx_reader.h"

#include <libevtx.h>

#include <memory>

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

}  // namespace

bool readEvtxFile(const std::filesystem::path& path,
                  std::vector<oslayer::eventlog::EventRecord>& records, std::string& error) {
  const std::string name = path.string();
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
  std::unique_ptr<libevtx_file_t, FileCloser> file(raw_file);
  // Chunks that fail their checks are skipped by the library; a file with any is refused whole.
  const int corrupted = libevtx_file_is_corrupted(file.get(), &failure);
  if (corrupted != 0) {
    error = name + ": " + (corrupted == 1 ? std::string("the file is damaged") : errorText(failure));
    return false;
  }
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
  if (count == 0 && recovered > 0) {
    error = name + ": the file is damaged (only recovered records)";
    return false;
  }
  std::vector<oslayer::eventlog::EventRecord> found;
  found.reserve(static_cast<std::size_t>(count));
  for (int index = 0; index < count; ++index) {
    const std::string where = name + ": record " + std::to_string(index + 1);
    libevtx_record_t* raw_record = nullptr;
    if (libevtx_file_get_record_by_index(file.get(), index, &raw_record, &failure) != 1) {
      error = where + ": " + errorText(failure);
      return false;
    }
    std::unique_ptr<libevtx_record_t, RecordFreer> record(raw_record);
    std::uint64_t identifier = 0;
    std::uint64_t written = 0;
    std::size_t size = 0;
    if (libevtx_record_get_identifier(record.get(), &identifier, &failure) != 1 ||
        libevtx_record_get_written_time(record.get(), &written, &failure) != 1 ||
        libevtx_record_get_utf8_xml_string_size(record.get(), &size, &failure) != 1) {
      error = where + ": " + errorText(failure);
      return false;
    }
    if (size == 0 || size > oslayer::eventlog::kMaxEventXmlBytes * 4) {
      error = where + ": its XML has an implausible size";
      return false;
    }
    std::string xml(size, '\0');
    if (libevtx_record_get_utf8_xml_string(record.get(), reinterpret_cast<std::uint8_t*>(xml.data()),
                                           size, &failure) != 1) {
      error = where + ": " + errorText(failure);
      return false;
    }
    xml.resize(xml.find('\0') == std::string::npos ? xml.size() : xml.find('\0'));
    oslayer::eventlog::EventRecord event;
    std::string why;
    if (!oslayer::eventlog::readEventXml(xml, event, why)) {
      error = where + ": " + why;
      return false;
    }
    // The id is the one the record shows (its XML); the header's number stands in without one.
    if (event.record_id == 0) {
      event.record_id = identifier;
    }
    event.time_written = written;
    found.push_back(std::move(event));
  }
  records = std::move(found);
  return true;
}

}  // namespace vexloevt

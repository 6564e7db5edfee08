#include "tools/vexloevt/evtx_reader.h"

#include <libevtx.h>

#include <cstdint>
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

bool readEvtxFile(const std::filesystem::path& path, EvtxContent& content, std::string& error) {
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
    if (!oslayer::eventlog::readEventXml(readableEventXml(xml, content.replaced_characters), event,
                                         why)) {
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
  content.records = std::move(found);
  return true;
}

}  // namespace vexloevt

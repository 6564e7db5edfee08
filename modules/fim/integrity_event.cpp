/*
 * Renders one detected change of a file or registry value in the forms an event is delivered in.
 * The change is first flattened by fileFields or registryFields into fifteen strings in a fixed
 * order, and the delimited, CEF, LEEF and JSON writers draw on that vector, so a position means
 * the same in each. The description takes the other path: it is built straight from the Change and
 * names mainly what differs from the baseline. Both event classes keep their own copy of the
 * change and only read it when rendering.
 */
#include "fim/integrity_event.h"

#include <array>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <ctime>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "vexlo/foundation/common.h"

namespace FIM {

namespace pt = boost::posix_time;

namespace {

const char* const kSourceType = "FIMLog";

// The names of the fifteen change fields, in their order, as the JSON body and
// the LEEF attributes call them.
constexpr std::array<const char*, 15> kFieldNames = {
    "DigestType",       "EventAction",      "ObjectType",          "ObjectName",
    "ObjectSize",       "ObjectOwner",      "ObjectMTime",         "ObjectDigest",
    "ObjectAttributes", "PrevObjectName",   "PrevObjectSize",      "PrevObjectOwner",
    "PrevObjectMTime",  "PrevObjectDigest", "PrevObjectAttributes"};
// Zero-based position of "PrevObjectMTime" in kFieldNames. The two must move together, or
// changeTree would leave out a different field.
constexpr std::size_t kPrevMTimeField = 12;

pt::ptime epochPlus(std::int64_t seconds) {
  return pt::ptime(boost::gregorian::date(1970, 1, 1)) + pt::seconds(static_cast<long>(seconds));
}

// The text is UTC and carries no zone mark: 86400 gives "1970-01-02T00:00:00".
std::string isoTime(std::int64_t seconds) { return pt::to_iso_extended_string(epochPlus(seconds)); }

// A file's time as the local clock showed it then: with the offset in force at that time, not
// today's, so a file written in summer and deleted in winter is not shown an hour off.
std::string localTimeText(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  // localtime_r returns null when the year does not fit its result. The exception passes through
  // fileEventText and reaches callers of description() and serialize().
  if (::localtime_r(&time, &local) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  // Shifting the UTC time by the offset makes the zone-less formatter print local wall time: 0
  // seconds with an offset of 7200 shows 02:00:00 on 1 January 1970.
  return pt::to_simple_string(epochPlus(seconds) + pt::seconds(local.tm_gmtoff));
}

// An empty field still gets its separators, so later fields keep their positions. Nothing is
// escaped here.
std::string joined(const std::vector<std::string>& fields, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      text += separator;
    }
    text += fields[i];
  }
  return text;
}

// The order must match kFieldNames, since names and values are paired by index alone. A baseline
// time of 0 means there is none and becomes an empty text instead of a date in 1970. Attributes
// are decimal here, while the description shows them in hexadecimal.
std::vector<std::string> fileFields(const Change& c) {
  return {c.digest,
          c.action,
          "FILE",
          c.filename,
          std::to_string(c.size),
          c.owner,
          isoTime(c.mtime),
          c.checksum,
          std::to_string(c.attributes),
          c.baseline_filename,
          std::to_string(c.baseline_size),
          c.baseline_owner,
          c.baseline_mtime == 0 ? std::string() : isoTime(c.baseline_mtime),
          c.baseline_checksum,
          std::to_string(c.baseline_attributes)};
}

// Registry values fill the same fifteen places: the owner is the constant "System", the attribute
// places carry the stored type codes, and the previous name is empty. The codes go out as stored;
// only the description turns them into names.
std::vector<std::string> registryFields(const Change& c) {
  return {c.digest,
          c.action,
          "REGISTRY",
          Vexlo::toNarrowString(c.keyname),
          std::to_string(c.size),
          "System",
          isoTime(c.mtime),
          c.checksum,
          c.type,
          "",
          std::to_string(c.baseline_size),
          "System",
          c.baseline_mtime == 0 ? std::string() : isoTime(c.baseline_mtime),
          c.baseline_checksum,
          c.baseline_type};
}

// The fields of the delimited layouts: a TAB, a line break or the delimiter in a file or value
// name cannot add a field or end the line.
void writeChangeFields(std::ostream& out, const std::vector<std::string>& fields,
                       const std::string& delimiter) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      out << delimiter;
    }
    Vexlo::Event::writeField(out, fields[i], delimiter);
  }
}

// The fields as LEEF attributes named as in the JSON body, the last without a TAB after it: each
// TAB-separated piece is one key=value, and a TAB or line break inside a value is a space.
void writeChangeAttributes(std::ostream& out, const std::vector<std::string>& fields) {
  // The index into kFieldNames is unchecked, so the vector may hold at most fifteen entries.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      out << '\t';
    }
    out << kFieldNames[i] << '=' << Vexlo::Event::leefValue(fields[i]);
  }
}

// Only the plus sign has to be added, as to_string writes the minus itself: 20 gives "+20", -5
// gives "-5" and 0 gives "0".
std::string signedDifference(std::int64_t difference) {
  return (difference > 0 ? "+" : "") + std::to_string(difference);
}

// The tree both kinds fill: the fifteen fields under their names, without a
// previous time where there is none (a new file, any registry value).
boost::property_tree::ptree changeTree(const Change& c, bool file) {
  const std::vector<std::string> fields = file ? fileFields(c) : registryFields(c);
  boost::property_tree::ptree tree;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Only this field is ever left out. Other empty ones, such as a registry value's
    // PrevObjectName, stay in the tree as empty texts, and the other layouts still receive all
    // fifteen entries.
    if (i == kPrevMTimeField && (!file || c.baseline_mtime == 0)) {
      continue;
    }
    // put() splits its path at each dot, so the fields nest under Event and then Data. A field
    // name containing a dot would open a further level.
    tree.put(std::string("Event.Data.") + kFieldNames[i], fields[i]);
  }
  return tree;
}

}  // namespace

std::string registryTypeName(const std::string& type) {
  if (type.empty()) {
    return "unknown";
  }
  int code = 0;
  // Nine digits at most reach 999999999, which fits an int, so a long number cannot overflow.
  // Reading stops at the first non-digit: "4x" gives 4, and "x" leaves 0, which is "unknown". The
  // cast matters because isdigit is undefined for negative char values.
  for (std::size_t i = 0;
       i < type.size() && i < 9 && std::isdigit(static_cast<unsigned char>(type[i])); ++i) {
    code = code * 10 + (type[i] - '0');
  }
  // The order is that of the scan's own codes, not of the Windows type numbers: here 1 is
  // REG_DWORD, while Windows gives 1 to REG_SZ.
  static const char* const kNames[] = {"REG_DWORD",  "REG_SZ",       "REG_QWORD",
                                       "REG_BINARY", "REG_MULTI_SZ", "REG_EXPAND_SZ"};
  return code >= 1 && code <= 6 ? kNames[code - 1] : "unknown";
}

std::string fileChangeFields(const Change& change, const std::string& separator) {
  return joined(fileFields(change), separator);
}

std::string registryChangeFields(const Change& change, const std::string& separator) {
  return joined(registryFields(change), separator);
}

std::string fileEventText(const Change& c) {
  // Only these two actions have both a current and a baseline state worth comparing, so only they
  // show the difference or the old value in parentheses.
  const bool changed = c.action == "CHANGE" || c.action == "RENAME";
  std::string text = c.action + " FILE";
  if (c.action == "NEW") {
    text += ", Created: " + localTimeText(c.ctime);
  } else {
    text += ", Modified: " + localTimeText(c.mtime);
  }
  // An unchanged size is not mentioned. With 120 now and 100 before, a CHANGE gives ", Size 120
  // (+20) bytes"; a NEW file of 120 against a baseline of 0 gives ", Size 120 bytes".
  if (c.size != c.baseline_size) {
    text += ", Size " + std::to_string(c.size);
    if (changed) {
      text += " (" + signedDifference(c.size - c.baseline_size) + ")";
    }
    text += " bytes";
  }
  if (c.owner != c.baseline_owner) {
    text += ", Owner: " + c.owner;
    if (changed) {
      text += " (" + c.baseline_owner + ")";
    }
  }
  if (c.action == "RENAME") {
    text += ", Old Name: " + c.baseline_filename;
  }
  if (c.attributes != c.baseline_attributes) {
    std::ostringstream bits;
    // The exclusive or shows which bits differ, not the new value: 0x1ed against 0x1a4 gives 0x49.
    bits << std::hex << (c.attributes ^ c.baseline_attributes);
    text += ", Attributes: 0x" + bits.str();
  }
  return text;
}

std::string registryEventText(const Change& c) {
  std::string text = c.action + " REGISTRY VALUE";
  // A new value has only a current type and a deleted one only its baseline type. Otherwise the
  // type appears only when it changed: "2" after "1" gives ", New Type: REG_SZ (REG_DWORD)".
  if (c.action == "NEW") {
    text += ", Type: " + registryTypeName(c.type);
  } else if (c.action == "DELETE") {
    text += ", Type: " + registryTypeName(c.baseline_type);
  } else if (c.type != c.baseline_type) {
    text +=
        ", New Type: " + registryTypeName(c.type) + " (" + registryTypeName(c.baseline_type) + ")";
  }
  // No unit follows the number, unlike a file's: RegistryScan::record takes the size from the
  // length of the value's text in UTF-16 units.
  if (c.action != "DELETE" && c.size != c.baseline_size) {
    text += ", Size " + std::to_string(c.size);
    if (c.action == "CHANGE") {
      text += " (" + signedDifference(c.size - c.baseline_size) + ")";
    }
  }
  return text;
}

// ---- FileEvent

namespace {

// The heap bytes of a change's texts, each measured by `text_bytes` (Vexlo::Event::textBytes).
template <class Measure>
std::size_t changeTextBytes(const Change& change, Measure&& text_bytes) {
  // The key name is a wide string and cannot join the loop over std::string pointers, so the
  // measure must accept both types. A text member added to Change has to be added here too, or
  // memoryBytes() counts too little.
  std::size_t bytes = text_bytes(change.keyname);
  for (const std::string* text :
       {&change.baseline_checksum, &change.checksum, &change.baseline_filename, &change.filename,
        &change.nameId, &change.action, &change.baseline_owner, &change.owner, &change.digest,
        &change.baseline_type, &change.type}) {
    bytes += text_bytes(*text);
  }
  return bytes;
}

}  // namespace

FileEvent::FileEvent(const Change& change, const ScanDirective::Criticality& criticality,
                     const std::string& host)
    : Vexlo::Event(kSourceType, host), change_(change) {
  setCriticalities(criticality);
}

FileEvent::~FileEvent() = default;

std::size_t FileEvent::memoryBytes() const {
  // The base count is taken to include sizeof(Vexlo::Event), so that part is subtracted to avoid
  // counting it twice.
  return Vexlo::Event::memoryBytes() + sizeof(FileEvent) - sizeof(Vexlo::Event) +
         changeTextBytes(change_, [](const auto& text) { return textBytes(text); });
}

std::string FileEvent::description() const { return fileEventText(change_); }

std::string FileEvent::serialize() {
  return getTimeString("|") + "|" + change_.filename + "|" + description();
}

boost::property_tree::ptree FileEvent::toPropertyTree() { return changeTree(change_, true); }

void FileEvent::writeFields(std::ostream& out, const std::string& delimiter) {
  // The time supplies the leading columns, split by the same delimiter, and the fifteen change
  // fields follow.
  out << getTimeString(delimiter) << delimiter;
  writeChangeFields(out, fileFields(change_), delimiter);
}

void FileEvent::writeCefExtension(std::ostream& out) {
  // The first three parts complete the CEF header as event class, name and severity, and are
  // escaped as header text. The extension values pass false because CEF's rules differ there: "|"
  // is special in the header, "=" in the extension. The message is therefore joined with "|" first
  // and escaped as a whole.
  out << escapeValue(sourceType, true) << '|' << escapeValue(change_.action, true) << '|'
      << criticalities[kCefCriticality] << '|'
      << "filePath=" << escapeValue(change_.filename, false) << ' '
      << "dvchost=" << escapeValue(host, false) << ' '
      << "msg=" << escapeValue(fileChangeFields(change_, "|"), false);
}

void FileEvent::writeLeefAttributes(std::ostream& out) {
  out << leefHeaderText(sourceType) << '|' << keyValue("URL", sourceType)
      << keyValue("sev", std::to_string(criticalities[kLeefCriticality]))
      << keyValue("resource", host) << keyValue("filePath", change_.filename);
  // No TAB is written before the first field, so the keyValue() attributes above must end with
  // their own.
  writeChangeAttributes(out, fileFields(change_));
}

// ---- RegistryEvent

RegistryEvent::RegistryEvent(const Change& change, const ScanDirective::Criticality& criticality,
                             const std::string& host)
    : Vexlo::Event(kSourceType, host), change_(change) {
  setCriticalities(criticality);
}

RegistryEvent::~RegistryEvent() = default;

std::size_t RegistryEvent::memoryBytes() const {
  return Vexlo::Event::memoryBytes() + sizeof(RegistryEvent) - sizeof(Vexlo::Event) +
         changeTextBytes(change_, [](const auto& text) { return textBytes(text); });
}

// The result is the whole path, ending in the value's name, because the scan records root, key
// path and value name as one text.
std::string RegistryEvent::getKeyName() const { return Vexlo::toNarrowString(change_.keyname); }

std::string RegistryEvent::description() const { return registryEventText(change_); }

std::string RegistryEvent::serialize() {
  return getTimeString("|") + "|" + getKeyName() + "|" + description();
}

boost::property_tree::ptree RegistryEvent::toPropertyTree() { return changeTree(change_, false); }

void RegistryEvent::writeFields(std::ostream& out, const std::string& delimiter) {
  out << getTimeString(delimiter) << delimiter;
  writeChangeFields(out, registryFields(change_), delimiter);
}

void RegistryEvent::writeCefExtension(std::ostream& out) {
  // The object goes under filePath as for a file event, so a receiver finds it under one key for
  // both kinds.
  out << escapeValue(sourceType, true) << '|' << escapeValue(change_.action, true) << '|'
      << criticalities[kCefCriticality] << '|' << "filePath=" << escapeValue(getKeyName(), false)
      << ' ' << "dvchost=" << escapeValue(host, false) << ' '
      << "msg=" << escapeValue(registryChangeFields(change_, "|"), false);
}

void RegistryEvent::writeLeefAttributes(std::ostream& out) {
  out << leefHeaderText(sourceType) << '|' << keyValue("URL", sourceType)
      << keyValue("sev", std::to_string(criticalities[kLeefCriticality]))
      << keyValue("resource", host) << keyValue("filePath", getKeyName());
  // The object appears twice in the line, as filePath above and as ObjectName here, both converted
  // from the same key name.
  writeChangeAttributes(out, registryFields(change_));
}

}  // namespace FIM

/*
 * Carries out the commands of a registry command-line tool. runCommand builds a Command, whose run
 * parses the options, picks one handler by command name and returns its exit code. Handlers turn
 * key text into a KeyPath with parseKeyPath. buildData turns typed data into stored bytes, and
 * displayData turns stored bytes back into text. Reads made of several registry calls, and a whole
 * import, go through Registry::transact; results are printed only after it has succeeded. Failures
 * are written to the error stream as a single message, followed by the usage text when the command
 * line itself is at fault.
 */
#include "tools/vexloreg/commands.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

#include "oslayer/common/utf.h"
#include "oslayer/common/whole_file.h"

namespace vexloreg {
namespace {

namespace reg = oslayer::registry;
namespace text = oslayer::text;
using oslayer::Status;
using reg::KeyHandle;
using reg::ValueType;

// A root key with the two spellings parseKeyPath accepts for it. The table serves input only:
// paths that are printed come from queryKeyPath.
struct RootName {
  KeyHandle handle;
  std::string_view name;
  std::string_view short_name;
};
constexpr RootName kRootNames[] = {
    {reg::HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", "HKCR"},
    {reg::HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "HKCU"},
    {reg::HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "HKLM"},
    {reg::HKEY_USERS, "HKEY_USERS", "HKU"},
    {reg::HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG", "HKCC"},
};

// Pairs a type number with its name. The table is read in both directions, by typeName for output
// and by parseTypeName for -t, so a type added here is shown and accepted at once; displayData and
// buildData treat it as plain bytes until they get a case for it.
struct TypeName {
  ValueType type;
  std::string_view name;
};
constexpr TypeName kTypeNames[] = {
    {reg::REG_NONE, "REG_NONE"},           {reg::REG_SZ, "REG_SZ"},
    {reg::REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {reg::REG_BINARY, "REG_BINARY"},
    {reg::REG_DWORD, "REG_DWORD"},         {reg::REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {reg::REG_LINK, "REG_LINK"},           {reg::REG_MULTI_SZ, "REG_MULTI_SZ"},
    {reg::REG_QWORD, "REG_QWORD"},
};

// Printed as help and after each command-line error. Its option list is kept in step by hand with
// parseOptions and with the checks in Command::run.
constexpr std::string_view kUsage =
    "usage: vexloreg <command> ...\n"
    "  query <key> [-v <name>] [-s]      show a key (-s: and every key below it) or one value\n"
    "  add <key> [-v <name> [-t <type>] [-d <data>] [-S <separator>]]\n"
    "                                    create a key, or set a value (-v \"\" names the default)\n"
    "  delete <key> [-v <name>]          delete a value, or the key with every key below it\n"
    "  export <key> [<file>|-] [--utf8]  write the key tree as a .reg file (UTF-16LE unless "
    "--utf8)\n"
    "  import <file>|-                   load a .reg file: all of it, or nothing\n"
    "  protect <key> | unprotect <key>   set or clear the key's read-only mark\n"
    "types: REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ (strings split at the separator, \\0 by\n"
    "default), REG_DWORD, REG_QWORD (decimal or 0x hex), REG_DWORD_BIG_ENDIAN, REG_BINARY,\n"
    "REG_NONE, REG_LINK or a type number (hex digits as data)\n"
    "keys start with a root: HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU),\n"
    "HKEY_CLASSES_ROOT (HKCR), HKEY_USERS (HKU), HKEY_CURRENT_CONFIG (HKCC)\n"
    "the store is $VEXLO_ROOT/registry.db (/var/lib/vexlowec/registry.db when unset)\n";

// Folds only A to Z, independent of the locale; bytes outside ASCII must match exactly. That is
// enough for root and type names, which are plain ASCII. Names of subkeys and values are not
// compared here but left to the registry.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Closes a handle when it goes.
class OpenKey {
public:
  OpenKey(reg::Registry& registry, KeyHandle handle) : registry_(registry), handle_(handle) {}
  ~OpenKey() {
    // createKey and openKey start from a kNullKey handle, so the null handle stands for "nothing
    // to close".
    if (handle_ != reg::kNullKey) {
      registry_.closeKey(handle_);
    }
  }
  // A copy would close the same handle a second time. With copying deleted there is no move
  // either, so an OpenKey is built in place, as importChanges does with optional::emplace.
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  KeyHandle get() const { return handle_; }

private:
  reg::Registry& registry_;
  KeyHandle handle_;
};

std::string hexUpper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xFF would be negative and index outside kDigits, hence
    // the cast before the shift.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

// Starts at the last byte, the most significant one, and shifts each earlier byte in below it: 10
// 27 00 00 gives 0x2710, which is 10000. With more than 8 bytes the highest would be shifted out;
// displayData checks for 4 or 8 before calling.
std::uint64_t littleEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

std::string typeName(ValueType type) {
  for (const auto& known : kTypeNames) {
    if (known.type == type) {
      return std::string(known.name);
    }
  }
  // A type without a name is shown as a number that parseTypeName reads back: type 18 prints as
  // 0x12, and "-t 0x12" means 18 again.
  std::ostringstream number;
  number << "0x" << std::hex << type;
  return number.str();
}

// Text for one value as query prints it. Numeric types are decoded only when the data has exactly
// the size of the type; stored data of another length, like types without a case here, falls
// through to the hex dump at the end, so odd data is still shown in full.
std::string displayData(const RegValue& value) {
  const std::string_view data = value.data;
  std::ostringstream out;
  switch (value.type) {
    case reg::REG_SZ:
    case reg::REG_EXPAND_SZ: {
      std::u16string units = text::fromUtf16LeBytes(data);
      // The stored text normally ends in a zero unit, which must not be printed. Without one, find
      // gives npos and substr keeps the whole text.
      units = units.substr(0, units.find(u'\0'));
      return text::utf16ToUtf8(units);
    }
    case reg::REG_MULTI_SZ: {
      std::u16string units = text::fromUtf16LeBytes(data);
      // Drops the terminator of the last string and the one that ends the list, so that only the
      // zeros between strings are left to be made visible.
      while (!units.empty() && units.back() == 0) {
        units.pop_back();
      }
      std::string joined = text::utf16ToUtf8(units);
      for (std::size_t zero = joined.find('\0'); zero != std::string::npos;
           zero = joined.find('\0', zero)) {
        // Each inner zero becomes a backslash and the digit 0, the default separator of add: the
        // strings "a" and "b" show as a\0b, which can be given to -d as it is. Searching on from
        // the same position works because the zero there has been replaced.
        joined.replace(zero, 1, "\\0");
      }
      return joined;
    }
    case reg::REG_DWORD:
      if (data.size() == 4) {
        out << "0x" << std::hex << littleEndian(data);
        return out.str();
      }
      break;
    case reg::REG_DWORD_BIG_ENDIAN:
      if (data.size() == 4) {
        // Turns the bytes round so that littleEndian can be used: 00 00 00 10 becomes 10 00 00 00
        // and prints as 0x10.
        std::string reversed(data.rbegin(), data.rend());
        out << "0x" << std::hex << littleEndian(reversed);
        return out.str();
      }
      break;
    case reg::REG_QWORD:
      if (data.size() == 8) {
        out << "0x" << std::hex << littleEndian(data);
        return out.str();
      }
      break;
    default:
      break;
  }
  return hexUpper(data);
}

template <typename Number>
std::optional<Number> parseNumber(std::string_view digits) {
  int base = 10;
  // The prefix counts only when digits follow it. A bare "0x" stays in base 10, where parsing
  // stops at the x, and so is rejected below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  Number value{};
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The whole text has to be one number that fits: "12x" leaves characters over, "4294967296"
  // overflows 32 bits, and empty text has no digits. With the unsigned types used here from_chars
  // takes no sign, so "-1" fails as well.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<ValueType> parseTypeName(std::string_view name) {
  for (const auto& known : kTypeNames) {
    if (equalsIgnoringAsciiCase(name, known.name)) {
      return known.type;
    }
  }
  // Accepts a type by number, decimal or 0x hex, including numbers that have no name in the table.
  return parseNumber<ValueType>(name);
}

// UTF-16LE bytes followed by a two-byte zero unit, the form in which registry strings are stored:
// "A" becomes 41 00 00 00.
std::string wideText(std::string_view utf8) {
  return text::toUtf16LeBytes(text::utf8ToUtf16(utf8)) + std::string(2, '\0');
}

// The stored bytes for `data` given on the command line; false, with `error`, when it does not fit
// the type.
bool buildData(ValueType type, std::string_view data, std::string_view separator,
               std::string& bytes, std::string& error) {
  // Lowest byte first: 10000 with size 4 gives 10 27 00 00. This is the inverse of littleEndian.
  const auto littleEndianBytes = [](std::uint64_t value, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
      out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return out;
  };
  switch (type) {
    case reg::REG_SZ:
    case reg::REG_EXPAND_SZ:
      bytes = wideText(data);
      return true;
    case reg::REG_MULTI_SZ: {
      bytes.clear();
      // An empty separator is found at every position without moving start on, so the loop below
      // would get nowhere.
      if (separator.empty()) {
        error = "the separator must not be empty";
        return false;
      }
      std::size_t start = 0;
      // Each string is stored with its own terminator, and one more zero unit after the loop ends
      // the list. With the separator \0, the text a\0b gives "a" from 0 to 1, then "b" from 3 to
      // the end: 4 + 4 + 2 = 10 bytes. Empty data skips the loop and stores just the two closing
      // bytes, an empty list.
      while (!data.empty()) {
        const std::size_t end = data.find(separator, start);
        const std::string_view item =
            data.substr(start, end == std::string_view::npos ? end : end - start);
        // An empty string would end the list early for every reader; one separator at the very
        // end is allowed.
        if (item.empty() && end != std::string_view::npos) {
          error = "an empty string inside REG_MULTI_SZ data";
          return false;
        }
        // Reached with an empty item only after a separator at the very end, as in a\0, where
        // start equals the length of the data. The result is the same as for "a" alone.
        if (item.empty()) {
          break;
        }
        bytes += wideText(item);
        if (end == std::string_view::npos) {
          break;
        }
        start = end + separator.size();
      }
      bytes += std::string(2, '\0');
      return true;
    }
    case reg::REG_DWORD:
    case reg::REG_DWORD_BIG_ENDIAN: {
      const auto value = parseNumber<std::uint32_t>(data);
      if (!value) {
        error = "\"" + std::string(data) + "\" is not a 32-bit unsigned number";
        return false;
      }
      bytes = littleEndianBytes(*value, 4);
      if (type == reg::REG_DWORD_BIG_ENDIAN) {
        bytes = std::string(bytes.rbegin(), bytes.rend());
      }
      return true;
    }
    case reg::REG_QWORD: {
      const auto value = parseNumber<std::uint64_t>(data);
      if (!value) {
        error = "\"" + std::string(data) + "\" is not a 64-bit unsigned number";
        return false;
      }
      bytes = littleEndianBytes(*value, 8);
      return true;
    }
    default: {
      std::string digits;
      // Commas and spaces are dropped wherever they stand, so "01,02", "01 02" and "0102" give the
      // same two bytes.
      for (char c : data) {
        if (c == ',' || c == ' ') {
          continue;
        }
        digits.push_back(c);
      }
      bytes.clear();
      for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        // The 0x put in front makes parseNumber read the pair in base 16; without it "10" would
        // become ten instead of sixteen.
        const auto byte = parseNumber<unsigned>("0x" + digits.substr(i, 2));
        if (!byte || digits[i] == '+' || digits[i] == '-') {
          break;
        }
        bytes.push_back(static_cast<char>(*byte));
      }
      // Catches both kinds of bad input in one test. A pair that is not hex stops the loop early,
      // and an odd digit is never paired: "abc" yields one byte, and 1 * 2 differs from 3. Empty
      // data passes and stores no bytes.
      if (bytes.size() * 2 != digits.size()) {
        error = "\"" + std::string(data) + "\" is not a list of hex bytes";
        return false;
      }
      return true;
    }
  }
}

// The values and subkey names of an open key.
Status readKey(reg::Registry& registry, KeyHandle key, RegKey& out,
               std::vector<std::string>& subkeys) {
  // The path is the one the registry reports for the handle, not the text the user typed, so short
  // root names such as HKLM need not show up in output.
  if (Status status = registry.queryKeyPath(key, out.path); status != oslayer::ERROR_SUCCESS) {
    return status;
  }
  // Enumeration goes by index, and each value takes two calls, one for the name and one for its
  // type and data. A change to the key in between could skip or lose an entry, which is why query
  // and export run this inside transact. ERROR_NO_MORE_ITEMS is the normal end; another failure
  // leaves `out` partly filled.
  for (std::uint32_t index = 0;; ++index) {
    RegValue value;
    Status status = registry.enumValue(key, index, reg::kMaxValueNameLength + 1, value.name);
    if (status == oslayer::ERROR_NO_MORE_ITEMS) {
      break;
    }
    if (status == oslayer::ERROR_SUCCESS) {
      status = registry.queryValue(key, value.name, reg::TextForm::Wide, SIZE_MAX, value.type,
                                   value.data);
    }
    if (status != oslayer::ERROR_SUCCESS) {
      return status;
    }
    out.values.push_back(std::move(value));
  }
  // Collects the names first and opens nothing, so the caller decides whether to descend
  // (collectBelow) or just list them (query).
  for (std::uint32_t index = 0;; ++index) {
    std::string name;
    const Status status = registry.enumKey(key, index, reg::kMaxKeyNameLength + 1, name);
    if (status == oslayer::ERROR_NO_MORE_ITEMS) {
      return oslayer::ERROR_SUCCESS;
    }
    if (status != oslayer::ERROR_SUCCESS) {
      return status;
    }
    subkeys.push_back(std::move(name));
  }
}

// Appends the key and then, depth first, the keys below it, so a parent comes before its subkeys:
// A with subkeys B and C, and D under B, gives A, B, D, C. Each level keeps its handle open while
// its subkeys are read, because they are opened relative to it; recursion depth and open handles
// thus grow with the nesting. After a failure `keys` holds what was read so far.
Status collectBelow(reg::Registry& registry, KeyHandle parent, std::string_view sub_key,
                    std::vector<RegKey>& keys) {
  KeyHandle handle = reg::kNullKey;
  if (Status status = registry.openKey(parent, sub_key, reg::KEY_READ, handle);
      status != oslayer::ERROR_SUCCESS) {
    return status;
  }
  OpenKey key(registry, handle);
  RegKey found;
  std::vector<std::string> subkeys;
  if (Status status = readKey(registry, key.get(), found, subkeys);
      status != oslayer::ERROR_SUCCESS) {
    return status;
  }
  keys.push_back(std::move(found));
  for (const auto& name : subkeys) {
    if (Status status = collectBelow(registry, key.get(), name, keys);
        status != oslayer::ERROR_SUCCESS) {
      return status;
    }
  }
  return oslayer::ERROR_SUCCESS;
}

// Reads to the end of the file, or of standard input for "-". On failure `bytes` may hold the part
// already read, so the caller has to drop it.
bool readFile(const std::string& file, std::string& bytes, std::string& error) {
  const int fd = file == "-" ? 0 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  bytes.clear();
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    // A signal interrupted the call before any data arrived; that is no error, and the read is
    // repeated.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // The message is made before close, which may change errno. After the break n is still
      // negative, and that makes the function return false.
      error = "cannot read " + file + ": " + std::strerror(errno);
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // Standard input was not opened here and stays open.
  if (fd != 0) {
    ::close(fd);
  }
  return n == 0;
}

// Exports may hold secrets: a new file is private (0600), replaced in one step, and a link in its
// place is refused; a device or pipe (/dev/null) is written as it is, never replaced.
bool writeExportFile(const std::string& file, std::string_view bytes, std::string& error) {
  if (const std::error_code failure =
          oslayer::files::writeWholeFile(file, bytes, oslayer::files::Links::Refuse)) {
    error = "cannot write " + file + ": " + failure.message();
    return false;
  }
  return true;
}

// Parsed options of one command.
struct Options {
  // Arguments that are no options, in the order given and without the command name: the key, then
  // the file for export.
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // -v, -t, -d, -S
  bool recursive = false;                     // -s
  bool utf8 = false;                          // --utf8
};

// Only sorts the arguments; which options a command accepts is decided in Command::run. Starts at
// 1 because args[0] is the command name.
bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-v" || arg == "-t" || arg == "-d" || arg == "-S") {
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      // The next argument is taken as it stands, even if it begins with a dash, so "-d -s" sets
      // the data to "-s". An option given twice keeps its last value, and an empty value is kept
      // too: -v "" names the default value.
      options.values[arg] = args[++i];
    } else if (arg == "-s") {
      options.recursive = true;
    } else if (arg == "--utf8") {
      // This flag, like -s, takes no value and may stand anywhere after the command name.
      options.utf8 = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is not an option but the file name for standard input or output, hence the
      // length test.
      error = "unknown option " + arg;
      return false;
    } else {
      options.positional.push_back(arg);
    }
  }
  return true;
}

// Runs one command on a registry and two streams that it refers to but does not own, so they must
// outlive it. Handlers report their own failures and return the exit code.
class Command {
public:
  Command(reg::Registry& registry, std::ostream& out, std::ostream& err)
      : registry_(registry), out_(out), err_(err) {}

  // Needs at least the command name in `args`; runCommand checks that.
  int run(const std::vector<std::string>& args) {
    Options options;
    std::string error;
    if (!parseOptions(args, options, error)) {
      return usage(error);
    }
    const std::string& name = args[0];
    const auto& positional = options.positional;
    // True when each valued option given is in the list. Together with the flag tests this refuses
    // options a command has no use for: "delete <key> -s" is an error, not a delete that silently
    // ignores -s.
    const auto allowed = [&](std::initializer_list<const char*> keys) {
      for (const auto& option : options.values) {
        const auto& key = option.first;
        if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return key == k; }) ==
            keys.end()) {
          return false;
        }
      }
      return true;
    };
    if (name == "query" && positional.size() == 1 && allowed({"-v"}) && !options.utf8) {
      return query(positional[0], options);
    }
    if (name == "add" && positional.size() == 1 && allowed({"-v", "-t", "-d", "-S"}) &&
        !options.recursive && !options.utf8) {
      return add(positional[0], options);
    }
    if (name == "delete" && positional.size() == 1 && allowed({"-v"}) && !options.recursive &&
        !options.utf8) {
      return remove(positional[0], options);
    }
    if (name == "export" && (positional.size() == 1 || positional.size() == 2) &&
        options.values.empty() && !options.recursive) {
      return exportTree(positional[0], positional.size() == 2 ? positional[1] : "-", options.utf8);
    }
    if (name == "import" && positional.size() == 1 && options.values.empty() &&
        !options.recursive && !options.utf8) {
      return importFile(positional[0]);
    }
    if ((name == "protect" || name == "unprotect") && positional.size() == 1 &&
        options.values.empty() && !options.recursive && !options.utf8) {
      return protect(positional[0], name == "protect");
    }
    return usage("bad command line");
  }

private:
  int usage(const std::string& error) {
    err_ << "vexloreg: " << error << "\n" << kUsage;
    return kExitUsage;
  }
  // Returns the exit code, so that a handler can report and leave in one statement.
  int failed(const std::string& message) {
    err_ << "vexloreg: " << message << "\n";
    return kExitFailed;
  }
  int failed(const std::string& what, Status status) {
    return failed(what + ": " + describeStatus(status));
  }

  // Has already printed the error when it returns nothing; callers just return kExitFailed, and a
  // second message there would be a duplicate.
  std::optional<KeyPath> keyPath(const std::string& text) {
    auto path = parseKeyPath(text);
    if (!path) {
      failed("\"" + text + "\" does not start with a root key name");
    }
    return path;
  }

  int query(const std::string& key_text, const Options& options) {
    const auto path = keyPath(key_text);
    if (!path) {
      return kExitFailed;
    }
    const auto value_name = options.values.find("-v");
    std::vector<RegKey> keys;
    std::vector<std::string> subkeys;
    bool read_only = false;
    // The whole read happens in one transaction, so the values, subkeys, path and read-only mark
    // belong together. Printing waits until it has ended, so a failed read leaves no partial
    // listing on the output.
    const Status status = registry_.transact([&] {
      if (options.recursive && value_name == options.values.end()) {
        return collectTree(registry_, *path, keys);
      }
      KeyHandle handle = reg::kNullKey;
      Status result = registry_.openKey(path->root, path->sub_key, reg::KEY_READ, handle);
      if (result != oslayer::ERROR_SUCCESS) {
        return result;
      }
      OpenKey key(registry_, handle);
      keys.emplace_back();
      if (value_name != options.values.end()) {
        RegValue value{value_name->second, reg::REG_NONE, {}};
        result = registry_.queryValue(key.get(), value.name, reg::TextForm::Wide, SIZE_MAX,
                                      value.type, value.data);
        keys.back().values.push_back(std::move(value));
      } else {
        result = readKey(registry_, key.get(), keys.back(), subkeys);
      }
      if (result == oslayer::ERROR_SUCCESS) {
        // readKey has set the path already, but with -v it was not called, and this is the only
        // place that sets it.
        result = registry_.queryKeyPath(key.get(), keys.back().path);
      }
      if (result == oslayer::ERROR_SUCCESS) {
        result = registry_.isKeyReadOnly(key.get(), read_only);
      }
      return result;
    });
    if (status != oslayer::ERROR_SUCCESS) {
      return failed("cannot read " + key_text +
                        (value_name == options.values.end() ? "" : " -v " + value_name->second),
                    status);
    }
    for (const auto& key : keys) {
      out_ << key.path << (read_only ? "  (read-only)" : "") << "\n";
      for (const auto& value : key.values) {
        printValue(value);
      }
      out_ << "\n";
    }
    // Direct subkeys are listed by path only. A recursive query leaves `subkeys` empty, since its
    // keys were printed in full above. When there are names, front() exists, because the key's
    // entry is added before readKey collects them.
    for (const auto& name : subkeys) {
      out_ << keys.front().path << "\\" << name << "\n";
    }
    return kExitOk;
  }

  void printValue(const RegValue& value) {
    // The value with the empty name is the key's default value.
    out_ << "    " << (value.name.empty() ? "(Default)" : value.name) << "    "
         << typeName(value.type) << "    " << displayData(value) << "\n";
  }

  int add(const std::string& key_text, const Options& options) {
    const auto path = keyPath(key_text);
    if (!path) {
      return kExitFailed;
    }
    const auto value_name = options.values.find("-v");
    ValueType type = reg::REG_SZ;
    std::string data;
    if (value_name == options.values.end()) {
      // Without -v only the key is created, and type, data or separator would have nothing to
      // apply to.
      if (options.values.size() > 0) {
        return usage("-t, -d and -S need -v");
      }
    } else {
      if (const auto type_text = options.values.find("-t"); type_text != options.values.end()) {
        const auto parsed = parseTypeName(type_text->second);
        if (!parsed) {
          return usage("unknown type " + type_text->second);
        }
        type = *parsed;
      }
      const auto data_text = options.values.find("-d");
      const auto separator = options.values.find("-S");
      // String data is stored as UTF-16: bytes that are no UTF-8 text would be stored as U+FFFD,
      // which is not what was given.
      if ((type == reg::REG_SZ || type == reg::REG_EXPAND_SZ || type == reg::REG_MULTI_SZ) &&
          data_text != options.values.end() && !text::isValidUtf8(data_text->second)) {
        return failed("the data of value \"" + shownBytes(value_name->second) + "\" (\"" +
                      shownBytes(data_text->second) + "\") is not valid UTF-8 text; nothing written");
      }
      std::string error;
      // Data is checked and converted before the registry is touched, so a bad number creates no
      // key. Without -d the data is empty: a string type stores just its terminator, REG_BINARY
      // stores no bytes, and REG_DWORD is refused because there is no number. The default
      // separator is two characters, a backslash and a 0, not a zero byte.
      if (!buildData(type, data_text == options.values.end() ? "" : data_text->second,
                     separator == options.values.end() ? "\\0" : separator->second, data, error)) {
        return usage(error);
      }
    }
    // Creating the key and setting the value form one transaction, whose outcome is the status
    // returned from the lambda.
    const Status status = registry_.transact([&] {
      KeyHandle handle = reg::kNullKey;
      Status result = registry_.createKey(path->root, path->sub_key, reg::REG_OPTION_NON_VOLATILE,
                                          reg::KEY_ALL_ACCESS, handle);
      if (result != oslayer::ERROR_SUCCESS || value_name == options.values.end()) {
        if (handle != reg::kNullKey) {
          registry_.closeKey(handle);
        }
        return result;
      }
      // The guard closes the handle after setValue has returned and before transact gets the
      // status, so no handle outlives the transaction.
      OpenKey key(registry_, handle);
      return registry_.setValue(key.get(), value_name->second, type, data, reg::TextForm::Wide);
    });
    if (status != oslayer::ERROR_SUCCESS) {
      return failed("cannot write " + key_text, status);
    }
    return kExitOk;
  }

  // Without -v the key goes with everything below it; with -v only that value goes. A missing key
  // or value is reported as a failure here, whereas importChanges accepts it.
  int remove(const std::string& key_text, const Options& options) {
    const auto path = keyPath(key_text);
    if (!path) {
      return kExitFailed;
    }
    const auto value_name = options.values.find("-v");
    if (value_name == options.values.end()) {
      const Status status = registry_.deleteTree(path->root, path->sub_key);
      return status == oslayer::ERROR_SUCCESS ? kExitOk
                                              : failed("cannot delete " + key_text, status);
    }
    KeyHandle handle = reg::kNullKey;
    Status status = registry_.openKey(path->root, path->sub_key, reg::KEY_SET_VALUE, handle);
    if (status == oslayer::ERROR_SUCCESS) {
      OpenKey key(registry_, handle);
      status = registry_.deleteValue(key.get(), value_name->second);
    }
    return status == oslayer::ERROR_SUCCESS
               ? kExitOk
               : failed("cannot delete value \"" + value_name->second + "\" of " + key_text,
                        status);
  }

  int exportTree(const std::string& key_text, const std::string& file, bool utf8) {
    const auto path = keyPath(key_text);
    if (!path) {
      return kExitFailed;
    }
    std::vector<RegKey> keys;
    // Only the reading needs the transaction. Formatting and writing work on the copy in `keys`
    // and do not hold it open.
    const Status status = registry_.transact([&] { return collectTree(registry_, *path, keys); });
    if (status != oslayer::ERROR_SUCCESS) {
      return failed("cannot read " + key_text, status);
    }
    std::string bytes;
    // The export is built completely in memory first, so data that cannot be written as a .reg
    // file is reported before the target file is touched.
    try {
      bytes = encodeRegFile(formatRegText(keys), utf8 ? Encoding::Utf8 : Encoding::Utf16Le);
    } catch (const std::invalid_argument& error) {
      return failed("cannot export " + key_text + ": " + error.what());
    }
    if (file == "-") {
      out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Flushed before the stream is tested, since an error such as a full disk may show only when
      // buffered bytes are really written.
      out_.flush();
      return out_ ? kExitOk : failed("cannot write the export");
    }
    std::string error;
    return writeExportFile(file, bytes, error) ? kExitOk : failed(error);
  }

  int importFile(const std::string& file) {
    std::string bytes;
    std::string error;
    if (!readFile(file, bytes, error)) {
      return failed(error);
    }
    std::vector<RegChange> changes;
    try {
      // The whole file is decoded and parsed before the first change, so a syntax error on the
      // last line also leaves the registry as it was.
      changes = parseRegText(decodeRegFile(bytes));
    } catch (const RegFileError& bad) {
      return failed(file + ": " + bad.what() + "; nothing was imported");
    }
    if (!importChanges(registry_, changes, error)) {
      return failed(file + ": " + error + "; nothing was imported");
    }
    return kExitOk;
  }

  int protect(const std::string& key_text, bool read_only) {
    const auto path = keyPath(key_text);
    if (!path) {
      return kExitFailed;
    }
    KeyHandle handle = reg::kNullKey;
    Status status =
        registry_.openKey(path->root, path->sub_key, reg::KEY_READ | reg::WRITE_DAC, handle);
    if (status == oslayer::ERROR_SUCCESS) {
      OpenKey key(registry_, handle);
      status = registry_.setKeyReadOnly(key.get(), read_only);
    }
    return status == oslayer::ERROR_SUCCESS ? kExitOk : failed("cannot change " + key_text, status);
  }

  reg::Registry& registry_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace

// Splits at the first backslash: HKLM\Software\X gives the handle of HKEY_LOCAL_MACHINE and the
// subkey Software\X. A root alone gives an empty subkey, meaning the root itself. Only the root
// name is checked here; a malformed rest is passed on for the registry to refuse.
std::optional<KeyPath> parseKeyPath(std::string_view path) {
  const std::size_t separator = path.find('\\');
  const std::string_view root = path.substr(0, separator);
  for (const auto& known : kRootNames) {
    if (equalsIgnoringAsciiCase(root, known.name) ||
        equalsIgnoringAsciiCase(root, known.short_name)) {
      return KeyPath{known.handle, separator == std::string_view::npos
                                       ? std::string()
                                       : std::string(path.substr(separator + 1))};
    }
  }
  return std::nullopt;
}

std::string describeStatus(Status status) {
  switch (status) {
    case oslayer::ERROR_SUCCESS:
      return "done";
    case oslayer::ERROR_FILE_NOT_FOUND:
      return "not found";
    case oslayer::ERROR_ACCESS_DENIED:
      return "access denied (a read-only key, a root key, or a key that has subkeys)";
    case oslayer::ERROR_INVALID_PARAMETER:
      return "invalid name (an empty part, a zero character, ill-formed UTF-8 or too long)";
    case oslayer::ERROR_NOT_ENOUGH_MEMORY:
      return "out of memory";
    case oslayer::ERROR_KEY_DELETED:
      return "the key was deleted meanwhile";
    case oslayer::ERROR_REGISTRY_CORRUPT:
      return "the store file is damaged or not a registry store";
    case oslayer::ERROR_REGISTRY_IO_FAILED:
      return "the store file could not be read or written";
    default:
      // Keeps the number, so a status without a text of its own can still be looked up.
      return "error " + std::to_string(status);
  }
}

// Applies the changes in order within one transaction. A SetValue or DeleteValue works on the key
// opened by the latest CreateKey, not on its own change.key, so the list must hold a CreateKey for
// the same key before it, with no DeleteKey in between. `error` has to be empty on entry, as its
// being empty is tested at the end.
bool importChanges(reg::Registry& registry, const std::vector<RegChange>& changes,
                   std::string& error) {
  const Status status = registry.transact([&] {
    std::optional<OpenKey> current;  // the key of the last [key] line
    for (const auto& change : changes) {
      // Sets the message with the line number and hands the status back, so that returning it also
      // ends the transaction as failed.
      const auto fail = [&](const std::string& what, Status status) {
        error = "line " + std::to_string(change.line) + ": " + what + ": " + describeStatus(status);
        return status;
      };
      const auto path = parseKeyPath(change.key);
      if (!path) {
        error = "line " + std::to_string(change.line) + ": \"" + change.key +
                "\" does not start with a root key name";
        return oslayer::ERROR_INVALID_PARAMETER;
      }
      Status status = oslayer::ERROR_SUCCESS;
      switch (change.kind) {
        case RegChange::Kind::CreateKey: {
          // Closes the previous key before the next one is opened, so at most one handle is open
          // however many keys the file has.
          current.reset();
          KeyHandle handle = reg::kNullKey;
          status = registry.createKey(path->root, path->sub_key, reg::REG_OPTION_NON_VOLATILE,
                                      reg::KEY_ALL_ACCESS, handle);
          if (status != oslayer::ERROR_SUCCESS) {
            return fail("cannot create key " + change.key, status);
          }
          current.emplace(registry, handle);
          break;
        }
        case RegChange::Kind::DeleteKey:
          // The key still open may lie inside the tree about to be deleted, so its handle is
          // closed first.
          current.reset();
          status = registry.deleteTree(path->root, path->sub_key);
          // A key that is already gone is what the file asks for, so importing the same file twice
          // works. Deleting a value follows the same rule.
          if (status != oslayer::ERROR_SUCCESS && status != oslayer::ERROR_FILE_NOT_FOUND) {
            return fail("cannot delete key " + change.key, status);
          }
          break;
        case RegChange::Kind::SetValue:
          status = registry.setValue(current->get(), change.value_name, change.type, change.data,
                                     reg::TextForm::Wide);
          if (status != oslayer::ERROR_SUCCESS) {
            return fail("cannot set value \"" + change.value_name + "\"", status);
          }
          break;
        case RegChange::Kind::DeleteValue:
          status = registry.deleteValue(current->get(), change.value_name);
          if (status != oslayer::ERROR_SUCCESS && status != oslayer::ERROR_FILE_NOT_FOUND) {
            return fail("cannot delete value \"" + change.value_name + "\"", status);
          }
          break;
      }
    }
    return oslayer::ERROR_SUCCESS;
  });
  // A failure without a message did not come from a change but from transact itself, and has no
  // line to name.
  if (status != oslayer::ERROR_SUCCESS && error.empty()) {
    error = describeStatus(status);
  }
  return status == oslayer::ERROR_SUCCESS;
}

// Appends to `keys` without clearing it and opens no transaction of its own; a caller that needs
// one consistent picture wraps the call in transact, as query and exportTree do.
Status collectTree(reg::Registry& registry, const KeyPath& path, std::vector<RegKey>& keys) {
  return collectBelow(registry, path.root, path.sub_key, keys);
}

int runCommand(reg::Registry& registry, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  // Command::run reads args[0], so an empty command line has to be answered here.
  if (args.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  return Command(registry, out, err).run(args);
}

std::string_view usageText() { return kUsage; }

}  // namespace vexloreg

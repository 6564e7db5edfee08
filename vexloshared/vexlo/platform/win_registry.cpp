/*
 * Reads, writes, lists and deletes registry keys and values through the object that
 * processRegistry() gives; operations fetch it afresh and fail when it is null. The public methods
 * are mostly thin: listings share enumerate(), string and raw reads go through readData(), 32-bit
 * reads through readDword() and writes through setData(). A caller first gets a handle from one of
 * the open or create methods, passes it to the value methods and closes it; methods that open a
 * key merely to test or create it close it themselves. Tree deletion works on paths instead:
 * treeFits() measures the whole tree, then deleteTree() removes it from the leaves up.
 */
#include "vexlo/platform/win_registry.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

#include "oslayer/common/utf.h"
#include "vexlo/foundation/common.h"

namespace Vexlo {
namespace {

namespace reg = oslayer::registry;
using reg::KeyHandle;
using reg::TextForm;
using reg::ValueType;
using RegistryPtr = std::shared_ptr<reg::Registry>;
using oslayer::Status;

// Asked for together, so an open fails when even one of the rights is refused. openSubKeyToRead()
// and the tree delete ask for KEY_READ instead and can open keys that this mask cannot.
constexpr reg::AccessMask kOpenRights =
    reg::KEY_READ | reg::KEY_CREATE_SUB_KEY | reg::KEY_SET_VALUE;

struct RootName {
  KeyHandle root;
  const char* name;
};
// Serves both directions, rootKeyName() and rootKeyFromName(), so a root added here is known to
// both. A handle or name not listed falls back to HKEY_LOCAL_MACHINE.
constexpr RootName kRootNames[] = {
    {reg::HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
    {reg::HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
    {reg::HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
    {reg::HKEY_USERS, "HKEY_USERS"},
    {reg::HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
};

// Lowest byte first, whatever the byte order of the machine: 0x01020304 gives the bytes 04 03 02
// 01.
std::string littleEndian32(std::uint32_t value) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return bytes;
}

// Walks from the last byte to the first, so the bytes 04 03 02 01 give 0x01020304. It holds at
// most 8 bytes, more would push the high ones out; callers check for exactly 4 or 8 first. The
// cast to unsigned char keeps a byte such as 0xFF from being sign-extended over the rest.
std::uint64_t fromLittleEndian(const std::string& bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

// Makes the status decide: on failure callers get the null handle, whatever the registry call left
// in its output.
KeyHandle opened(Status status, KeyHandle handle) {
  return status == oslayer::ERROR_SUCCESS ? handle : reg::kNullKey;
}

// Type and size first, then the data, as the registry is asked on Windows. The data may have
// grown in between; that is a failure like any other.
bool readData(reg::Registry& registry, KeyHandle key, const std::string& name, TextForm form,
              ValueType& type, std::string& data, std::size_t max_size = SIZE_MAX) {
  // The limit is tested on the reported size, so a value that is too large is refused before any
  // of its data is fetched.
  std::size_t size = 0;
  if (registry.queryValue(key, name, form, type, size) != oslayer::ERROR_SUCCESS ||
      size > max_size) {
    return false;
  }
  data.clear();
  // An empty value is a success with empty data, and the second query is skipped for it.
  return size == 0 ||
         registry.queryValue(key, name, form, size, type, data) == oslayer::ERROR_SUCCESS;
}

// Shared by the key and value listings. `buffer` limits the length of a name: one that does not
// fit ends the listing with false rather than being skipped. `failure` is written just on a
// registry error, so it must be preset by the caller; a listing ended by `stop` leaves it alone.
template <typename Text>
bool enumerate(KeyHandle key, std::vector<Text>& names, std::size_t buffer, bool subkeys,
               const std::atomic<bool>* stop = nullptr, Status* failure = nullptr) {
  names.clear();
  Status opened = oslayer::ERROR_SUCCESS;
  const RegistryPtr registry = reg::processRegistry(opened);
  if (!registry) {
    if (failure != nullptr) {
      *failure = opened;
    }
    return false;
  }
  // Entries are addressed by position, so adding or deleting entries during the listing can make
  // it miss or repeat some. The single way to true is ERROR_NO_MORE_ITEMS.
  for (std::uint32_t index = 0;; ++index) {
    // Tested before each entry, so a stop costs at most one more registry call. Relaxed order is
    // enough because the flag is a mere signal and no other data is read on the strength of it.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      return false;
    }
    std::string name;
    const Status status = subkeys ? registry->enumKey(key, index, buffer, name)
                                  : registry->enumValue(key, index, buffer, name);
    if (status == oslayer::ERROR_NO_MORE_ITEMS) {
      return true;
    }
    if (status != oslayer::ERROR_SUCCESS) {
      if (failure != nullptr) {
        *failure = status;
      }
      return false;
    }
    // Names arrive as narrow text and are converted just for the wide overloads; the branch is
    // chosen at compile time because the two vectors take different types.
    if constexpr (std::is_same_v<Text, std::u16string>) {
      names.push_back(toWideString(name));
    } else {
      names.push_back(std::move(name));
    }
  }
}

bool setData(KeyHandle key, const std::string& name, ValueType type, const std::string& data,
             TextForm form) {
  const RegistryPtr registry = reg::processRegistry();
  return registry && registry->setValue(key, name, type, data, form) == oslayer::ERROR_SUCCESS;
}

// Offers room for 4 bytes and then checks type and length as well, since a value can carry the
// type REG_DWORD with data of another length. `value` is untouched on failure.
bool readDword(KeyHandle key, const std::string& name, TextForm form, std::uint32_t& value) {
  const RegistryPtr registry = reg::processRegistry();
  ValueType type = reg::REG_NONE;
  std::string data;
  if (!registry || registry->queryValue(key, name, form, 4, type, data) != oslayer::ERROR_SUCCESS ||
      type != reg::REG_DWORD || data.size() != 4) {
    return false;
  }
  value = static_cast<std::uint32_t>(fromLittleEndian(data));
  return true;
}

// Whether every key of the tree at `path` has a path that fits the delete buffer. A key that
// cannot be opened is left to the delete itself to judge.
bool treeFits(reg::Registry& registry, KeyHandle parent, const std::string& path,
              reg::AccessMask view_mask) {
  // The limit counts a terminator: a path of 519 characters passes, one of 520 does not.
  if (path.size() >= WinRegistry::kDeletePathBuffer) {
    return false;
  }
  KeyHandle key = reg::kNullKey;
  if (registry.openKey(parent, path, reg::KEY_READ | view_mask, key) != oslayer::ERROR_SUCCESS) {
    return true;
  }
  bool fits = true;
  std::string name;
  for (std::uint32_t index = 0;
       fits && registry.enumKey(key, index, WinRegistry::kDeleteChildNameBuffer, name) ==
                   oslayer::ERROR_SUCCESS;
       ++index) {
    // A separator is added only where one is needed: "A" and "B" give "A\B", while "A\" and "B"
    // give the same and an empty path gives just "B".
    const std::string child =
        path.empty() || path.back() == '\\' ? path + name : path + "\\" + name;
    fits = treeFits(registry, parent, child, view_mask);
  }
  registry.closeKey(key);
  return fits;
}

// The recursive delete on a path buffer that `path` stands for; it never grows past the buffer.
bool deleteTree(reg::Registry& registry, KeyHandle parent, std::string& path,
                reg::AccessMask view_mask) {
  // Tried before looking for children, so a key without subkeys goes with a single call and the
  // recursion ends there.
  if (registry.deleteKey(parent, path, view_mask) == oslayer::ERROR_SUCCESS) {
    return true;
  }
  KeyHandle key = reg::kNullKey;
  const Status status = registry.openKey(parent, path, reg::KEY_READ | view_mask, key);
  if (status != oslayer::ERROR_SUCCESS) {
    // A key that is already gone counts as deleted, for instance when another process removed it
    // meanwhile. Other failures to open it stop the delete.
    return status == oslayer::ERROR_FILE_NOT_FOUND;
  }
  // Remembered because parent and child calls share one buffer: the path must have its old length
  // again before this key is deleted and before the caller goes on with it.
  const std::size_t length = path.size();
  if (path.empty() || path.back() != '\\') {
    path.push_back('\\');
  }
  const std::size_t base = path.size();
  std::string name;
  // Index 0 each time: a deleted child moves the others up, so counting on would skip every second
  // one.
  while (registry.enumKey(key, 0, WinRegistry::kDeleteChildNameBuffer, name) ==
         oslayer::ERROR_SUCCESS) {
    // Cuts off the name of the previous child and keeps the separator: "A\B" becomes "A\" before
    // "C" is added.
    path.resize(base);
    path += name;
    // The length is tested again although treeFits() passed, as keys may have been added since.
    // Leaving the loop on failure is essential: the child that stays would be found at index 0 for
    // ever.
    if (path.size() >= WinRegistry::kDeletePathBuffer ||
        !deleteTree(registry, parent, path, view_mask)) {
      break;
    }
  }
  path.resize(length);
  registry.closeKey(key);
  // Second attempt, now that the children are gone and the handle is closed. After an early break
  // its result tells whether the key could go; children deleted before that are not restored.
  return registry.deleteKey(parent, path, view_mask) == oslayer::ERROR_SUCCESS;
}

}  // namespace

// Touches no registry: the key is opened anew by each operation, so an object may name a key that
// does not exist yet.
WinRegistry::WinRegistry(KeyHandle root, const std::string& path)
    : root(root), path(path), options(0) {}

WinRegistry::~WinRegistry() = default;

KeyHandle WinRegistry::getRootKey() const { return root; }

std::string WinRegistry::getPath() const { return path; }

std::string WinRegistry::rootKeyName(KeyHandle root) {
  for (const auto& known : kRootNames) {
    if (known.root == root) {
      return known.name;
    }
  }
  return "HKEY_LOCAL_MACHINE";
}

KeyHandle WinRegistry::rootKeyFromName(const std::string& name) {
  for (const auto& known : kRootNames) {
    if (name == known.name) {
      return known.root;
    }
  }
  return reg::HKEY_LOCAL_MACHINE;
}

// Empty text skips the conversion here and in toNarrow(), so it gives an empty result without
// relying on the converter.
std::u16string WinRegistry::toWide(const std::string& text) {
  return text.empty() ? std::u16string() : toWideString(text);
}

std::string WinRegistry::toNarrow(const std::u16string& text) {
  return text.empty() ? std::string() : toNarrowString(text);
}

// With `create`, any failed open leads to a create attempt, not just a missing key. A key that may
// be read but not written therefore still gives null if the create is refused too.
KeyHandle WinRegistry::openKey(bool create) const {
  const RegistryPtr registry = reg::processRegistry();
  if (!registry) {
    return reg::kNullKey;
  }
  const std::string wide_path = toNarrow(toWide(path));  // the UTF-16 interface
  KeyHandle key = reg::kNullKey;
  if (registry->openKey(root, wide_path, kOpenRights | options, key) == oslayer::ERROR_SUCCESS) {
    return key;
  }
  if (!create) {
    return reg::kNullKey;
  }
  const Status status = registry->createKey(root, wide_path, options, reg::KEY_ALL_ACCESS, key);
  return opened(status, key);
}

WinRegistry::KeyState WinRegistry::keyState() const {
  Status status = oslayer::ERROR_SUCCESS;
  const RegistryPtr registry = reg::processRegistry(status);
  if (!registry) {
    return KeyState::unreadable;
  }
  KeyHandle key = reg::kNullKey;
  // Opens with the same path conversion and rights as openKey(), so `present` means that openKey()
  // would succeed at this moment. The handle is a probe and is closed at once.
  status = registry->openKey(root, toNarrow(toWide(path)), kOpenRights | options, key);
  if (status == oslayer::ERROR_SUCCESS) {
    oslayer::registry::closeKey(key);
    return KeyState::present;
  }
  // Just these two codes say something about the key itself; any other one is taken as trouble
  // with the store, so that a caller does not mistake it for a missing key.
  return status == oslayer::ERROR_FILE_NOT_FOUND || status == oslayer::ERROR_ACCESS_DENIED
             ? KeyState::absent
             : KeyState::unreadable;
}

KeyHandle WinRegistry::openSubKey(KeyHandle key, const std::string& name) const {
  Status ignored = oslayer::ERROR_SUCCESS;
  return openSubKey(key, name, ignored);
}

// `status` is set by processRegistry() first and then by the open, so when the registry is
// unavailable it holds that reason.
KeyHandle WinRegistry::openSubKey(KeyHandle key, const std::string& name, Status& status) const {
  const RegistryPtr registry = reg::processRegistry(status);
  if (!registry) {
    return reg::kNullKey;
  }
  KeyHandle sub_key = reg::kNullKey;
  status = registry->openKey(key, name, kOpenRights | options, sub_key);
  return opened(status, sub_key);
}

KeyHandle WinRegistry::openSubKeyToRead(KeyHandle key, const std::string& name) const {
  Status status = oslayer::ERROR_SUCCESS;
  const RegistryPtr registry = reg::processRegistry(status);
  if (!registry) {
    return reg::kNullKey;
  }
  KeyHandle sub_key = reg::kNullKey;
  status = registry->openKey(key, name, reg::KEY_READ | options, sub_key);
  return opened(status, sub_key);
}

KeyHandle WinRegistry::openExisting(KeyHandle key, const std::u16string& name,
                                    Status& status) const {
  return openSubKey(key, toNarrow(name), status);
}

KeyHandle WinRegistry::createSubKey(KeyHandle key, const std::string& name) const {
  const RegistryPtr registry = reg::processRegistry();
  if (!registry) {
    return reg::kNullKey;
  }
  KeyHandle sub_key = reg::kNullKey;
  const Status status = registry->createKey(key, name, options, reg::KEY_ALL_ACCESS, sub_key);
  return opened(status, sub_key);
}

KeyHandle WinRegistry::createOrOpen(KeyHandle key, const std::u16string& name) const {
  return createSubKey(key, toNarrow(name));
}

// With a name, two handles are taken: this key, created if needed, then the subkey. If the subkey
// fails, a key created on the way stays.
bool WinRegistry::createKey(const std::string& name) const {
  if (name.empty()) {
    const KeyHandle key = createSubKey(root, path);
    if (key == reg::kNullKey) {
      return false;
    }
    oslayer::registry::closeKey(key);
    return true;
  }
  const KeyHandle key = openKey(true);
  if (key == reg::kNullKey) {
    return false;
  }
  const KeyHandle sub_key = createSubKey(key, name);
  // Closed before the result is examined, so neither outcome leaks the parent handle.
  oslayer::registry::closeKey(key);
  if (sub_key == reg::kNullKey) {
    return false;
  }
  oslayer::registry::closeKey(sub_key);
  return true;
}

bool WinRegistry::hasSubKey(const std::string& name) const {
  const KeyHandle key = openKey(false);
  if (key == reg::kNullKey) {
    return false;
  }
  const bool found = hasSubKey(key, name);
  oslayer::registry::closeKey(key);
  return found;
}

bool WinRegistry::hasSubKey(KeyHandle key, const std::string& name) const {
  const KeyHandle sub_key = openSubKey(key, name);
  if (sub_key == reg::kNullKey) {
    return false;
  }
  oslayer::registry::closeKey(sub_key);
  return true;
}

// Asks for type and size without fetching data, so it is cheap for large values and true for a
// value of any type.
bool WinRegistry::hasValue(KeyHandle key, const std::string& name) const {
  const RegistryPtr registry = reg::processRegistry();
  ValueType type = reg::REG_NONE;
  std::size_t size = 0;
  return registry &&
         registry->queryValue(key, name, TextForm::Narrow, type, size) == oslayer::ERROR_SUCCESS;
}

bool WinRegistry::getSubKeyNames(KeyHandle key, std::vector<std::string>& names) const {
  return enumerate(key, names, kSubKeyNameBuffer, true);
}

bool WinRegistry::getSubKeyNames(KeyHandle key, std::vector<std::u16string>& names) const {
  return enumerate(key, names, kSubKeyNameBuffer, true);
}

bool WinRegistry::getValueNames(KeyHandle key, std::vector<std::string>& names) const {
  return enumerate(key, names, kNarrowValueNameBuffer, false);
}

bool WinRegistry::getValueNames(KeyHandle key, std::vector<std::u16string>& names) const {
  return enumerate(key, names, kWideValueNameBuffer, false);
}

bool WinRegistry::getValueNames(KeyHandle key, std::vector<std::string>& names,
                                const std::atomic<bool>& stop) const {
  return enumerate(key, names, kNarrowValueNameBuffer, false, &stop);
}

bool WinRegistry::getAllSubKeyNames(KeyHandle key, std::vector<std::u16string>& names,
                                    Status& status) const {
  // Preset because enumerate() writes the code on failure alone; a completed listing thus reports
  // success.
  status = oslayer::ERROR_SUCCESS;
  // One more than the longest name, to leave room for the terminator.
  return enumerate(key, names, reg::kMaxKeyNameLength + 1, true, nullptr, &status);
}

bool WinRegistry::getAllValueNames(KeyHandle key, std::vector<std::u16string>& names,
                                   Status& status) const {
  status = oslayer::ERROR_SUCCESS;
  return enumerate(key, names, reg::kMaxValueNameLength + 1, false, nullptr, &status);
}

bool WinRegistry::getStringValue(KeyHandle key, const std::string& name, std::string& value) const {
  value.clear();
  const RegistryPtr registry = reg::processRegistry();
  ValueType type = reg::REG_NONE;
  std::string data;
  if (!registry || !readData(*registry, key, name, TextForm::Narrow, type, data, kMaxStringBytes) ||
      type != reg::REG_SZ) {
    return false;
  }
  // Data without a zero is kept whole, since substr() accepts npos as a length: "ab", zero, "cd"
  // gives "ab", and a bare "ab" gives "ab" too.
  value = data.substr(0, data.find('\0'));
  return true;
}

bool WinRegistry::getStringValue(KeyHandle key, const std::u16string& name,
                                 std::u16string& value) const {
  value.clear();
  const RegistryPtr registry = reg::processRegistry();
  ValueType type = reg::REG_NONE;
  std::string data;
  if (!registry ||
      !readData(*registry, key, toNarrow(name), TextForm::Wide, type, data, kMaxStringBytes) ||
      (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ && type != reg::REG_MULTI_SZ)) {
    return false;
  }
  std::u16string units = oslayer::text::fromUtf16LeBytes(data);
  // For a list, the zeros separate the strings and must stay: a, 0, b, 0, 0 becomes a, 0, b, 0.
  // The empty check matters because pop_back() on an empty string is undefined.
  if (type == reg::REG_MULTI_SZ) {
    if (!units.empty()) {
      units.pop_back();  // the terminator of the list; each string keeps its own
    }
  } else {
    // find() gives npos when there is no zero; the minimum then keeps the size as it is instead of
    // asking resize() for an impossible length.
    units.resize(std::min(units.size(), units.find(u'\0')));
  }
  value = std::move(units);
  return true;
}

bool WinRegistry::getDwordValue(KeyHandle key, const std::string& name,
                                std::uint32_t& value) const {
  return readDword(key, name, TextForm::Narrow, value);
}

bool WinRegistry::getDwordValue(KeyHandle key, const std::u16string& name,
                                std::uint32_t& value) const {
  return readDword(key, toNarrow(name), TextForm::Wide, value);
}

bool WinRegistry::getQwordValue(KeyHandle key, const std::u16string& name,
                                std::u16string& value) const {
  const RegistryPtr registry = reg::processRegistry();
  ValueType type = reg::REG_NONE;
  std::string data;
  if (!registry ||
      registry->queryValue(key, toNarrow(name), TextForm::Wide, 8, type, data) !=
          oslayer::ERROR_SUCCESS ||
      type != reg::REG_QWORD || data.size() != 8) {
    return false;
  }
  // Goes through unsigned 64-bit, so eight bytes of FF read as 18446744073709551615, not -1. On
  // failure `value` keeps its old content, unlike in getStringValue().
  value = toWide(std::to_string(fromLittleEndian(data)));
  return true;
}

// Sets no size limit and cuts nothing: a string read this way keeps its terminating zero. `value`
// changes on success alone.
bool WinRegistry::getRawValue(KeyHandle key, const std::string& name, std::string& value) const {
  const RegistryPtr registry = reg::processRegistry();
  ValueType type = reg::REG_NONE;
  std::string data;
  if (!registry || !readData(*registry, key, name, TextForm::Narrow, type, data)) {
    return false;
  }
  value = std::move(data);
  return true;
}

bool WinRegistry::getRawValue(KeyHandle key, const std::u16string& name,
                              std::u16string& value) const {
  const RegistryPtr registry = reg::processRegistry();
  ValueType type = reg::REG_NONE;
  std::string data;
  if (!registry || !readData(*registry, key, toNarrow(name), TextForm::Wide, type, data)) {
    return false;
  }
  value = oslayer::text::fromUtf16LeBytes(data);
  return true;
}

// Asks for the type first, then lets the matching reader query the value again. If that reader
// refuses, the raw bytes are used: a REG_DWORD holding just the bytes 41 00 comes back as "A". A
// string over 1 MiB takes that path as well, zeros included.
bool WinRegistry::getValueAsString(KeyHandle key, const std::u16string& name,
                                   std::u16string& value) const {
  value.clear();
  const RegistryPtr registry = reg::processRegistry();
  ValueType type = reg::REG_NONE;
  std::size_t size = 0;
  if (!registry || registry->queryValue(key, toNarrow(name), TextForm::Wide, type, size) !=
                       oslayer::ERROR_SUCCESS) {
    return false;
  }
  bool typed = false;
  switch (type) {
    case reg::REG_SZ:
    case reg::REG_EXPAND_SZ:
    case reg::REG_MULTI_SZ:
      typed = getStringValue(key, name, value);
      break;
    case reg::REG_DWORD: {
      std::uint32_t number = 0;
      typed = getDwordValue(key, name, number);
      if (typed) {
        value = toWide(std::to_string(number));
      }
      break;
    }
    case reg::REG_QWORD:
      typed = getQwordValue(key, name, value);
      break;
    default:
      break;
  }
  if (!typed && !getRawValue(key, name, value)) {
    value.clear();
    return false;
  }
  return true;
}

bool WinRegistry::setStringValue(KeyHandle key, const std::string& name,
                                 const std::string& value) const {
  // A zero inside would end the stored text there: refused rather than cut.
  if (value.find('\0') != std::string::npos) {
    return false;
  }
  std::string data = value;
  // The terminator is part of the stored data: "abc" is passed as 4 bytes, and an empty text as a
  // single zero, which getStringValue() reads back as empty.
  data.push_back('\0');
  return setData(key, name, reg::REG_SZ, data, TextForm::Narrow);
}

bool WinRegistry::setDwordValue(KeyHandle key, const std::string& name, std::uint32_t value) const {
  return setData(key, name, reg::REG_DWORD, littleEndian32(value), TextForm::Narrow);
}

bool WinRegistry::writeDword(KeyHandle key, const std::u16string& name, std::uint32_t value) const {
  return setData(key, toNarrow(name), reg::REG_DWORD, littleEndian32(value), TextForm::Wide);
}

bool WinRegistry::deleteValue(KeyHandle key, const std::string& name) const {
  const RegistryPtr registry = reg::processRegistry();
  return registry && registry->deleteValue(key, name) == oslayer::ERROR_SUCCESS;
}

// Builds the path from the root, so this key need not be opened. An object for "A" deletes "A\B"
// when given "B", and "A" itself with its whole tree when given an empty name.
bool WinRegistry::deleteKey(const std::string& name) const {
  std::string target = path;
  if (!name.empty()) {
    target = path.empty() ? name : path + "\\" + name;
  }
  return deleteKeyTree(root, target, options);
}

bool WinRegistry::deleteKeyTree(KeyHandle parent, const std::string& path,
                                std::uint32_t view_mask) const {
  const RegistryPtr registry = reg::processRegistry();
  // A path cut to fit the buffer would name another key: refuse instead, before deleting.
  if (!registry || !treeFits(*registry, parent, path, view_mask)) {
    return false;
  }
  // A copy of its own, because deleteTree() appends child names to it and trims them off while it
  // descends.
  std::string buffer = path;
  buffer.reserve(kDeletePathBuffer);
  return deleteTree(*registry, parent, buffer, view_mask);
}

}  // namespace Vexlo

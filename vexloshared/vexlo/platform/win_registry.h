// vexlo/platform/win_registry.h
//
// WinRegistry is the one wrapper through which the agent reads and writes the registry. An
// instance names one key (a root and a path below it); its operations open, create, enumerate,
// read, write and delete below that key or below a key handle the caller already holds.
//
// Every failure is reported by the result (false, an empty text, a null handle); nothing throws
// for a registry error and nothing is logged. Handles returned belong to the caller, who closes
// them with oslayer::registry::closeKey(). Narrow texts are UTF-8, wide texts UTF-16.
//
// Every open asks for the rights to read, create subkeys and set values, so a key this process
// may only read counts as absent.
//
// Thread: an instance is used by one thread at a time; it holds no lock (the registry below is
// safe from any thread).
#pragma once

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "oslayer/registry/registry.h"

namespace Vexlo {

class WinRegistry {
public:
  using KeyHandle = oslayer::registry::KeyHandle;
  using Status = oslayer::Status;

  // Text limits, in characters.
  static constexpr std::size_t kSubKeyNameBuffer = 255;  // names up to 254
  static constexpr std::size_t kNarrowValueNameBuffer = 2048;
  static constexpr std::size_t kWideValueNameBuffer = 255;
  static constexpr std::size_t kMaxStringBytes = 1048576;  // string data read up to 1 MiB
  static constexpr std::size_t kDeletePathBuffer = 520;    // paths up to 519 in the tree delete
  static constexpr std::size_t kDeleteChildNameBuffer = 260;

  WinRegistry(KeyHandle root, const std::string& path);
  virtual ~WinRegistry();

  KeyHandle getRootKey() const;
  std::string getPath() const;

  // "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_USERS", "HKEY_CURRENT_CONFIG"; every other
  // handle, HKEY_LOCAL_MACHINE included, gives "HKEY_LOCAL_MACHINE".
  static std::string rootKeyName(KeyHandle root);
  // The exact (case-sensitive, whole) name of one of the five roots gives that root; any other
  // text gives HKEY_LOCAL_MACHINE.
  static KeyHandle rootKeyFromName(const std::string& name);

  static std::u16string toWide(const std::string& text);
  static std::string toNarrow(const std::u16string& text);

  // root\path opened with the open rights; when that fails and `create` is set, created. Null
  // when neither works.
  KeyHandle openKey(bool create = false) const;
  // The named subkey of an open key, or null; `status` is the registry's code (0 on success).
  KeyHandle openSubKey(KeyHandle key, const std::string& name) const;
  KeyHandle openSubKey(KeyHandle key, const std::string& name, Status& status) const;
  KeyHandle openExisting(KeyHandle key, const std::u16string& name, Status& status) const;
  // The named subkey opened for reading only (a key this process may only read opens too), or
  // null.
  KeyHandle openSubKeyToRead(KeyHandle key, const std::string& name) const;
  // The created or existing subkey (all rights), or null.
  KeyHandle createSubKey(KeyHandle key, const std::string& name) const;
  KeyHandle createOrOpen(KeyHandle key, const std::u16string& name) const;
  // True when the key exists afterwards: with a name, that subkey of this key (this key created
  // as needed); with an empty name, this key itself.
  bool createKey(const std::string& name) const;

  // Whether this key can be opened: `absent` when it does not exist or this process may not open
  // it, `unreadable` when the store itself cannot be opened or read (a damaged file).
  enum class KeyState { present, absent, unreadable };
  KeyState keyState() const;

  // Whether the named subkey of this key (with an empty name: this key) can be opened.
  bool hasSubKey(const std::string& name) const;
  bool hasSubKey(KeyHandle key, const std::string& name) const;
  bool hasValue(KeyHandle key, const std::string& name) const;

  // Clear `names`, then append the names in the registry's order. True only when the
  // enumeration reached its end; on any other error false, keeping the names found so far.
  bool getSubKeyNames(KeyHandle key, std::vector<std::string>& names) const;
  bool getSubKeyNames(KeyHandle key, std::vector<std::u16string>& names) const;
  bool getValueNames(KeyHandle key, std::vector<std::string>& names) const;
  bool getValueNames(KeyHandle key, std::vector<std::u16string>& names) const;
  // As above, and false (keeping the names found so far) as soon as `stop` is set: listing a key
  // of many values takes long, and the program's stop must not wait for it.
  bool getValueNames(KeyHandle key, std::vector<std::string>& names,
                     const std::atomic<bool>& stop) const;
  // As above with room for the longest name the registry allows (key names 255, value names
  // 16,383 units), so that no name is too long to list; `status` is the code that ended a listing
  // that failed.
  bool getAllSubKeyNames(KeyHandle key, std::vector<std::u16string>& names, Status& status) const;
  bool getAllValueNames(KeyHandle key, std::vector<std::u16string>& names, Status& status) const;

  // REG_SZ only: the text up to its first zero. False, with an empty text, when the value is
  // missing, of another type or over 1 MiB; an empty value gives an empty text and true.
  bool getStringValue(KeyHandle key, const std::string& name, std::string& value) const;
  // REG_SZ and REG_EXPAND_SZ (not expanded) as above; REG_MULTI_SZ as all its characters but the
  // last (the strings with their zero separators).
  bool getStringValue(KeyHandle key, const std::u16string& name, std::u16string& value) const;
  // True only for a REG_DWORD of exactly 4 bytes.
  bool getDwordValue(KeyHandle key, const std::string& name, std::uint32_t& value) const;
  bool getDwordValue(KeyHandle key, const std::u16string& name, std::uint32_t& value) const;
  // A REG_QWORD of exactly 8 bytes as unsigned decimal text.
  bool getQwordValue(KeyHandle key, const std::u16string& name, std::u16string& value) const;
  // Any type: the data bytes (narrow), or the whole pairs of bytes as 16-bit characters (wide).
  // False when the value cannot be queried.
  bool getRawValue(KeyHandle key, const std::string& name, std::string& value) const;
  bool getRawValue(KeyHandle key, const std::u16string& name, std::u16string& value) const;
  // Any type as text: strings as getStringValue, numbers in decimal, anything else (or a typed
  // read that fails) as getRawValue. False, with an empty text, when even that fails.
  bool getValueAsString(KeyHandle key, const std::u16string& name, std::u16string& value) const;

  // REG_SZ of the text with its terminator. False, storing nothing, for a text
  // that holds a zero (it would read back cut there).
  bool setStringValue(KeyHandle key, const std::string& name, const std::string& value) const;
  bool setDwordValue(KeyHandle key, const std::string& name, std::uint32_t value) const;
  bool writeDword(KeyHandle key, const std::u16string& name, std::uint32_t value) const;
  bool deleteValue(KeyHandle key, const std::string& name) const;

  // With a name, deletes that subkey of this key with everything below it; with an empty name,
  // this key itself. A missing key counts as deleted.
  bool deleteKey(const std::string& name) const;
  // Deletes `path` below `parent` with everything below it. A path (or a path of a key below it)
  // longer than the 520-character buffer allows fails before anything is deleted.
  bool deleteKeyTree(KeyHandle parent, const std::string& path, std::uint32_t view_mask) const;

protected:
  KeyHandle root;
  std::string path;
  std::uint32_t options;  // 0; or-ed into every access and view mask, the options of a create
};

}  // namespace Vexlo

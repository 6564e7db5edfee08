// oslayer/registry/registry.h
//
// The stand-in for the Windows registry: the five predefined roots, keys below them and typed
// values, with the operations, status codes and limits of the Windows registry functions that the
// agent calls. Names are UTF-8 here; string data is kept as Windows keeps it (UTF-16LE with its
// terminator) and is converted only for callers that ask for the narrow form.
//
// Names compare without case and keep it: letters of Basic Latin, Latin-1, Latin Extended-A, Greek
// and Cyrillic match their other case, as Windows compares them (by upper-casing); every other
// character compares exactly. Subkeys enumerate in that case-insensitive order, values in creation
// order (overwriting a value keeps its place).
//
// Rights: a key may be marked read-only (the stand-in for an access list that lets this agent
// read only). Opening it for any right beyond reading (and changing that mark) fails with
// ERROR_ACCESS_DENIED, and so do creating a subkey in it and deleting it.
//
// Every call is atomic and safe from any thread and across processes; transact() makes several
// calls one atomic change. Nothing here throws or logs: the caller decides what a failure means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "oslayer/common/status.h"

namespace oslayer::registry {

// An open key. The predefined roots are open in every process; other handles come from openKey()
// and createKey() and are closed with closeKey().
enum class KeyHandle : std::uint64_t {};
inline constexpr KeyHandle kNullKey{};
inline constexpr KeyHandle HKEY_CLASSES_ROOT{0x80000000};
inline constexpr KeyHandle HKEY_CURRENT_USER{0x80000001};
inline constexpr KeyHandle HKEY_LOCAL_MACHINE{0x80000002};
inline constexpr KeyHandle HKEY_USERS{0x80000003};
inline constexpr KeyHandle HKEY_PERFORMANCE_DATA{0x80000004};  // no store: ERROR_INVALID_HANDLE
inline constexpr KeyHandle HKEY_CURRENT_CONFIG{0x80000005};

using AccessMask = std::uint32_t;
inline constexpr AccessMask KEY_QUERY_VALUE = 0x0001;
inline constexpr AccessMask KEY_SET_VALUE = 0x0002;
inline constexpr AccessMask KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr AccessMask KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr AccessMask KEY_NOTIFY = 0x0010;
inline constexpr AccessMask KEY_CREATE_LINK = 0x0020;
inline constexpr AccessMask KEY_WOW64_64KEY = 0x0100;  // views: there is only one, both accepted
inline constexpr AccessMask KEY_WOW64_32KEY = 0x0200;
inline constexpr AccessMask DELETE = 0x00010000;
inline constexpr AccessMask READ_CONTROL = 0x00020000;
inline constexpr AccessMask WRITE_DAC = 0x00040000;
inline constexpr AccessMask WRITE_OWNER = 0x00080000;
inline constexpr AccessMask KEY_READ = 0x00020019;
inline constexpr AccessMask KEY_WRITE = 0x00020006;
inline constexpr AccessMask KEY_ALL_ACCESS = 0x000F003F;

using ValueType = std::uint32_t;  // any number may be stored; these are the ones with a meaning
inline constexpr ValueType REG_NONE = 0;
inline constexpr ValueType REG_SZ = 1;
inline constexpr ValueType REG_EXPAND_SZ = 2;
inline constexpr ValueType REG_BINARY = 3;
inline constexpr ValueType REG_DWORD = 4;
inline constexpr ValueType REG_DWORD_BIG_ENDIAN = 5;
inline constexpr ValueType REG_LINK = 6;
inline constexpr ValueType REG_MULTI_SZ = 7;
inline constexpr ValueType REG_QWORD = 11;

inline constexpr std::uint32_t REG_OPTION_NON_VOLATILE = 0;  // the only creation option
inline constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

// Name limits in UTF-16 code units, as Windows counts them.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

// How string data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) crosses the interface. Wide: the bytes as
// stored, UTF-16LE. Narrow: UTF-8 bytes, converted on the way in and out as the Windows ANSI
// functions convert (so "abc" with its terminator is 4 bytes narrow and 8 bytes wide). Data of
// other types is the same in both forms.
enum class TextForm { Wide, Narrow };

// Data and names are bytes in std::string. Bad names (ill-formed UTF-8, a zero character, an empty
// path component, a name over its limit) give ERROR_INVALID_PARAMETER; an unknown handle
// ERROR_INVALID_HANDLE; a handle whose key was deleted ERROR_KEY_DELETED; a handle without the
// right an operation needs ERROR_ACCESS_DENIED; a failure of the store file
// ERROR_REGISTRY_IO_FAILED (ERROR_REGISTRY_CORRUPT when SQLite finds it damaged).
class Registry {
public:
  virtual ~Registry() = default;

  // RegOpenKeyEx: `sub_key` is a path of names separated by "\" (one trailing "\" is allowed;
  // empty opens `parent`'s own key again). ERROR_FILE_NOT_FOUND when a key on the path is missing,
  // ERROR_ACCESS_DENIED when the key is read-only and `access` asks for more than reading.
  [[nodiscard]] virtual Status openKey(KeyHandle parent, std::string_view sub_key,
                                       AccessMask access, KeyHandle& result) = 0;

  // RegCreateKeyEx: opens the key, creating it and any missing key on the way. Needs
  // KEY_CREATE_SUB_KEY on `parent`; a new key cannot be made in a read-only one. `options` other
  // than REG_OPTION_NON_VOLATILE give ERROR_INVALID_PARAMETER (no volatile keys here).
  [[nodiscard]] virtual Status createKey(KeyHandle parent, std::string_view sub_key,
                                         std::uint32_t options, AccessMask access,
                                         KeyHandle& result,
                                         std::uint32_t* disposition = nullptr) = 0;

  // RegCloseKey. Closing a predefined root does nothing.
  virtual Status closeKey(KeyHandle key) = 0;

  // RegEnumKeyEx / RegEnumValue: the name at `index`, ERROR_NO_MORE_ITEMS past the end, and
  // ERROR_MORE_DATA when the name and its terminator need more than `capacity` UTF-16 units.
  [[nodiscard]] virtual Status enumKey(KeyHandle key, std::uint32_t index, std::size_t capacity,
                                       std::string& name) = 0;
  [[nodiscard]] virtual Status enumValue(KeyHandle key, std::uint32_t index, std::size_t capacity,
                                         std::string& name) = 0;

  // RegQueryValueEx without a buffer: the type and the size of the data in `form`.
  [[nodiscard]] virtual Status queryValue(KeyHandle key, std::string_view name, TextForm form,
                                          ValueType& type, std::size_t& size) = 0;
  // RegQueryValueEx with a buffer of `capacity` bytes: ERROR_MORE_DATA, leaving `data` as it was,
  // when the data is larger.
  [[nodiscard]] virtual Status queryValue(KeyHandle key, std::string_view name, TextForm form,
                                          std::size_t capacity, ValueType& type,
                                          std::string& data) = 0;

  // RegSetValueEx: stores `data` as given (any size under any type); in the narrow form string
  // data is converted to UTF-16LE first. Needs KEY_SET_VALUE.
  [[nodiscard]] virtual Status setValue(KeyHandle key, std::string_view name, ValueType type,
                                        std::string_view data, TextForm form) = 0;

  // RegDeleteValue. Needs KEY_SET_VALUE.
  [[nodiscard]] virtual Status deleteValue(KeyHandle key, std::string_view name) = 0;

  // RegDeleteKeyEx: deletes a key that has no subkeys, with its values. ERROR_ACCESS_DENIED for
  // a key with subkeys, a read-only key or a predefined root. `view` is accepted and ignored.
  [[nodiscard]] virtual Status deleteKey(KeyHandle parent, std::string_view sub_key,
                                         AccessMask view) = 0;

  // RegDeleteTree, but all or nothing: ERROR_ACCESS_DENIED, deleting nothing, when any key of the
  // tree is read-only. The named key itself is deleted too.
  [[nodiscard]] virtual Status deleteTree(KeyHandle parent, std::string_view sub_key) = 0;

  // The key's full path with the names as stored, from the root's name
  // ("HKEY_LOCAL_MACHINE\SOFTWARE\Name"), as NtQueryKey gives it.
  [[nodiscard]] virtual Status queryKeyPath(KeyHandle key, std::string& path) = 0;

  // The read-only mark of a key (see above). Setting it needs WRITE_DAC, reading it READ_CONTROL.
  [[nodiscard]] virtual Status setKeyReadOnly(KeyHandle key, bool read_only) = 0;
  [[nodiscard]] virtual Status isKeyReadOnly(KeyHandle key, bool& read_only) = 0;

  // How often the key's values, its list of subkeys or its read-only mark have changed; what a
  // change notification will wait on. Needs KEY_NOTIFY.
  [[nodiscard]] virtual Status queryChangeCount(KeyHandle key, std::uint64_t& count) = 0;

  // Runs `body` as one atomic change: every call it makes on this registry commits when it returns
  // ERROR_SUCCESS and is undone when it returns anything else (which is then returned). Other
  // threads of this process wait meanwhile, other processes' writes too. May nest. An exception
  // from `body` undoes its changes and passes on.
  [[nodiscard]] virtual Status transact(const std::function<Status()>& body) = 0;

  // Moves what the write-ahead log holds into the store file and empties the log; the agent does
  // it when it stops, since its store stays open for the whole process.
  [[nodiscard]] virtual Status checkpoint() = 0;
};

// Opens (creating when missing, mode 0600, with its folder) the store at `file`. Null, with
// `status` set, when it cannot be opened or is of a newer layout.
std::unique_ptr<Registry> openRegistry(const std::filesystem::path& file, Status& status);

// The registry of this process, at state::registryFile(): opened on first use and then kept;
// opened afresh when that path changes (a test switching VEXLO_ROOT; handles of the old store are
// then unknown). Null, with `status` set, when the store cannot be opened (tried again next call).
std::shared_ptr<Registry> processRegistry(Status& status);
std::shared_ptr<Registry> processRegistry();

// RegCloseKey on the process registry, for callers that hold only a handle.
Status closeKey(KeyHandle key);

}  // namespace oslayer::registry

// vexlo/settings/path_validators.h
//
// Validators of texts that name places: file-system paths (checked against the live file system),
// root paths of both platforms, registry paths (checked against the registry), and the directory
// and file-name filters of the monitoring directives. File-system paths are POSIX paths: absolute
// means starting with "/", and "/" is the only separator.
//
// Thread: one thread per validator object; the answer of a live check can change afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "vexlo/platform/win_registry.h"
#include "vexlo/settings/validators.h"

namespace Vexlo {

class PathValidator : public Validatable {
public:
  enum Kind : std::int32_t { kFile = 0, kDirectory = 1, kFileOrDirectory = 2 };

  // A file, value optional, existence checked.
  PathValidator() = default;
  PathValidator(const std::string& value, std::int32_t kind, bool path_required,
                bool check_existence);
  // A file or directory, "*" allowed in the directory part (watched and scanned paths).
  explicit PathValidator(const std::string& value);

  // Judge the path by its form only.
  void skipExistenceCheck() { check_existence_ = false; }

  // With wildcards, a "*" in the directory part cuts the stored value just after it.
  void validate() override;

private:
  std::int32_t kind_ = kFile;
  bool wildcards_ = false;
  bool path_required_ = false;
  bool check_existence_ = true;
};

// An absolute Windows path ("X:\..."), without reserved device names.
class RootPathValidatorWindows : public Validatable {
public:
  void validate() override;
};

// An ASCII path of at least two levels ("/opt/", "/opt/agent"), at most 4096 bytes.
class RootPathValidatorUnix : public Validatable {
public:
  void validate() override;
};

// A registry path "ROOT\key\path\name" with one of the five long root names; optionally the key
// must exist. The empty path passes.
class RegistryPathValidator : public Validatable {
public:
  explicit RegistryPathValidator(const std::string& value) : Validatable(value) {}

  // The longest path it takes, root name included, in bytes.
  static constexpr std::size_t kMaxLength = 255;

  void requireExistingKey() { key_must_exist_ = true; }
  void validate() override;

  // Splits `path` into root name (when the first part is one), key path and last name. Never
  // fails: "SOFTWARE\Vendor" gives "", "SOFTWARE", "Vendor".
  static void splitRootKey(const std::string& path, std::string& root, std::string& key_path,
                           std::string& last_name);
  // The five long root names, exact and case-sensitive.
  static bool isRootKeyName(const std::string& text);
  // Throws ValidationException for any other text.
  static WinRegistry::KeyHandle rootKeyHandle(const std::string& root_name);

private:
  bool key_must_exist_ = false;
};

// None of ? < > | " = (a directory filter may hold separators and wildcards).
class DirFilterValidator : public Validatable {
public:
  DirFilterValidator();
  void validate() override;

private:
  std::string forbidden_;
};

// A file-name pattern: none of < > : " \ / | =, at most one "%", never two "*" in a row (a run of
// stars anywhere, not only the one run the vocabulary's star-run pattern describes).
class FileFilterValidator : public Validatable {
public:
  void validate() override;
};

}  // namespace Vexlo

// The silent-install setup file of the command line (-x): the installation
// folder, the version, the service account with its password enciphered, and
// every value of the agent's local settings, section by section, with the
// sensitive ones as the settings export enciphers them.
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "VexloEventCollector/configuration/windows_agent_configuration.h"
#include "VexloEventCollector/service/nt_service.h"
#include "oslayer/common/whole_file.h"
#include "oslayer/registry/registry.h"
#include "oslayer/service/service_control.h"
#include "oslayer/state/state_dir.h"
#include "vexlo/foundation/cipher.h"
#include "vexlo/foundation/log.h"
#include "vexlo/settings/registry_source.h"
#include "vexlo/settings/settings_source.h"
#include "vexlo/vocabulary/agent_manager.h"
#include "vexlo/vocabulary/service_host.h"
#include "vexlo/vocabulary/settings_names.h"

namespace {

namespace reg = oslayer::registry;

// Builds the setup text in memory, in a fixed order, and writes it in one go at the end.
// writeSilentInstall drives the work: it settles the output target, looks up the folder and
// account, asks for two passwords when the account is not LocalSystem, then appends the registry
// sections through RegToSilentInstall. The prompts run under StopSignals and EchoOff, so
// askPassword, readLine and waitForInput can end early without leaving the terminal silent.
// Nothing is written before the passwords are complete, and the installation key is printed apart,
// after the setup text.
constexpr const char* kInstallerName = "Vexlo VOV";
constexpr const char* kServiceKeyName = "VexloWEC";
constexpr const char* kLocalSystem = "LocalSystem";
constexpr std::size_t kInstallLocationCapacity = 1024;
constexpr std::size_t kEncryptionPasswordLength = 255;
constexpr std::size_t kAccountPasswordLength = 511;
// Only the first 32 bytes of the encryption password enter the key for the account password: of a
// 40-character password, the last 8 do not change that key.
constexpr std::size_t kKeyBytes = 32;

// The order here is the order of the sections in the output.
constexpr const char* kSections[] = {"Config", "Network", "AdvObjective", "Objective", "FAM",
                                     "RAM",    "Log",     "Filter",       "FIM",       "RIM",
                                     "Remote", "VAM",     "Certificate"};

// OPENSSL_cleanse is used because a plain overwrite of memory that is not read again may be
// optimised away. It must run before clear(), which sets the size to 0 and would leave nothing to
// overwrite.
void wipe(std::string& secret) {
  if (!secret.empty()) {
    OPENSSL_cleanse(secret.data(), secret.size());
  }
  secret.clear();
}

// Turns the terminal's echo off for its life and back on at the end, whatever
// happens between.
class EchoOff {
public:
  // When standard input is not a terminal, tcgetattr fails, active_ stays false and the destructor
  // leaves the settings alone. TCSAFLUSH also discards input typed but not yet read, so keys
  // pressed before the prompt do not become part of a password.
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (active_) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

private:
  termios saved_{};
  bool active_ = false;
};

// Ctrl-C (SIGINT) and SIGTERM while it lives: they stay blocked (the program
// blocks them for its control thread anyway) and become readable on a
// descriptor, so that a prompt waiting for input ends on them and the terminal's
// echo is restored on the way out.
class StopSignals {
public:
  // The signals are blocked before the descriptor is made: an unblocked signal would be delivered
  // in the usual way instead of waiting to be read. The previous mask is kept in saved_ so that
  // the destructor can put it back. If signalfd fails, fd_ is -1 and waitForInput does without it.
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals_, &saved_);
    fd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC);
  }
  ~StopSignals() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  // A copy would close the same descriptor and restore the mask a second time.
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const { return fd_; }
  bool arrived() const { return arrived_; }
  // Reading the descriptor consumes the pending signal, so it is not delivered again when the
  // destructor restores the mask. Call it only after poll has reported the descriptor readable,
  // since the read blocks otherwise.
  void take() {
    signalfd_siginfo info{};
    [[maybe_unused]] const ssize_t n = ::read(fd_, &info, sizeof info);
    arrived_ = true;
  }

private:
  sigset_t signals_{};
  sigset_t saved_{};
  int fd_ = -1;
  bool arrived_ = false;
};

// Waits until standard input can be read (true) or a stop signal arrived.
bool waitForInput(StopSignals& stop) {
  // Without a descriptor there is nothing to watch, so the caller goes straight to its blocking
  // read.
  if (stop.fd() < 0) {
    return true;
  }
  while (true) {
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    const int ready = ::poll(waits, 2, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // The stop descriptor is looked at before standard input, so a stop wins when both are ready.
    if (ready > 0 && (waits[1].revents & POLLIN) != 0) {
      stop.take();
      return false;
    }
    // Also reached when poll fails or standard input hangs up; the read in readLine then reports
    // the end or the error.
    return true;
  }
}

// One typed line, its first `limit` characters kept, without its trailing line
// feeds, carriage returns and NULs. Nullopt at the end of the input or on a stop
// signal.
std::optional<std::string> readLine(std::size_t limit, StopSignals& stop) {
  std::string line;
  // Tells an empty line from the end of input: Enter alone sets it and gives an empty string,
  // while an end before any byte gives nullopt. Text that ends without a line feed is still
  // returned.
  bool any = false;
  char c = 0;
  while (true) {
    if (!waitForInput(stop)) {
      wipe(line);
      return std::nullopt;
    }
    // One byte at a time, so that nothing after the line feed is taken from the next answer.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    any = true;
    if (c == '\n') {
      break;
    }
    // Characters past the limit are read and dropped rather than left in the input, where they
    // would be taken for the next answer.
    if (line.size() < limit) {
      line.push_back(c);
    }
  }
  c = 0;
  if (!any) {
    wipe(line);
    return std::nullopt;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == '\0')) {
    line.pop_back();
  }
  return line;
}

// Asks for a password twice until both entries are equal and not empty. Nullopt
// when the input ends: an empty password would leave the installer a value it
// cannot decipher.
std::optional<std::string> askPassword(const std::string& prompt, std::size_t limit,
                                       StopSignals& stop) {
  // Each round starts from two fresh entries. The caller owns the returned password and has to
  // wipe it; the copies that are not returned are wiped here.
  while (true) {
    std::printf("%s", prompt.c_str());
    std::fflush(stdout);
    auto first = readLine(limit, stop);
    if (!first) {
      return std::nullopt;
    }
    std::printf("\n\nPlease re-enter the password: ");
    std::fflush(stdout);
    auto second = readLine(limit, stop);
    if (!second) {
      wipe(*first);
      return std::nullopt;
    }
    // Both results are taken before the wipes, which empty the strings. As readLine cuts both
    // entries at the limit, two that differ only after it count as equal.
    const bool same = *first == *second;
    const bool empty = first->empty();
    wipe(*second);
    if (same && !empty) {
      return first;
    }
    wipe(*first);
    if (!same) {
      std::printf("\n\n### ERROR: Passwords did not match, please try again. ###\n");
    } else {
      std::printf(
          "\n\n### ERROR: The password must not be empty, please try "
          "again. ###\n");
    }
  }
}

// A text value of the registry in UTF-8, or nullopt when it is missing or of
// another type.
std::optional<std::string> readText(reg::Registry& registry, reg::KeyHandle key,
                                    const std::string& name, std::size_t capacity) {
  reg::ValueType type = reg::REG_NONE;
  std::string data;
  if (registry.queryValue(key, name, reg::TextForm::Narrow, capacity, type, data) !=
          oslayer::ERROR_SUCCESS ||
      type != reg::REG_SZ) {
    return std::nullopt;
  }
  // Registry text may carry its terminating NULs in the data; left in, they would end up in the
  // middle of an output line.
  while (!data.empty() && data.back() == '\0') {
    data.pop_back();
  }
  return data;
}

// The two failures differ: when the uninstall entry cannot be opened the program folder is used,
// but when the entry opens and has no text value "InstallLocation" the result is empty.
std::string installLocation(reg::Registry* registry) {
  // The installer's uninstall entry, named after the product and "_is1".
  const std::string key_path =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vexlo VOV_is1";
  reg::KeyHandle key{};
  if (registry == nullptr || registry->openKey(reg::HKEY_LOCAL_MACHINE, key_path, reg::KEY_READ,
                                               key) != oslayer::ERROR_SUCCESS) {
    // Joining an empty component adds a trailing separator: "/opt/agent" becomes "/opt/agent/".
    const std::string fallback = (oslayer::state::programDir() / "").string();
    VEXLO_LOG(Vexlo::log::general(), warning)
        << "Unable to query the Install Location, defaulting to \"" << fallback << "\"";
    return fallback;
  }
  const auto location = readText(*registry, key, "InstallLocation", kInstallLocationCapacity);
  (void)registry->closeKey(key);
  return location.value_or("");
}

// Each failure yields LocalSystem, and for that name writeSilentInstall asks for no password and
// prints no installation key.
std::string serviceAccount() {
  std::string account = kLocalSystem;
  const oslayer::Status status = oslayer::service::queryServiceStartName(kServiceKeyName, account);
  if (status == oslayer::service::ERROR_SERVICE_DOES_NOT_EXIST) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Unable to connect to Service: " << kServiceKeyName;
    return kLocalSystem;
  }
  if (status != oslayer::ERROR_SUCCESS) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "Unable to query the service parameter: Code=" << status;
    return kLocalSystem;
  }
  return account.substr(0, 511);
}

// Keeps a value on one line of the file: "a\r\nb" becomes "ab".
std::string withoutLineBreaks(std::string text) {
  text.erase(
      std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
      text.end());
  return text;
}

// One settings section: "[section]" and its values, sorted. False when its key
// cannot be opened.
bool RegToSilentInstall(reg::Registry* registry, Vexlo::Settings& settings,
                        const std::string& section, std::string& out,
                        const Vexlo::SettingsPTreeSource& exported) {
  std::string key_path(Vexlo::registry_key::kLocalLayer);
  key_path += '\\';
  key_path += section;
  reg::KeyHandle key{};
  if (registry == nullptr || registry->openKey(reg::HKEY_LOCAL_MACHINE, key_path, reg::KEY_READ,
                                               key) != oslayer::ERROR_SUCCESS) {
    return false;
  }
  out += "[" + section + "]\n";
  std::vector<std::string> lines;
  // The index runs until the listing returns anything but success, which is also how the end of
  // the values shows. A value skipped by continue still moves the index on.
  for (std::uint32_t index = 0;; ++index) {
    std::string name;
    const oslayer::Status listed =
        registry->enumValue(key, index, reg::kMaxValueNameLength + 1, name);
    if (listed != oslayer::ERROR_SUCCESS) {
      break;
    }
    reg::ValueType type = reg::REG_NONE;
    std::size_t size = 0;
    // This first query fetches only the type and the size; the size then serves as the capacity
    // for reading the data.
    if (registry->queryValue(key, name, reg::TextForm::Narrow, type, size) !=
        oslayer::ERROR_SUCCESS) {
      continue;
    }
    if (type == reg::REG_DWORD) {
      std::string data;
      if (registry->queryValue(key, name, reg::TextForm::Narrow, size, type, data) !=
              oslayer::ERROR_SUCCESS ||
          data.size() != 4) {
        continue;
      }
      std::uint32_t number = 0;
      // The four bytes are stored lowest first, so they are taken from the last to the first: 2C
      // 01 00 00 gives 0, 0, 1 and then (1 << 8) | 0x2C = 300.
      for (int i = 3; i >= 0; --i) {
        number = (number << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
      }
      if (section == "Config" && name == "Installed") {
        number = 0;  // the new machine runs its own first installation
      }
      lines.push_back(name + "=" + std::to_string(number));
      continue;
    }
    // Values that are neither numbers nor plain text are left out of the file.
    if (type != reg::REG_SZ) {
      continue;
    }
    if (section == "Config" &&
        (name == "HostIP" || name == "HostGUID" || name == "Clientname" || name == "UpgradePath")) {
      continue;  // facts of this machine
    }
    auto text = readText(*registry, key, name, size);
    if (!text) {
      continue;
    }
    if (settings.isSecretKeyLocked(section, name)) {
      // Taken from the export, enciphered as it leaves the machine.
      try {
        // The separator is the control character 0x1F instead of the property tree's default dot,
        // so a value name with a dot in it stays one step of the path.
        const boost::property_tree::ptree::path_type path(section + '\x1F' + name, '\x1F');
        *text = exported.tree().get<std::string>(path);
      } catch (const boost::property_tree::ptree_bad_path& error) {
        VEXLO_LOG(Vexlo::log::general(), error)
            << "RegToSilentInstall: Key doesn't exist: " << error.what();
      } catch (const boost::property_tree::ptree_bad_data& error) {
        VEXLO_LOG(Vexlo::log::general(), error)
            << "RegToSilentInstall: Key invalid: " << error.what();
      } catch (const boost::property_tree::ptree_error& error) {
        // Only other property tree errors get here: the two types caught above derive from
        // ptree_error, so this handler has to stay last.
        VEXLO_LOG(Vexlo::log::general(), error)
            << "RegToSilentInstall: Key not found: " << error.what();
      }
    }
    if (section == "AdvObjective") {
      *text = withoutLineBreaks(std::move(*text));
    }
    lines.push_back(name + "=\"" + *text + "\"");
  }
  (void)registry->closeKey(key);
  // Sorting makes the output independent of the registry's listing order. Whole lines are compared
  // byte by byte, so "Port1=" comes before "Port=", as "1" sorts below "=".
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) {
    out += line + "\n";
  }
  return true;
}

}  // namespace

// Returns 1 only when the account password is needed and cannot be obtained, which is before any
// setup text is written. Otherwise it returns 0, also when the file cannot be written, because the
// text then goes to standard output.
int CNTService::writeSilentInstall(int argc, char** argv, int index) {
  const std::string argument = argv[index];
  std::string file_name;
  // Both "-xsetup.inf" and "-x setup.inf" name the file. A following argument that starts with "-"
  // is taken for another option, and the text then goes to the screen.
  if (argument.size() > 2) {
    file_name = argument.substr(2);
  } else if (index + 1 < argc && argv[index + 1][0] != '-') {
    file_name = argv[index + 1];
  }
  // The file carries enciphered secrets: readable by its owner only, and never
  // through a link.
  if (!file_name.empty() &&
      oslayer::files::inspectWriteTarget(file_name, oslayer::files::Links::Refuse).kind ==
          oslayer::files::WriteTarget::Refused) {
    VEXLO_LOG(Vexlo::log::general(), error)
        << "Failed to open output file, results will be printed to screen "
           "instead.\n";
    // An empty name is what selects standard output further down. The check comes this early so
    // that the message appears before the passwords are asked for.
    file_name.clear();
  }
  VEXLO_LOG(Vexlo::log::general(), info)
      << "Welcome to the " << kInstallerName << " for Windows Silent Install support";

  oslayer::Status registry_status = oslayer::ERROR_SUCCESS;
  // May be null; installLocation and RegToSilentInstall both check for that, so the pointer is
  // passed on as it is.
  const auto registry = reg::processRegistry(registry_status);
  const std::string directory = installLocation(registry.get());
  const std::string account = serviceAccount();

  std::string encryption_password;
  std::string enciphered_account_password;
  if (account != kLocalSystem) {
    // Checked before prompting, since hiding the typed text only works on a terminal.
    if (::isatty(STDIN_FILENO) == 0) {
      std::printf(
          "ERROR: The service runs as '%s': its password must be typed "
          "at a terminal, which the "
          "input is not\n",
          account.c_str());
      return 1;
    }
    std::optional<std::string> first;
    std::optional<std::string> second;
    bool stopped = false;
    {
      // The order matters: objects are destroyed in reverse, so echo comes back while the signals
      // are still blocked. The other way round, a signal delivered on unblocking could end the
      // program with echo still off.
      StopSignals stop;
      EchoOff quiet;
      first = askPassword(
          "\n\nPlease enter the Encryption Password for "
          "sensitive information: ",
          kEncryptionPasswordLength, stop);
      if (first) {
        std::printf("\n\n");
        second = askPassword("\n\nPlease enter the Service Account password for " + account + ": ",
                             kAccountPasswordLength, stop);
      }
      // Copied out because the signal object ends with this block, while the message below still
      // needs the answer.
      stopped = stop.arrived();
    }
    // With echo off, the Enter that ended the entry did not move the cursor to a new line.
    std::printf("\n");
    // The first password can be present without the second, when the input ends or a stop arrives
    // at the second prompt; it is wiped before leaving.
    if (!first || !second) {
      if (first) {
        wipe(*first);
      }
      std::printf(stopped ? "Stopped before the passwords were entered: nothing was written\n"
                          : "ERROR: The input ended before the passwords were entered\n");
      return 1;
    }
    encryption_password = std::move(*first);
    // A separate copy is cut for the key, because the full password is needed again at the end for
    // the installation key.
    std::string key_text = encryption_password.substr(0, kKeyBytes);
    std::string key =
        Vexlo::deriveKeyHex(key_text, kKeyBytes, std::string(Vexlo::kDefaultAgentKey));
    enciphered_account_password = Vexlo::aes256Encrypt(*second, key, "");
    wipe(key_text);
    wipe(key);
    wipe(*second);
  }

  std::printf("\n\n");
  std::string out;
  out += "[Setup]\n";
  out += "Lang=default\n";
  out += "Group=Quorvane\n";
  out += "NoIcons=0\n";
  out += "Dir=\"" + directory + "\"\n";

  WindowsAgentConfiguration configuration;
  Vexlo::RegistrySource local(std::string(Vexlo::registry_key::kLocalLayer), true);
  // The local registry layer is the only source added here. It is handed over by address, so it
  // has to stay alive while the configuration uses it.
  configuration.addSource(4, &local, std::string(Vexlo::layer_name::kLR), 0);
  Vexlo::SettingsPTreeSource exported;
  try {
    // Loading comes before exporting: the export fills the tree from which RegToSilentInstall
    // takes the values of locked keys.
    configuration.load(0);
    if (!configuration.exportTo(exported)) {
      VEXLO_LOG(Vexlo::log::general(), error) << "Agent settings configuration export failed.";
    }
  } catch (const std::exception& error) {
    VEXLO_LOG(Vexlo::log::general(), error) << "Agent settings configuration export failed.";
  }
  out += "Version=" + configuration.getVersion() + "\n";
  out += "\n";
  out += "[Service]\n";
  out += "Account=\"" + account + "\"\n";
  out += "Password=\"" + enciphered_account_password + "\"\n";
  // A section whose key cannot be opened adds just its blank line, and the remaining sections
  // still follow.
  for (const char* section : kSections) {
    out += "\n";
    (void)RegToSilentInstall(registry.get(), configuration, section, out, exported);
  }

  bool written = false;
  if (!file_name.empty()) {
    // The call returns an error value that is false on success, hence the negation. Links are
    // refused here again, because the path may have changed since the first check while the
    // passwords were typed.
    written = !oslayer::files::writeWholeFile(file_name, out, oslayer::files::Links::Refuse);
    if (!written) {
      VEXLO_LOG(Vexlo::log::general(), error)
          << "Failed to open output file, results will be printed to screen "
             "instead.\n";
    }
  }
  if (!written) {
    // Written by length and not as a format string, so percent signs in the settings come out
    // unchanged.
    std::fwrite(out.data(), 1, out.size(), stdout);
  }

  // Same condition as at the prompts, so the encryption password is filled whenever this runs. The
  // printed key is that password enciphered under a key derived from kInstallationKeyText; it is
  // not part of the setup text.
  if (account != kLocalSystem) {
    std::string padded = std::string(Vexlo::kInstallationKeyText);
    const std::string key =
        Vexlo::deriveKeyHex(padded, kKeyBytes, std::string(Vexlo::kDefaultAgentKey));
    const std::string installation_key = Vexlo::aes256Encrypt(encryption_password, key, "");
    wipe(encryption_password);
    std::printf("\n\nYour Installation Key is: %s\n", installation_key.c_str());
  }
  std::fflush(stdout);
  VEXLO_LOG(Vexlo::log::general(), info) << "Export complete.";
  return 0;
}

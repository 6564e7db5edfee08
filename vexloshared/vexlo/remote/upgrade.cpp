// The upgrade exchanges of the agent-manager client: the release, its signed
// metadata, the installer in chunks, the check of the installer against the
// metadata, its start, and the failure report. Every step either starts the
// next request, queues one, or reports a failure to the manager; nothing here
// is left to end the client's pass.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>

#include "oslayer/common/errno_status.h"
#include "oslayer/process/process.h"
#include "vexlo/foundation/common.h"
#include "vexlo/foundation/formatter.h"
#include "vexlo/foundation/log.h"
#include "vexlo/platform/system.h"
#include "vexlo/remote/detail/remote_handler_impl.h"
#include "vexlo/remote/manifest.h"

namespace Vexlo {
namespace {

using boost::property_tree::ptree;

log::Logger& vamLog() {
  static log::Logger logger = log::makeLogger("VAM");
  return logger;
}

// These two are delays handed to queue; RequestScheduler counts them in seconds.
constexpr std::int64_t kRetryDelay = 30;
constexpr std::int64_t kInstallerDeadline = 600;
// 128 KiB for metadata and 256 KiB for installer chunks. Both sides must agree on the installer's
// size, as a chunk's place in the file is its index times this value.
constexpr std::uint32_t kMetaFileChunkSize = 131072;
constexpr std::uint32_t kChunkSize = 262144;
// Used both when the manifest finds no payload file and when the last digest check before the
// start fails.
constexpr const char* kNotFoundText = "Unable to find downloaded release, upgrade failed";
constexpr const char* kNoValidationData = "Requested release contains no validation data";
// Only the log line uses this text; the arguments really passed are listed in
// startVerifiedInstaller, so a change to one needs the same change to the other.
constexpr const char* kInstallerSwitches = " /suppressmsgboxes /upgrade /verysilent";

// A reply body read into a tree; a body that is not JSON is a tree error like
// any other, so that each handler takes its "failed reading" way.
ptree readReply(const std::string& body) {
  try {
    return jsonToTree(body);
  } catch (const FormatterException& error) {
    throw boost::property_tree::ptree_error(error.what());
  }
}

// The first whitespace-delimited word of a text.
std::string firstWord(const std::string& text) {
  // Drops surrounding whitespace and anything after the first word, so a chunk followed by a line
  // break still reaches the Base64 decoder as one piece. A blank text gives an empty word.
  std::istringstream in(text);
  std::string word;
  in >> word;
  return word;
}

std::string quoted(const std::filesystem::path& path) {
  std::ostringstream out;
  out << std::quoted(path.string());
  return out.str();
}

// Closes a descriptor when it goes.
struct Descriptor {
  // Takes ownership of fd. A negative value from a failed open is kept as it is and never closed.
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// The digests of everything readable from `fd`; false on a read error.
bool digestsOf(int fd, std::string& sha256, std::string& sha512) {
  // The whole file is gathered in memory, because both digest functions take the complete content.
  // Reading starts at the descriptor's current offset and leaves it at the end.
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the read is simply repeated.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  sha256 = sha256Hex(content);
  sha512 = sha512Hex(content);
  return true;
}

}  // namespace

// --- The platform's part

void RemoteHandler::startUpgrade(const std::string& version) { impl_->startUpgrade(version); }

std::uint32_t RemoteHandler::startInstaller(const InstallerStart& start) {
  // The process id is dropped. A return value of 0 means the start succeeded, and from then on
  // only the installer watchdog notices an installer that does not finish.
  std::uint32_t process_id = 0;
  return oslayer::process::startProcess(start.argv, start.working_directory, start.program,
                                        process_id);
}

// --- Release

void RemoteHandler::Impl::startUpgrade(const std::string& version) {
  // The path is asked for only while no root is set, so a root given earlier stays in force.
  if (upgrade_store.getRoot().empty()) {
    upgrade_store.setRoot(owner.getUpgradePath());
  }
  requestRelease(version);
}

void RemoteHandler::Impl::requestRelease(const std::string& version) {
  // With prefix "p" and version "1.2.0" the path is "/release/p/1.2.0". The agent's token becomes
  // part of the URL, which is why the log gets the URL through withoutToken.
  const std::string path = "/release/" + owner.getPackagePrefix() + "/" + version;
  const std::string url = owner.makeTokenUrl(path, owner.getAgentToken());
  VEXLO_LOG(vamLog(), debug) << "Release: " << withoutToken(url);
  easy.clear();
  setBasicAuth();
  easy.setOption(CURLOPT_URL, url.c_str());
  // The exchange continues in onReleaseResult, which goes on to the metadata, queues a retry or
  // reports a failure.
  perform(&Impl::onReleaseResult);
}

bool RemoteHandler::Impl::updateProviderAnswered(const boost::system::error_code& code,
                                                 const char* connect_failed,
                                                 const char* request_failed) {
  // The transport error is tested first, since without a completed transfer there is no HTTP
  // status to judge. On false the reason is already logged and the caller only chooses how to go
  // on.
  if (code) {
    VEXLO_LOG(vamLog(), error) << transportFailure(connect_failed, code);
    return false;
  }
  const long status = easy.responseCode();
  if (status != 200) {
    VEXLO_LOG(vamLog(), error) << request_failed << status << ":"
                               << loggedBody(easy.responseBody());
    return false;
  }
  return true;
}

void RemoteHandler::Impl::onReleaseResult(const boost::system::error_code& code) {
  // A stopping client handles no more results: neither a retry nor a report may start from here.
  if (!running()) {
    return;
  }
  // Goes back to the API version request, not just to this one, so the whole exchange is repeated
  // after the delay.
  const auto retry = [this] {
    queue(
        RemoteRequestType::ApiVersion, [this] { requestApiVersion(); }, kRetryDelay);
  };
  if (!updateProviderAnswered(code, "Release: Failed to connect to UpdateProvider: ",
                              "Release: Failed https request, got:")) {
    retry();
    return;
  }
  try {
    const ptree reply = readReply(easy.responseBody());
    // A reply without "status" throws a ptree_error, which ends in a retry below, like a body that
    // is not JSON.
    if (reply.get<std::string>("status") != "success") {
      VEXLO_LOG(vamLog(), error) << "Release: Failed request, attempting reconnect";
      retry();
      return;
    }
    // get_optional is empty both for a missing field and for one that does not convert, so a
    // manifest-version of "abc" counts as not present.
    const auto manifest_version = reply.get_optional<std::uint64_t>("data.manifest-version");
    const auto release = reply.get_child_optional("data.release");
    if (!manifest_version || !release) {
      VEXLO_LOG(vamLog(), error) << "Release: Required fields were not present";
      reportUpgradeFailure("Requested release was missing data");
      return;
    }
    // Versions 0 and 1 are accepted. A higher one is reported instead of retried, since asking
    // again would bring the same answer.
    if (*manifest_version > 1) {
      VEXLO_LOG(vamLog(), error) << "Release: is not understood by this product, please manually "
                                    "update the product";
      reportUpgradeFailure("Requested release not understood by this product");
      return;
    }
    current_release = Release::fromTree(*release);
    // requestMetaFile takes the first entry of metaHashes without a check of its own, so an empty
    // map must stop here.
    if (current_release.metaHashes.empty()) {
      reportUpgradeFailure(kNoValidationData);
      return;
    }
    requestMetaFile();
  } catch (const boost::property_tree::ptree_error& error) {
    VEXLO_LOG(vamLog(), error) << "Release: Failed reading response from UpdateProvider: "
                               << error.what();
    // ptree_error is itself a runtime_error and so has to be caught before it; bad_lexical_cast is
    // not one and needs its own handler.
    retry();
  } catch (const boost::bad_lexical_cast& error) {
    VEXLO_LOG(vamLog(), error) << "Release: Failed parsing response from UpdateProvider: "
                               << error.what();
    retry();
  } catch (const std::runtime_error& error) {
    // A version text that is no version: the manager's reply is refused like a
    // number that does not fit, and the client goes on.
    VEXLO_LOG(vamLog(), error) << "Release: Failed parsing response from UpdateProvider: "
                               << error.what();
    retry();
  }
}

// --- Metadata

void RemoteHandler::Impl::requestMetaFile() {
  ptree body;
  // Only chunk 0 is ever requested, so the whole metadata file has to fit into one chunk of 131072
  // bytes.
  body.put("index", 0);
  body.put("chunkSize", kMetaFileChunkSize);
  // The meta digests only name the file to fetch; its integrity rests on its
  // signature.
  const std::string path = "/download/" + current_release.metaHashes.begin()->second;
  const std::string url = owner.makeTokenUrl(path, owner.getAgentToken());
  VEXLO_LOG(vamLog(), debug) << "MetaFile: " << withoutToken(url);
  easy.clear();
  setBasicAuth();
  easy.setJsonRequest(treeToJson(body), "GET");
  easy.setOption(CURLOPT_URL, url.c_str());
  // The reply limit has to leave room for more than the chunk size: in Base64, 131072 bytes take
  // 174764 characters, and the JSON around them comes on top.
  perform(&Impl::MetaFile, chunkReplyLimit(kMetaFileChunkSize));
}

void RemoteHandler::Impl::MetaFile(const boost::system::error_code& code) {
  if (!running()) {
    return;
  }
  // Retries here go through a reconnect, whereas a failed release request starts over at the API
  // version.
  const auto reconnect = [this] {
    queue(
        RemoteRequestType::Reconnect, [this] { requestReconnect(); }, kRetryDelay);
  };
  if (!updateProviderAnswered(code, "MetaFile: Failed to connect to UpdateProvider: ",
                              "MetaFile Failed https request, got:")) {
    reconnect();
    return;
  }
  // Declared outside the try block because the decoded bytes are stored unchanged once every check
  // has passed.
  std::string content;
  try {
    const ptree reply = readReply(easy.responseBody());
    if (reply.get<std::string>("status") != "success") {
      VEXLO_LOG(vamLog(), error) << "MetaFile: Failed request, attempting reconnect";
      reconnect();
      return;
    }
    const auto chunk = reply.get_optional<std::string>("data.chunk");
    if (!chunk) {
      VEXLO_LOG(vamLog(), error) << "MetaFile: Missing parameters from server";
      reportUpgradeFailure("Metafile Missing parameters from server");
      return;
    }
    content = base64Decode(firstWord(*chunk));
    VEXLO_LOG(vamLog(), trace) << "Received MetaFile";
    const std::shared_ptr<Release> release = Release::fromMetaFile(content);
    // Metadata can be well formed and still describe another release. Both the version and the
    // static name must equal those of the release that was asked for.
    if (release->version != current_release.version ||
        release->staticName != current_release.staticName) {
      VEXLO_LOG(vamLog(), error) << "MetaFile: content doesn't match requested upgrade";
      reportUpgradeFailure("Metafile content doesn't match requested upgrade release");
      return;
    }
    // From here on the names and payload digests come from the metadata file and no longer from
    // the release reply.
    current_release = *release;
  } catch (const boost::property_tree::ptree_error& error) {
    VEXLO_LOG(vamLog(), error) << "MetaFile: Failed reading response from UpdateProvider: "
                               << error.what();
    // Unlike in onReleaseResult, an unreadable reply is reported to the manager here and not
    // retried.
    reportUpgradeFailure("MetaFile: Failed reading response from Update Provider");
    return;
  } catch (const boost::bad_lexical_cast& error) {
    VEXLO_LOG(vamLog(), error) << "MetaFile: Invalid numerical parameters supplied by server:"
                               << error.what();
    reconnect();
    return;
  } catch (const Base64Error& error) {
    // A chunk that is not Base64 is refused like any other bad metadata; the
    // client goes on.
    VEXLO_LOG(vamLog(), error) << "MetaFile: Invalid parameters supplied by server:"
                               << error.what();
    reconnect();
    return;
  } catch (const std::runtime_error& error) {
    VEXLO_LOG(vamLog(), error) << "MetaFile: Invalid parameters supplied by server:"
                               << error.what();
    reconnect();
    return;
  }
  if (current_release.payloadHashes.empty()) {
    // Without a payload digest there is nothing to download by, nor to check
    // the installer with.
    VEXLO_LOG(vamLog(), error) << "MetaFile: " << kNoValidationData;
    reportUpgradeFailure(kNoValidationData);
    return;
  }
  // Called after the try block, so that errors from storing are not taken for errors in the
  // server's reply.
  storeMetaFile(content);
}

void RemoteHandler::Impl::storeMetaFile(const std::string& content) {
  // Directories and the last extension are dropped: "sub/setup-2.0.bin" gives
  // "setup-2.0-Meta.txt", directly below the root.
  const std::filesystem::path name =
      std::filesystem::path(current_release.executableName).filename().stem().string() +
      "-Meta.txt";
  std::filesystem::path full_path;
  try {
    // full_path is filled first because the error message below uses it; it stays empty when the
    // name itself is refused.
    full_path = upgrade_store.resolve(name);
    // The installer's name comes from the signed metadata; still, it must stay
    // inside the directory before anything is written.
    upgrade_store.resolve(current_release.executableName);
    if (upgrade_store.rootIsFile()) {
      // A file where the directory should be is the user's, never removed: the
      // upgrade stops.
      throw std::runtime_error("the upgrade path is a file");
    }
    // Has to come before the next two steps: files are deleted and written only in a directory
    // that passed its ownership and permission checks.
    upgrade_store.createRootDirectory();
    removeEarlierReleases(name);
    upgrade_store.write(name, content);
  } catch (const UnsafeDirectoryError& error) {
    // Nothing was written: the directory was refused before, and that is what the manager and
    // the log are told.
    VEXLO_LOG(vamLog(), error) << "MetaFile: " << error.what();
    reportUpgradeFailure(error.what());
    return;
  } catch (const std::runtime_error& error) {
    // File-system errors arrive here as well, since filesystem_error is a runtime_error. The
    // manager gets the path, and the underlying cause goes to the debug log.
    const std::string message =
        "MetaFile could not be written to disk on agent machine: " +
        (full_path.empty() ? upgrade_store.getRoot() / name : full_path).string();
    VEXLO_LOG(vamLog(), error) << message;
    VEXLO_LOG(vamLog(), debug) << "MetaFile: " << error.what();
    reportUpgradeFailure(message);
    return;
  }
  // Reached only with the metadata on disk, where finishDownload needs it for the manifest check.
  requestChunk();
}

// Deletes the installer, partial file and metadata of earlier releases, found through their
// metadata files. A failure is only logged, as leftovers do not prevent the upgrade.
void RemoteHandler::Impl::removeEarlierReleases(const std::filesystem::path& current_meta) {
  constexpr std::string_view kMetaEnd = "-Meta.txt";
  try {
    // list returns a finished vector, so deleting files inside the loop does not disturb the walk.
    for (const std::filesystem::path& name : upgrade_store.list()) {
      const std::string text = name.string();
      // Takes only names directly below the root that have something before the ending:
      // "-Meta.txt" alone has 9 characters and is skipped, "a-Meta.txt" is examined.
      if (name.has_parent_path() || name == current_meta || text.size() <= kMetaEnd.size() ||
          text.compare(text.size() - kMetaEnd.size(), kMetaEnd.size(), kMetaEnd) != 0) {
        continue;
      }
      std::shared_ptr<Release> earlier;
      try {
        earlier = Release::fromMetaFile(upgrade_store.read(name));
      } catch (const std::exception&) {
        continue;  // not the publisher's: not the agent's to remove
      }
      const std::string partial = earlier->executableName + ".part";
      if (earlier->executableName == current_release.executableName ||
          partial == partial_file_name) {
        continue;  // the file this download writes, or resumes
      }
      VEXLO_LOG(vamLog(), debug) << "Removing the files of the earlier release "
                                 << earlier->version.toString() << " from "
                                 << quoted(upgrade_store.getRoot());
      // The metadata file goes last: it is what names the other two, so if the process stops in
      // between, a later pass can still find them.
      removeDownloadFile(earlier->executableName);
      removeDownloadFile(partial);
      removeDownloadFile(text);
    }
  } catch (const std::runtime_error& error) {
    VEXLO_LOG(vamLog(), warning) << "Could not remove the files of earlier upgrades from "
                                 << quoted(upgrade_store.getRoot()) << ": " << error.what();
  }
}

// --- Chunks

void RemoteHandler::Impl::requestChunk() {
  // The last payload digest in algorithm order: SHA-512 when the metadata names
  // one.
  const std::string& payload_digest = current_release.payloadHashes.rbegin()->second;
  if (!partial_file_name.empty() && partial_payload_digest != payload_digest) {
    // A cut download of another installer: nothing it fetched belongs to this one.
    dropPartialFile();
  }
  // An empty partial_file_name marks a fresh start. Otherwise the download resumes at chunk_index:
  // when chunk 3 was lost to a connection failure, chunk 3 is asked for again and chunks 0 to 2
  // stay in the file.
  if (partial_file_name.empty()) {
    chunk_index = 0;
    partial_file_name = current_release.executableName + ".part";
    // Remembered so that a later call can tell whether the partial file belongs to the same
    // installer.
    partial_payload_digest = payload_digest;
    if (partial_file.is_open()) {
      partial_file.close();
    }
    std::filesystem::path path;
    try {
      path = upgrade_store.resolve(partial_file_name);
      partial_file.open(path);
    } catch (const std::runtime_error&) {
      // A refused name is turned into a stream failure, so both cases take the branch below.
      partial_file.setstate(std::ios::failbit);
    }
    if (partial_file.fail()) {
      // The text is built before the report, because reportUpgradeFailure clears
      // partial_file_name.
      const std::string message =
          "Failed to create update file on agent machine:" +
          (path.empty() ? upgrade_store.getRoot() / partial_file_name : path).string();
      VEXLO_LOG(vamLog(), error) << message;
      reportUpgradeFailure(message);
      partial_file.clear();
      return;
    }
  }
  ptree body;
  body.put("index", chunk_index);
  body.put("chunkSize", kChunkSize);
  const std::string path = "/download/" + payload_digest;
  const std::string url = owner.makeTokenUrl(path, owner.getAgentToken());
  VEXLO_LOG(vamLog(), trace) << "Download: requesting chunk " << chunk_index << " of " << withoutToken(url);
  easy.clear();
  setBasicAuth();
  easy.setJsonRequest(treeToJson(body), "GET");
  easy.setOption(CURLOPT_URL, url.c_str());
  // onChunkResult writes the chunk and calls requestChunk again, so the two alternate until the
  // final chunk.
  perform(&Impl::onChunkResult, chunkReplyLimit(kChunkSize));
}

void RemoteHandler::Impl::onChunkResult(const boost::system::error_code& code) {
  if (!running()) {
    return;
  }
  // A reconnect keeps the partial file and chunk_index, so the download can resume.
  // reportUpgradeFailure drops both, and the next download begins at chunk 0.
  const auto reconnect = [this] {
    queue(
        RemoteRequestType::Reconnect, [this] { requestReconnect(); }, kRetryDelay);
  };
  if (!updateProviderAnswered(code, "Manifest: Failed to connect to UpdateProvider: ",
                              "Download Failed https request, got:")) {
    reconnect();
    return;
  }
  try {
    const ptree reply = readReply(easy.responseBody());
    if (reply.get<std::string>("status") != "success") {
      VEXLO_LOG(vamLog(), error) << "Download: Failed request, attempting reconnect";
      reportUpgradeFailure("Download failed, error received from UpdateProvider");
      return;
    }
    const auto chunk = reply.get_optional<std::string>("data.chunk");
    const auto index = reply.get_optional<std::uint32_t>("data.index");
    const auto is_final = reply.get_optional<bool>("data.final");
    const auto chunk_size = reply.get_optional<std::uint32_t>("data.chunkSize");
    // "final" may be missing: it then counts as false and the next chunk is requested. The other
    // three fields are required.
    if (!chunk || !index || !chunk_size) {
      VEXLO_LOG(vamLog(), error) << "Download: Missing parameters from UpdateProvider";
      reportUpgradeFailure("Download missing parameters from UpdateProvider");
      return;
    }
    const std::string bytes = base64Decode(firstWord(*chunk));
    VEXLO_LOG(vamLog(), trace) << "Download: Received update fileIndex  " << *index << " for "
                               << partial_file_name;
    // The chunk goes where the request asked for it, and only there: a reply for another index,
    // of another size or longer than a chunk would write elsewhere in the file.
    if (*index != chunk_index || *chunk_size != kChunkSize || bytes.size() > kChunkSize) {
      const std::string message =
          "Download: UpdateProvider answered chunk " + std::to_string(*index) + " of size " +
          std::to_string(*chunk_size) + " with " + std::to_string(bytes.size()) +
          " bytes for chunk " + std::to_string(chunk_index) + " of size " +
          std::to_string(kChunkSize);
      VEXLO_LOG(vamLog(), error) << message;
      // Called before the report, which clears the partial file's name that discardDownload still
      // needs.
      discardDownload();
      reportUpgradeFailure(message);
      return;
    }
    // The product is computed in 64 bits; in 32 bits it would wrap to 0 at index 16384, since
    // 16384 * 262144 is 2^32. Chunk 2 with 100 bytes ends at 524388, and that end is what is held
    // against the limit, before anything is written.
    if (std::uint64_t{chunk_index} * kChunkSize + bytes.size() > max_installer_bytes) {
      const std::string message = "Download: the installer is larger than the " +
                                  std::to_string(max_installer_bytes) + " bytes accepted";
      VEXLO_LOG(vamLog(), error) << message;
      discardDownload();
      reportUpgradeFailure(message);
      return;
    }
    partial_file.writeChunk(chunk_index, kChunkSize, bytes);
    if (partial_file.fail()) {
      const std::string message = "Failed to write upgrade file to disk on agent machine:" +
                                  upgrade_store.resolve(partial_file_name).string();
      VEXLO_LOG(vamLog(), warning) << message;
      reportUpgradeFailure(message);
      return;
    }
    if (!is_final.value_or(false)) {
      // Advanced only after a successful write, so an interrupted exchange repeats the chunk that
      // is still lacking.
      ++chunk_index;
      requestChunk();
      return;
    }
    finishDownload();
  } catch (const boost::property_tree::ptree_error& error) {
    VEXLO_LOG(vamLog(), error) << "Download: Failed reading response from UpdateProvider: "
                               << error.what();
    reconnect();
  } catch (const boost::bad_lexical_cast& error) {
    VEXLO_LOG(vamLog(), error) << "Download: Invalid parameters supplied by server" << error.what();
    reconnect();
  } catch (const std::exception& error) {
    // A chunk that is not Base64, or a name the store refuses: the client goes
    // on.
    VEXLO_LOG(vamLog(), error) << "Download: Invalid parameters supplied by server" << error.what();
    reconnect();
  }
}

void RemoteHandler::Impl::finishDownload() {
  const std::filesystem::path partial_path = upgrade_store.resolve(partial_file_name);
  // Closing writes out what is still buffered, so the stream is tested afterwards and before the
  // file gets its final name.
  partial_file.close();
  if (partial_file.fail()) {
    const std::string message =
        "Failed to write end file to disk on agent machine:" + partial_path.string();
    VEXLO_LOG(vamLog(), warning) << message;
    reportUpgradeFailure(message);
    return;
  }
  VEXLO_LOG(vamLog(), debug) << "Download: Renaming " << partial_file_name << " to "
                             << current_release.executableName << " in "
                             << quoted(upgrade_store.getRoot());
  const std::filesystem::path installer_path =
      upgrade_store.resolve(current_release.executableName);
  std::error_code moved;
  // Both names lie in the same directory, so this is a plain rename: the installer's name never
  // stands for a half-written file, and an existing file of that name is replaced.
  std::filesystem::rename(partial_path, installer_path, moved);
  if (moved) {
    const std::string message = "Failed renaming file:" + partial_path.string() +
                                " to: " + installer_path.string() + ":" + moved.message();
    VEXLO_LOG(vamLog(), warning) << message;
    reportUpgradeFailure(message);
    return;
  }
  // The manifest is built anew over the upgrade directory, so the check concerns the files as they
  // are on disk and not the bytes held during the download. refresh has to run before findRelease.
  HashStore hashes(&upgrade_store);
  Manifest manifest(hashes);
  manifest.refresh();
  try {
    const std::shared_ptr<Release> found =
        manifest.findRelease(current_release.staticName, current_release.version);
    VEXLO_LOG(vamLog(), debug) << "Triggering Upgrade of to version: "
                               << current_release.version.toString();
    // The release is known, but no file was found for its payload.
    if (found->payloadPath.empty()) {
      VEXLO_LOG(vamLog(), error) << kNotFoundText;
      discardDownload();
      reportUpgradeFailure(kNotFoundText);
      return;
    }
    startVerifiedInstaller(*found);
  } catch (const std::runtime_error& error) {
    VEXLO_LOG(vamLog(), error) << "Downloaded Upgrade files fail validation against Metafile:"
                               << error.what();
    discardDownload();
    reportUpgradeFailure("Downloaded Upgrade files fail validation against Metafile");
  }
}

// Removes what was downloaded but leaves partial_file_name set; the report that follows at its
// callers resets the download state through dropPartialFile.
void RemoteHandler::Impl::discardDownload() {
  if (partial_file.is_open()) {
    partial_file.close();
  }
  // Both names are tried because the file carries the first before the rename and the second after
  // it. The one that does not exist causes no error.
  for (const std::string& name : {partial_file_name, current_release.executableName}) {
    removeDownloadFile(name);
  }
}

// Returns the download to its starting state: no open stream, no file, no name and no digest. The
// empty name is what makes requestChunk begin at chunk 0.
void RemoteHandler::Impl::dropPartialFile() {
  if (partial_file.is_open()) {
    partial_file.close();
  }
  // Cleared after the close, as a failing close would set the error state again and spoil the next
  // download's checks.
  partial_file.clear();
  removeDownloadFile(partial_file_name);
  partial_file_name.clear();
  partial_payload_digest.clear();
}

void RemoteHandler::Impl::removeDownloadFile(const std::string& name) {
  // An empty name would resolve to the root directory itself, which remove would delete if it were
  // empty.
  if (name.empty()) {
    return;
  }
  std::error_code removed;
  try {
    // With an error code, a file that is already gone is no error and nothing is logged. A name
    // the store refuses is logged as well instead of being thrown on to the caller.
    std::filesystem::remove(upgrade_store.resolve(name), removed);
  } catch (const std::runtime_error& error) {
    VEXLO_LOG(vamLog(), error) << "Download: " << error.what();
    return;
  }
  if (removed) {
    VEXLO_LOG(vamLog(), error) << "Download: could not remove " << name << " from "
                               << quoted(upgrade_store.getRoot()) << ": " << removed.message();
  }
}

// Opens the installer, checks it, makes it executable and starts it, all through one descriptor,
// then sets the watchdog. Each failure on the way is reported to the manager.
void RemoteHandler::Impl::startVerifiedInstaller(const Release& release) {
  const std::filesystem::path root = upgrade_store.getRoot();
  const std::filesystem::path installer = upgrade_store.resolve(release.payloadPath);
  // What starts is the file open here, checked once more through this
  // descriptor, so a file put in its place after the manifest's check never
  // runs.
  Descriptor file(::open(installer.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat facts {};
  std::string sha256;
  std::string sha512;
  // The conditions run in order and stop at the first failure: fstat needs an open descriptor, and
  // only a regular file is read for its digests.
  bool same = file.fd >= 0 && ::fstat(file.fd, &facts) == 0 && S_ISREG(facts.st_mode) &&
              digestsOf(file.fd, sha256, sha512);
  // Every digest the release names has to match, not just one. Algorithm 1 is compared with the
  // SHA-256 text, any other number with the SHA-512 text.
  for (const auto& [algorithm, digest] : release.payloadHashes) {
    same = same && digest == (algorithm == 1 ? sha256 : sha512);
  }
  if (!same) {
    VEXLO_LOG(vamLog(), error) << kNotFoundText;
    discardDownload();
    reportUpgradeFailure(kNotFoundText);
    return;
  }
  // Only the checked installer becomes executable, and only for the agent's own
  // user.
  if (::fchmod(file.fd, 0700) != 0) {
    reportUpgradeFailure("Failed to run the installer: " +
                         systemErrorText(oslayer::statusFromErrno(errno)));
    return;
  }
  VEXLO_LOG(vamLog(), debug) << "Running command: \"" << release.payloadPath.string() << "\""
                             << kInstallerSwitches;
  // The arguments are passed as separate strings, so a path with spaces needs no quoting. The
  // descriptor is handed over as the program to run, with the path only as its first argument; it
  // stays open until this function returns.
  const InstallerStart start{
      {installer.string(), "/suppressmsgboxes", "/upgrade", "/verysilent"}, root, file.fd};
  const std::uint32_t failure = owner.startInstaller(start);
  if (failure != 0) {
    reportUpgradeFailure("Failed to run the installer: " + systemErrorText(failure));
    return;
  }
  // Set only after a successful start. If this client still runs when the deadline of 600 passes,
  // the installer is taken to have failed and that is reported.
  queue(RemoteRequestType::InstallerWatchdog, makeInstallerWatchdog(), kInstallerDeadline);
}

// --- Failure report

std::function<void()> RemoteHandler::Impl::makeInstallerWatchdog() {
  // The handler captures this, so it must not be called after the object is gone.
  return
      [this] { reportUpgradeFailure("The installer did not complete within the expected time"); };
}

// The common end of failed upgrade steps: it drops the partial download and sends the message to
// the manager. It starts a transfer of its own, so callers return straight after it and start no
// other request.
void RemoteHandler::Impl::reportUpgradeFailure(const std::string& message) {
  const std::string url = owner.makeTokenUrl("/upgrade", owner.getAgentToken());
  ptree body;
  body.put("status", "error");
  body.put("msg", message);
  VEXLO_LOG(vamLog(), debug) << "UpgradeFailed: " << withoutToken(url) << message;
  // The next download starts anew, from chunk 0, in a new partial file; what this one fetched
  // goes now, or it would stay (on a full disk, say) until a download of the same name.
  dropPartialFile();
  easy.reset();
  setBasicAuth();
  easy.setJsonRequest(treeToJson(body), "GET");
  easy.setOption(CURLOPT_URL, url.c_str());
  perform(&Impl::onUpgradeReportResult);
}

// A confirmed report leads back to the regular pings; every other outcome queues a reconnect. The
// report itself is not sent again.
void RemoteHandler::Impl::onUpgradeReportResult(const boost::system::error_code& code) {
  if (!running()) {
    return;
  }
  const auto reconnect = [this] {
    queue(
        RemoteRequestType::Reconnect, [this] { requestReconnect(); }, kRetryDelay);
  };
  if (code) {
    VEXLO_LOG(vamLog(), error) << transportFailure("Upgrade: Failed to connect to VAM: ", code);
    reconnect();
    return;
  }
  const long status = easy.responseCode();
  // A reference into the transfer object, so it may be read only until the next request is
  // prepared.
  const std::string& body = easy.responseBody();
  if (status != 200) {
    // Missing authorisation is logged at debug level without the body, other statuses as errors
    // with it; both then reconnect.
    if (isUnauthorised(status, body)) {
      VEXLO_LOG(vamLog(), debug) << "Upgrade: Failed https request from VAM, got:" << status
                                 << " : "
                                 << "Authentication Expiry or wrong credentials, Authorization "
                                    "Required";
    } else {
      VEXLO_LOG(vamLog(), error) << "Upgrade: Failed https request from VAM, got:" << status << ":"
                                 << loggedBody(body);
    }
    reconnect();
    return;
  }
  try {
    // requestPing is the last use of this reply. A body without "status" throws and joins the
    // refused report at the reconnect below.
    if (readReply(body).get<std::string>("status") == "success") {
      requestPing();
      return;
    }
    VEXLO_LOG(vamLog(), trace) << "Upgrade: Failed notifing VAM of error";
  } catch (const boost::property_tree::ptree_error& error) {
    VEXLO_LOG(vamLog(), error) << "Upgrade: Failed reading response from VAM: " << error.what();
  }
  reconnect();
}

}  // namespace Vexlo

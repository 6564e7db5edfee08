// The platform's message texts for the error codes the stand-in layer returns, worded and ended
// ("\r\n") as the platform's system message table gives them in English.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "oslayer/host/host.h"

namespace oslayer::host {
namespace {

// Turns a status code into its message text through a constant table and a binary search. Each
// Message pairs one code with one text, and kMessages holds the pairs in rising order of code,
// which the search depends on and a compile-time check enforces. formatSystemMessage looks the
// code up, checks the caller's size limit and only then copies the text out. Nothing here changes
// at run time, so concurrent calls share no mutable state of this code.
struct Message {
  // Unsigned, so the 0x8009.... codes sort after 15100; as signed 32-bit numbers they would be
  // negative and belong at the front of the table.
  std::uint32_t code;
  // Views a string literal, which lives as long as the program. Its size includes the closing
  // "\r\n" but no terminating zero.
  std::string_view text;
};

// Sorted by code.
constexpr Message kMessages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {50, "The request is not supported.\r\n"},
    {53, "The network path was not found.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {111, "The file name is too long.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {232, "The pipe is being closed.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {1008, "An attempt was made to reference a token that does not exist.\r\n"},
    {1015, "The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the system's memory image of the file is corrupted, or the file could not be recovered because the alternate copy or log was absent or corrupted.\r\n"},
    {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry.\r\n"},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1056, "An instance of the service is already running.\r\n"},
    {1060, "The specified service does not exist as an installed service.\r\n"},
    {1062, "The service has not been started.\r\n"},
    {1063, "The service process could not connect to the service controller.\r\n"},
    {1072, "The specified service has been marked for deletion.\r\n"},
    {1073, "The specified service already exists.\r\n"},
    {1168, "Element not found.\r\n"},
    {1300, "Not all privileges or groups referenced are assigned to the caller.\r\n"},
    {1314, "A required privilege is not held by the client.\r\n"},
    {1332, "No mapping between account names and security IDs was done.\r\n"},
    {1355, "The specified domain either does not exist or could not be contacted.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1500, "The event log file is corrupted.\r\n"},
    {1501, "No event log file could be opened, so the event logging service did not start.\r\n"},
    {1502, "The event log file is full.\r\n"},
    {1503, "The event log file has changed between read operations.\r\n"},
    {1717, "The interface is unknown.\r\n"},
    {1722, "The RPC server is unavailable.\r\n"},
    {1734, "The array bounds are invalid.\r\n"},
    {1815, "The specified resource language ID cannot be found in the image file.\r\n"},
    {2453, "Could not find domain controller for this domain.\r\n"},
    {15000, "The specified channel path is invalid.\r\n"},
    {15001, "The specified query is invalid.\r\n"},
    {15002, "The publisher metadata cannot be found in the resource.\r\n"},
    {15005,
     "The event data raised by the publisher is not compatible with the event template "
     "definition in the publisher's manifest.\r\n"},
    {15007, "The specified channel could not be found.\r\n"},
    {15027,
     "The message resource is present but the message was not found in the message table.\r\n"},
    {15029, "The substitution string for insert index (%1) could not be found.\r\n"},
    {15033, "The locale specific resource for the desired message is not present.\r\n"},
    {15100, "The resource loader failed to find MUI file.\r\n"},
    {0x80090005, "Bad Data.\r\n"},
    {0x80090008, "Invalid algorithm specified.\r\n"},
    {0x8009000D, "Key does not exist.\r\n"},
    {0x8009000F, "Object already exists.\r\n"},
    {0x80090015, "Provider's public key is invalid.\r\n"},
    {0x80090016, "Keyset does not exist\r\n"},
    {0x80090020, "An internal error occurred.\r\n"},
    {0x80092004, "Cannot find object or property.\r\n"},
    {0x8009200B, "Cannot find the certificate and private key for decryption.\r\n"},
    {0x80092023,
     "The string contains an invalid X500 name attribute key, oid, value or delimiter.\r\n"},
    {0x8009310B, "ASN1 bad tag value met.\r\n"},
};

// Stops the build when an entry is added out of order, since the binary search could then miss
// codes that are present. Equal neighbours pass this check; of two entries with the same code the
// search would find the first.
static_assert(std::is_sorted(std::begin(kMessages), std::end(kMessages),
                             [](const Message& a, const Message& b) { return a.code < b.code; }));

}  // namespace

// Both error returns come before the assignment, so `text` keeps its old content unless the result
// is ERROR_SUCCESS. Code 0 is looked up like the others and has a text of its own.
Status formatSystemMessage(Status code, std::string& text, std::size_t max_chars) {
  // Finds the first entry whose code is not below the wanted one, which need not be a match: 4 is
  // not in the table, so the search for it stops at the entry for 5.
  const auto* found =
      std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                       [](const Message& message, Status wanted) { return message.code < wanted; });
  // The end test must come first, because a code above the last entry yields the end pointer,
  // which must not be dereferenced. The second test rejects a neighbour, such as 5 found for 4.
  if (found == std::end(kMessages) || found->code != code) {
    return ERROR_MR_MID_NOT_FOUND;
  }
  // One place more than the text is required, as for a terminating zero. "Access is denied.\r\n"
  // has 19 characters, so a limit of 20 passes and 19 fails. Adding on this side also handles a
  // limit of 0, where max_chars - 1 would wrap round.
  if (found->text.size() + 1 > max_chars) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // Inserts are not expanded: the text for 15029 comes back with its %1 in place.
  text = std::string(found->text);
  return ERROR_SUCCESS;
}

}  // namespace oslayer::host

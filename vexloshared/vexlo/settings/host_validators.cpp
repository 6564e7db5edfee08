/*
 * Checks addresses in steps: a value that parses as an IPv4 address is accepted at once, then the
 * host name syntax is tested, and only then, if asked for, the system resolver. The list validator
 * cuts its text into items and gives each to a fresh single validator, so blanks are removed from
 * that copy and the list's own text stays as it was. Refusals are thrown as ValidationException; a
 * plain return means accepted.
 */
#include "vexlo/settings/host_validators.h"

#include <algorithm>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace Vexlo {
namespace {

bool isAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Throws the first rule the host name breaks; positions are byte offsets.
void checkHostNameRules(const std::string& name) {
  if (name.empty()) {
    throw ValidationException("Input ip/hostname is empty.");
  }
  if (name.size() >= 256) {
    throw ValidationException("Input ip/hostname length exceeds 255 characters.");
  }
  // The loop alone would let a lone "." through, since that dot is also the last character.
  if (name.front() == '.') {
    throw ValidationException("Input ip/hostname cannot start with '.' character");
  }
  std::size_t start = 0;
  // start may equal the size, after a trailing dot: "a." ends with an empty last label, which
  // passes, while "a..b" is refused at index 2.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::size_t length = dot - start;
    const bool last_label = dot == name.size();
    if (length == 0) {
      // A trailing dot, or two at the very end, is allowed.
      if (!last_label && dot != name.size() - 1) {
        throw ValidationException("Empty segment found at index " + std::to_string(start));
      }
    } else {
      if (length > 63) {
        throw ValidationException("Invalid segment length at index " + std::to_string(start));
      }
      if (!isAsciiLetterOrDigit(name[start])) {
        throw ValidationException("Invalid first character in segment at index " +
                                  std::to_string(start));
      }
      const std::size_t last = dot - 1;
      if (!isAsciiLetterOrDigit(name[last])) {
        throw ValidationException("Invalid last character in segment at index " +
                                  std::to_string(last));
      }
      // Both ends are already checked, so only inner bytes may be "-" or "_"; a one-character
      // label skips the loop.
      for (std::size_t i = start + 1; i < last; ++i) {
        const char c = name[i];
        if (!isAsciiLetterOrDigit(c) && c != '-' && c != '_') {
          throw ValidationException("Invalid character in segment at index " + std::to_string(i));
        }
      }
    }
    start = dot + 1;
  }
}

}  // namespace

void HostValidator::validate() {
  if (value_.empty()) {
    return;
  }
  // Only the space character goes. A value of spaces alone becomes empty here and is refused
  // below, unlike a value that was empty from the start.
  value_.erase(std::remove(value_.begin(), value_.end(), ' '), value_.end());

  boost::system::error_code error;
  boost::asio::ip::make_address_v4(value_, error);
  if (!error) {
    return;
  }
  // Any other kind number goes on to the host name rules.
  if (kind_ == kIPv4) {
    throw ValidationException("Invalid IPv4 address: " + value_ + ": " + error.message());
  }
  checkHostNameRules(value_);
  if (resolve_names_) {
    // Only whether the name resolves matters; each check has its own resolver.
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    resolver.resolve(value_, "", boost::asio::ip::resolver_base::v4_mapped, error);
    if (error) {
      throw ValidationException("Hostname Resolution error: " + value_ + ": " + error.message());
    }
  }
}

void HostValidatorList::validate() {
  if (value_.empty()) {
    if (list_required_) {
      throw ValidationException("Empty IP/Hostname list");
    }
    return;
  }
  // All cuts come before the checks: "a,,b" and "a,", cut at ",", each give an empty item, which
  // is refused below.
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t separator = value_.find_first_of(separators_, start);
    items.push_back(boost::algorithm::trim_copy(value_.substr(
        start, separator == std::string::npos ? std::string::npos : separator - start)));
    if (separator == std::string::npos) {
      break;
    }
    start = separator + 1;
  }
  for (const auto& item : items) {
    if (item.empty()) {
      throw ValidationException("Empty or null IP/Hostname:  " + item);
    }
    HostValidator host(HostValidator::kIPv4OrHostName, resolve_names_);
    host.setText(item);
    host.validate();
  }
}

void HostNameTextValidator::validate() {
  // Only the alphabet counts: no length or label rule applies, and "_" is refused, unlike in
  // checkHostNameRules().
  const bool allowed = std::all_of(value_.begin(), value_.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.';
  });
  if (!allowed) {
    throw ValidationException("Only letters, digits, hyphens and periods are allowed");
  }
}

}  // namespace Vexlo

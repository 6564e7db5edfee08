// VexloEventCollector/eventlog/msgcache.h
//
// `_msgcache` is one rendered event-log record on its way to becoming an event:
// the engines fill one for each record they read (and the service's USB
// handlers for each device message), then hand it to Core::buildEvent. The
// record's texts come from outside the agent, so every text has a capacity;
// Core::buildEvent cuts whatever is longer.
//
// A plain value; one thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct _msgcache {
  // Capacities, in bytes of UTF-8 (or code units of UTF-16), terminator
  // included.
  static constexpr std::size_t kComputerCapacity = 100;
  static constexpr std::size_t kDateCapacity = 26;
  static constexpr std::size_t kSourceCapacity = 256;
  static constexpr std::size_t kLogNameCapacity = 256;
  static constexpr std::size_t kUserCapacity = 256;
  static constexpr std::size_t kSidTypeCapacity = 100;
  static constexpr std::size_t kEventTypeCapacity = 60;
  static constexpr std::size_t kCategoryCapacity = 256;
  static constexpr std::size_t kDataCapacity = 16384;
  static constexpr std::size_t kMessageCapacity = 16384;
  // The one limit of a message however it was made: no record the logs hold
  // is larger (a template that repeats a long insert could make more).
  static constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

  std::u16string computer;
  // Native, syslog RFC 3164, the RFC 5424-compatible variant, syslog RFC 5424,
  // CEF, LEEF.
  std::array<std::int32_t, 6> criticality = {0, 4, 4, 4, 0, 1};
  std::int32_t eventCounter = 0;
  std::string dateText;
  std::int32_t eventId = 0;
  std::int32_t eventTypeBit = 0; // the record's single event-type bit
  std::uint64_t keywords = 0;    // channel records only
  std::string source;
  std::u16string logName;
  std::string user;
  std::string sidType;
  std::string eventType;
  std::string category;
  std::string data;
  // The expanded message. `messageCapacity` starts at the record's own area;
  // the channel engine raises it to hold a longer message whole, up to
  // kMaxMessageBytes (Core::buildEvent cuts what lies beyond and says so).
  std::string message;
  std::size_t messageCapacity = kMessageCapacity;
  // Lets the message area hold `message` whole, up to kMaxMessageBytes.
  void fitMessageCapacity() {
    messageCapacity = std::max(messageCapacity,
                               std::min(message.size(), kMaxMessageBytes) + 1);
  }
  std::int32_t trailingNumber = 0;
  // The record's number in its log, for what the agent logs about it; 0 for
  // device messages.
  std::uint64_t recordId = 0;
};

// tests/oslayer/eventlog/sample_record.h
//
// The system part of a Security 4624 (logon) record, shaped like the sample logs' records; tests
// add the event data they need.
#pragma once

#include "oslayer/eventlog/event_record.h"

namespace oslayer::eventlog::testing_records {

inline EventRecord logonSystemPart() {
  EventRecord record;
  record.provider_name = "Microsoft-Windows-Security-Auditing";
  record.provider_guid = "{54849625-5478-4994-A5BA-3E3B0328C30D}";
  record.event_id = 4624;
  record.version = 1;
  record.level = 0;
  record.task = 12544;
  record.opcode = 0;
  record.keywords = 0x8020000000000000ULL;
  record.time_created = 132543254451234567ULL;
  record.computer = "host.example.corp";
  record.process_id = 452;
  record.thread_id = 696;
  record.has_event_data = true;
  return record;
}

}  // namespace oslayer::eventlog::testing_records

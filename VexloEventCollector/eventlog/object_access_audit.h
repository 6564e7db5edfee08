// VexloEventCollector/eventlog/object_access_audit.h
//
// The object-access subcategories an engine that audits them one by one keeps:
// the table of the category's subcategories with the flags the objectives
// need, the marking of an event id's subcategories, and the writing of the
// table into the system policy through the system's auditpol program (run as
// an argument vector, never through a shell).
//
// The table belongs to its engine (service thread only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oslayer/security/audit_policy.h"

struct ObjectAccessSubcategory {
  oslayer::security::Guid guid;
  std::string name;               // at most 127 characters
  std::int32_t requiredFlags = 0; // Success 16, Failure 8
};
using ObjectAccessSubcategoryTable = std::vector<ObjectAccessSubcategory>;

// The subcategories of the object-access category in the system's order, with
// no flags. Empty when the system cannot list them.
ObjectAccessSubcategoryTable loadObjectAccessSubcategoryTable();

// Marks the entries an event id needs with `flags`, given the id's answers to
// the object-access, filtering-platform and other-object-access tests. The
// walk ends at "Other Object Access Events" when the id is one of those, so the
// entries after it stay unmarked.
void markObjectAccessSubcategories(ObjectAccessSubcategoryTable &table,
                                   bool object_access, bool filtering_platform,
                                   bool other_object_access,
                                   std::int32_t flags);

// Runs the auditpol program for every entry whose wanted setting differs from
// the system's; an entry no longer needed gets success and failure disabled.
// Failures are logged per entry and the walk goes on.
void applyObjectAccessSubcategories(const ObjectAccessSubcategoryTable &table);

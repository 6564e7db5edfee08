// vexlo/settings/numbered_list_merge.h
//
// The numbered lists of the settings (objectives, watches, scan directives, destinations) as
// lists of entries, and the three-way merge a save uses to lay this store's edit of a list over
// what another writer stored meanwhile. Pure functions on trees; the store calls them under its
// mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Vexlo {

struct NumberedFamily;  // vexlo/settings/settings.h
struct UnsavedChange;   // vexlo/settings/settings.h

namespace detail {

// One entry of a family: the values of one number (one value unless grouped).
struct FamilyEntry {
  std::uint64_t number = 0;
  std::vector<std::pair<std::string, std::string>> values;  // suffix, text; in tree order

  // The entry's texts by suffix: what makes two entries the same entry.
  std::string content() const;
};
using FamilyList = std::vector<FamilyEntry>;

// The number and suffix of `key` in `family`; none when the key is not one of its values. Numbers
// are written without leading zeros, as the readers build them.
std::optional<std::pair<std::uint64_t, std::string>> familyKey(const NumberedFamily& family,
                                                               const std::string& key);

// `tree` with the names that are a family's in another letter case ("objective2") spelled as the
// family spells them ("Objective2"): the store compares names without case, the readers and the
// merge exactly. Empty when no name needed it. A name whose spelled form its section holds as
// well stays as it is and goes to `left` as "<section>/<name>".
std::optional<boost::property_tree::ptree> respellFamilyNames(
    const std::vector<NumberedFamily>& families, const boost::property_tree::ptree& tree,
    std::vector<std::string>& left);

// The family's entries in `tree`, by number.
FamilyList familyEntries(const boost::property_tree::ptree& tree, const NumberedFamily& family);

// The content() of each entry, in order.
std::vector<std::string> contents(const FamilyList& list);

// Puts `list` in place of the family's values in `tree` (an emptied section goes).
void writeFamilyList(const NumberedFamily& family, const FamilyList& list,
                     boost::property_tree::ptree& tree);

// The family's list after this store's edit (`known` to `desired`) is laid over what the source
// holds now (`current`): entries another writer added stay where they are, this store's
// additions come after them, its removals and changes apply to the entries it read, and its
// order of the entries both kept. An entry another writer changed or removed keeps that writer's
// form; this store's change of it goes to `conflicts`. The merged list is numbered from 1 (from 0
// where the source starts there) without a gap, passing over the numbers in `reserved` (entries
// a read-only layer supplies in the merged list). When nobody else wrote, the list is this store's
// as it numbered it.
FamilyList mergeLists(const NumberedFamily& family, const FamilyList& known,
                      const FamilyList& desired, const FamilyList& current,
                      const std::set<std::uint64_t>& reserved,
                      std::vector<UnsavedChange>& conflicts);

}  // namespace detail
}  // namespace Vexlo

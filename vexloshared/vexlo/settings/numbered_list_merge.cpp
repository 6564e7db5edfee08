/*
 * Merges numbered lists, kept as leaf keys of a settings section, when two sides may have changed
 * the same list since it was last known. familyEntries() reads a list out of a tree, mergeLists()
 * combines the known, desired and current lists, and writeFamilyList() puts a list back. Entries
 * are matched by content and not by number, so a renumbered entry counts as unchanged. familyKey()
 * decides which keys belong and compares the prefix case exactly, so respellFamilyNames() has to
 * come before the reading if prefixes in another letter case are to count.
 */
#include "vexlo/settings/numbered_list_merge.h"

#include <algorithm>
#include <map>

#include "vexlo/settings/settings.h"

namespace Vexlo::detail {
namespace {

using boost::property_tree::ptree;

constexpr char kChangedElsewhere[] = "changed elsewhere, reload the page";

// Index pairs (i, j) of a longest sequence of equal items common to `a` and `b`, in order. Lists
// edited by hand differ in a few places: the equal ends are taken first, and a middle too large
// for the table is matched greedily.
std::vector<std::pair<std::size_t, std::size_t>> commonItems(const std::vector<std::string>& a,
                                                             const std::vector<std::string>& b) {
  constexpr std::size_t kMaxTable = 4'000'000;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) {
    pairs.emplace_back(head, head);
    ++head;
  }
  std::size_t tail = 0;
  // The bounds leave out the head, so no item is matched twice: for [x] and [x, x] the head takes
  // one and the tail none.
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  const std::size_t n = a.size() - head - tail;
  const std::size_t m = b.size() - head - tail;
  // The limit caps the table at 4,000,000 cells of four bytes, 16 MB; two middles of 1999 items
  // just fit.
  if (n != 0 && m != 0 && (n + 1) * (m + 1) <= kMaxTable) {
    // length[i][j]: the longest common sequence of a[head+i..] and b[head+j..].
    std::vector<std::uint32_t> length((n + 1) * (m + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& {
      return length[i * (m + 1) + j];
    };
    // Filled from the end, because each cell needs its right and lower neighbours; the extra row
    // and column stay 0 as the base.
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1
                                               : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    // Walking from the front gives the pairs in rising order, which align() relies on. On a tie
    // the item of a is skipped: [p, q] against [q, p] pairs q.
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
      if (a[head + i] == b[head + j]) {
        pairs.emplace_back(head + i, head + j);
        ++i;
        ++j;
      } else if (at(i + 1, j) >= at(i, j + 1)) {
        ++i;
      } else {
        ++j;
      }
    }
  } else if (n != 0 && m != 0) {
    // Each item of a takes the earliest free equal item of b at or after next. This keeps the
    // order but can miss the longest match: [z, p, q] against [p, q, z] would pair only z.
    std::map<std::string, std::vector<std::size_t>> positions;
    for (std::size_t j = m; j-- > 0;) {
      positions[b[head + j]].push_back(head + j);  // last first: back() is the earliest
    }
    std::size_t next = head;
    for (std::size_t i = head; i < head + n; ++i) {
      auto found = positions.find(a[i]);
      while (found != positions.end() && !found->second.empty() && found->second.back() < next) {
        found->second.pop_back();
      }
      if (found != positions.end() && !found->second.empty()) {
        pairs.emplace_back(i, found->second.back());
        next = found->second.back() + 1;
        found->second.pop_back();
      }
    }
  }
  for (std::size_t k = tail; k > 0; --k) {
    pairs.emplace_back(a.size() - k, b.size() - k);
  }
  return pairs;
}

// What each item of `from` became in `to`: the same item at an index, or the item that took its
// place (an unmatched one in the same stretch between common items, in order), or nothing
// (removed); and which items of `to` are new.
struct Alignment {
  // Indexed by position in from; at most one of kept and replaced is set, and neither means
  // removed.
  std::vector<std::optional<std::size_t>> kept;
  std::vector<std::optional<std::size_t>> replaced;
  std::vector<bool> added;
};

Alignment align(const std::vector<std::string>& from, const std::vector<std::string>& to) {
  Alignment result{std::vector<std::optional<std::size_t>>(from.size()),
                   std::vector<std::optional<std::size_t>>(from.size()),
                   std::vector<bool>(to.size(), true)};
  std::size_t f = 0;
  std::size_t t = 0;
  // Pairs the unmatched items before the next common pair one to one: from [A, B, C] to [A, X, C],
  // B is replaced by X. A surplus in from stays removed, a surplus in to stays added.
  const auto stretch = [&](std::size_t f_end, std::size_t t_end) {
    for (; f < f_end && t < t_end; ++f, ++t) {
      result.replaced[f] = t;
      result.added[t] = false;
    }
    f = f_end;
    t = t_end;
  };
  for (const auto& [i, j] : commonItems(from, to)) {
    stretch(i, j);
    result.kept[i] = j;
    result.added[j] = false;
    f = i + 1;
    t = j + 1;
  }
  stretch(from.size(), to.size());
  // An item taken out in one place and put in at another was moved, not replaced.
  std::map<std::string, std::vector<std::size_t>> put_in;
  for (std::size_t j = to.size(); j-- > 0;) {
    if (result.added[j]) {
      put_in[to[j]].push_back(j);
    }
  }
  // From [A, B, C] to [B, C, A], B and C are common, and A, so far neither kept nor replaced, is
  // found again at index 2.
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (result.kept[i] || result.replaced[i]) {
      continue;
    }
    auto found = put_in.find(from[i]);
    if (found != put_in.end() && !found->second.empty()) {
      result.kept[i] = found->second.back();
      result.added[found->second.back()] = false;
      found->second.pop_back();
    }
  }
  return result;
}

}  // namespace

std::string FamilyEntry::content() const {
  // Sorted, so the order of the keys in the tree does not count; the two control characters mark
  // where a suffix and a value end. The number is not part of the text.
  auto sorted = values;
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (const auto& [suffix, value] : sorted) {
    text += suffix + '\x1f' + value + '\x1e';
  }
  return text;
}

std::optional<std::pair<std::uint64_t, std::string>> familyKey(const NumberedFamily& family,
                                                               const std::string& key) {
  if (!key.starts_with(family.prefix)) {
    return std::nullopt;
  }
  const std::size_t first = family.prefix.size();
  std::size_t end = first;
  while (end < key.size() && key[end] >= '0' && key[end] <= '9') {
    ++end;
  }
  // A number has one spelling only: "01" would collide with "1" and is refused, as are more than
  // nine digits, which also keeps stoull() in range.
  if (end == first || end - first > 9 || (end - first > 1 && key[first] == '0')) {
    return std::nullopt;
  }
  std::string suffix = key.substr(end);
  const bool letters = std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
  // A grouped family needs letters after the number, any other needs nothing there: a rest of
  // "12Path" gives (12, "Path") in the first and is no key in the second.
  if (family.grouped ? (suffix.empty() || !letters) : !suffix.empty()) {
    return std::nullopt;
  }
  return std::make_pair(std::stoull(key.substr(first, end - first)), std::move(suffix));
}

std::optional<ptree> respellFamilyNames(const std::vector<NumberedFamily>& families,
                                        const ptree& tree, std::vector<std::string>& left) {
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
  };
  std::optional<ptree> respelled;
  for (const auto& family : families) {
    const auto section = tree.find(family.section);
    if (section == tree.not_found()) {
      continue;
    }
    const std::string prefix = lower(family.prefix);
    std::vector<std::pair<std::string, std::string>> renames;  // name, spelled
    for (const auto& [key, node] : section->second) {
      if (!node.empty() || key.size() <= prefix.size() || key.starts_with(family.prefix) ||
          lower(key.substr(0, prefix.size())) != prefix) {
        continue;
      }
      std::string spelled = family.prefix + key.substr(prefix.size());
      if (!familyKey(family, spelled)) {
        continue;
      }
      // Renaming would give two keys of one name, so the odd spelling stays and is reported.
      if (section->second.find(spelled) != section->second.not_found()) {
        left.push_back(family.section + "/" + key);
        continue;
      }
      renames.emplace_back(key, std::move(spelled));
    }
    if (renames.empty()) {
      continue;
    }
    // The tree is copied at the first rename only; with nothing to rename the caller gets nullopt.
    if (!respelled) {
      respelled = tree;
    }
    ptree& keys = respelled->find(family.section)->second;
    // A ptree key is const in place, so the section is rebuilt in its old order.
    ptree rebuilt;
    rebuilt.data() = keys.data();
    for (auto& [key, node] : keys) {
      const auto renamed = std::find_if(renames.begin(), renames.end(),
                                        [&](const auto& rename) { return rename.first == key; });
      rebuilt.push_back(ptree::value_type(
          renamed != renames.end() && node.empty() ? renamed->second : key, std::move(node)));
    }
    keys = std::move(rebuilt);
  }
  return respelled;
}

FamilyList familyEntries(const ptree& tree, const NumberedFamily& family) {
  const auto section = tree.find(family.section);
  if (section == tree.not_found()) {
    return {};
  }
  // The map orders the entries by number, whatever the tree's order, and gathers the suffixes of
  // one number; gaps in the numbers are kept.
  std::map<std::uint64_t, FamilyEntry> entries;
  for (const auto& [key, node] : section->second) {
    if (!node.empty()) {
      continue;
    }
    if (auto parsed = familyKey(family, key)) {
      FamilyEntry& entry = entries[parsed->first];
      entry.number = parsed->first;
      entry.values.emplace_back(std::move(parsed->second), node.data());
    }
  }
  FamilyList list;
  for (auto& [number, entry] : entries) {
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<std::string> contents(const FamilyList& list) {
  std::vector<std::string> texts;
  for (const auto& entry : list) {
    texts.push_back(entry.content());
  }
  return texts;
}

void writeFamilyList(const NumberedFamily& family, const FamilyList& list, ptree& tree) {
  auto found = tree.find(family.section);
  if (found == tree.not_found()) {
    if (list.empty()) {
      return;
    }
    tree.push_back(ptree::value_type(family.section, ptree()));
    found = tree.find(family.section);
  }
  const auto section = tree.to_iterator(found);
  ptree& keys = section->second;
  // The family's old keys go first, so a shorter list leaves no remains; other keys keep their
  // order and the list is appended after them.
  for (auto child = keys.begin(); child != keys.end();) {
    if (child->second.empty() && familyKey(family, child->first)) {
      child = keys.erase(child);
    } else {
      ++child;
    }
  }
  for (const auto& entry : list) {
    for (const auto& [suffix, text] : entry.values) {
      keys.push_back(
          ptree::value_type(family.prefix + std::to_string(entry.number) + suffix, ptree(text)));
    }
  }
  if (keys.empty() && keys.data().empty()) {
    tree.erase(section);
  }
}

FamilyList mergeLists(const NumberedFamily& family, const FamilyList& known,
                      const FamilyList& desired, const FamilyList& current,
                      const std::set<std::uint64_t>& reserved,
                      std::vector<UnsavedChange>& conflicts) {
  const auto k_texts = contents(known);
  const auto d_texts = contents(desired);
  const auto c_texts = contents(current);
  // Nothing changed elsewhere, apart perhaps from numbers: the desired list is returned as it is,
  // with its own numbers and without regard to reserved.
  if (k_texts == c_texts) {
    return desired;
  }
  FamilyList result;
  {
    const Alignment here = align(k_texts, d_texts);
    const Alignment there = align(k_texts, c_texts);
    const auto conflict = [&](std::uint64_t number) {
      conflicts.push_back({family.section, family.prefix + std::to_string(number),
                           kChangedElsewhere});
    };
    std::vector<std::optional<std::size_t>> known_of_current(current.size());
    std::vector<bool> unchanged(current.size(), false);
    // Both alignments start from known, so k links the two sides. An entry removed there and
    // merely kept here goes without a conflict.
    for (std::size_t k = 0; k < known.size(); ++k) {
      if (there.kept[k]) {
        known_of_current[*there.kept[k]] = k;
        unchanged[*there.kept[k]] = true;
      } else if (there.replaced[k]) {
        known_of_current[*there.replaced[k]] = k;
      } else if (here.replaced[k]) {
        conflict(desired[*here.replaced[k]].number);  // removed there, changed here
      }
    }
    std::vector<std::pair<std::size_t, std::size_t>> slots;  // position in result, in desired
    for (std::size_t j = 0; j < current.size(); ++j) {
      if (!known_of_current[j]) {
        result.push_back(current[j]);  // added there
        continue;
      }
      const std::size_t k = *known_of_current[j];
      if (!unchanged[j]) {
        result.push_back(current[j]);  // changed there: never replaced here
        // Left alone here, the change made there is taken without a conflict; if the entry was
        // changed or removed here, it is taken too but reported.
        if (here.replaced[k]) {
          conflict(desired[*here.replaced[k]].number);
        } else if (!here.kept[k]) {
          conflict(known[k].number);
        }
        continue;
      }
      const auto mine = here.kept[k] ? here.kept[k] : here.replaced[k];
      if (mine) {
        slots.emplace_back(result.size(), *mine);
        result.push_back(desired[*mine]);
      }
    }
    // The entries both kept take this store's order among themselves.
    std::vector<std::size_t> order;
    for (const auto& slot : slots) {
      order.push_back(slot.second);
    }
    std::sort(order.begin(), order.end());
    // Known [A, B, C], desired [C, A, B] and current [A, B, C, D] give [C, A, B, D]: the slots
    // stay, and their contents follow the order of desired.
    for (std::size_t i = 0; i < slots.size(); ++i) {
      result[slots[i].first] = desired[order[i]];
    }
    for (std::size_t j = 0; j < desired.size(); ++j) {
      if (here.added[j]) {
        result.push_back(desired[j]);
      }
    }
  }
  const auto starts_at_zero = [](const FamilyList& list) {
    return !list.empty() && list.front().number == 0;
  };
  // The current list decides whether counting starts at 0 or 1; desired is asked only when current
  // is empty.
  std::uint64_t number =
      starts_at_zero(current) || (current.empty() && starts_at_zero(desired)) ? 0 : 1;
  for (auto& entry : result) {
    // With 2 reserved, three entries starting at 1 become 1, 3 and 4.
    while (reserved.contains(number)) {
      ++number;
    }
    entry.number = number++;
  }
  return result;
}

}  // namespace Vexlo::detail

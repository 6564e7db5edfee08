// The event-id vocabulary of both id schemes: the audit-area tests and the
// named categories.
#include "VexloEventCollector/eventlog/event_id_categories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks two functions over the same event ids: isEventInArea, which answers whether an id belongs
// to an audit area, and namedEventIdCategories, which returns named id lists with their text form.
// Both take the id scheme first, and the expected answers differ between the Classic and Channel
// schemes. The area tests compare single ids at the edges and gaps of each area. The category test
// compares whole lists by position, so the order of categories and of the ids inside them is part
// of what is fixed here.
struct AreaCase {
  EventIdScheme scheme;
  EventArea area;
  std::int32_t id;
  bool expected;
};

// Kept by hand: an area added to the enumeration is covered by the loop below only once it is
// listed here too.
constexpr EventArea kAllAreas[] = {
    EventArea::PrivilegeUse, EventArea::Process,
    EventArea::System,       EventArea::LogonLogoff,
    EventArea::AccountLogon, EventArea::AccountManagement,
    EventArea::ObjectAccess, EventArea::FilteringPlatform,
    EventArea::PolicyChange, EventArea::DirectoryServiceAccess,
    EventArea::Usb,          EventArea::OtherObjectAccess};

// The any id must match even where an area looks empty, such as OtherObjectAccess in the Classic
// scheme, while 0 must match nowhere.
TEST(EventIdCategories, EveryAreaHoldsTheAnyIdAndNeverZero) {
  for (EventIdScheme scheme :
       {EventIdScheme::Classic, EventIdScheme::Channel}) {
    for (EventArea area : kAllAreas) {
      SCOPED_TRACE(static_cast<int>(area));
      EXPECT_TRUE(isEventInArea(scheme, area, kAnyEventId));
      EXPECT_FALSE(isEventInArea(scheme, area, 0));
    }
  }
}

TEST(EventIdCategories, AreasHoldTheirIdsAndNoNeighbours) {
  using enum EventArea;
  const auto C = EventIdScheme::Classic;
  const auto N = EventIdScheme::Channel;
  // Areas are neither contiguous nor disjoint, so merging ids into neat ranges would break rows
  // here. Channel id 4661 counts as both ObjectAccess and DirectoryServiceAccess, and Classic 683
  // as both AccountLogon and LogonLogoff. Channel LogonLogoff ends at 4778, with 4779 going to
  // AccountLogon, and Process holds 4691 but not 4687.
  const AreaCase cases[] = {
      // Channel scheme, including the uneven places.
      {N, PrivilegeUse, 4604, true},
      {N, PrivilegeUse, 4606, false},
      {N, PrivilegeUse, 4674, true},
      {N, PrivilegeUse, 4675, false},
      {N, Process, 4691, true},
      {N, Process, 4687, false},
      {N, System, 104, true},
      {N, System, 1102, true},
      {N, System, 4615, false},
      {N, LogonLogoff, 4643, true},
      {N, LogonLogoff, 4777, true},
      {N, LogonLogoff, 4778, true},
      {N, LogonLogoff, 4779, false},
      {N, AccountLogon, 4779, true},
      {N, AccountLogon, 4775, false},
      {N, AccountLogon, 4768, true},
      {N, AccountManagement, 4720, true},
      {N, AccountManagement, 4767, true},
      {N, AccountManagement, 4768, false},
      {N, ObjectAccess, 4661, true},
      {N, ObjectAccess, 4670, true},
      {N, ObjectAccess, 4664, false},
      {N, DirectoryServiceAccess, 4661, true},
      {N, DirectoryServiceAccess, 4662, false},
      {N, FilteringPlatform, 5447, true},
      {N, FilteringPlatform, 5160, false},
      {N, PolicyChange, 4864, true},
      {N, PolicyChange, 4717, false},
      {N, Usb, 2003, true},
      {N, Usb, 2002, false},
      {N, Usb, 7036, true},
      {N, Usb, 1005, false},
      {N, OtherObjectAccess, 4700, true},
      {N, OtherObjectAccess, 5890, true},
      {N, OtherObjectAccess, 4703, false},
      // Classic scheme.
      {C, AccountLogon, 679, false},
      {C, AccountLogon, 683, true},
      {C, LogonLogoff, 683, true},
      {C, ObjectAccess, 565, true},
      {C, DirectoryServiceAccess, 565, true},
      {C, DirectoryServiceAccess, 566, false},
      {C, Process, 848, true},
      {C, Process, 596, false},
      {C, PolicyChange, 768, true},
      {C, PolicyChange, 621, false},
      {C, FilteringPlatform, 5152, true},
      {C, Usb, 135, true},
      {C, OtherObjectAccess, 4700, false},
      {C, OtherObjectAccess, 560, false},
      {C, System, 518, true},
      {C, System, 4608, false},
  };
  for (const AreaCase &c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.area)) + " id " +
                 std::to_string(c.id) +
                 (c.scheme == C ? " classic" : " channel"));
    // A non-fatal check, so one wrong row does not hide the rows after it; the trace gives the
    // area as its enumerator's number.
    EXPECT_EQ(isEventInArea(c.scheme, c.area, c.id), c.expected);
  }
}

TEST(EventIdCategories, NamedCategoriesListTheirIdsInStoredOrder) {
  struct Expected {
    EventIdScheme scheme;
    // Category name and number of ids, in the order the function must return them.
    std::vector<std::pair<std::string, std::size_t>> counts;
  };
  // Classic has nine categories and Channel ten: Other_Object_Access_Events exists only in the
  // latter and comes last, so the positions before it agree in both schemes.
  const Expected expected[] = {
      {EventIdScheme::Channel,
       {{"Logon_Logoff", 37},
        {"File_Events", 11},
        {"Process_Events", 4},
        {"User_Right_Events", 5},
        {"User_Group_Management_Events", 48},
        {"Security_Policy_Events", 18},
        {"Reboot_Events", 2},
        {"Filtering_Events", 9},
        {"USB_Audit_Events", 21},
        {"Other_Object_Access_Events", 12}}},
      {EventIdScheme::Classic,
       {{"Logon_Logoff", 33},
        {"File_Events", 10},
        {"Process_Events", 4},
        {"User_Right_Events", 5},
        {"User_Group_Management_Events", 48},
        {"Security_Policy_Events", 15},
        {"Reboot_Events", 2},
        {"Filtering_Events", 14},
        {"USB_Audit_Events", 2}}},
  };
  for (const Expected &scheme : expected) {
    const auto categories = namedEventIdCategories(scheme.scheme);
    // Fatal on purpose: the loop indexes both lists with one counter, and the fixed positions 6
    // and 5 after it also rely on these sizes.
    ASSERT_EQ(categories.size(), scheme.counts.size());
    for (std::size_t i = 0; i < categories.size(); ++i) {
      SCOPED_TRACE(std::string(categories[i].name));
      EXPECT_EQ(categories[i].name, scheme.counts[i].first);
      EXPECT_EQ(categories[i].ids.size(), scheme.counts[i].second);
      // The text form is the ids joined in their stored order.
      std::string joined;
      for (std::int32_t id : categories[i].ids) {
        // The comma goes before each id but the first, so 4608 and 4609 give "4608,4609" with no
        // trailing separator.
        joined += (joined.empty() ? "" : ",") + std::to_string(id);
      }
      EXPECT_EQ(categories[i].idListText, joined);
    }
  }
  // Position 6 is Reboot_Events and position 5 below is Security_Policy_Events. Spelling the ids
  // out catches a swapped id, which the counts and the joined text alone would let through.
  EXPECT_EQ(namedEventIdCategories(EventIdScheme::Channel)[6].idListText,
            "4608,4609");
  EXPECT_EQ(namedEventIdCategories(EventIdScheme::Classic)[5].idListText,
            "516,517,608,609,610,611,612,613,614,615,616,617,618,620,643");
}

} // namespace

/*
 * Decides which audit area an event id falls in and supplies the named id lists, separately for
 * the classic and the channel scheme. Area tests run over inclusive ranges written inside two
 * switches, while the named categories are explicit arrays gathered in two tables. Neither is
 * derived from the other and they do not mirror each other: channel id 4800 is in Logon_Logoff but
 * in no channel area. A change to one may therefore need a matching change in the other. All data
 * is constant, so calls may come in any order.
 */
#include "VexloEventCollector/eventlog/event_id_categories.h"

#include <initializer_list>
#include <utility>

namespace {

// An inclusive range; a single id is a range of one.
struct IdRange {
  std::int32_t low;
  std::int32_t high;
};

// Tries the ranges one after another, so their order does not matter and overlaps do no harm. An
// empty list, or a range whose low exceeds its high, matches nothing.
bool inRanges(std::initializer_list<IdRange> ranges, std::int32_t id) {
  for (const IdRange &range : ranges) {
    if (id >= range.low && id <= range.high) {
      return true;
    }
  }
  return false;
}

// Areas are not exclusive: 565 answers true for both ObjectAccess and DirectoryServiceAccess, and
// 682 for both LogonLogoff and AccountLogon. A caller has to ask about each area it cares for
// instead of stopping at the first hit.
bool isClassicEvent(EventArea area, std::int32_t id) {
  switch (area) {
  case EventArea::PrivilegeUse:
    return inRanges({{576, 578}}, id);
  case EventArea::Process:
    return inRanges({{592, 595}, {848, 861}}, id);
  case EventArea::System:
    return inRanges({{512, 518}}, id);
  case EventArea::LogonLogoff:
    return inRanges({{528, 547}, {682, 683}}, id);
  case EventArea::AccountLogon:
    // 679 lies in the gap between the two ranges and is not an AccountLogon id.
    return inRanges({{672, 678}, {680, 683}}, id);
  case EventArea::AccountManagement:
    return inRanges({{624, 671}}, id);
  case EventArea::ObjectAccess:
    return inRanges({{560, 567}}, id);
  case EventArea::FilteringPlatform:
    return inRanges({{5152, 5159}, {5447, 5447}}, id);
  case EventArea::PolicyChange:
    return inRanges({{608, 620}, {768, 768}}, id);
  case EventArea::DirectoryServiceAccess:
    return id == 565;
  case EventArea::Usb:
    return inRanges({{134, 135}}, id);
  // No classic id belongs to this area; only kAnyEventId does, and isEventInArea answers that
  // before the switch is reached.
  case EventArea::OtherObjectAccess:
    return false;
  }
  // Every enumerator returns above, so this is reached only when an integer outside the
  // enumeration was cast to EventArea.
  return false;
}

// Same shape as the classic test, again with ids shared between areas: 4691 is in Process and in
// OtherObjectAccess, 4778 in LogonLogoff and in AccountLogon.
bool isChannelEvent(EventArea area, std::int32_t id) {
  switch (area) {
  case EventArea::PrivilegeUse:
    return inRanges({{4672, 4674}, {4604, 4605}}, id);
  case EventArea::Process:
    return inRanges({{4688, 4691}}, id);
  case EventArea::System:
    // 1102 and 104 lie far from the 4608 block, so each needs a range of its own.
    return inRanges({{4608, 4614}, {1102, 1102}, {104, 104}}, id);
  case EventArea::LogonLogoff:
    return inRanges({{4624, 4643}, {4777, 4778}}, id);
  case EventArea::AccountLogon:
    // Split in two to leave out 4775.
    return inRanges({{4768, 4774}, {4776, 4779}}, id);
  case EventArea::AccountManagement:
    return inRanges({{4720, 4767}}, id);
  case EventArea::ObjectAccess:
    return inRanges({{4656, 4663}, {4670, 4670}}, id);
  case EventArea::FilteringPlatform:
    return inRanges({{5152, 5159}, {5447, 5447}}, id);
  case EventArea::PolicyChange:
    return inRanges({{4704, 4716}, {4864, 4864}}, id);
  case EventArea::DirectoryServiceAccess:
    // This id is also inside the 4656 to 4663 range of ObjectAccess.
    return id == 4661;
  case EventArea::Usb:
    // The gaps count: 1005, 1007 and 2002 are not USB ids. Expanded, these ranges give exactly the
    // ids of kChannelUsbAuditEvents, so keep the two in step.
    return inRanges({{1003, 1004},
                     {1006, 1006},
                     {1008, 1008},
                     {2000, 2001},
                     {2003, 2006},
                     {2010, 2010},
                     {2100, 2102},
                     {2105, 2106},
                     {2900, 2901},
                     {4230, 4231},
                     {7036, 7036}},
                    id);
  case EventArea::OtherObjectAccess:
    // Covers the same twelve ids as kChannelOtherObjectAccessEvents, which stores them in another
    // order.
    return inRanges(
        {{4671, 4671}, {4691, 4691}, {4698, 4702}, {5148, 5149}, {5888, 5890}},
        id);
  }
  return false;
}

// The category table holds a span over this array, not a copy, which works because namespace-scope
// arrays live as long as the program. The same holds for the arrays below.
constexpr std::int32_t kChannelLogonLogoff[] = {
    4624, 4625, 4626, 4627, 4628, 4629, 4630, 4631, 4632, 4633,
    4634, 4635, 4636, 4637, 4638, 4639, 4640, 4641, 4642, 4643,
    4647, 4648, 4768, 4769, 4770, 4771, 4772, 4773, 4774, 4776,
    4777, 4778, 4779, 4800, 4801, 4802, 4803};
// 4690 and 4691 are also in kChannelProcessEvents, so one id can belong to several named
// categories.
constexpr std::int32_t kChannelFileEvents[] = {
    4656, 4657, 4658, 4659, 4660, 4661, 4662, 4663, 4670, 4690, 4691};
constexpr std::int32_t kChannelProcessEvents[] = {4688, 4689, 4690, 4691};
constexpr std::int32_t kChannelUserRightEvents[] = {4672, 4673, 4674, 4704,
                                                    4705};
constexpr std::int32_t kChannelUserGroupManagementEvents[] = {
    4720, 4721, 4722, 4723, 4724, 4725, 4726, 4727, 4728, 4729, 4730, 4731,
    4732, 4733, 4734, 4735, 4736, 4737, 4738, 4739, 4740, 4741, 4742, 4743,
    4744, 4745, 4746, 4747, 4748, 4749, 4750, 4751, 4752, 4753, 4754, 4755,
    4756, 4757, 4758, 4759, 4760, 4761, 4762, 4763, 4764, 4765, 4766, 4767};
// Not sorted: 1102 and 104 come last. The order is part of the data because the text in the
// category table repeats it, so do not sort this list or search it by halving.
constexpr std::int32_t kChannelSecurityPolicyEvents[] = {
    4612, 4613, 4704, 4705, 4706, 4707, 4708, 4709, 4710,
    4711, 4712, 4713, 4714, 4716, 4719, 4739, 1102, 104};
constexpr std::int32_t kChannelRebootEvents[] = {4608, 4609};
constexpr std::int32_t kChannelFilteringEvents[] = {
    5152, 5153, 5154, 5155, 5156, 5157, 5158, 5159, 5447};
constexpr std::int32_t kChannelUsbAuditEvents[] = {
    1003, 1004, 1006, 1008, 2000, 2001, 2003, 2004, 2005, 2006, 2010,
    2100, 2101, 2102, 2105, 2106, 2900, 2901, 4230, 4231, 7036};
// 5148 and 5149 stand before 4698, and the matching text has them in that same order.
constexpr std::int32_t kChannelOtherObjectAccessEvents[] = {
    4671, 4691, 5148, 5149, 4698, 4699, 4700, 4701, 4702, 5888, 5889, 5890};

// Each row ties a name to an array and to the same ids written as text. The span takes its length
// from the array, so a new id shows up there by itself, but the text must be edited by hand: same
// order, commas, no spaces. Nothing here checks that the two agree, and a mismatch would compile
// without complaint.
constexpr NamedEventIdCategory kChannelCategories[] = {
    {"Logon_Logoff", kChannelLogonLogoff,
     "4624,4625,4626,4627,4628,4629,4630,4631,4632,4633,4634,4635,4636,4637,"
     "4638,4639,4640,4641,4642,4643,4647,4648,4768,4769,4770,4771,4772,4773,"
     "4774,4776,4777,4778,4779,4800,4801,4802,4803"},
    {"File_Events", kChannelFileEvents,
     "4656,4657,4658,4659,4660,4661,4662,4663,4670,4690,4691"},
    {"Process_Events", kChannelProcessEvents, "4688,4689,4690,4691"},
    {"User_Right_Events", kChannelUserRightEvents, "4672,4673,4674,4704,4705"},
    {"User_Group_Management_Events", kChannelUserGroupManagementEvents,
     "4720,4721,4722,4723,4724,4725,4726,4727,4728,4729,4730,4731,4732,4733,"
     "4734,4735,4736,4737,4738,4739,4740,4741,4742,4743,4744,4745,4746,4747,"
     "4748,4749,4750,4751,4752,4753,4754,4755,4756,4757,4758,4759,4760,4761,"
     "4762,4763,4764,4765,4766,4767"},
    {"Security_Policy_Events", kChannelSecurityPolicyEvents,
     "4612,4613,4704,4705,4706,4707,4708,4709,4710,4711,4712,4713,4714,4716,"
     "4719,4739,1102,104"},
    {"Reboot_Events", kChannelRebootEvents, "4608,4609"},
    {"Filtering_Events", kChannelFilteringEvents,
     "5152,5153,5154,5155,5156,5157,5158,5159,5447"},
    {"USB_Audit_Events", kChannelUsbAuditEvents,
     "1003,1004,1006,1008,2000,2001,2003,2004,2005,2006,2010,2100,2101,2102,"
     "2105,2106,2900,2901,4230,4231,7036"},
    {"Other_Object_Access_Events", kChannelOtherObjectAccessEvents,
     "4671,4691,5148,5149,4698,4699,4700,4701,4702,5888,5889,5890"},
};

// Joins logon ids with the account-logon ids from 672 on. 551 and 552 are listed here although the
// LogonLogoff area ends its first range at 547.
constexpr std::int32_t kClassicLogonLogoff[] = {
    528, 529, 530, 531, 532, 533, 534, 535, 536, 537, 538,
    539, 540, 541, 542, 543, 544, 545, 546, 547, 551, 552,
    672, 673, 674, 675, 676, 677, 678, 680, 681, 682, 683};
// 594 and 595 are in the process list as well.
constexpr std::int32_t kClassicFileEvents[] = {560, 561, 562, 563, 564,
                                               565, 566, 567, 594, 595};
constexpr std::int32_t kClassicProcessEvents[] = {592, 593, 594, 595};
constexpr std::int32_t kClassicUserRightEvents[] = {576, 577, 578, 608, 609};
constexpr std::int32_t kClassicUserGroupManagementEvents[] = {
    624, 625, 626, 627, 628, 629, 630, 631, 632, 633, 634, 635,
    636, 637, 638, 639, 640, 641, 642, 643, 644, 645, 646, 647,
    648, 649, 650, 651, 652, 653, 654, 655, 656, 657, 658, 659,
    660, 661, 662, 663, 664, 665, 666, 667, 668, 669, 670, 671};
// Shares 608 and 609 with the user-right list and 643 with the user-group list.
constexpr std::int32_t kClassicSecurityPolicyEvents[] = {
    516, 517, 608, 609, 610, 611, 612, 613, 614, 615, 616, 617, 618, 620, 643};
constexpr std::int32_t kClassicRebootEvents[] = {512, 513};
constexpr std::int32_t kClassicFilteringEvents[] = {
    848, 849, 850, 851, 852, 853, 854, 855, 856, 857, 858, 859, 860, 861};
constexpr std::int32_t kClassicUsbAuditEvents[] = {134, 135};

// Follows the same row rules as the channel table. It has no Other_Object_Access_Events row, in
// line with the classic area test, which has no ids for that area.
constexpr NamedEventIdCategory kClassicCategories[] = {
    {"Logon_Logoff", kClassicLogonLogoff,
     "528,529,530,531,532,533,534,535,536,537,538,539,540,541,542,543,544,545,"
     "546,547,551,552,672,673,674,675,676,677,678,680,681,682,683"},
    {"File_Events", kClassicFileEvents,
     "560,561,562,563,564,565,566,567,594,595"},
    {"Process_Events", kClassicProcessEvents, "592,593,594,595"},
    {"User_Right_Events", kClassicUserRightEvents, "576,577,578,608,609"},
    {"User_Group_Management_Events", kClassicUserGroupManagementEvents,
     "624,625,626,627,628,629,630,631,632,633,634,635,636,637,638,639,640,641,"
     "642,643,644,645,646,647,648,649,650,651,652,653,654,655,656,657,658,659,"
     "660,661,662,663,664,665,666,667,668,669,670,671"},
    {"Security_Policy_Events", kClassicSecurityPolicyEvents,
     "516,517,608,609,610,611,612,613,614,615,616,617,618,620,643"},
    {"Reboot_Events", kClassicRebootEvents, "512,513"},
    {"Filtering_Events", kClassicFilteringEvents,
     "848,849,850,851,852,853,854,855,856,857,858,859,860,861"},
    {"USB_Audit_Events", kClassicUsbAuditEvents, "134,135"},
};
} // namespace

// The scheme decides the answer as much as the id does: 4625 in LogonLogoff is true for Channel
// and false for Classic.
bool isEventInArea(EventIdScheme scheme, EventArea area, std::int32_t id) {
  // Must come before the range tests: -99 lies in no range, so without this check an any-id
  // objective would belong to no area.
  if (id == kAnyEventId) {
    return true;
  }
  return scheme == EventIdScheme::Classic ? isClassicEvent(area, id)
                                          : isChannelEvent(area, id);
}

// The span points into static tables, so the caller may keep it for the life of the program and
// must not free anything. Its size differs by scheme, so take the count from the span.
std::span<const NamedEventIdCategory>
namedEventIdCategories(EventIdScheme scheme) {
  if (scheme == EventIdScheme::Classic) {
    return kClassicCategories;
  }
  return kChannelCategories;
}

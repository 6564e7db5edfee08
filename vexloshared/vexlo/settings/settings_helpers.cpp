/*
 * Formats numbered names, turns a version range into a tree and converts time points to seconds;
 * the functions do not depend on each other.
 */
#include "vexlo/settings/settings_helpers.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Vexlo {

std::string indexedKeyName(std::string_view prefix, std::uint32_t number, std::string_view suffix) {
  std::string name(prefix);
  name += std::to_string(number);
  name += suffix;
  return name;
}

boost::property_tree::ptree versionRangeToTree(const VersionRange& range) {
  boost::property_tree::ptree tree;
  for (const Version* version : {&range.first, &range.second}) {
    boost::property_tree::ptree item;
    item.put_value(version->toString());
    // The empty child name is what makes Boost's JSON writer print the children as an array.
    tree.push_back({"", item});
  }
  return tree;
}

// Half a second is dropped on either side of the epoch: -1500000 microseconds give -1.
std::int64_t toEpochSeconds(const boost::posix_time::ptime& time) {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  // Integer division truncates toward zero, as the conversion must.
  return (time - epoch).total_microseconds() / 1000000;
}

}  // namespace Vexlo

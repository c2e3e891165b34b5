#include "voxmerin/json/value.hpp"

#include <algorithm>

namespace voxmerin::json {

Object Object::from_members(std::vector<value_type> members) {
  const auto by_key = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  if (!std::is_sorted(members.begin(), members.end(), by_key)) {
    if (members.size() <= 32) {
      // Insertion sort: stable, and without the buffer stable_sort allocates.
      for (auto it = members.begin() + 1; it != members.end(); ++it) {
        if (!by_key(*it, *(it - 1))) continue;
        value_type moving = std::move(*it);
        auto hole = it;
        for (; hole != members.begin() && by_key(moving, *(hole - 1)); --hole) {
          *hole = std::move(*(hole - 1));
        }
        *hole = std::move(moving);
      }
    } else {
      std::stable_sort(members.begin(), members.end(), by_key);
    }
  }
  // Of equal keys (adjacent now, in their given order) the last one stays.
  auto out = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    const auto next = it + 1;
    if (next != members.end() && next->first == it->first) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members.erase(out, members.end());
  Object object;
  object.members_ = std::move(members);
  return object;
}

}  // namespace voxmerin::json

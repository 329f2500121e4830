#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dbupdate::feed {

// The decoded domain list, in feed order. Placeholder representation; the
// reader may replace it with a compact one as long as it keeps this interface.
class DomainFeed {
 public:
  std::size_t size() const { return domains_.size(); }
  std::string_view operator[](std::size_t index) const { return domains_[index]; }
  void push_back(std::string domain) { domains_.push_back(std::move(domain)); }

 private:
  std::vector<std::string> domains_;
};

}  // namespace dbupdate::feed

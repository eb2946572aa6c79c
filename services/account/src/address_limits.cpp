#include "address_limits.h"

#include <boost/asio/ip/address.hpp>

namespace harrowlin::account {

std::string address_limits::groupOf(const std::string& address) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec) return address;
    if (parsed.is_v4()) return parsed.to_string();
    const auto v6 = parsed.to_v6();
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool SignInLimit::allow(const std::string& address, int perMinute) {
    const auto now = Clock::now();
    std::string group = address_limits::groupOf(address);
    std::lock_guard lock(mutex_);
    auto found = windows_.find(group);
    if (found == windows_.end()) {
        while (!order_.empty() && windows_.size() >= maxGroups_) {
            windows_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(group);
        found = windows_.emplace(std::move(group), Window{now, 0, std::prev(order_.end())}).first;
    } else {
        order_.splice(order_.end(), order_, found->second.place);
    }
    auto& window = found->second;
    if (now - window.start >= std::chrono::minutes(1)) {
        window.start = now;
        window.count = 0;
    }
    return ++window.count <= perMinute;
}

ConnectionCount::Slot::~Slot() {
    if (count_) count_->release(group_);
}

std::unique_ptr<ConnectionCount::Slot> ConnectionCount::admit(const std::string& address) {
    std::string group = address_limits::groupOf(address);
    std::lock_guard lock(mutex_);
    if (total_ >= maxTotal_) return nullptr;
    auto& count = perGroup_[group];
    if (count >= maxPerGroup_) {
        if (count == 0) perGroup_.erase(group);
        return nullptr;
    }
    ++count;
    ++total_;
    return std::make_unique<Slot>(shared_from_this(), std::move(group));
}

void ConnectionCount::release(const std::string& group) {
    std::lock_guard lock(mutex_);
    --total_;
    if (const auto found = perGroup_.find(group); found != perGroup_.end() && --found->second == 0)
        perGroup_.erase(found);
}

}  // namespace harrowlin::account

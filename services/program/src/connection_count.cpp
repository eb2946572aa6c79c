/*
 * Counts open connections against a limit for all of them and a limit per group, where groupOf
 * turns an address into its group key. admit checks both limits under one mutex and returns a Slot
 * that holds a shared_ptr back to the count, so the count lives as long as any slot does. A slot's
 * destructor calls release, which erases a group's entry once it reaches zero. admit needs the
 * count to be owned by a shared_ptr.
 */
#include "harrowlin/program/connection_count.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace harrowlin::program {

std::string connection_count::groupOf(const std::string& address) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec) return address;
    if (parsed.is_v4()) return parsed.to_string();
    const auto v6 = parsed.to_v6();
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    auto bytes = v6.to_bytes();
    // Only the first 8 bytes, the /64 network, are kept: "2001:db8::1" becomes "2001:db8::/64".
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

ConnectionCount::Slot::~Slot() {
    // A moved-from slot holds a null count and releases nothing.
    if (count_) count_->release(group_);
}

std::unique_ptr<ConnectionCount::Slot> ConnectionCount::admit(const std::string& address) {
    std::string group = connection_count::groupOf(address);
    std::lock_guard lock(mutex_);
    if (total_ >= maxTotal_) return nullptr;
    auto& count = perGroup_[group];
    if (count >= maxPerGroup_) {
        // operator[] has just inserted a zero entry; erasing it keeps a per-group limit of 0 from
        // leaving empty groups behind.
        if (count == 0) perGroup_.erase(group);
        return nullptr;
    }
    ++count;
    ++total_;
    return std::make_unique<Slot>(shared_from_this(), std::move(group));
}

std::size_t ConnectionCount::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void ConnectionCount::release(const std::string& group) {
    std::lock_guard lock(mutex_);
    --total_;
    if (const auto found = perGroup_.find(group); found != perGroup_.end() && --found->second == 0)
        perGroup_.erase(found);
}

}  // namespace harrowlin::program

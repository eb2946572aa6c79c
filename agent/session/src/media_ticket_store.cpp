/*
 * Issues single-use hex tickets made from 32 random bytes and redeems each one until it expires.
 * Every operation first prunes expired entries under the mutex, so counts and lookups see only
 * live tickets.
 */
#include "harrowlin/session/media_ticket_store.h"

#include <utility>

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/pairing_secret.h"

namespace harrowlin::agent {

namespace {
constexpr std::size_t kTicketByteCount = 32;
}

MediaTicketStore::MediaTicketStore(std::chrono::duration<double> ttl, Clock clock)
    : ttl_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(ttl)),
      clock_(std::move(clock)) {}

std::string MediaTicketStore::issue() {
    std::string ticket = protocol::hexString(protocol::AuthCrypto::randomNonce(kTicketByteCount));
    std::lock_guard lock(mutex_);
    pruneLocked(clock_());
    expiries_[ticket] = clock_() + ttl_;
    return ticket;
}

bool MediaTicketStore::consume(const std::string& token) {
    std::lock_guard lock(mutex_);
    pruneLocked(clock_());
    auto it = expiries_.find(token);
    if (it == expiries_.end()) return false;
    // A second reading: the ticket may have expired since the prune. It then stays until the
    // next prune.
    if (!(it->second > clock_())) return false;
    expiries_.erase(it);
    return true;
}

std::size_t MediaTicketStore::count() {
    std::lock_guard lock(mutex_);
    pruneLocked(clock_());
    return expiries_.size();
}

void MediaTicketStore::pruneLocked(TimePoint now) {
    // Expiry is exclusive: a ticket issued at t with a ttl of 30s is gone at exactly t+30s.
    std::erase_if(expiries_, [now](const auto& entry) { return !(entry.second > now); });
}

}  // namespace harrowlin::agent

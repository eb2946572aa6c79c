/*
 * Reports how many bytes wait in a Linux TCP socket's send queue, giving 0 for a closed socket or
 * a failed query.
 */
#include "harrowlin/net/unsent_bytes.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace harrowlin::net {

std::size_t unsentBytes(boost::asio::ip::tcp::socket& socket) {
    if (!socket.is_open()) return 0;
    int bytes = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
    return static_cast<std::size_t>(bytes);
}

}  // namespace harrowlin::net

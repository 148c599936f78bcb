/*
 * Opens a group of listening sockets, one for each executor, that share one kernel socket, and
 * wraps raw connection descriptors as Asio sockets. listen_on sets up, binds and listens on the
 * first socket only, then gives every further executor a duplicate of its descriptor, so all of
 * them accept from the same queue. adopt_connection is the step after an accept: it binds a
 * descriptor to its home executor.
 */
#include "web/detail/listening.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <fcntl.h>

namespace tovek::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

ListeningSocket::ListeningSocket(const asio::any_io_executor& ex)
    : asio::basic_socket<tcp>(ex),
      reactor_(&asio::use_service<asio::detail::reactor>(asio::query(ex, asio::execution::context))) {}

// Sets `ec` only on failure, so the caller passes one that is clear.
void ListeningSocket::listen(error_code& ec) {
  if (::listen(native_handle(), asio::socket_base::max_listen_connections) != 0)
    ec.assign(errno, boost::system::system_category());
}

Expected<std::vector<std::unique_ptr<ListeningSocket>>, error_code> listen_on(
    const tcp::endpoint& at, std::span<const asio::any_io_executor> executors) {
  std::vector<std::unique_ptr<ListeningSocket>> group;
  error_code ec;
  // Closes with an error code of its own, so that `ec` still holds the cause.
  auto failed = [&] {
    error_code ignored;
    for (auto& s : group) s->close(ignored);
    return make_unexpected(ec);
  };
  if (executors.empty()) {
    ec = asio::error::invalid_argument;
    return failed();
  }
  group.push_back(std::make_unique<ListeningSocket>(executors.front()));
  ListeningSocket& first = *group.front();
  first.open(at.protocol(), ec);
  if (!ec) first.set_option(asio::socket_base::reuse_address(true), ec);
  // Has to precede bind; a socket bound to :: then takes IPv4 peers as well.
  if (!ec && at.address().is_v6()) first.set_option(asio::ip::v6_only(false), ec);
  // Accepted connections inherit it: none needs a call of its own.
  if (!ec) first.set_option(tcp::no_delay(true), ec);
  if (!ec) first.non_blocking(true, ec);
  if (!ec) first.bind(at, ec);
  if (!ec) first.listen(ec);
  if (ec) return failed();
  for (const asio::any_io_executor& ex : executors.subspan(1)) {
    group.push_back(std::make_unique<ListeningSocket>(ex));
    const int fd = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      return failed();
    }
    group.back()->assign(at.protocol(), fd, ec);
    // A failed assign has not taken the descriptor, so closing the group would leave it open.
    if (ec) {
      ::close(fd);
      return failed();
    }
    // Duplicates share the kernel's non-blocking flag, but each Asio object keeps its own record
    // of it.
    group.back()->non_blocking(true, ec);
    if (ec) return failed();
  }
  return group;
}

tcp::socket adopt_connection(const asio::any_io_executor& home, const tcp& protocol, int fd, error_code& ec) {
  // The state Asio keeps beside the descriptor, which only a socket class itself may touch.
  struct Adopted : tcp::socket {
    using tcp::socket::basic_stream_socket;
    // Needs a descriptor that is non-blocking already and has no duplicate: Asio then skips the
    // call that would set the mode, and on close leaves it to the kernel to drop the descriptor
    // from the reactor.
    void mark() {
      namespace ops = asio::detail::socket_ops;
      auto& impl = impl_.get_implementation();
      impl.state_ = static_cast<ops::state_type>((impl.state_ & ~ops::possible_dup) | ops::user_set_non_blocking |
                                                 ops::internal_non_blocking);
    }
  };
  Adopted socket(home);
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return tcp::socket(home);
  }
  socket.mark();
  return tcp::socket(std::move(socket));
}

}  // namespace tovek::web

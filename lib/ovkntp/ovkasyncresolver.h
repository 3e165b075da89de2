// A host-name lookup waited for on one io_context: the context waits on the lookup's descriptor, and on a
// timer for the moments the lookup asks to be looked at again (its bound, a queue that may move on), and the
// lookup lives only while its owner holds it, so a cancel, a Stop or the program's exit drops it at once and
// never waits for a name server that does not answer (the C library's own lookup ends alone, later).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ovkresolver/ovkresolver.h"

namespace ovkcppnet {

class ovkasyncresolver : public std::enable_shared_from_this<ovkasyncresolver> {
  public:
    using endpoint_list = std::vector<boost::asio::ip::tcp::endpoint>;
    // The addresses found (IPv4 ones first), or none and the reason; in_time false when the reason is that
    // no answer came within the lookup's bound.
    using handler =
        std::function<void(const endpoint_list& endpoints, const std::string& error, bool in_time)>;

    // Starts looking host up (the families this machine has addresses of) for port; done runs on ioc once,
    // never inside this call. The pending wait holds no reference: the last owner's release abandons the
    // lookup and done never runs. The I/O thread of ioc (or a thread that owns ioc while it does not run),
    // for this and the release.
    static std::shared_ptr<ovkasyncresolver> start(boost::asio::io_context& ioc, const std::string& host,
                                                   std::uint16_t port, handler done);
    ~ovkasyncresolver();
    // The rule start and the release check.
    static constexpr const char* owner_rule = "on the I/O thread of the lookup's context";
    ovkasyncresolver(const ovkasyncresolver&) = delete;
    ovkasyncresolver& operator=(const ovkasyncresolver&) = delete;

  private:
    ovkasyncresolver(boost::asio::io_context& ioc, const std::string& host, std::uint16_t port, handler done);
    // Hands the lookup's descriptor to the context and waits on it.
    void _wait();
    void _await();
    void _on_ready(const boost::system::error_code& ec);
    // Looks at the lookup again by the moment it asks for.
    void _arm_timer();
    void _on_timer(const boost::system::error_code& ec);
    // _finish after the context's other work; not once the owner has let go.
    void _post_finish();
    void _finish();

    boost::asio::io_context& m_ioc;
    ovkcppbase::ovkresolver m_lookup;
    // The lookup's descriptor as the context waits on it; the lookup closes it, the context only lets go.
    boost::asio::posix::stream_descriptor m_wake;
    boost::asio::steady_timer m_timer;
    handler m_done;
    // The context could not take the descriptor: the lookup cannot be waited for.
    std::string m_broken;
};

}  // namespace ovkcppnet

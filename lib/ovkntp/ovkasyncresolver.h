// A host-name lookup run on one io_context: the context waits on the lookup's descriptors and its own
// time-outs, and the lookup lives only while its owner holds it, so a cancel, a Stop or the program's exit
// drops it at once and never waits for a name server that does not answer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ovkresolver/ovkresolver.h"

namespace ovkcppnet {

class ovkasyncresolver : public std::enable_shared_from_this<ovkasyncresolver> {
  public:
    using endpoint_list = std::vector<boost::asio::ip::tcp::endpoint>;
    // The addresses found (IPv4 ones first), or none and the reason.
    using handler = std::function<void(const endpoint_list& endpoints, const std::string& error)>;

    // Starts looking host up (IPv4 and IPv6) for port; done runs on ioc once, never inside this call. The
    // pending waits hold no reference: the last owner's release abandons the lookup and done never runs.
    // The I/O thread of ioc (or a thread that owns ioc while it does not run), for this and the release.
    static std::shared_ptr<ovkasyncresolver> start(boost::asio::io_context& ioc, const std::string& host,
                                                   std::uint16_t port, handler done);
    ~ovkasyncresolver();
    ovkasyncresolver(const ovkasyncresolver&) = delete;
    ovkasyncresolver& operator=(const ovkasyncresolver&) = delete;

  private:
    struct _watched {
        std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
        std::uint64_t generation = 0;
        bool reading = false;
        bool writing = false;
    };

    ovkasyncresolver(boost::asio::io_context& ioc, handler done);
    void _watch(int fd, bool readable, bool writable);
    void _release(_watched& w);
    // Hands every descriptor that is ready now to the lookup, then finishes or waits again.
    void _service();
    // _service after the context's other work; not once the owner has let go.
    void _post_service();
    void _do_wait(int fd, _watched& w, short events);
    void _on_ready(int fd, std::uint64_t generation, bool read);
    void _do_timer();
    void _on_timer(const boost::system::error_code& ec);
    void _finish();

    boost::asio::io_context& m_ioc;
    boost::asio::steady_timer m_timer;
    std::map<int, _watched> m_watched;
    std::uint64_t m_next_generation = 0;
    std::unique_ptr<ovkcppbase::ovkresolver> m_lookup;
    handler m_done;
    // A descriptor the context could not take: the lookup cannot go on.
    bool m_broken = false;
};

}  // namespace ovkcppnet

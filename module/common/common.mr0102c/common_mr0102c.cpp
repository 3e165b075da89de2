// The HTTP download module.
#include "common/common.mr0102c/common_mr0102c.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/beast/http/field.hpp>
#include <cerrno>
#include <cstdio>
#include <new>
#include <random>

#include "common/util/http_get_request.h"
#include "common/util/http_request_steps.h"
#include "ovkbtpnone/ovkbtp.h"
#include "ovkdbglog/ovkdbglog.h"
#include "ovkenv/ovkenv.h"
#include "ovkmd/ovkmd.h"
#include "ovknetsrv/ovknetsrv.h"
#include "ovkntp/ovkntp.h"
#include "ovkntphttp/ovkntphttp.h"
#include "ovksession/ovksession.h"
#include "ovksockhttp/ovksockhttp.h"
#include "ovkstring/ovkstring.h"
#include "platform/linux_process.h"
#include "platform/rule_assert.h"

namespace ovkproduct {

using ovkcppnet::ovksession;
using ovkcppnet::ovksockhttp;

namespace {

// Downloads one URL into "downloads/": process() runs the session's events through a four-step
// table (send the GET, receive the head, act on the head, finish the body), with a TLS handshake
// first when the connect is over TLS. A 200 body streams into a randomly named temporary file, and
// only the complete body is renamed to the URL's file name. m_temp_path ties the steps to
// release(): while it is set, a download that ends early has its partial file unlinked. A
// redirection is handed to a child session of the same route, whose close callback copies its file
// path or its error back to this session.
constexpr const char* downloads_dir = "downloads/";
// Reserved on the socket's response buffer before the body is read, so each receive can take up to
// 256 KiB.
constexpr std::size_t read_buffer_size = 256 * 1024;

ovksockhttp::file_response_parser_type& file_parser(ovksession* session) {
    return static_cast<ovksockhttp*>(session->sock())->response_file_body();
}

std::string errno_text(int err) {
    return ovkplatform::linux_process::errno_text(err);
}

// A path in downloads/ as a message shows it: a long name shortened.
std::string shown_path(const std::string& path) {
    // The limit adds the length of "downloads/" (10) to the URL's own limit, so the prefix does
    // not use up the room left for the name.
    return ovkcppbase::ovkstring::shortened(path, std::string(downloads_dir).size() + http_url::shown_limit);
}

std::string cannot_write(const std::string& path, int err) {
    return "cannot write '" + shown_path(path) + "': " + errno_text(err);
}

// Redirections that led to this session: its ancestors of the same route.
unsigned redirection_depth(const ovksession* session) {
    // Counts ancestors only while they share this session's route. For example, a parent and
    // grandparent with this bsid and a great-grandparent without it give 2, so a download started
    // from another module's session counts from zero.
    unsigned depth = 0;
    for (const ovksession* p = session->parent_session; p != nullptr && p->bsid == session->bsid;
         p = p->parent_session) {
        ++depth;
    }
    return depth;
}

}  // namespace

ovkcppnet::ovkmodule* common_mr0102c_create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                            const std::string& text2, const std::string& note,
                                            const std::string& text4) {
    // nothrow makes a failed allocation return null instead of throwing.
    return new (std::nothrow) common_mr0102c(btp, bsid, text2, note, text4);
}

common_mr0102c::common_mr0102c(ovkcppnet::ovkbtp* btp, const std::string& bsid, const std::string& text2,
                               const std::string& note, const std::string& text4)
    : ovkcppnet::ovkmodule(btp, bsid, text2, note, text4) {}

common_mr0102c::~common_mr0102c() = default;

void common_mr0102c::release(ovksession*) {
    // After a completed download _keep_file has cleared m_temp_path, so only an unfinished body's
    // file is removed here.
    _remove_temp_file();
}

int common_mr0102c::process(ovksession* session) {
    OVK_ASSERT_RULE(session->held_here(), ovkcppnet::ovksession::held_rule);
    // Over TLS the verified handshake comes first; its event returns to the first step.
    const bool tls = static_cast<ovksockhttp*>(session->sock())->is_ssl == 1;
    // Only on the connect event before any step has run. The handshake's later event is not a
    // connect, so it skips this branch and enters the table at its first step.
    if (m_progress.handled() == 0 && tls && session->na == ovkcppnet::naNetworkActionWithConnect) {
        return _start_handshake(session);
    }
    using steps = http_request_steps;
    static constexpr std::array<steps::step<common_mr0102c>, 4> table{{
        {&common_mr0102c::_send_download_request, "this->_send_download_request failed",
         "cannot send the request"},
        {&common_mr0102c::_recv_download_response, "this->_recv_download_response failed",
         "cannot read the answer"},
        {&common_mr0102c::_recv_download_head, "this->_recv_download_head failed",
         "cannot read the answer's body"},
        {&common_mr0102c::_recv_download_completed, "this->_recv_download_completed failed",
         "cannot finish the download"},
    }};
    // The table's order is the order of the session's events. Each entry carries a log text and
    // the message the session is given when that step fails.
    return steps::run(*this, session, m_progress, table, "unknown");
}

int common_mr0102c::_start_handshake(ovksession* session) {
    if (btp()->ntp()->async_handshake(session) != 0) {
        OVK_LOG("this->btp()->ntp()->async_handshake failed");
        session->set_error(-1, "cannot start the TLS handshake");
        return -1;
    }
    return 0;
}

int common_mr0102c::_send_download_request(ovksession* session) {
    std::string error;
    // The parser's own error text becomes the session's error, so the caller learns why the URL
    // was refused.
    if (m_url.parse(session->request_target, error) != 0) {
        OVK_LOG("invalid download url '%s'", http_url::shown(session->request_target).c_str());
        session->set_error(-1, error);
        return -1;
    }
    // Set before the head is packaged, so the answer is parsed into the file-body parser that
    // file_parser() returns in the later steps.
    static_cast<ovksockhttp*>(session->sock())->is_file_body = true;
    if (btp()->packaging_head(session, session->bsid) != 0) {
        OVK_LOG("this->btp()->packaging_head failed");
        return -1;
    }
    const std::string request = http_get_request::text(m_url.host_field(), m_url.target());
    // An empty text means no request could be formed from this host and target.
    if (request.empty()) {
        OVK_LOG("invalid request target in '%s'", m_url.log_text().c_str());
        session->set_error(-1, "invalid request target in '" + m_url.log_text() + "'");
        return -1;
    }
    return http_request_steps::send(btp(), session, request, "this->btp()->async_send_buf failed");
}

int common_mr0102c::_recv_download_response(ovksession* session) {
    if (btp()->async_recv_head(session) != 0) {
        OVK_LOG("this->btp()->async_recv_head failed");
        return -1;
    }
    return 0;
}

int common_mr0102c::_recv_download_head(ovksession* session) {
    const auto& parser = file_parser(session);
    // Checked before the file name, so a redirection's body is never written. This session reads
    // no more, and the child session carries the download on.
    if (ovkcppnet::ovkntphttp::is_redirection(parser.get().result_int())) return _follow_location(session);
    // A body that could not be kept is never read: the connection closes with the failure.
    if (_check_file_name(session) != 0) return -1;
    if (_open_temp_file(session) != 0) {
        OVK_LOG("this->_open_temp_file failed");
        return -1;
    }
    // The parser can already be done, for example with Content-Length 0 or a body that arrived
    // with the head. The file is then finished without another receive.
    if (parser.is_done()) return _recv_download_completed(session);
    // The body streams into the file in large reads: a fresh read buffer would ask the socket for 512 bytes
    // at a time.
    static_cast<ovksockhttp*>(session->sock())->response_buffer().reserve(read_buffer_size);
    if (btp()->async_recv_body(session) != 0) {
        OVK_LOG("this->btp()->async_recv_body failed");
        return -1;
    }
    return 0;
}

int common_mr0102c::_check_file_name(ovksession* session) {
    const std::string name = m_url.file_name();
    // "." and ".." are refused because "downloads/." and "downloads/.." name directories, not a
    // file.
    if (name.empty() || name == "." || name == "..") {
        OVK_LOG("no file name in '%s'", m_url.log_text().c_str());
        session->set_error(-1, "no file name in '" + m_url.log_text() + "'");
        return -1;
    }
    // The file system's own verdict on the name (too long a component or path) and what stands there: a
    // file is replaced, a directory would refuse the rename.
    const std::string path = downloads_dir + name;
    struct stat st {};
    int err = 0;
    // lstat does not follow a symbolic link, so a link at the final name is not reported as a
    // directory. rename later replaces the link itself.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) err = EISDIR;
    } else if (errno != ENOENT) {
        err = errno;
    }
    if (err == 0) return 0;
    OVK_LOG("cannot keep the body as '%s' <%d: %s>", shown_path(path).c_str(), err, errno_text(err).c_str());
    session->set_error(-1, cannot_write(path, err));
    return -1;
}

int common_mr0102c::_open_temp_file(ovksession* session) {
    // Never the final name: a file of that name stays untouched until the whole body has arrived.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    int fd = -1;
    std::string path;
    // At most 16 names are tried, and only EEXIST leads to another try. O_EXCL guarantees a new
    // file, and O_NOFOLLOW refuses a symbolic link at the chosen name.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof(name), ".zandrel-%016llx.part", static_cast<unsigned long long>(random()));
        path = std::string(downloads_dir) + name;
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        // errno is saved at once because the logging calls below may change it.
        const int err = errno;
        OVK_LOG(
            "((ovksockhttp *)session->sock())->response_file_body().get().body().open '%s' failed <%d: %s>",
            path.c_str(), err, errno_text(err).c_str());
        session->set_error(-1,
                           "cannot create a file in " + std::string(downloads_dir) + ": " + errno_text(err));
        return -1;
    }
    // The path is recorded before the body is reset, so release() removes the file even if the
    // reset below fails.
    m_temp_path = path;
    ovkcppnet::ovkbodyfile file;
    file.adopt(fd, path);
    boost::system::error_code ec;
    file_parser(session).get().body().reset(std::move(file), ec);
    if (ec) {
        OVK_LOG("response_file_body().get().body().reset '%s' failed <%d: %s>", path.c_str(), ec.value(),
                ec.message().c_str());
        session->set_error(-1, ec.message());
        return -1;
    }
    return 0;
}

int common_mr0102c::_recv_download_completed(ovksession* session) {
    auto& parser = file_parser(session);
    boost::system::error_code ec;
    // The file is closed before the rename, so the name only ever appears on a finished file.
    parser.get().body().file().close(ec);
    if (ec) {
        OVK_LOG(
            "((ovksockhttp *)session->sock())->response_file_body().get().body().file().close '%s' failed "
            "<%d: "
            "%s>",
            m_temp_path.c_str(), ec.value(), ec.message().c_str());
        session->set_error(-1, ec.message());
        return -1;
    }
    return _keep_file(session);
}

int common_mr0102c::_keep_file(ovksession* session) {
    const std::string path = downloads_dir + m_url.file_name();
    // Both names are in "downloads/", so rename replaces any existing file of the final name in
    // one step.
    if (::rename(m_temp_path.c_str(), path.c_str()) != 0) {
        const int err = errno;
        OVK_LOG("rename '%s' to '%s' failed <%d: %s>", m_temp_path.c_str(), shown_path(path).c_str(), err,
                errno_text(err).c_str());
        session->set_error(-1, cannot_write(path, err));
        return -1;
    }
    // Clearing the path means release() removes nothing, because the body now lives under its
    // final name.
    m_temp_path.clear();
    // On success request_target becomes "downloads/NAME", which the caller's close callback reads.
    session->request_target = path;
    return 0;
}

int common_mr0102c::_follow_location(ovksession* session) {
    const std::string location(file_parser(session).get()[boost::beast::http::field::location]);
    // With max_redirections at 10, a session that already has ten same-route ancestors fails, so a
    // chain of at most ten redirections is followed.
    if (redirection_depth(session) >= max_redirections) {
        OVK_LOG("more than %u redirections at '%s'", max_redirections, m_url.log_text().c_str());
        session->set_error(-1, "more than " + std::to_string(max_redirections) + " redirections");
        return -1;
    }
    http_url next;
    std::string error;
    // A relative Location is resolved against this session's URL. An empty Location gets its own
    // message.
    if (location.empty() || m_url.resolve(location, next, error) != 0) {
        OVK_LOG("invalid Location '%s' from '%s'", http_url::shown(location).c_str(),
                m_url.log_text().c_str());
        session->set_error(-1, location.empty() ? "a redirection without Location" : error);
        return -1;
    }
    // The child keeps this bsid, so it runs this module again and counts toward
    // redirection_depth(). This session is passed as the child's parent.
    ovksession* subse = ovkcppnet::ovknetsrv::create_async_request(
        next.host(), next.port(), ovkcppbase::ovkenv::get_string("nsid.mng.http"), session->bsid,
        next.tls() ? 1 : 0, next.text(), session, true, true, {}, &common_mr0102c::_http_location_callback);
    if (subse == nullptr) {
        OVK_LOG("ovknetsrv::create_async_request failed");
        session->set_error(-1, "cannot request '" + next.log_text() + "'");
        return -1;
    }
    return 0;
}

void common_mr0102c::_remove_temp_file() {
    // The path is empty when no file was opened or the body was already renamed.
    if (m_temp_path.empty()) return;
    ::unlink(m_temp_path.c_str());
    m_temp_path.clear();
}

void common_mr0102c::_http_location_callback(ovksession* session, ovksession* subse) {
    // A failed child passes its error message up to this session with code -1.
    if (subse->errcode.load() != 0) {
        const std::string err = subse->errstr();
        OVK_LOG("subse %p failed <%d: %s>", static_cast<void*>(subse), subse->errcode.load(), err.c_str());
        session->set_error(-1, err);
        return;
    }
    // The child's file path becomes this session's result, and each level of a redirection chain
    // hands it up in turn.
    session->request_target = subse->request_target;
}

}  // namespace ovkproduct

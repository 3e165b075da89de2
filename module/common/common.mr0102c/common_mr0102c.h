// The HTTP download module: one GET of a full http or https URL on an outgoing session of the HTTP
// client service, its 200 body streamed into "downloads/<last path segment>" under the current directory,
// following up to 10 redirections.
#pragma once

#include <string>

#include "common/util/http_request_steps.h"
#include "common/util/http_url.h"
#include "ovkmd/ovkmodule.h"

namespace ovkcppnet {
class ovkbtp;
class ovksession;
}  // namespace ovkcppnet

namespace ovkproduct {

// How a caller uses it: create_async_request(host, port, "nsid.mng.http", "0x01-0x02-c", 1 for https else 0,
// the full URL, ...). The directory "downloads" must exist. In the close callback errcode 0 means the
// file is complete and request_target names it ("downloads/NAME"); otherwise errcode and errstr say
// what failed, and no file was left behind.
class common_mr0102c : public ovkcppnet::ovkmodule {
  public:
    // The longest chain of redirections followed; one more fails the download.
    static constexpr unsigned max_redirections = 10;

    common_mr0102c(ovkcppnet::ovkbtp* btp, const std::string& bsid, const std::string& text2,
                   const std::string& note, const std::string& text4);
    ~common_mr0102c() override;

    // One event of the session, by its step: 1 connect (and, over TLS, the handshake), 2 request sent,
    // 3 the answer's head (a 200 or a redirection: 301, 302, 303, 307, 308), 4 the whole 200 body is in the
    // file. The thread that holds the session.
    int process(ovkcppnet::ovksession* session) override;
    // Removes the partial file of a download that did not complete.
    void release(ovkcppnet::ovksession* session) override;
    // Waits for nothing but short local file calls (create, rename, remove of the body's file).
    bool never_blocks() const override { return true; }

  private:
    int _start_handshake(ovkcppnet::ovksession* session);
    int _send_download_request(ovkcppnet::ovksession* session);
    int _recv_download_response(ovkcppnet::ovksession* session);
    // After the head: follows a redirection, or reads a 200 body into a new temporary file once its final
    // name is known to be usable.
    int _recv_download_head(ovkcppnet::ovksession* session);
    int _recv_download_completed(ovkcppnet::ovksession* session);
    // Fails, before any of the body is read, a download whose file could not be given its name: the URL
    // names no file, the file system refuses the name, or a directory stands there.
    int _check_file_name(ovkcppnet::ovksession* session);
    // Opens a new temporary file in "downloads" as the body's file.
    int _open_temp_file(ovkcppnet::ovksession* session);
    // Gives the complete body its final name.
    int _keep_file(ovkcppnet::ovksession* session);
    // Asks for the Location of a redirection (301, 302, 303, 307 or 308) through a child session.
    int _follow_location(ovkcppnet::ovksession* session);
    void _remove_temp_file();
    // The close callback of the redirected request: its failure or its file becomes this session's. Uses
    // no module state, so it is safe whenever the dispatcher runs it.
    static void _http_location_callback(ovkcppnet::ovksession* session, ovkcppnet::ovksession* subse);

    // The URL this session asks for.
    http_url m_url;
    // The body's file while it is not complete; empty once it is named or removed.
    std::string m_temp_path;
    http_request_steps::progress m_progress;
};

// Factory registered for route "0x01-0x02-c"; null when memory is short.
ovkcppnet::ovkmodule* common_mr0102c_create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                            const std::string& text2, const std::string& note,
                                            const std::string& text4);

}  // namespace ovkproduct

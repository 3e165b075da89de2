// Small modules that the framework tests register with their test services.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ovkbtpnone/ovkbtp.h"
#include "ovkmd/ovkmodule.h"
#include "ovksession/ovksession.h"

namespace nettest {

// Echoes every received byte back; starts receiving on accept and on connect.
class echo_module : public ovkcppnet::ovkmodule {
  public:
    using ovkcppnet::ovkmodule::ovkmodule;
    int process(ovkcppnet::ovksession* session) override;
    void release(ovkcppnet::ovksession* session) override;
    static ovkcppnet::ovkmodule* create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                        const std::string& t2, const std::string& note,
                                        const std::string& t4);
    // Pool indexes of the sessions that reached the module's accept step, in order.
    static std::vector<std::uint32_t> accepted_indexes();
    static std::atomic<int> released;
};

// Does nothing with its events (a session that only connects, or is only made); counts the modules made.
class idle_module : public ovkcppnet::ovkmodule {
  public:
    using ovkcppnet::ovkmodule::ovkmodule;
    int process(ovkcppnet::ovksession*) override { return 0; }
    void release(ovkcppnet::ovksession*) override {}
    static ovkcppnet::ovkmodule* create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                        const std::string& t2, const std::string& note,
                                        const std::string& t4);
    static std::atomic<int> made;
};

// Sends its own route id first, then echoes.
class tag_module : public echo_module {
  public:
    using echo_module::echo_module;
    int process(ovkcppnet::ovksession* session) override;
    static ovkcppnet::ovkmodule* create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                        const std::string& t2, const std::string& note,
                                        const std::string& t4);
};

// Echoes, and passes the client's end of stream on: after the client's half-close it still delivers what
// it received, then closes its own sending side.
class half_close_module : public echo_module {
  public:
    using echo_module::echo_module;
    int process(ovkcppnet::ovksession* session) override;
    static ovkcppnet::ovkmodule* create(ovkcppnet::ovkbtp* btp, const std::string& bsid,
                                        const std::string& t2, const std::string& note,
                                        const std::string& t4);

  private:
    bool m_eof = false;
};

}  // namespace nettest

// The base class of the per-session modules: the dispatcher makes one for a session from the factory of
// its route id and calls process for every event of the session that the handlers pass on, on a worker,
// or on the session's own I/O thread for a module that never blocks.
#pragma once

#include <string>

namespace ovkcppnet {

class ovkbtp;
class ovksession;

class ovkmodule {
  public:
    // The four texts the factory received: route id, an empty text, the module note, an empty text.
    // text2 and text4 are unread: kept because the factory's signature carries them.
    ovkmodule(ovkbtp* btp, const std::string& bsid, const std::string& text2, const std::string& note,
              const std::string& text4);
    virtual ~ovkmodule();
    ovkmodule(const ovkmodule&) = delete;
    ovkmodule& operator=(const ovkmodule&) = delete;

    // One dispatched event of the session (its na tells which); 0 = success, nonzero = failure.
    virtual int process(ovksession* session) = 0;
    // Called with the session just before the dispatcher deletes the module.
    virtual void release(ovksession* session) = 0;
    // True for a module whose process and release never wait (no blocking call, no sleep, no database
    // object, name resolution only through the transport's asynchronous connect): its session's events
    // then run on the I/O thread of the session's socket instead of waking a worker.
    virtual bool never_blocks() const { return false; }

    ovkbtp* btp() const { return m_btp; }
    const std::string& bsid() const { return m_bsid; }
    const std::string& text2() const { return m_text2; }
    const std::string& note() const { return m_note; }
    const std::string& text4() const { return m_text4; }

  private:
    ovkbtp* m_btp;
    std::string m_bsid;
    std::string m_text2;
    std::string m_note;
    std::string m_text4;
};

}  // namespace ovkcppnet

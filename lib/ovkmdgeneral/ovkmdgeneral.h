// The general dispatcher handlers: turn network events into framing steps and module calls.
#pragma once

#include <string>

#include "ovkmd/ovkmd.h"

namespace ovkcppnet {

class ovkmdgeneral : public ovkmd {
  public:
    ovkmdgeneral();
    // Stops the workers first: they call this object's handlers.
    ~ovkmdgeneral() override;

    void onconnect(ovksession* session) override;
    void onaccept(ovksession* session) override;
    void onsend(ovksession* session) override;
    void onrecv(ovksession* session) override;
    void onclose(ovksession* session) override;
    void onhandshake(ovksession* session) override;
    void ondetectssl(ovksession* session) override;
    void onnotify(ovksession* session) override;
    void onmodule(ovksession* session) override;
    // A waiting session is to look again: the module gets the event unless the session has failed.
    void onwake(ovksession* session) override;
    const std::string& name() const override { return m_name; }

  private:
    // Gives the session its module by its route id and calls process; failures mark the session failed.
    void _give_module_event(ovksession* session);

    std::string m_name = "ovkmdgeneral";
};

// Factory of the general dispatcher; null when allocation fails.
ovkmd* ovkmdgeneral_create();

}  // namespace ovkcppnet

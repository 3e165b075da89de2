// The base class of plug-ins: made once per timer record by the module timer and run periodically.
#pragma once

#include <atomic>
#include <string>

namespace ovkcppbase {
class ovkdbi;
}

namespace ovkcppnet {

class ovkplugin {
  public:
    // Result of the last run: the timer counts a run only when the plug-in reported state_true.
    enum state : int { state_false = 0, state_true = 1, state_indeterminate = 2 };

    // The record's own-thread switch, id, three further texts and note, as handed to the plug-in factory.
    ovkplugin(bool own_thread, const std::string& id, const std::string& text2, const std::string& text3,
              const std::string& text4, const std::string& note);
    virtual ~ovkplugin();
    ovkplugin(const ovkplugin&) = delete;
    ovkplugin& operator=(const ovkplugin&) = delete;

    // One run on the timer thread; nonzero = failure (logged by the timer).
    virtual int process() = 0;

    bool own_thread() const { return m_own_thread; }
    const std::string& id() const { return m_id; }
    const std::string& note() const { return m_note; }
    ovkcppbase::ovkdbi* dbi() const { return m_dbi; }
    void set_dbi(ovkcppbase::ovkdbi* dbi) { m_dbi = dbi; }
    int get_state() const { return m_state.load(); }
    void set_state(int value) { m_state.store(value); }

  private:
    bool m_own_thread;
    std::string m_id;
    std::string m_text2;
    std::string m_text3;
    std::string m_text4;
    std::string m_note;
    ovkcppbase::ovkdbi* m_dbi = nullptr;
    std::atomic<int> m_state{state_indeterminate};
};

// Plug-in factory: (own-thread switch, id, two texts, the text before the note, the note).
using plugin_factory = ovkplugin* (*)(bool own_thread, const std::string& id, const std::string& text2,
                                      const std::string& text3, const std::string& text4,
                                      const std::string& note);

}  // namespace ovkcppnet

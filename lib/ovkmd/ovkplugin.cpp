// The plug-in base class: keeps what the factory handed over.
#include "ovkmd/ovkplugin.h"

namespace ovkcppnet {

ovkplugin::ovkplugin(bool own_thread, const std::string& id, const std::string& text2,
                     const std::string& text3, const std::string& text4, const std::string& note)
    : m_own_thread(own_thread), m_id(id), m_text2(text2), m_text3(text3), m_text4(text4), m_note(note) {}

ovkplugin::~ovkplugin() = default;

}  // namespace ovkcppnet

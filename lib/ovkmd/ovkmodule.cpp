// The module base class: keeps what the factory handed over.
#include "ovkmd/ovkmodule.h"

namespace ovkcppnet {

ovkmodule::ovkmodule(ovkbtp* btp, const std::string& bsid, const std::string& text2, const std::string& note,
                     const std::string& text4)
    : m_btp(btp), m_bsid(bsid), m_text2(text2), m_note(note), m_text4(text4) {}

ovkmodule::~ovkmodule() = default;

}  // namespace ovkcppnet

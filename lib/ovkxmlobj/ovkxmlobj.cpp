// An XML document addressed by "/"-separated element paths: load or parse it, move to an element (creating
// missing ones on request), read, set or add the texts of that element's children, and save it.
#include "ovkxmlobj/ovkxmlobj.h"

#include <cstdlib>
#include <vector>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkstring/ovkstring.h"

namespace ovkcppbase {

int ovkxmlobj::load(const std::string& file) {
    if (!m_parser.load_file(file)) {
        OVK_LOG("Load '%s' failed <%s>", file.c_str(), m_parser.result_text().c_str());
        return -1;
    }
    // Set only on success: after a failed load, save still writes to the file loaded before.
    m_file = file;
    return 0;
}

int ovkxmlobj::setdoc(const std::string& text) {
    // The file name stays as it was, so save after setdoc writes the parsed text over the last
    // loaded file.
    if (!m_parser.parse(text)) {
        OVK_LOG("SetDoc '%s' failed <%s>", text.c_str(), m_parser.result_text().c_str());
        return -1;
    }
    return 0;
}

int ovkxmlobj::saveto(const std::string& file) {
    if (!m_parser.save_file(file)) {
        OVK_LOG("Save '%s' failed <%s>", file.c_str(), m_parser.result_text().c_str());
        return -1;
    }
    return 0;
}

int ovkxmlobj::save() {
    if (saveto(m_file) != 0) {
        OVK_LOG("this->saveto failed");
        return -1;
    }
    return 0;
}

int ovkxmlobj::move(const std::string& path, bool create) {
    std::vector<std::string> components;
    // The pattern is a regular expression; "/a/b" splits into an empty piece, "a" and "b".
    if (ovkstring::extract(path, "/", components) != 0) {
        OVK_LOG("ovkstring::extract failed");
        return -1;
    }
    if (!path.empty() && path.front() == '/') {
        m_parser.reset_to_document();
    } else {
        m_parser.reset_position();
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string& name = components[i];
        // The empty piece in front of a leading "/" stands for the document itself.
        if (i == 0 && name.empty()) continue;
        // With create false the first missing piece fails the move; with create true, only a
        // failed add or enter does.
        if (!m_parser.find_element(name)) {
            if (!create) {
                OVK_LOG("FindElem '%s' failed <%s>", name.c_str(), m_parser.result_text().c_str());
                return -1;
            }
            // Example: move("/cfg/db", true) on a document whose cfg has no db adds an empty db
            // inside cfg and enters it.
            if (!m_parser.add_element(name, "")) {
                OVK_LOG("AddElem '%s' failed <%s>", name.c_str(), m_parser.result_text().c_str());
                return -1;
            }
        }
        // Entering after each find or add makes the next piece name a child of this one.
        if (!m_parser.enter_element()) {
            OVK_LOG("IntoElem '%s' failed <%s>", name.c_str(), m_parser.result_text().c_str());
            return -1;
        }
    }
    return 0;
}

int ovkxmlobj::_node::get_value(const std::string& name, std::string& value) {
    // Each lookup restarts at the first child, so the result never depends on earlier lookups.
    m_parser.reset_position();
    if (!m_parser.find_element(name)) {
        OVK_LOG("FindElem '%s' failed <%s>", name.c_str(), m_parser.result_text().c_str());
        return -1;
    }
    std::string text;
    // An element present but empty fails like a missing one, so value keeps what it held.
    if (!m_parser.element_text(text) || text.empty()) {
        OVK_LOG("empty value for element '%s'", name.c_str());
        return -1;
    }
    value = std::move(text);
    return 0;
}

int ovkxmlobj::_node::get_value(const std::string& name, std::uint32_t& value) {
    std::string text;
    // Shares the string lookup, so a missing or empty element fails here too and value is not
    // changed.
    if (get_value(name, text) != 0) {
        OVK_LOG("this->get_value failed");
        return -1;
    }
    // No syntax check: "abc" gives 0 and "12ab" gives 12, both with 0 returned.
    value = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return 0;
}

int ovkxmlobj::_node::get_value(const std::string& name, std::int32_t& value) {
    std::string text;
    if (get_value(name, text) != 0) {
        OVK_LOG("this->get_value failed");
        return -1;
    }
    // atoi's result, without its undefined behaviour on overflow.
    value = static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
    return 0;
}

int ovkxmlobj::_node::get_value(const std::string& name, std::uint16_t& value) {
    std::string text;
    if (get_value(name, text) != 0) {
        OVK_LOG("this->get_value failed");
        return -1;
    }
    // The cast keeps the value modulo 65536: "70000" gives 4464.
    value = static_cast<std::uint16_t>(std::strtoul(text.c_str(), nullptr, 10));
    return 0;
}

int ovkxmlobj::_node::_set_value(const std::string& name, const std::string& value) {
    // Like get_value, only the first child called name is changed; later ones with that name keep
    // their text.
    m_parser.reset_position();
    if (!m_parser.find_element(name)) {
        OVK_LOG("FindElem '%s' failed <%s>", name.c_str(), m_parser.result_text().c_str());
        return -1;
    }
    if (!m_parser.set_element_text(value)) {
        OVK_LOG("SetData '%s' with '%s' item failed <%s>", value.c_str(), name.c_str(),
                m_parser.result_text().c_str());
        return -1;
    }
    return 0;
}

int ovkxmlobj::_node::set_value(const std::string& name, const std::string& value) {
    if (_set_value(name, value) != 0) {
        OVK_LOG("this->_set_value failed");
        return -1;
    }
    return 0;
}

int ovkxmlobj::_node::set_value(const std::string& name, std::uint16_t value) {
    // std::to_string writes plain decimal, which the integer get_value overloads read back
    // unchanged.
    if (_set_value(name, std::to_string(value)) != 0) {
        OVK_LOG("this->_set_value failed");
        return -1;
    }
    return 0;
}

int ovkxmlobj::_node::set_value(const std::string& name, std::int32_t value) {
    if (_set_value(name, std::to_string(value)) != 0) {
        OVK_LOG("this->_set_value failed");
        return -1;
    }
    return 0;
}

int ovkxmlobj::_node::add(const std::string& name, const std::string& value) {
    // Unlike the lookups, no reset_position here: where the new element lands depends on the
    // position the last call left.
    if (!m_parser.add_element(name, value)) {
        OVK_LOG("AddElem '%s' with value '%s' failed '%s'", name.c_str(), value.c_str(),
                m_parser.result_text().c_str());
        return -1;
    }
    return 0;
}

int ovkxmlobj::_node::add(const std::string& name, std::int32_t value) {
    // Goes through the string add, so the same position rule applies.
    if (add(name, std::to_string(value)) != 0) {
        OVK_LOG("this->add failed");
        return -1;
    }
    return 0;
}

bool ovkxmlobj::_node::exists(const std::string& name) {
    // Resets like get_value, so the answer matches what get_value and set_value would find.
    m_parser.reset_position();
    return m_parser.find_element(name);
}

}  // namespace ovkcppbase

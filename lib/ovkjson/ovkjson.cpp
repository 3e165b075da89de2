// A read-only JSON document: parse a text, walk to a value by a "/"-separated path of member names, and
// read named members of that value as text or numbers.
#include "ovkjson/ovkjson.h"

#include <cstdlib>
#include <memory>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkstring/ovkstring.h"

namespace ovkcppbase {

int ovkjson::setdoc(const std::string& text) {
    try {
        m_root = Json::Value();
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader) {
            OVK_LOG("builder.newCharReader failed");
            return -1;
        }
        // Parsed aside, so a failure leaves no half-built document behind.
        Json::Value root;
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
            OVK_LOG("reader->parse '%s' failed", text.c_str());
            return -1;
        }
        m_root = std::move(root);
        m_current = m_root;
        m_text = text;
        return 0;
    } catch (const Json::LogicError& e) {
        OVK_LOG("Json::LogicError '%s' for data '%s'", e.what(), text.c_str());
        return -1;
    } catch (const std::exception&) {
        // The reader throws a runtime error for nesting deeper than its stack limit.
        OVK_LOG("reader->parse '%s' failed", text.c_str());
        return -1;
    }
}

int ovkjson::move(const std::string& path) {
    std::vector<std::string> components;
    if (ovkstring::extract(path, "/", components) != 0) {
        OVK_LOG("ovkstring::extract failed");
        return -1;
    }
    m_path = "/";
    m_current = m_root;
    // A leading "/" only says that the walk starts at the root, which every walk does.
    const std::size_t first = (!components.empty() && components.front().empty()) ? 1 : 0;
    if (_move(components, first, m_root) != 0) {
        OVK_LOG("this->_move '%s' failed", path.c_str());
        return -1;
    }
    return 0;
}

int ovkjson::_move(const std::vector<std::string>& components, std::size_t index, const Json::Value& value) {
    if (index == components.size()) return 0;
    const std::string& component = components[index];
    try {
        const Json::Value* next = nullptr;
        std::string entered;
        if (value.isObject()) {
            next = value.find(component.data(), component.data() + component.size());
            entered = component;
        } else if (value.isArray()) {
            for (const Json::Value& element : value) {
                std::string text = element.asString();
                if (text == component) {
                    next = &element;
                    entered = std::move(text);
                    break;
                }
            }
        } else {
            OVK_LOG("invalid type '%d' in path '%s' with '%s'", static_cast<int>(value.type()),
                    m_path.c_str(), m_text.c_str());
            return -1;
        }
        // A component that names nothing ends the walk at the value reached so far.
        if (next == nullptr) return 0;
        m_current = *next;
        if (m_path.size() > 1) m_path += '/';
        m_path += entered;
        if (_move(components, index + 1, *next) != 0) {
            // A walk that breaks below this level fails as a whole: the caller must not read members of
            // a value other than the one its path names.
            OVK_LOG("this->_move failed");
            return -1;
        }
        return 0;
    } catch (const Json::LogicError& e) {
        OVK_LOG("Json::LogicError '%s' with '%s'", e.what(), m_text.c_str());
        return -1;
    }
}

int ovkjson::_node::get_value(const std::string& name, std::string& value, bool required) {
    try {
        const Json::Value& current = m_doc.m_current;
        // Members of an array are read from its first element: the one index that every non-empty array
        // defines (an empty array reads as a null member). Paths never end at arrays in this system.
        const Json::Value& holder = current.isArray() ? current[Json::ArrayIndex{0}] : current;
        const Json::Value& member = holder[name];
        if (required && (member.isNull() || (member.isString() && member.asString().empty()))) {
            OVK_LOG("empty value for element '%s' with '%s'", name.c_str(), m_doc.m_text.c_str());
            return -1;
        }
        switch (member.type()) {
            case Json::intValue:
            case Json::uintValue:
            case Json::realValue:
            case Json::stringValue:
                value = member.asString();
                return 0;
            case Json::booleanValue:
                value = member.asBool() ? "true" : "false";
                return 0;
            default:
                OVK_LOG("unsupport type '%d' in path '%s' and name '%s' with '%s'",
                        static_cast<int>(member.type()), m_doc.m_path.c_str(), name.c_str(),
                        m_doc.m_text.c_str());
                return -1;
        }
    } catch (const Json::LogicError& e) {
        OVK_LOG("Json::LogicError '%s' for name '%s' with '%s'", e.what(), name.c_str(),
                m_doc.m_text.c_str());
        return -1;
    }
}

int ovkjson::_node::get_value(const std::string& name, std::uint32_t& value) {
    std::string text;
    if (get_value(name, text, true) != 0) {
        OVK_LOG("this->get_value failed");
        return -1;
    }
    value = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return 0;
}

int ovkjson::_node::get_value(const std::string& name, std::int32_t& value) {
    std::string text;
    if (get_value(name, text, true) != 0) {
        OVK_LOG("this->get_value failed");
        return -1;
    }
    // atoi's result, without its undefined behaviour on overflow.
    value = static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
    return 0;
}

int ovkjson::_node::get_value(const std::string& name, double& value) {
    std::string text;
    if (get_value(name, text, true) != 0) {
        OVK_LOG("this->get_value failed");
        return -1;
    }
    // jsoncpp writes reals with a point whatever the locale, so they are read back the same way.
    value = ovkstring::to_double(text);
    return 0;
}

}  // namespace ovkcppbase

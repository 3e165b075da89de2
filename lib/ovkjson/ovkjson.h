// A read-only JSON document: parse a text, walk to a value by a "/"-separated path of member names, and
// read named members of that value as text or numbers.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ovkcppbase {

class ovkjson {
  public:
    // Reads the members of the value that the last move reached.
    class _node {
      public:
        explicit _node(const ovkjson& doc) : m_doc(doc) {}
        _node(const _node&) = delete;
        _node& operator=(const _node&) = delete;
        virtual ~_node() = default;

        // Text form of member name: numbers in decimal, strings as they are, booleans "true"/"false".
        // With required, a missing, null or empty member fails.
        int get_value(const std::string& name, std::string& value, bool required);
        // Conversions of the required text form: strtoul, atoi, strtod, without range or syntax checks.
        int get_value(const std::string& name, std::uint32_t& value);
        int get_value(const std::string& name, std::int32_t& value);
        int get_value(const std::string& name, double& value);

      private:
        const ovkjson& m_doc;
    };

    ovkjson() : node(*this) {}
    ovkjson(const ovkjson&) = delete;
    ovkjson& operator=(const ovkjson&) = delete;
    virtual ~ovkjson() = default;

    // Parses text as the document; the current value becomes its root.
    int setdoc(const std::string& text);
    // Walks from the root along path; a component that names nothing ends the walk where it stands.
    int move(const std::string& path);

    _node node;

  private:
    int _move(const std::vector<std::string>& components, std::size_t index, const Json::Value& value);

    Json::Value m_root;
    Json::Value m_current;
    std::string m_path;
    std::string m_text;
};

}  // namespace ovkcppbase

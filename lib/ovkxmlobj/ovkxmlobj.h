// An XML document addressed by "/"-separated element paths: load or parse it, move to an element (creating
// missing ones on request), read, set or add the texts of that element's children, and save it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/xml_navigator.h"

namespace ovkcppbase {

class ovkxmlobj {
  public:
    // Reads and changes the children of the element that the last move reached.
    class _node {
      public:
        explicit _node(ovkplatform::xml_navigator& parser) : m_parser(parser) {}
        _node(const _node&) = delete;
        _node& operator=(const _node&) = delete;
        virtual ~_node() = default;

        // Text of the first child element called name; an element without text fails.
        int get_value(const std::string& name, std::string& value);
        // Decimal conversions of that text, without range or syntax checks (strtoul cut to the width, atoi).
        int get_value(const std::string& name, std::uint32_t& value);
        int get_value(const std::string& name, std::int32_t& value);
        int get_value(const std::string& name, std::uint16_t& value);

        // Replaces the text of the first child element called name; never creates the element.
        int set_value(const std::string& name, const std::string& value);
        int set_value(const std::string& name, std::uint16_t value);
        int set_value(const std::string& name, std::int32_t value);

        // Adds a child element after the current position (or as the last child); never looks for an
        // existing one, so two calls add two elements.
        int add(const std::string& name, const std::string& value);
        int add(const std::string& name, std::int32_t value);

        // Whether a child element called name exists; logs nothing. Lets a reader keep its default for an
        // absent element instead of failing on it.
        bool exists(const std::string& name);

      private:
        int _set_value(const std::string& name, const std::string& value);

        ovkplatform::xml_navigator& m_parser;
    };

    // The attribute accessor; it offers no operation of its own.
    class _attr {
      public:
        explicit _attr(ovkplatform::xml_navigator& parser) : m_parser(parser) {}
        _attr(const _attr&) = delete;
        _attr& operator=(const _attr&) = delete;
        virtual ~_attr() = default;

      private:
        [[maybe_unused]] ovkplatform::xml_navigator& m_parser;
    };

    ovkxmlobj() : node(m_parser), attr(m_parser) {}
    ovkxmlobj(const ovkxmlobj&) = delete;
    ovkxmlobj& operator=(const ovkxmlobj&) = delete;
    virtual ~ovkxmlobj() = default;

    // Reads and parses file; on success save() writes back to it.
    int load(const std::string& file);
    // Whether the last load or setdoc failed on the text (not XML, empty) rather than on reading the file.
    bool unparsable() const { return m_parser.parse_failed(); }
    // Why the last operation failed, naming the file where one was read or written.
    const std::string& error_text() const { return m_parser.result_text(); }
    // Parses text as the whole document.
    int setdoc(const std::string& text);
    // Writes the document to file, atomically.
    int saveto(const std::string& file);
    // Writes the document to the file that the last successful load read.
    int save();
    // Moves to the element named by path: from the document when path begins with "/", else below the
    // element reached before. With create, missing elements are added on the way.
    int move(const std::string& path, bool create);

  private:
    // Declared first: the accessors below are bound to it.
    ovkplatform::xml_navigator m_parser;
    std::string m_file;

  public:
    _node node;
    _attr attr;
};

}  // namespace ovkcppbase

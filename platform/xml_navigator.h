// An XML document with element navigation over pugixml: a current parent and a current child position,
// find/enter/add of child elements, element text, and atomic saving; every operation leaves a result text.
#pragma once

#include <memory>
#include <pugixml.hpp>
#include <string>

namespace ovkplatform {

class xml_navigator {
  public:
    xml_navigator();
    xml_navigator(const xml_navigator&) = delete;
    xml_navigator& operator=(const xml_navigator&) = delete;

    // Loads and parses a regular file; on failure the document held before stays unchanged.
    bool load_file(const std::string& path);
    // Whether the last load or parse failed on the text itself (not XML, empty), not on reading the file.
    bool parse_failed() const { return m_parse_failed; }
    // Parses text as the whole document; on failure the document held before stays unchanged.
    bool parse(const std::string& text);
    // Writes the document as UTF-8 to a temporary file beside path, then renames it over path. When path is a
    // symbolic link, the file it names is written, beside that file; anything but a regular file there is
    // left as it is and fails. The temporary file is locked while its save holds it; temporary files that no
    // save holds (a save killed before its rename left them) are removed, those in use by any save are not.
    bool save_file(const std::string& link_path);
    // Describes the outcome of the last operation ("No error" after a success).
    const std::string& result_text() const { return m_result; }

    // Parent := the document itself, position := none.
    void reset_to_document();
    // Position := none; the next find starts at the parent's first child.
    void reset_position();
    // Finds the next child element of the parent with this name after the position (from the first child
    // when there is none) and makes it the position; the position stays when none is found.
    bool find_element(const std::string& name);
    // The position element becomes the parent; position := none.
    bool enter_element();
    // Adds an element with name and text after the position (as the last child when there is none) and
    // makes it the position.
    bool add_element(const std::string& name, const std::string& text);
    // Text of the position element; false when there is no position.
    bool element_text(std::string& text);
    // Replaces the text of the position element.
    bool set_element_text(const std::string& text);

  private:
    std::string _serialize();
    bool _take(std::unique_ptr<pugi::xml_document> doc, const pugi::xml_parse_result& result);
    bool _fail(std::string text);
    void _ok();

    std::unique_ptr<pugi::xml_document> m_doc;
    pugi::xml_node m_parent;
    pugi::xml_node m_position;
    std::string m_result;
    bool m_parse_failed = false;
};

}  // namespace ovkplatform

// An XML document with element navigation over pugixml: a current parent and a current child position,
// find/enter/add of child elements, element text, and atomic saving; every operation leaves a result text.
#include "platform/xml_navigator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/link_target.h"
#include "platform/linux_process.h"
#include "platform/regular_file.h"
#include "platform/save_temp_file.h"

namespace ovkplatform {

namespace {

// Comments, processing instructions, the declaration and the doctype are kept so that a save writes back
// everything a user put into the file; whitespace-only text is dropped and re-indented on save.
constexpr unsigned parse_options = pugi::parse_full;

const char* const ok_text = "No error";

// XML names: a letter, '_', ':' or any non-ASCII byte first, then also digits, '-' and '.'. Anything else
// would be written out as markup that no parser reads back.
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool start =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
        const bool rest = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!start && !(i > 0 && rest)) return false;
    }
    return true;
}

std::string describe(const pugi::xml_parse_result& result) {
    std::string text = result.description();
    if (result.status != pugi::status_file_not_found && result.status != pugi::status_io_error &&
        result.status != pugi::status_out_of_memory && result.status != pugi::status_internal_error) {
        text += " at offset " + std::to_string(result.offset);
    }
    return text;
}

std::string node_label(const pugi::xml_node& node) {
    if (node.type() == pugi::node_document) return "#document";
    return std::string("'") + node.name() + "'";
}

class string_writer : public pugi::xml_writer {
  public:
    explicit string_writer(std::string& out) : m_out(out) {}
    void write(const void* data, size_t size) override { m_out.append(static_cast<const char*>(data), size); }

  private:
    std::string& m_out;
};

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, std::string& out) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

xml_navigator::xml_navigator() : m_doc(std::make_unique<pugi::xml_document>()), m_result(ok_text) {
    reset_to_document();
}

bool xml_navigator::_fail(std::string text) {
    m_result = std::move(text);
    return false;
}

void xml_navigator::_ok() {
    m_result = ok_text;
}

bool xml_navigator::_take(std::unique_ptr<pugi::xml_document> doc, const pugi::xml_parse_result& result) {
    m_parse_failed = !result;
    if (!result) return _fail(describe(result));
    m_doc = std::move(doc);
    reset_to_document();
    _ok();
    return true;
}

// Read here rather than by the parser, so that a file that cannot be read is told apart from one that is not
// XML, with the system's reason. Only a regular file is read, so a FIFO or a device put in the file's place
// can neither hang the reader nor feed it.
bool xml_navigator::load_file(const std::string& path) {
    m_parse_failed = false;
    const regular_file file(path);
    if (file.what() == regular_file::state::cannot_open)
        return _fail("cannot open '" + path + "': " + file.reason());
    if (file.what() != regular_file::state::open)
        return _fail("cannot read '" + path + "': " + file.reason());
    std::string text;
    if (!read_all(file.fd(), text)) {
        const int err = errno;
        return _fail("cannot read '" + path + "': " + linux_process::errno_text(err));
    }
    return parse(text);
}

bool xml_navigator::parse(const std::string& text) {
    auto doc = std::make_unique<pugi::xml_document>();
    const pugi::xml_parse_result result =
        doc->load_buffer(text.data(), text.size(), parse_options, pugi::encoding_auto);
    return _take(std::move(doc), result);
}

std::string xml_navigator::_serialize() {
    std::string out;
    string_writer writer(out);
    unsigned flags = pugi::format_default;
    // The document is always written as UTF-8, so a declaration naming another encoding is corrected and a
    // missing one is written with the encoding spelled out.
    pugi::xml_node decl = m_doc->first_child();
    if (decl.type() == pugi::node_declaration) {
        pugi::xml_attribute encoding = decl.attribute("encoding");
        if (encoding && std::string_view(encoding.value()) != "UTF-8") encoding.set_value("UTF-8");
    } else {
        out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        flags |= pugi::format_no_declaration;
    }
    m_doc->save(writer, "\t", flags, pugi::encoding_utf8);
    return out;
}

bool xml_navigator::save_file(const std::string& link_path) {
    if (link_path.empty()) return _fail("empty file name");
    // A symbolic link stays: the file it names is the one replaced, in that file's own directory.
    const std::string path = link_target::resolve(link_path);
    if (path.empty()) return _fail("cannot follow '" + link_path + "': " + linux_process::errno_text(errno));
    // Only a regular file is replaced; anything else in its place (a FIFO, a directory, a device) stays.
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return _fail("'" + path + "' is not a regular file");
    const std::string data = _serialize();
    save_temp_file::remove_stale(path);

    // A temporary file in the same directory, renamed over the target, so a crash or a full disk never
    // leaves a half-written file behind.
    save_temp_file temp(path);
    if (!temp.open()) return _fail(temp.reason());

    // An existing file keeps its permissions.
    if (exists) ::fchmod(temp.fd(), st.st_mode & 07777);

    // The file stays open, and so locked, until its rename: closed earlier, another save could take it for
    // one a killed save left. What fsync took is on the disk, so the close after the rename loses nothing.
    if (!write_all(temp.fd(), data))
        return _fail("cannot write '" + temp.name() + "': " + linux_process::errno_text(errno));
    if (::fsync(temp.fd()) != 0)
        return _fail("cannot sync '" + temp.name() + "': " + linux_process::errno_text(errno));
    if (!temp.rename_over(path)) {
        return _fail("cannot rename '" + temp.name() + "' to '" + path +
                     "': " + linux_process::errno_text(errno));
    }
    _ok();
    return true;
}

void xml_navigator::reset_to_document() {
    m_parent = *m_doc;
    m_position = pugi::xml_node();
}

void xml_navigator::reset_position() {
    m_position = pugi::xml_node();
}

bool xml_navigator::find_element(const std::string& name) {
    pugi::xml_node node = m_position ? m_position.next_sibling() : m_parent.first_child();
    for (; node; node = node.next_sibling()) {
        if (node.type() == pugi::node_element && name == node.name()) {
            m_position = node;
            _ok();
            return true;
        }
    }
    return _fail("no element '" + name + "' below " + node_label(m_parent));
}

bool xml_navigator::enter_element() {
    if (!m_position || m_position.type() != pugi::node_element) return _fail("no current element");
    m_parent = m_position;
    m_position = pugi::xml_node();
    _ok();
    return true;
}

bool xml_navigator::add_element(const std::string& name, const std::string& text) {
    if (!valid_name(name)) return _fail("invalid element name '" + name + "'");
    // A second root element would make the document unreadable.
    if (m_parent.type() == pugi::node_document &&
        m_parent.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; })) {
        return _fail("the document already has a root element");
    }
    pugi::xml_node node = m_position ? m_parent.insert_child_after(pugi::node_element, m_position)
                                     : m_parent.append_child(pugi::node_element);
    if (!node || !node.set_name(name.c_str())) {
        if (node) m_parent.remove_child(node);
        return _fail("cannot add element '" + name + "' below " + node_label(m_parent));
    }
    if (!text.empty() && !node.text().set(text.c_str())) {
        m_parent.remove_child(node);
        return _fail("cannot set the text of element '" + name + "'");
    }
    m_position = node;
    _ok();
    return true;
}

bool xml_navigator::element_text(std::string& text) {
    if (!m_position || m_position.type() != pugi::node_element) return _fail("no current element");
    text = m_position.text().get();
    _ok();
    return true;
}

bool xml_navigator::set_element_text(const std::string& text) {
    if (!m_position || m_position.type() != pugi::node_element) return _fail("no current element");
    if (!m_position.text().set(text.c_str())) {
        return _fail(std::string("cannot set the text of element '") + m_position.name() + "'");
    }
    _ok();
    return true;
}

}  // namespace ovkplatform

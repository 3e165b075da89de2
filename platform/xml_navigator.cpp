// An XML document with element navigation over pugixml: a current parent and a current child position,
// find/enter/add of child elements, element text, and atomic saving; every operation leaves a result text.
#include "platform/xml_navigator.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/link_target.h"
#include "platform/linux_process.h"
#include "platform/regular_file.h"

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

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary name of a save of path by this process: path, ".tmp", the process id, ".", a counter.
std::string temp_name(const std::string& path, unsigned counter) {
    return path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter);
}

// The process id in a temporary name of a save of the file called name, or 0 when entry is no such name.
pid_t temp_owner(std::string_view entry, std::string_view name) {
    const std::string_view mark = ".tmp";
    if (!entry.starts_with(name) || entry.substr(name.size(), mark.size()) != mark) return 0;
    entry.remove_prefix(name.size() + mark.size());
    pid_t pid = 0;
    const auto [dot, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (ec != std::errc() || dot == entry.data() + entry.size() || *dot != '.') return 0;
    const std::string_view counter(dot + 1, static_cast<std::size_t>(entry.data() + entry.size() - dot - 1));
    unsigned n = 0;
    const auto [end, ec2] = std::from_chars(counter.data(), counter.data() + counter.size(), n);
    if (ec2 != std::errc() || end != counter.data() + counter.size() || counter.empty()) return 0;
    return pid;
}

// Removes the temporary files that saves of path left behind when their process ended before its rename
// (killed, or the machine went down). Those of live processes are theirs.
void remove_stale_temps(const std::string& path) {
    const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    DIR* entries = ::fdopendir(dir);
    if (entries == nullptr) {
        ::close(dir);
        return;
    }
    const std::string name = file_name_of(path);
    while (const dirent* e = ::readdir(entries)) {
        const pid_t owner = temp_owner(e->d_name, name);
        if (owner <= 0 || owner == ::getpid()) continue;
        if (::kill(owner, 0) != 0 && errno == ESRCH) ::unlinkat(dir, e->d_name, 0);
    }
    ::closedir(entries);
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
    remove_stale_temps(path);

    // A temporary file in the same directory, renamed over the target, so a crash or a full disk never
    // leaves a half-written file behind.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temp_name(path, counter.fetch_add(1));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return _fail("cannot create '" + temp + "': " + linux_process::errno_text(errno));

    // An existing file keeps its permissions.
    if (exists) ::fchmod(fd, st.st_mode & 07777);

    std::string failure;
    if (!write_all(fd, data)) {
        failure = "cannot write '" + temp + "': " + linux_process::errno_text(errno);
    } else if (::fsync(fd) != 0) {
        failure = "cannot sync '" + temp + "': " + linux_process::errno_text(errno);
    }
    if (::close(fd) != 0 && failure.empty()) {
        failure = "cannot close '" + temp + "': " + linux_process::errno_text(errno);
    }
    if (failure.empty() && ::rename(temp.c_str(), path.c_str()) != 0) {
        failure = "cannot rename '" + temp + "' to '" + path + "': " + linux_process::errno_text(errno);
    }
    if (!failure.empty()) {
        ::unlink(temp.c_str());
        return _fail(std::move(failure));
    }

    // The rename itself is made durable by syncing the directory; a failure here loses nothing written.
    const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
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

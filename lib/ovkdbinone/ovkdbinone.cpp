// The null database: never opens, fails every data operation with a log line, and only takes and
// releases a process-wide lock in its per-thread hooks.
#include "ovkdbinone/ovkdbinone.h"

#include <new>

#include "ovkdbglog/ovkdbglog.h"

namespace ovkcppbase {

// Never destroyed, so a thread that ends during process exit can still take it.
std::recursive_mutex& g_dbi_lock = *new std::recursive_mutex;

namespace {

// Set by library_init, cleared by library_exit; guarded by g_dbi_lock.
unsigned char g_dbi_initialised = 0;

}  // namespace

// Does no more than close: the open flag goes false.
ovkdbinone::~ovkdbinone() {
    m_open = false;
}

// The caller owns the object and deletes it through the ovkdbi pointer.
ovkdbi* ovkdbinone::create() {
    return new (std::nothrow) ovkdbinone();
}

// With the open flag clear, as after close, data operations log "database has not been opened".
const char* ovkdbinone::_not_open_message() const {
    return m_open ? "it's error to enter here, the api is not open" : "database has not been opened";
}

// Only an already-set flag gives 0; otherwise it logs, closes and returns -1.
int ovkdbinone::open() {
    if (m_open) return 0;
    OVK_LOG("it's error to enter here, the api is not open");
    close();
    return -1;
}

void ovkdbinone::close() {
    m_open = false;
}

int ovkdbinone::execute(const std::string&) {
    OVK_LOG("%s", _not_open_message());
    return -1;
}

// Offset and count are ignored; as move and each field read also fail, every later step returns
// -1.
int ovkdbinone::query(const std::string&, std::uint32_t, std::uint32_t) {
    OVK_LOG("%s", _not_open_message());
    return -1;
}

int ovkdbinone::transaction(int) {
    OVK_LOG("%s", _not_open_message());
    return -1;
}

int ovkdbinone::move(int) {
    OVK_LOG("%s", _not_open_message());
    return -1;
}

// On failure the output is left as the caller passed it.
int ovkdbinone::get_field_value(const std::string&, std::string&) {
    OVK_LOG("%s", _not_open_message());
    return -1;
}

int ovkdbinone::get_field_value(const std::string&, std::int64_t&) {
    OVK_LOG("%s", _not_open_message());
    return -1;
}

int ovkdbinone::get_field_value(const std::string&, char*, std::uint32_t, std::uint32_t&) {
    OVK_LOG("%s", _not_open_message());
    return -1;
}

int ovkdbinone::get_field_value(const std::string&, std::uint64_t&) {
    OVK_LOG("%s", _not_open_message());
    return -1;
}

int ovkdbinone::get_field_value(const std::string&, double&) {
    OVK_LOG("%s", _not_open_message());
    return -1;
}

int ovkdbinone::get_field_value(const std::string&, std::uint32_t&) {
    OVK_LOG("%s", _not_open_message());
    return -1;
}

int ovkdbinone::get_field_value(const std::string&, std::int32_t&) {
    OVK_LOG("%s", _not_open_message());
    return -1;
}

// Goes through the int32 overload by virtual call, so here it logs twice and fails; where that
// overload succeeds, 0 reads as false and any other number, such as 2, as true.
int ovkdbinone::get_field_value(const std::string& field, bool& value) {
    std::int32_t number = 0;
    if (get_field_value(field, number) != 0) {
        OVK_LOG("this->get_field_value failed");
        return -1;
    }
    value = number != 0;
    return 0;
}

// Taking the lock makes the hook wait for any other thread inside a hook; being recursive, it
// never blocks the thread that already holds it.
int ovkdbinone::thread_init() {
    const std::lock_guard<std::recursive_mutex> lock(g_dbi_lock);
    return 0;
}

void ovkdbinone::thread_exit() {
    const std::lock_guard<std::recursive_mutex> lock(g_dbi_lock);
}

// The flag is not counted: two inits followed by one exit leave library_initialised false.
int ovkdbinone::library_init() {
    const std::lock_guard<std::recursive_mutex> lock(g_dbi_lock);
    g_dbi_initialised = 1;
    return 0;
}

void ovkdbinone::library_exit() {
    const std::lock_guard<std::recursive_mutex> lock(g_dbi_lock);
    g_dbi_initialised = 0;
}

bool ovkdbinone::library_initialised() {
    const std::lock_guard<std::recursive_mutex> lock(g_dbi_lock);
    return g_dbi_initialised == 1;
}

}  // namespace ovkcppbase

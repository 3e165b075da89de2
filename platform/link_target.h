// Where a path's symbolic links lead: the name under which the file itself is (or would be) found, so that
// it can be replaced or renamed in its own directory instead of the link.
#pragma once

#include <string>

namespace ovkplatform {

class link_target {
  public:
    link_target() = delete;

    // path with its last component's links followed, each relative link taken from the link's own
    // directory; path itself when it is no link. A link that leads nowhere gives the name it points at (the
    // file a save creates there). Empty with errno set after too many links (ELOOP) or an unreadable one.
    static std::string resolve(const std::string& path);
};

}  // namespace ovkplatform

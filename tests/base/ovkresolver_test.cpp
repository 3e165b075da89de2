// The name lookup that never blocks: names of the hosts file and numeric addresses at once, IPv4 first,
// and, with a name server that never answers (a real one, in a namespace of the test's own), a wait that
// ends by its limit or its abort descriptor and a lookup whose end closes everything it opened.
#include "ovkresolver/ovkresolver.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/descriptor_count.h"
#include "support/silent_name_server.h"

namespace {

using ovkcppbase::ovkresolver;
using zandrel_test::silent_name_server;

TEST(OvkResolver, NamesOfTheHostsFileAndNumericAddressesAreFoundAtOnce) {
    struct Case {
        const char* host;
        int family;
        const char* first;
    } cases[] = {{"localhost", AF_UNSPEC, "127.0.0.1"},
                 {"localhost", AF_INET, "127.0.0.1"},
                 {"192.0.2.7", AF_UNSPEC, "192.0.2.7"},
                 {"::1", AF_UNSPEC, "::1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ovkresolver lookup(c.host, 8080, c.family);
        EXPECT_EQ(ovkresolver::wait_end::done, lookup.wait(-1, 5000));
        ASSERT_FALSE(lookup.endpoints().empty()) << lookup.error();
        EXPECT_EQ(c.first, lookup.endpoints().front().address().to_string());
        EXPECT_EQ(8080, lookup.endpoints().front().port());
        for (const auto& e : lookup.endpoints()) EXPECT_TRUE(c.family != AF_INET || e.address().is_v4());
    }
}

TEST(OvkResolver, ASilentNameServerIsWaitedForOnlyAsLongAsTheCallerWants) {
    if (!silent_name_server::run_current_test()) return;
    const int before = zandrel_test::descriptor_count::of(::getpid());
    const int abort_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(abort_fd, 0);
    {
        ovkresolver lookup(silent_name_server::host, 25, AF_INET);
        EXPECT_FALSE(lookup.done());
        EXPECT_EQ(ovkresolver::wait_end::timed_out, lookup.wait(abort_fd, 300));
        ASSERT_EQ(0, ::eventfd_write(abort_fd, 1));
        EXPECT_EQ(ovkresolver::wait_end::aborted, lookup.wait(abort_fd, 60000));
        EXPECT_FALSE(lookup.done());
    }
    ::close(abort_fd);
    EXPECT_EQ(before, zandrel_test::descriptor_count::of(::getpid()));
}

}  // namespace

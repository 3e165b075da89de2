// Following an origin's receives for the relay: which bytes of each go on to the browser, which are held
// back for the next receive, and when the connection ends at stray bytes.
#include "common/common.mr0103c/proxy_response_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ovkproduct::proxy_response_tracker;

namespace {

// One receive: its new bytes, what goes on to the browser (the bytes held back before opening it), and
// whether the connection ends after that.
struct receive_step {
    std::string bytes;
    std::string passed;
    bool last = false;
};

}  // namespace

TEST(ProxyResponseTracker, TheStartOfAHeadPastAnAnswerWaitsForTheNextReceiveAndGoesOnOnlyAsAnAnswer) {
    const std::string done = "HTTP/1.1 204 No Content\r\n\r\n";
    const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        const char* name;
        int asked;
        std::vector<receive_step> receives;
        std::size_t left_behind;  // requests left behind stray bytes, once the origin has ended
    };
    const std::vector<Case> cases = {
        {"an-answer-split-after-its-h", 2, {{done + "H", done}, {next.substr(1), next}}, 0},
        {"an-answer-split-thrice", 2, {{done + "HTTP/", done}, {"1.1 2", ""}, {next.substr(10), next}}, 0},
        {"held-again-behind-the-answer-it-opened",
         3,
         {{done + "HT", done}, {next.substr(2) + "HTTP", next}, {next.substr(4), next}},
         0},
        {"h-then-stray", 2, {{done + "H", done}, {"XYZ\r\n", "", true}}, 1},
        {"stray-at-once", 3, {{done + "HELLO\r\n", done, true}}, 2},
        {"held-when-the-origin-ends", 2, {{done + "HTTP/1.1", done}}, 1},
        {"the-first-answer-is-never-held",
         1,
         {{"H", "H"}, {"TTP/1.1 204 No Content\r\n\r\n", done.substr(1)}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy_response_tracker tracker;
        for (int i = 0; i < c.asked; ++i) tracker.expect("GET", false);
        for (const receive_step& step : c.receives) {
            // As the relay receives: behind the bytes held back last time.
            const std::string buffer = tracker.held_back() + step.bytes;
            const proxy_response_tracker::taken t =
                tracker.follow(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size());
            EXPECT_EQ(buffer.substr(0, t.passed), step.passed);
            EXPECT_EQ(t.last, step.last);
        }
        EXPECT_EQ(tracker.left_behind_stray_bytes(), c.left_behind);
    }
}

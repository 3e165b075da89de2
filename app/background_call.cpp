// One blocking call (a mail send) run on a thread of its own, its result handed back to the GUI thread
// queued, so the window stays responsive meanwhile.
#include "background_call.h"

#include <openssl/crypto.h>

#include <utility>

#include "gui_thread.h"
#include "ovkdbglog/ovkdbglog.h"
#include "platform/rule_assert.h"

background_call::background_call(std::function<int()> call, QObject* parent) : QObject(parent) {
    OVK_ASSERT_RULE(gui_thread::current(), gui_thread::rule);
    m_thread = std::thread([this, call = std::move(call)] {
        int result = -1;
        try {
            result = call();
        } catch (const std::exception& e) {
            OVK_LOG("background call failed <%s>", e.what());
        }
        // The thread's own per-thread state goes with it, as on every thread of the program.
        OPENSSL_thread_stop();
        ovkcppbase::ovkdbglog::release_current();
        // Emitted from the owner's thread; a result still queued when this object goes is dropped with it.
        QMetaObject::invokeMethod(
            this, [this, result] { emit finished(result); }, Qt::QueuedConnection);
    });
}

background_call::~background_call() {
    OVK_ASSERT_RULE(gui_thread::current(), gui_thread::rule);
    if (m_thread.joinable()) m_thread.join();
}

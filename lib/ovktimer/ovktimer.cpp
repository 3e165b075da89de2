// The module timer: record table, timer threads and the periodic loop of each record.
#include "ovktimer/ovktimer.h"

#include <openssl/crypto.h>

#include <chrono>
#include <exception>

#include "ovkdbglog/ovkdbglog.h"
#include "ovkdbinone/ovkdbi.h"

namespace ovkcppnet {

ovktimer::~ovktimer() {
    // Worker threads use m_lock and m_stop_cv, so they are joined here before those members go
    // away.
    stop_timers();
}

int ovktimer::register_module(const std::map<std::string, _st_timer_module>& modules) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_running) {
            OVK_LOG("the timer is running");
            return -1;
        }
    }
    // Passing the table itself keeps its objects: only those still missing are made below.
    if (&modules != &m_modules) {
        // The records taken over before own their plug-ins and database objects: free them first.
        _unload();
        m_modules = modules;
    }
    for (auto& item : m_modules) {
        _st_timer_module& m = item.second;
        if (m.dbi_create == nullptr) {
            OVK_LOG("iter->second.dbi_create is NULL with id '%s'", m.dbi.db_id.c_str());
            return -1;
        }
        if (m.dbi_instance == nullptr) {
            m.dbi_instance = m.dbi_create();
            if (m.dbi_instance == nullptr) {
                OVK_LOG("iter->second.dbi_create failed with id '%s'", m.dbi.db_id.c_str());
                return -1;
            }
            // Each own-thread worker calls thread_init again on its own thread.
            if (m.dbi_instance->thread_init() != 0) {
                OVK_LOG("iter->second.dbi_instance->thread_init failed");
                return -1;
            }
            if (auto conf = dbi_conf_registry::find(m.dbi.db_id)) m.dbi_instance->set_conf(*conf);
        }
        if (m.mod_create == nullptr) {
            OVK_LOG("iter->second.mod_create is NULL with id '%s'", m.id.c_str());
            return -1;
        }
        if (m.mod_instance == nullptr) {
            m.mod_instance = m.mod_create(m.own_thread, m.id, m.text2, m.text3, m.text4, m.note_text);
            if (m.mod_instance == nullptr) {
                OVK_LOG("iter->second.mod_create failed with id '%s'", m.id.c_str());
                return -1;
            }
        }
        m.mod_instance->set_dbi(m.dbi_instance);
    }
    return 0;
}

int ovktimer::create() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Set before any loop starts, since each loop leaves as soon as it reads false.
        m_running = true;
    }
    if (_run_timer() != 0) {
        OVK_LOG("this->_run_timer failed");
        // Stops the threads already started and also unloads the table, so a failed create needs a
        // new register_module before the next one.
        stop_timers();
        return -1;
    }
    return 0;
}

int ovktimer::_run_timer() {
    for (auto& item : m_modules) {
        _st_timer_module& m = item.second;
        if (!m.own_thread) {
            // A record without a thread of its own runs its whole loop here, so create does not
            // return, and later records do not start, until that loop ends.
            _run_timer_item(m);
            continue;
        }
        std::promise<bool> started;
        std::future<bool> result = started.get_future();
        try {
            // The thread gets a copy of the record: its run count falls in the copy, while plug-in
            // and database pointers are shared with the table.
            m_threads.emplace_back(&ovktimer::_worker_thread, this, m, &started);
        } catch (const std::exception& e) {
            OVK_LOG("new(nothrow) boost::thread for timer id '%s' and note '%s' failed, exception <%s>",
                    m.id.c_str(), m.note_text.c_str(), e.what());
            return -1;
        }
        // Waiting here keeps the local promise alive until the thread has set it; false means its
        // thread_init failed and the thread is already leaving.
        if (!result.get()) {
            OVK_LOG("boost::thread return process failed");
            return -1;
        }
    }
    return 0;
}

void ovktimer::_worker_thread(_st_timer_module module, std::promise<bool>* started) {
    bool ok = true;
    if (module.dbi_instance != nullptr && module.dbi_instance->thread_init() != 0) {
        OVK_LOG("module.dbi_instance->thread_init for id '%s' and note '%s' failed", module.id.c_str(),
                module.note_text.c_str());
        ovkcppbase::ovkdbglog::current()->save();
        ok = false;
    }
    // Signalled before the loop so create can go on; started is not touched afterwards.
    started->set_value(ok);
    if (ok) {
        try {
            _run_timer_item(module);
        } catch (const std::exception& e) {
            OVK_LOG("timer id '%s' failed, exception <%s>", module.id.c_str(), e.what());
        }
    }
    if (module.dbi_instance != nullptr) module.dbi_instance->thread_exit();
    OPENSSL_thread_stop();
    ovkcppbase::ovkdbglog::release_current();
}

bool ovktimer::_sleep(std::uint64_t seconds) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate is checked under m_lock, so a stop just before the wait is not missed.
    return !m_stop_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return !m_running; });
}

void ovktimer::_run_timer_item(_st_timer_module& module) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A second record with the same id, while the first still loops, returns at once without
        // running.
        if (!m_running_ids.insert(module.id).second) return;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_running || module.run_count == 0) break;
        }
        // Cleared before each run so that the check after the sleep reads only what this run
        // reported.
        module.mod_instance->set_state(ovkplugin::state_indeterminate);
        int result = -1;
        try {
            result = module.mod_instance->process();
        } catch (const std::exception& e) {
            OVK_LOG("module.mod_instance->process for timer id '%s' raised <%s>", module.id.c_str(),
                    e.what());
        }
        if (result != 0) {
            OVK_LOG("module.mod_instance->process for timer id '%s' failed", module.id.c_str());
            ovkcppbase::ovkdbglog::current()->save();
        }
        // Each run, failed or not, is followed by a full period, even the last: with run_count 1
        // and a plug-in reporting true, one process, one sleep, then the loop ends.
        _sleep(module.period_seconds);
        if (module.mod_instance->get_state() == ovkplugin::state_true) {
            --module.run_count;
        }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_running_ids.erase(module.id);
}

void ovktimer::stop_timers() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_running = false;
    }
    m_stop_cv.notify_all();
    for (auto& t : m_threads) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    m_threads.clear();
    // Only after the joins, so no loop still calls a plug-in or database object that is deleted
    // here.
    _unload();
}

void ovktimer::_unload() {
    for (auto& item : m_modules) {
        _st_timer_module& m = item.second;
        delete m.mod_instance;
        m.mod_instance = nullptr;
        m.mod_create = nullptr;
        if (m.dbi_instance != nullptr) {
            m.dbi_instance->thread_exit();
            delete m.dbi_instance;
            m.dbi_instance = nullptr;
        }
        m.dbi_create = nullptr;
    }
    // With the table empty, a create before the next register_module starts nothing.
    m_modules.clear();
}

}  // namespace ovkcppnet

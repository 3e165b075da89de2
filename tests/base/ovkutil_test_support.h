// Shared pieces of the base helper tests: a fixture that captures the debug log lines of the code under
// test, and a switch to a user locale that writes numbers with a decimal comma.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <locale>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovkdbglog/ovkdbglog.h"

namespace ovktest {

// Switches logging on and points the process-wide log at a private plain-text file for one test; the
// queued lines and the saved file show what the code under test logged.
class LogCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        const char* state = std::getenv("XDG_STATE_HOME");
        m_state_before = state != nullptr ? std::optional<std::string>(state) : std::nullopt;
        m_dir = fs::temp_directory_path() / ("ovkbase_test_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        ::setenv("XDG_STATE_HOME", m_dir.c_str(), 1);
        ovkcppbase::ovkdbglog::init("");
        m_scrambled_before = ovkcppbase::g_dbglog_scrambled;
        ovkcppbase::g_dbglog_scrambled = 0;
        auto& log = *ovkcppbase::ovkdbglog::current();
        m_path_before = log.path();
        log.save();
        log.set_path((m_dir / "capture.log").string());
    }

    void TearDown() override {
        auto& log = *ovkcppbase::ovkdbglog::current();
        log.save();
        log.set_path(m_path_before);
        ovkcppbase::g_dbglog_scrambled = m_scrambled_before;
        if (m_state_before) {
            ::setenv("XDG_STATE_HOME", m_state_before->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
        std::filesystem::remove_all(m_dir);
    }

    // Lines queued since the test began (or since the last save).
    static std::vector<std::string> queued() { return ovkcppbase::ovkdbglog::current()->lines(); }

    // Everything saved to the log file during the test.
    std::string saved() const {
        std::ifstream in(m_dir / "capture.log", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // True when one of lines was written by function and carries message (or, with whole false, a
    // message that starts with it).
    static bool has_line(const std::vector<std::string>& lines, std::string_view function,
                         std::string_view message, bool whole = true) {
        for (const std::string& line : lines) {
            const std::size_t open = line.find(" [");
            const std::size_t close = line.find("] ", open);
            if (open == std::string::npos || close == std::string::npos) continue;
            const std::string_view where = std::string_view(line).substr(open + 2, close - open - 2);
            const std::string_view text = std::string_view(line).substr(close + 2);
            if (where.find(":" + std::string(function) + ":") != std::string_view::npos &&
                (whole ? text == message : text.starts_with(message))) {
                return true;
            }
        }
        return false;
    }

    // The lines of a saved plain log file.
    static std::vector<std::string> split_lines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t begin = 0;
        for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
            lines.push_back(text.substr(begin, end - begin));
        }
        return lines;
    }

    // Success when the queue holds exactly the lines expected, each written by function; a message
    // ending in "..." only has to start with the text before the dots.
    static ::testing::AssertionResult logged(std::string_view function,
                                             std::vector<std::string_view> messages) {
        const std::vector<std::string> lines = queued();
        bool ok = lines.size() == messages.size();
        for (std::size_t i = 0; ok && i < lines.size(); ++i) {
            std::string_view message = messages[i];
            const bool whole = !message.ends_with("...");
            if (!whole) message.remove_suffix(3);
            ok = has_line({lines[i]}, function, message, whole);
        }
        if (ok) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "expected from " << function << ":";
        for (std::string_view message : messages) failure << "\n  wanted: " << message;
        for (const std::string& line : lines) failure << "\n  queued: " << line;
        return failure;
    }

    // Success when the queue holds exactly one line, written by function with message.
    static ::testing::AssertionResult logged_once(std::string_view function, std::string_view message) {
        return logged(function, {message});
    }

    static void clear_queue() { ovkcppbase::ovkdbglog::current()->save(); }

  private:
    std::filesystem::path m_dir;
    std::optional<std::string> m_state_before;
    std::string m_path_before;
    unsigned char m_scrambled_before = 0;
};

// Makes a locale with a decimal comma the process's C and C++ global locale for one scope, as the
// program's start-up does with the user's locale. Locales installed on the machine are tried first;
// otherwise one is compiled with localedef into the build tree (LOCPATH) when the locale sources exist.
class CommaLocale {
  public:
    CommaLocale() {
        for (const char* name :
             {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
            if (try_switch(name)) return;
        }
        m_set_locpath = std::getenv("LOCPATH") == nullptr && compile_locale();
        if (m_set_locpath) try_switch("de_DE.UTF-8");
    }
    ~CommaLocale() {
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
        if (m_set_locpath) ::unsetenv("LOCPATH");
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active() const { return m_active; }

  private:
    bool try_switch(const char* name) {
        try {
            std::locale::global(std::locale(name));
        } catch (const std::exception&) {
            return false;
        }
        char buf[16];
        std::snprintf(buf, sizeof(buf), "%.1f", 0.5);
        m_active = std::string(buf) == "0,5";
        return m_active;
    }

    // Builds de_DE.UTF-8 once per build tree; a private directory renamed into place keeps parallel
    // test processes from seeing a half-written locale.
    static bool compile_locale() {
        namespace fs = std::filesystem;
        const fs::path root = fs::path(ZANDREL_BINARY_DIR) / "test-locales";
        if (!fs::exists(root / "de_DE.UTF-8")) {
            const fs::path work =
                fs::path(ZANDREL_BINARY_DIR) / ("test-locales." + std::to_string(::getpid()));
            fs::create_directories(work);
            const std::string cmd =
                "localedef -i de_DE -f UTF-8 '" + (work / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
            [[maybe_unused]] const int rc = std::system(cmd.c_str());
            std::error_code ec;
            if (fs::exists(work / "de_DE.UTF-8" / "LC_NUMERIC")) fs::rename(work, root, ec);
            fs::remove_all(work, ec);
        }
        if (!fs::exists(root / "de_DE.UTF-8" / "LC_NUMERIC")) return false;
        ::setenv("LOCPATH", root.c_str(), 1);
        return true;
    }

    bool m_active = false;
    bool m_set_locpath = false;
};

}  // namespace ovktest

// The feedback mailer without the desktop program, for tests: sends one mail with smtp_email::sendto and
// the mail servers of the settings as the program reads them (settings file and environment overrides).
//
//   zandrel_mail_driver [--account A] [--password P] --sender S --to T --title X --content-file F
//                       [--attach FILE]...
//
// Without --account or --password the feedback account and password of the settings are used. Exit code 0
// when sendto returned 0; 1 with the reason on standard error otherwise, or when the arguments are bad. The
// debug log goes to $XDG_STATE_HOME/zandrel/ (the dialogue with the server too while the marker
// zandrel_mail_driver.debugging exists there).

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/smtp/smtp_email.h"
#include "common/util/util_settings.h"
#include "ovkdbglog/ovkdbglog.h"
#include "platform/linux_process.h"

namespace {

const char k_usage[] =
    "usage: zandrel_mail_driver [--account A] [--password P] --sender S --to T --title X --content-file F "
    "[--attach FILE]...\n";

struct arguments {
    std::map<std::string, std::string> values;
    std::vector<std::string> attachments;
};

bool parse_args(int argc, char** argv, arguments& args) {
    static const char* const known[] = {"--account", "--password", "--sender",
                                        "--to",      "--title",    "--content-file"};
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (name == "--attach") {
            args.attachments.push_back(value);
            continue;
        }
        bool found = false;
        for (const char* k : known) found = found || name == k;
        if (!found || !args.values.emplace(name, value).second) return false;
    }
    for (const char* required : {"--sender", "--to", "--title", "--content-file"}) {
        if (args.values.count(required) == 0) return false;
    }
    return true;
}

bool read_file(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    arguments args;
    if (!parse_args(argc, argv, args)) {
        std::fputs(k_usage, stderr);
        return 1;
    }
    std::string content;
    if (!read_file(args.values["--content-file"], content)) {
        std::fprintf(stderr, "cannot read the content file '%s'\n", args.values["--content-file"].c_str());
        return 1;
    }
    ovkcppbase::ovkdbglog::init(ovkplatform::linux_process::state_dir());
    ovkcppbase::g_dbglog_scrambled = 1;
    ovkcppbase::ovkdbglog::_default_path();
    const ovkproduct::util_settings& settings = ovkproduct::util_settings::get();
    const std::string account =
        args.values.count("--account") != 0 ? args.values["--account"] : settings.feedback_account();
    const std::string password =
        args.values.count("--password") != 0 ? args.values["--password"] : settings.feedback_password();
    std::string error;
    const int result =
        ovkproduct::smtp_email::sendto(account, password, args.values["--sender"], args.values["--to"],
                                       args.values["--title"], content, args.attachments, &error);
    ovkcppbase::ovkdbglog::current()->save();
    if (result != 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}

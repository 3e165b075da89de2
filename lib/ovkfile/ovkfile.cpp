// File helpers: the file version of the program, file-name part of a path, current directory, program
// file name, writing a whole file, and loading a shared library and finding a function in it.
#include "ovkfile/ovkfile.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>

#include "ovkdbglog/ovkdbglog.h"
#include "platform/linux_process.h"

namespace ovkcppbase {

using ovkplatform::linux_process;

int ovkfile::version(const std::string& file, std::string& out) {
    // The version is compiled into the program; the same file reached through another name (a link, a
    // relative path) is still the program.
    struct stat target {};
    struct stat own {};
    int err = 0;
    if (::stat(file.c_str(), &target) != 0) {
        err = errno;
    } else if (::stat("/proc/self/exe", &own) != 0 || own.st_dev != target.st_dev ||
               own.st_ino != target.st_ino) {
        err = ENODATA;
    }
    if (err != 0) {
        OVK_LOG("GetFileVersionInfoSize '%s' failed <%d: %s>", file.c_str(), err,
                linux_process::errno_text(err).c_str());
        return -1;
    }
    out = linux_process::compiled_version();
    return 0;
}

std::string ovkfile::filename(const std::string& path) {
    return boost::filesystem::path(path).filename().string();
}

std::string ovkfile::current_dir() {
    boost::system::error_code ec;
    const boost::filesystem::path dir = boost::filesystem::current_path(ec);
    if (ec) {
        OVK_LOG("current_path failed <%d: %s>", ec.value(), ec.message().c_str());
        return {};
    }
    std::string text = dir.string();
    if (!text.ends_with('/')) text += '/';
    return text;
}

std::string ovkfile::module_file_name() {
    return linux_process::module_file_name();
}

int ovkfile::write(const std::string& path, const void* value, std::uint32_t valuelen) {
    if (value == nullptr && valuelen != 0) {
        OVK_LOG("invalid parameter[value is NULL and valuelen is '%u']", valuelen);
        return -1;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        const int err = errno;
        OVK_LOG("fopen_s '%s' failed <%d: %s>", path.c_str(), err, linux_process::errno_text(err).c_str());
        return -1;
    }
    if (valuelen != 0 && std::fwrite(value, valuelen, 1, file) != 1) {
        const int err = errno;
        OVK_LOG("fwrite '%u' len value to '%s' failed <%d: %s>", valuelen, path.c_str(), err,
                linux_process::errno_text(err).c_str());
        std::fclose(file);
        return -1;
    }
    // Buffered bytes reach the file only here; a failing close means the file is not complete.
    if (std::fclose(file) != 0) {
        const int err = errno;
        OVK_LOG("fclose '%s' failed <%d: %s>", path.c_str(), err, linux_process::errno_text(err).c_str());
        return -1;
    }
    return 0;
}

void* ovkfile::load_lib(const std::string& file) {
    // A relative name would be looked up along the loader's search path, which the environment controls.
    if (file.empty() || file.front() != '/') {
        OVK_LOG("LoadLibrary file '%s' refused: not an absolute path", file.c_str());
        return nullptr;
    }
    errno = 0;
    void* lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const int err = errno;
        const char* text = ::dlerror();
        OVK_LOG("LoadLibrary file '%s' failed <%d: %s>", file.c_str(), err,
                text != nullptr ? text : linux_process::errno_text(err).c_str());
    }
    return lib;
}

void* ovkfile::load_libapi(void* lib, const std::string& name) {
    // dlsym on a null handle would search the whole process instead of failing.
    if (lib == nullptr) {
        OVK_LOG("GetProcAddress '%s' failed <%d: %s>", name.c_str(), EINVAL,
                linux_process::errno_text(EINVAL).c_str());
        return nullptr;
    }
    ::dlerror();
    errno = 0;
    void* address = ::dlsym(lib, name.c_str());
    if (address == nullptr) {
        const int err = errno;
        const char* text = ::dlerror();
        OVK_LOG("GetProcAddress '%s' failed <%d: %s>", name.c_str(), err,
                text != nullptr ? text : linux_process::errno_text(err).c_str());
    }
    return address;
}

}  // namespace ovkcppbase

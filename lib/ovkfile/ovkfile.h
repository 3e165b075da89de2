// File helpers: the file version of the program, file-name part of a path, current directory, program
// file name, writing a whole file, and loading a shared library and finding a function in it.
#pragma once

#include <cstdint>
#include <string>

namespace ovkcppbase {

class ovkfile {
  public:
    // out := "a.b.c.d"; only the program's own file carries a version, any other file fails.
    static int version(const std::string& file, std::string& out);
    // Last element of path as boost.filesystem splits it at "/"; "." for a path ending in "/".
    static std::string filename(const std::string& path);
    // The current directory ending in "/"; empty when it cannot be read.
    static std::string current_dir();
    // Full path of the running program; empty when the system cannot supply it.
    static std::string module_file_name();
    // Creates or truncates path and writes the valuelen bytes of value into it.
    static int write(const std::string& path, const void* value, std::uint32_t valuelen);
    // dlopen of an absolute path; null on failure or for a relative path. The library stays loaded for
    // the rest of the process, as component libraries are never unloaded.
    static void* load_lib(const std::string& file);
    // Address of the exported symbol name of lib; null on failure.
    static void* load_libapi(void* lib, const std::string& name);
};

}  // namespace ovkcppbase

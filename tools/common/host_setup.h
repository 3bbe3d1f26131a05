// What both hosts do before mounting: find the backend's shared library and
// keep the library's diagnostic lines on standard error away from a person's
// terminal.
#pragma once

#include <string>

namespace LytTools {

// The shared library to load: `requested` when not empty, else the
// LYTFS_LIBRARY environment variable, else liblyt_backend_azure.so next to
// the running program, else the library of the build tree the program was
// built in, else the bare name for the dynamic loader's search.
std::string FindBackendLibrary(const std::string& requested);

// Moves the process's standard error out of the way of the library: from the
// call on, descriptor 2 (where the library writes its diagnostic lines) goes
// to `log_path` when given, to /dev/null when not, and stays as it is when
// `keep` is true. Returns a descriptor of the original standard error for the
// host's own messages (2 itself when kept), or -1 on failure.
int SeparateLibraryStderr(bool keep, const std::string& log_path);

}  // namespace LytTools

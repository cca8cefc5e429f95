#pragma once
// What posix/file.cpp and win32/file.cpp share with file.cpp: the per-thread error
// that File::lastError() reports, and the path helpers.
#include "common/platform/file.h"

namespace NURA { namespace Common { namespace Platform { namespace FileSystem {

void setError(FileError error);

inline bool isSeparator(char c) { return c == '/' || c == '\\'; }

inline bool hasDrive(const std::string& path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

// Whether fullPath needs the working directory to complete `path`.
bool needsWorkingDirectory(const std::string& path, File::PathStyle style);

}}}}  // namespace NURA::Common::Platform::FileSystem

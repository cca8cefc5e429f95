// The low-level file services (see platform/file.h): the error state and the path
// logic that every system shares. The system's calls are in posix/file.cpp and
// win32/file.cpp.
#include "common/platform/filesystem.h"

namespace NURA { namespace Common { namespace Platform {

namespace {

thread_local FileError t_lastError = FileError::None;

const std::size_t kMaxPath = 4095;

using FileSystem::hasDrive;
using FileSystem::isSeparator;

bool isUncPath(const std::string& path) { return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]); }

// Appends the components of `rest` to `parts`, resolving "." and ".." ("..": never
// above the root).
void addComponents(const std::string& rest, std::vector<std::string>& parts) {
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && isSeparator(rest[i])) ++i;
        std::size_t start = i;
        while (i < rest.size() && !isSeparator(rest[i])) ++i;
        if (i == start) break;
        std::string component = rest.substr(start, i - start);
        if (component == ".") continue;
        if (component == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(component);
    }
}

// `root` (without its final separator), then the normalised components of `rest`.
bool joinPath(const std::string& root, const std::string& rest, char separator, std::string& result) {
    std::vector<std::string> parts;
    addComponents(rest, parts);
    // Keep a trailing separator the caller gave ("dir/" stays a directory name).
    const bool trailing = !rest.empty() && isSeparator(rest.back()) && !parts.empty();
    std::string out = root;
    if (parts.empty()) {
        out += separator;
    } else {
        for (const std::string& p : parts) {
            out += separator;
            out += p;
        }
        if (trailing) out += separator;
    }
    if (out.size() > kMaxPath) {
        FileSystem::setError(FileError::InvalidArgument);
        return false;
    }
    result.swap(out);
    return true;
}

// "\\server\share" of a UNC path (both separators accepted) and where the rest
// begins; false when the server or the share is missing.
bool uncRoot(const std::string& path, std::string& root, std::size_t& restStart) {
    std::size_t i = 2;
    std::size_t start = i;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    const std::string server = path.substr(start, i - start);
    while (i < path.size() && isSeparator(path[i])) ++i;
    start = i;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    const std::string share = path.substr(start, i - start);
    if (server.empty() || share.empty()) return false;
    root = "\\\\" + server + "\\" + share;
    restStart = i;
    return true;
}

bool completeWindows(const std::string& path, const std::string& cwd, std::string& result, int depth) {
    if (isUncPath(path)) {
        std::string root;
        std::size_t restStart = 0;
        if (!uncRoot(path, root, restStart)) {
            FileSystem::setError(FileError::InvalidArgument);
            return false;
        }
        return joinPath(root, path.substr(restStart), '\\', result);
    }
    if (hasDrive(path)) {
        const std::string drive = path.substr(0, 2);
        if (path.size() > 2 && isSeparator(path[2])) return joinPath(drive, path.substr(2), '\\', result);
        // "c:x": relative to the working directory when that is on the same drive.
        const bool sameDrive = hasDrive(cwd) && (cwd[0] | 0x20) == (drive[0] | 0x20);
        if (sameDrive && depth == 0) return completeWindows(cwd + "\\" + path.substr(2), cwd, result, depth + 1);
        return joinPath(drive, path.substr(2), '\\', result);
    }
    if (depth > 0) {
        // The working directory itself has no root: complete as rooted.
        return joinPath(std::string(), path, '\\', result);
    }
    if (!path.empty() && isSeparator(path[0])) {
        // Rooted without a drive: the working directory's drive or share.
        std::string root;
        std::size_t restStart = 0;
        if (isUncPath(cwd) && uncRoot(cwd, root, restStart)) return joinPath(root, path, '\\', result);
        if (hasDrive(cwd)) return joinPath(cwd.substr(0, 2), path, '\\', result);
        return joinPath(std::string(), path, '\\', result);
    }
    return completeWindows(cwd + "\\" + path, cwd, result, depth + 1);
}

bool completePosix(const std::string& path, const std::string& cwd, std::string& result) {
    if (hasDrive(path)) {
        // A drive path has no meaning here beyond its shape; the drive's root is
        // taken as its base, so "c:x" completes to "c:\\x".
        return joinPath(path.substr(0, 2), path.substr(2), '\\', result);
    }
    if (!path.empty() && isSeparator(path[0])) return joinPath(std::string(), path, '/', result);
    return joinPath(std::string(), cwd + "/" + path, '/', result);
}

}  // namespace

void FileSystem::setError(FileError error) { t_lastError = error; }

bool FileSystem::needsWorkingDirectory(const std::string& path, File::PathStyle style) {
    if (style == File::PathStyle::Posix) return !hasDrive(path) && (path.empty() || !isSeparator(path[0]));
    if (isUncPath(path)) return false;
    return !(hasDrive(path) && path.size() > 2 && isSeparator(path[2]));
}

namespace File {

FileError lastError() { return t_lastError; }

bool completePath(const std::string& path, const std::string& workingDirectory, PathStyle style, std::string& result) {
    return style == PathStyle::Windows ? completeWindows(path, workingDirectory, result, 0)
                                       : completePosix(path, workingDirectory, result);
}

bool fullPath(const std::string& path, std::string& result) {
    std::string cwd;
    if (FileSystem::needsWorkingDirectory(path, NativePathStyle) && !getWorkingDirectory(cwd)) return false;
    return completePath(path, cwd, NativePathStyle, result);
}

}  // namespace File

PathParts splitPath(const std::string& path) {
    PathParts parts;
    std::size_t pos = 0;
    if (hasDrive(path)) {
        parts.drive = path.substr(0, 2);
        pos = 2;
    }
    std::size_t lastSep = std::string::npos;
    for (std::size_t i = pos; i < path.size(); ++i)
        if (isSeparator(path[i])) lastSep = i;
    std::size_t nameStart = pos;
    if (lastSep != std::string::npos) {
        parts.directory = path.substr(pos, lastSep + 1 - pos);
        nameStart = lastSep + 1;
    }
    std::string file = path.substr(nameStart);
    std::size_t dot = file.rfind('.');
    if (dot == std::string::npos) {
        parts.name = file;
    } else {
        parts.name = file.substr(0, dot);
        parts.extension = file.substr(dot);
    }
    return parts;
}

}}}  // namespace NURA::Common::Platform

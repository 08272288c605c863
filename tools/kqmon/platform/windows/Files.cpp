// Identities of paths and handles, and the files kqmon writes: recordings,
// and files written whole beside their place and moved into it.
#include "System.h"

#include <cctype>
#include <cstring>

#include <sddl.h>

#include "WinError.h"

namespace platform::os {

unsigned PortNumber(const std::string &path)
{
    const std::string name = path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path;
    if (name.size() < 4 || name.size() > 6 || _strnicmp(name.c_str(), "COM", 3) != 0)
        return 0;
    unsigned number = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit((unsigned char)name[i]))
            return 0;
        number = number * 10 + unsigned(name[i] - '0');
    }
    return number;
}

FileIdentity PortIdentity(unsigned number) { return {~0ull - 1, number}; }

std::optional<FileIdentity> IdentityOfHandle(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

FileIdentity UniqueIdentity()
{
    static uint64_t next = 0;
    return {~0ull, ++next};
}

std::optional<FileIdentity> IdentifyPath(const std::string &path)
{
    if (const unsigned port = PortNumber(path))
        return PortIdentity(port);
    const HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    const auto id = IdentityOfHandle(h);
    CloseHandle(h);
    return id;
}

OVERLAPPED FarByte();

namespace {

class File final : public RecordFile {
public:
    File(HANDLE h, bool created) : h_(h), created_(created) {}
    ~File() override
    {
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    bool Created() const override { return created_; }
    FileIdentity Identity() const override { return IdentityOfHandle(h_).value_or(UniqueIdentity()); }

    std::string Truncate() override
    {
        if (SetFilePointer(h_, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h_))
            return LastErrorText();
        return "";
    }

    std::string Write(const unsigned char *bytes, size_t size, size_t &written) override
    {
        written = 0;
        while (written < size) {
            DWORD n = 0;
            const BOOL ok = WriteFile(h_, bytes + written, DWORD(size - written), &n, nullptr);
            written += n;
            if (!ok)
                return LastErrorText();
        }
        return "";
    }

    std::string Sync() override { return FlushFileBuffers(h_) ? "" : LastErrorText(); }

    std::string Close() override
    {
        if (h_ == INVALID_HANDLE_VALUE)
            return "";
        const BOOL ok = CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        return ok ? "" : LastErrorText();
    }

    LockResult Lock(std::string &why) override
    {
        OVERLAPPED at = FarByte();
        if (LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            return LockResult::Taken;
        const DWORD error = GetLastError();
        if (error == ERROR_LOCK_VIOLATION)
            return LockResult::Busy;
        why = ErrorText(error);
        return LockResult::Unavailable;
    }

private:
    HANDLE h_;
    bool created_;
};

} // namespace

// The byte a recording's lock covers: far beyond any data, since a Windows
// lock keeps other processes from reading the bytes it covers.
OVERLAPPED FarByte()
{
    OVERLAPPED at{};
    at.OffsetHigh = 0x7FFFFFFF;
    return at;
}

bool Locked(const std::string &path)
{
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool locked = false;
    if (GetFileType(h) == FILE_TYPE_DISK) {
        // A shared lock taken and given back at once: a writer's start never
        // meets it, as the writer takes its lock as it creates the file.
        OVERLAPPED at = FarByte();
        if (LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            at = FarByte();
            UnlockFileEx(h, 0, 1, 0, &at);
        } else {
            locked = GetLastError() == ERROR_LOCK_VIOLATION;
        }
    }
    CloseHandle(h);
    return locked;
}

namespace {

// Owns a handle until it is handed to a File.
struct Opening {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Opening()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    std::unique_ptr<RecordFile> Take(bool created)
    {
        auto file = std::make_unique<File>(h, created);
        h = INVALID_HANDLE_VALUE;
        return file;
    }
};

} // namespace

std::unique_ptr<RecordFile> NewFile(const std::string &path, bool overwrite)
{
    Opening handle;
    handle.h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle.h != INVALID_HANDLE_VALUE)
        return handle.Take(true);
    DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw Error{ErrorCategory::Start, "cannot record into " + path + ": it is a folder"};
        // A link is refused, not followed: its target is not the
        // recording's to write. Other reparse points (a cloud file's
        // placeholder) are files of their own and are written as any.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            WIN32_FIND_DATAA found;
            const HANDLE search = FindFirstFileA(path.c_str(), &found);
            if (search != INVALID_HANDLE_VALUE) {
                FindClose(search);
                if (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK || found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)
                    throw Error{ErrorCategory::Start,
                                "cannot record into " + path +
                                    ": it is a symbolic link (kqmon records into no link; remove it)"};
            }
        }
        if (!overwrite)
            throw Error{ErrorCategory::Start,
                        "cannot record into " + path + ": the file exists (--overwrite replaces it)"};
        handle.h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle.h != INVALID_HANDLE_VALUE) {
            // A recording is a file on disk, never a device or pipe.
            if (GetFileType(handle.h) != FILE_TYPE_DISK)
                throw Error{ErrorCategory::Start, "cannot record into " + path + ": it is not a regular file"};
            return handle.Take(false);
        }
        error = GetLastError();
    }
    throw Error{ErrorCategory::Start, "cannot record into " + path + ": " + ErrorText(error)};
}

std::unique_ptr<RecordFile> NewFileBeside(const std::string &path, std::string &name)
{
    const size_t slash = path.find_last_of("/\\:");
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = path.substr(folder.size());
    for (unsigned attempt = 0;; ++attempt) {
        name = folder + "." + base + ".kqmon-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
        Opening handle;
        handle.h = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle.h != INVALID_HANDLE_VALUE)
            return handle.Take(true);
        // Left by an earlier run of the same process number that was killed.
        const DWORD error = GetLastError();
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 100)
            throw Error{ErrorCategory::Start, "cannot write " + path + ": " + ErrorText(error)};
    }
}

void RemoveFile(const std::string &path) { DeleteFileA(path.c_str()); }

std::string NewKeyFile(const std::string &path, const std::string &text, bool secret)
{
    // A secret file gets an access list of its owner alone, protected from
    // what the folder would pass on, as it is created: none inherited even
    // for a moment.
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, FALSE};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (secret) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor,
                                                                  nullptr))
            return ErrorText(GetLastError());
        attributes.lpSecurityDescriptor = descriptor;
    }
    // CREATE_NEW refuses any name that is there, a link included; a link
    // is never followed.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, secret ? &attributes : nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD created = GetLastError();
    if (descriptor)
        LocalFree(descriptor);
    if (h == INVALID_HANDLE_VALUE)
        return created == ERROR_FILE_EXISTS || created == ERROR_ALREADY_EXISTS ? "exists" : ErrorText(created);
    DWORD written = 0;
    const bool ok = WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size() &&
                    FlushFileBuffers(h);
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (ok)
        return "";
    DeleteFileA(path.c_str());
    return ErrorText(error);
}

// Windows has no socket files in the folders kqmon is given.
bool StaleSocket(const std::string &) { return false; }

std::string PutFileInPlace(const std::string &from, const std::string &to)
{
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? ""
                                                                                                     : LastErrorText();
}

} // namespace platform::os

#pragma once
// One file of a recording, written as bytes arrive. Made durable at most
// once a second while bytes arrive (often enough that a machine going down
// costs about a second, rarely enough that a fast line does not wait on the
// disk) and at the end. The first failure is said once, on standard error;
// after it the file is written no more.
#include <chrono>
#include <string>

#include "platform/Platform.h"

class DurableFile {
public:
    DurableFile(std::string path, platform::RecordFile file);

    const std::string &path() const { return path_; }
    const platform::RecordFile &file() const { return file_; }
    platform::RecordFile &file() { return file_; }

    // The bytes written: all of them, fewer when the file fails on the way
    // (a full disk may take part of them), none once it has failed.
    size_t Write(const void *bytes, size_t size);
    // Makes the bytes written durable when a second has passed since the
    // last time.
    void Tick();
    // Makes the file durable and closes it; false when it failed at any time.
    bool Finish();

    bool failed() const { return !failure_.empty(); }
    // What failed, "cannot write PATH: reason", or empty.
    const std::string &failure() const { return failure_; }

private:
    void Sync();
    void Fail(const std::string &what, const std::string &reason);

    std::string path_;
    platform::RecordFile file_;
    std::string failure_;
    bool dirty_ = false;
    std::chrono::steady_clock::time_point lastSync_;
};

#pragma once
#include <string>
#include <vector>

#include "Monitor.h"
#include "Source.h"
#include "platform/Platform.h"

// --record DIR: every byte received from box N goes to DIR/boxN.bin, exactly
// as received. Existing files are never replaced without --overwrite; the
// files are made durable at least once a second while bytes arrive, and at
// the end.
class Recorder : public ChunkObserver {
public:
    using Source = BoxIdentity;

    // Opens a recording for each source. Throws platform::StartError naming
    // the file, with nothing touched: files this run created are removed
    // again, and existing ones are left as they are until Start().
    Recorder(const std::string &dir, const std::vector<Source> &sources, bool overwrite);
    ~Recorder() override;
    // Empties the existing recordings --overwrite replaces. Called once the
    // whole start passed its checks (the session index's too), so a start
    // refused later leaves them as they were. Throws platform::StartError.
    void Start();
    // A start refused after the recordings were opened (the session index
    // could not be): closes them and removes the files this run created.
    void Abandon();

    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    void Tick(platform::Clock::time_point now) override;
    bool Finish() override;
    // The first recording that failed and why, or empty.
    const std::string &failure() const { return failure_; }

private:
    struct File {
        unsigned box;
        std::string path;
        platform::RecordFile file;
        bool failed = false;
    };
    void Fail(File &f, const std::string &what, const std::string &reason);
    void SyncAll();

    std::vector<File> files_;
    bool dirty_ = false;
    platform::Clock::time_point lastSync_;
    std::string failure_;
};

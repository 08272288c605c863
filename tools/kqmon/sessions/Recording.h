#pragma once
// --record DIR as one transaction. Every byte received from box N goes to
// DIR/boxN.bin, exactly as received, and DIR/session.idx says when each
// chunk arrived. Everything that can refuse is checked before any existing
// file is changed; a refused start removes only what this run created.
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DurableFile.h"
#include "Observations.h"
#include "SessionIndex.h"
#include "Source.h"

// --split: when a recording closes one session and opens the next.
struct SplitRule {
    enum Kind { None, Hourly, Daily, Size } kind = None;
    uint64_t bytes = 0; // Size: a piece ends once its raw files hold this many bytes
    std::string Name() const;
};

class Recording : public ChunkObserver {
public:
    // Creates DIR and the parents it lacks, and opens each raw file and the
    // index: a new file, or with `overwrite` an existing regular file, never
    // one of `sources`. Nothing existing is changed yet. Throws
    // a start Error naming what refused, after removing the files
    // and folders it made. A file that fails later is said to `reporter`.
    Recording(platform::Backend &backend, Reporter &reporter, const std::string &dir, const SessionHeader &header,
              const std::vector<BoxIdentity> &sources, bool overwrite);
    // Undoes a start that was never committed.
    ~Recording() override;
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    // --split: the recording goes on in a new session, in the folder
    // `folderFor` names for its start (UTC microseconds), at every UTC hour
    // or day an arriving record starts, or once the raw files hold `rule`'s
    // bytes. Each piece begins with every box's state there (its source
    // away, then its BoxState), so that it replays on its own as its window
    // of the whole. Before Commit.
    void Split(SplitRule rule, std::function<std::string(int64_t)> folderFor);
    // Every folder recorded into, the first first.
    const std::vector<std::string> &folders() const { return folders_; }

    // Every check passed: empties the recordings --overwrite replaces and
    // writes the index header. Throws a start Error.
    void Commit();

    void Chunk(unsigned box, UtcMicros arrival, const unsigned char *bytes, size_t size) override;
    void SourceGone(unsigned box, UtcMicros time, const std::string &reason) override;
    void SourceBack(unsigned box, UtcMicros time) override;
    void State(unsigned box, UtcMicros time, const BoxState &state) override;
    // Into the piece whose window holds its arrival, as a chunk.
    void Marker(const MarkerSeen &marker) override;
    // The end record's time: a copy of a recording ends when what it copies
    // does, not when the copy was made.
    void EndAt(int64_t us) { endUs_ = us; }
    // The raw files are made durable before the index that lists them.
    void Tick(platform::Clock::time_point now) override;
    // Ends the index with how the recording ended: cleanly, or every file
    // that failed and why, in the order they failed.
    bool Finish() override;

private:
    struct RawFile {
        unsigned box;
        DurableFile file;
    };
    DurableFile Open(const std::string &path, const std::vector<BoxIdentity> &sources, bool overwrite);
    void WriteIndex();
    // Keeps the failure of `file`, if it has failed, in the order of failing.
    void Noticed(const DurableFile &file);
    void Abandon();
    // --split: a new piece before a record at `us`, when one is due.
    void Before(int64_t us);
    void Roll(int64_t startUs);
    bool EndPiece(int64_t endUs);

    platform::Backend &backend_;
    Reporter &reporter_;
    SessionHeader header_;
    std::vector<std::string> createdFolders_;
    std::vector<RawFile> raw_;
    std::unique_ptr<DurableFile> index_;
    SessionIndexWriter writer_;
    std::string record_;
    std::vector<std::string> failures_; // "cannot write PATH: reason", first first
    bool committed_ = false;
    std::optional<int64_t> endUs_;
    std::vector<BoxIdentity> sources_;
    std::vector<std::string> folders_;
    SplitRule split_;
    std::function<std::string(int64_t)> folderFor_;
    BoxStateTracker boxes_;  // with --split: each box's state, for the next piece
    int64_t nextBoundaryUs_ = 0; // Hourly, Daily: where the piece ends
    uint64_t pieceBytes_ = 0;
    int64_t lastUs_ = INT64_MIN; // Size: the latest record's time
    unsigned piece_ = 1;
    bool piecesOk_ = true; // the pieces before the one recorded into
};

#pragma once
#include <string>
#include <vector>

#include "Options.h"

// A cause for not being able to start: a source or recording that cannot be
// used. The message names the path and the reason.
struct SourceError {
    std::string message;
};

// One box's input, and where its bytes are recorded.
struct Source {
    unsigned box;
    std::string name;
    int fd = -1;
    bool device = false; // a serial line: its end is a hang-up, not a plain end
    int recordFd = -1;
};

// Opens every source; serial devices are set to raw 8N1 at the given speed.
// Throws SourceError, with everything opened so far closed again.
std::vector<Source> OpenSources(const std::vector<BoxSource> &boxes, speed_t speed);

// Creates DIR/boxN.bin for every source. Throws SourceError, removing the
// files it created, when the folder is not writable or a recording would
// overwrite one of the sources.
void OpenRecordings(std::vector<Source> &sources, const std::string &dir);

void CloseSource(Source &source);
